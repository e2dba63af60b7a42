/*
 * Builds the router's standard paths: the system's installation marker and no runtime directory.
 */
#include "session-router/router_paths.hpp"

#include "token-support/wire/token_update_state.hpp"

namespace corvanta {

// With no runtime directory, routerMain serves the current user's own.
RouterPaths RouterPaths::standard() { return RouterPaths{TokenUpdateState::installationMarkerPath, std::nullopt}; }

}  // namespace corvanta
