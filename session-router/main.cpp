// CorvantaSessionRouter: the per-user agent through which the token extension finds the running
// app. It reads no arguments and no environment.
#include "platform/codesign/system_code_signing.hpp"
#include "platform/foundation/program_arguments.hpp"
#include "session-router/router_main.hpp"

#include <memory>

int main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: CorvantaSessionRouter [--help]\n"
      "The per-user agent through which the token extension finds the running Corvanta Sign. The app\n"
      "registers and starts it; it is not started by hand.\n";
  if (const auto status = platform::foundation::answerHelpOnlyArguments(argc, argv, usage)) return *status;
  return corvanta::routerMain(corvanta::RouterPaths::standard(),
                              std::make_shared<const platform::codesign::SystemCodeSigning>());
}
