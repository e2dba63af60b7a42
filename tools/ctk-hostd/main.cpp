// ctk-hostd: the user's token host. It serves the token configurations the app publishes to the
// user's client programs, starting each driver's token extension as needed and asking the user for
// codes through pinentry. It reads no arguments.
#include "platform/foundation/program_arguments.hpp"
#include "platform/tokenkit/prompt/pinentry_prompt.hpp"
#include "tools/ctk-hostd/token_host_daemon.hpp"


extern char** environ;

int main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: ctk-hostd [--help]\n"
      "The user's token host: serves the token configurations Corvanta Sign publishes to the user's\n"
      "client programs (ctk) through a socket in the user's runtime directory, and asks for codes\n"
      "through /usr/bin/pinentry. Its user service starts it with the session.\n";
  if (const auto status = platform::foundation::answerHelpOnlyArguments(argc, argv, usage)) return *status;
  corvanta::ctkhostd::prepareProcessSignals();
  return corvanta::ctkhostd::runTokenHost(corvanta::ctkhostd::TokenHostPaths::standard(),
                                          platform::tokenkit::environmentFromEntries(environ));
}
