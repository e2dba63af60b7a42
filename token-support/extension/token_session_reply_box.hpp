#pragma once

#include "platform/runtime/continuous_clock.hpp"
#include "platform/runtime/once_box.hpp"
#include "platform/xpc/value.hpp"

#include <memory>
#include <optional>

namespace corvanta {

// Where the router's answer meets the caller that waits for it: the endpoint the app registered,
// or none (nothing registered, or the directory connection went away first). The answers come on
// the XPC layer's threads (replies, error callbacks, connection handlers); the first one wins.
// Copies share one box: each handler holds a copy, so an answer that comes after the caller left
// lands in a box that is still alive. Giving up is itself an answer (see OnceBox::settle): the
// caller never reports a timeout for an answer it holds, nor uses one after it reported a timeout.
class EndpointReplyBox {
public:
  // False when an answer was already there; this one is dropped.
  bool finish(std::optional<platform::xpc::Endpoint> endpoint) const;

  // The endpoint, or none when none came within `timeout` on `clock`.
  std::optional<platform::xpc::Endpoint> wait(platform::runtime::ContinuousClock::Duration timeout,
                                              const platform::runtime::ContinuousClock& clock) const;

private:
  using Box = platform::runtime::OnceBox<std::optional<platform::xpc::Endpoint>>;
  std::shared_ptr<Box> box_ = Box::make();
};

}  // namespace corvanta
