#pragma once

#include "platform/codesign/code_signing.hpp"
#include "session-router/router_paths.hpp"

#include <memory>

namespace corvanta {

// The router's exit statuses (sysexits): an installation is in progress, nothing was done; the
// router's own identity, a peer requirement or a listener could not be set up.
inline constexpr int routerExitInstalling = 75;
inline constexpr int routerExitConfiguration = 78;

// The router: refuses to start during an installation, reads its own team identifier, opens the
// registration service (for the app) and the directory service (for the extension) over one
// endpoint store, each open only to its one peer, and then runs until SIGTERM or SIGINT, when it
// removes the two socket files it made and returns 0. Returns an exit status. Writes nothing
// anywhere but its two sockets. Must be called on the process's main thread before it makes any
// other thread; SIGTERM and SIGINT stay blocked when it returns.
int routerMain(const RouterPaths& paths, std::shared_ptr<const platform::codesign::CodeSigning> codeSigning);

}  // namespace corvanta
