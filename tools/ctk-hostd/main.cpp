// ctk-hostd: the user's token host. It serves the token configurations the app publishes to the
// user's client programs, starting each driver's token extension as needed and asking the user for
// codes through pinentry. It reads no arguments.
#include "platform/tokenkit/prompt/pinentry_prompt.hpp"
#include "tools/ctk-hostd/token_host_daemon.hpp"

#include <cstdio>
#include <string_view>

extern char** environ;

int main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: ctk-hostd [--help]\n"
      "The user's token host: serves the token configurations Corvanta Sign publishes to the user's\n"
      "client programs (ctk) through a socket in the user's runtime directory, and asks for codes\n"
      "through /usr/bin/pinentry. Its user service starts it with the session.\n";
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc > 1) {
    std::fputs(usage, stderr);
    return 2;
  }
  corvanta::ctkhostd::prepareProcessSignals();
  return corvanta::ctkhostd::runTokenHost(corvanta::ctkhostd::TokenHostPaths::standard(),
                                          platform::tokenkit::environmentFromEntries(environ));
}
