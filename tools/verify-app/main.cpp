// verify-app: whether an installed app bundle is the app a code-signing requirement names, by the
// signed identity records the build writes into its executables. The installer check runs it on
// the installed app.
#include "tools/verify-app/app_verifier.hpp"

#include <iostream>

int main(int argc, char** argv) {
  std::string errors;
  const int status = corvanta::verifyapp::runVerifyApp(std::vector<std::string>(argv + 1, argv + argc), errors);
  std::cerr << errors;
  return status;
}
