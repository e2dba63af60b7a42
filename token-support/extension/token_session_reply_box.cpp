/*
 * Both methods hand off to the one OnceBox that every copy shares: finish puts an answer in, and
 * wait settles it, with none as the answer once time runs out.
 */
#include "token-support/extension/token_session_reply_box.hpp"

#include <utility>

namespace corvanta {

using platform::runtime::ContinuousClock;

bool EndpointReplyBox::finish(std::optional<platform::xpc::Endpoint> endpoint) const {
  return box_->put(std::move(endpoint));
}

std::optional<platform::xpc::Endpoint> EndpointReplyBox::wait(ContinuousClock::Duration timeout,
                                                              const ContinuousClock& clock) const {
  return box_->settle(timeout, clock, std::nullopt);
}

}  // namespace corvanta
