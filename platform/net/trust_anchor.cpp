#include "platform/net/trust_anchor.hpp"

namespace platform::net {

// Alone in its file so that the definition reaches nothing else and a test can build this function
// with another value.
std::optional<std::filesystem::path> buildTrustAnchor() {
#ifdef CORVANTA_EXTRA_TRUST_ANCHOR
  return std::filesystem::path(CORVANTA_EXTRA_TRUST_ANCHOR);
#else
  return std::nullopt;
#endif
}

}  // namespace platform::net
