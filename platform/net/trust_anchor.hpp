#pragma once

#include <filesystem>
#include <optional>

namespace platform::net {

// The PEM file of certificate authorities that this build trusts beyond the system's store, read
// when a session is configured; none in a production build, which trusts the system's store only.
// Only a build made to run against a local stand-in of the service names one
// (CORVANTA_EXTRA_TRUST_ANCHOR).
std::optional<std::filesystem::path> buildTrustAnchor();

}  // namespace platform::net
