// CorvantaSessionRouter: the per-user agent through which the token extension finds the running
// app. It reads no arguments and no environment.
#include "platform/codesign/system_code_signing.hpp"
#include "session-router/router_main.hpp"

#include <cstdio>
#include <memory>
#include <string_view>

int main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: CorvantaSessionRouter [--help]\n"
      "The per-user agent through which the token extension finds the running Corvanta Sign. The app\n"
      "registers and starts it; it is not started by hand.\n";
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc > 1) {
    std::fputs(usage, stderr);
    return 2;
  }
  return corvanta::routerMain(corvanta::RouterPaths::standard(),
                              std::make_shared<const platform::codesign::SystemCodeSigning>());
}
