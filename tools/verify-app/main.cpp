// verify-app: whether an installed app bundle is the app a code-signing requirement names, by the
// signed identity records the build writes into its executables. The installer check runs it on
// the installed app.
#include "tools/verify-app/app_verifier.hpp"

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << "usage: verify-app --verify --deep --strict --all-architectures -R=REQUIREMENT BUNDLE\n"
                 "Whether the app bundle is the app the requirement names, by the signed identity records of\n"
                 "its executables: status 0 when it is, 1 with one line naming the file that fails when not.\n";
    return 0;
  }
  std::string errors;
  const int status = corvanta::verifyapp::runVerifyApp(std::vector<std::string>(argv + 1, argv + argc), errors);
  std::cerr << errors;
  return status;
}
