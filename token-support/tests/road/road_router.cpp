// The router of the road tests: the registration and directory services over one endpoint store,
// with the production peer checks, until its standard input closes. Argument: the runtime
// directory. Prints "ready" once both services listen, or "failed" and exits 1.
#include "platform/codesign/system_code_signing.hpp"
#include "platform/xpc/context.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/runtime_directory.hpp"
#include "token-support/peers/code_signing_peer_verifier.hpp"
#include "token-support/router/token_endpoint_store.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/router/token_rendezvous.hpp"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace corvanta;
namespace xpc = platform::xpc;

// Builds one service: a listener for the named service that takes only peers meeting the code
// signing requirement for this team and peer identifier, with the rendezvous as its delegate; it
// throws if the requirement is refused.
std::shared_ptr<xpc::Listener> serve(xpc::Context& context, const std::string& name, std::string_view peerIdentifier,
                                     const std::string& team, const std::shared_ptr<TokenRendezvous>& delegate) {
  auto listener = xpc::Listener::forService(context, name);
  if (!listener->setConnectionCodeSigningRequirement(TokenPeerIdentity::requirement(team, peerIdentifier))) {
    throw std::runtime_error("requirement refused");
  }
  listener->setDelegate(delegate);
  listener->resume();
  return listener;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    const auto codeSigning = std::make_shared<platform::codesign::SystemCodeSigning>();
    // The team of this process's own signature; both service names and both requirements are
    // derived from it.
    const auto team = TokenPeerIdentity::currentTeamID(*codeSigning);
    xpc::Context context(xpc::RuntimeDirectory::at(argv[1]),
                         xpc::ContextOptions{std::make_shared<CodeSigningPeerVerifier>(codeSigning)});
    // One store shared by both delegates: the registration delegate fills its slot for the app,
    // and the directory delegate reads it for the extension.
    const auto store = std::make_shared<TokenEndpointStore>();
    const auto registration = TokenRendezvous::make(store, TokenRendezvous::Mode::registration);
    const auto directory = TokenRendezvous::make(store, TokenRendezvous::Mode::directory);
    // Owners must carry the owner identifier and drivers the driver identifier, so neither can use
    // the other's service.
    const auto owners = serve(context, TokenPeerIdentity::registrationServiceName(team), TokenPeerIdentity::ownerID,
                              team, registration);
    const auto drivers = serve(context, TokenPeerIdentity::directoryServiceName(team), TokenPeerIdentity::driverID,
                               team, directory);
    // Printed only once both listeners are resumed; the test waits for this line before starting
    // the app.
    std::cout << "ready" << std::endl;
    char ignored;
    // Blocks until standard input closes (read returns 0) or fails, which is how the test's finish
    // ends the router.
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    owners->invalidate();
    drivers->invalidate();
    return 0;
  } catch (const std::exception& error) {
    // Catches the "requirement refused" failure from serve as well as any other failure, and
    // reports it as "failed" with exit status 1.
    std::cout << "failed " << error.what() << std::endl;
    return 1;
  }
}
