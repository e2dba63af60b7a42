// ctk-hostd over the places of a test: the host's own entry, told its runtime directory, the home
// below which it finds the token store, the driver manifests and the pinentry program, in that
// order. Ends on SIGTERM or SIGINT.
#include "platform/tokenkit/prompt/pinentry_prompt.hpp"
#include "tools/ctk-hostd/token_host_daemon.hpp"

#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  corvanta::ctkhostd::prepareProcessSignals();
  const corvanta::ctkhostd::TokenHostPaths paths{argv[2], argv[3], std::string(argv[1]), argv[4]};
  return corvanta::ctkhostd::runTokenHost(paths, platform::tokenkit::environmentFromEntries(environ));
}
