/*
 * Publishes the token signing owner to the token extension. start() builds code-signing
 * requirements from the own team identifier, opens an anonymous listener that only the extension
 * may join and connects to the router's registration service. It hands the router the listener's
 * endpoint, then blocks on a once-box until the router answers or the limit passes. shouldAccept
 * admits each extension connection and exports a TokenOwnerExport on it. Every path takes
 * lifecycle_ before lock_, and stopHoldingLifecycle is the one teardown that start, stop, the
 * router's loss and the destructor share.
 */
#include "token-support/app/token_companion_bridge.hpp"

#include "platform/runtime/once_box.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/app/token_owner_export.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/wire/token_protocols.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace corvanta {

namespace xpc = platform::xpc;
using platform::foundation::UUID;

TokenCompanionBridge::TokenCompanionBridge(std::shared_ptr<TokenSigningOwner> owner, xpc::Context& context,
                                           std::shared_ptr<const platform::codesign::CodeSigning> codeSigning,
                                           Options options)
    : owner_(std::move(owner)), context_(context), codeSigning_(std::move(codeSigning)), options_(options) {
  // The clock is checked too, because start() waits on it.
  if (!owner_ || !codeSigning_ || options_.clock == nullptr) {
    throw std::invalid_argument("a companion bridge needs an owner, the code signing and a clock");
  }
}

// Taking lifecycle_ lets a running stop or acceptance finish before the members go away.
TokenCompanionBridge::~TokenCompanionBridge() {
  const std::lock_guard lifecycle(lifecycle_);
  stopHoldingLifecycle();
}

void TokenCompanionBridge::start() {
  const auto self = weak_from_this();
  // weak_from_this is empty unless a shared_ptr owns the bridge, and the listener delegate and
  // router handlers depend on it.
  if (self.expired()) throw std::logic_error("a companion bridge is started only as a shared object");

  const auto teamID = TokenPeerIdentity::currentTeamID(*codeSigning_);
  const auto extensionRequirement = TokenPeerIdentity::requirement(teamID, TokenPeerIdentity::driverID);
  const auto routerRequirement = TokenPeerIdentity::requirement(teamID, TokenPeerIdentity::routerID);

  std::shared_ptr<xpc::Listener> listener;
  try {
    listener = xpc::Listener::anonymous(context_);
  } catch (const xpc::ListenerError&) {
    throw TokenFailure::unavailable;
  }
  // On each refusal, everything opened so far is invalidated before throwing, so nothing is left
  // held.
  if (!listener->setConnectionCodeSigningRequirement(extensionRequirement)) {
    listener->invalidate();
    throw TokenFailure::signingSetupRequired;
  }
  listener->setDelegate(self);

  auto router = xpc::Connection::toService(context_, TokenPeerIdentity::registrationServiceName(teamID));
  if (!router->setCodeSigningRequirement(routerRequirement)) {
    listener->invalidate();
    router->invalidate();
    throw TokenFailure::signingSetupRequired;
  }
  router->setRemoteInterface(TokenOwnerRegistrationProtocol::interface());

  // Losing the router ends a registration still waiting and stops the bridge: the extension can
  // no longer find it, and the app publishes again with a new one.
  const auto registered = platform::runtime::OnceBox<bool>::make();
  // Holds self weakly, so the router's handlers do not keep the bridge alive. Putting false lets a
  // start() that is still waiting give up.
  const auto lost = [registered, self] {
    registered->put(false);
    if (const auto bridge = self.lock()) {
      const std::lock_guard lifecycle(bridge->lifecycle_);
      bridge->stopHoldingLifecycle();
    }
  };
  router->setInterruptionHandler(lost);
  router->setInvalidationHandler(lost);

  {
    const std::lock_guard lifecycle(lifecycle_);
    // Taken when the bridge was stopped or a listener is already stored by an earlier start().
    bool taken = stopped_;
    if (!taken) {
      const std::lock_guard lock(lock_);
      taken = listener_ != nullptr;
      if (!taken) {
        listener_ = listener;
        router_ = router;
      }
    }
    if (taken) {
      // Handlers are cleared first so that invalidating this spare router cannot stop the bridge
      // that is already running.
      router->setInterruptionHandler({});
      router->setInvalidationHandler({});
      router->invalidate();
      listener->invalidate();
      throw TokenFailure::unavailable;
    }
    // Resumed only after listener_ is stored, so shouldAccept finds its own listener when the
    // first connection arrives.
    listener->resume();
    router->resume();
  }

  router->send(
      std::string(TokenOwnerRegistrationProtocol::registerOwnerSelector), {listener->endpoint()},
      [registered](xpc::Values values) {
        // Only a reply of exactly one bool set to true counts as registered. A reply of {true}
        // succeeds, while {} or {1, 2} fails.
        const bool* stored = values.size() == 1 ? std::get_if<bool>(&values[0]) : nullptr;
        registered->put(stored != nullptr && *stored);
      },
      [registered](xpc::Error) { registered->put(false); });

  // No lock is held while waiting: the router's handlers and the acceptance of connections take
  // the lifecycle lock on the layer's threads.
  if (registered->wait(options_.registrationLimit, *options_.clock) != true) {
    {
      const std::lock_guard lifecycle(lifecycle_);
      stopHoldingLifecycle();
    }
    throw TokenFailure::unavailable;
  }
}

bool TokenCompanionBridge::isConnected() const {
  const std::lock_guard lifecycle(lifecycle_);
  const std::lock_guard lock(lock_);
  return !stopped_ && listener_ && router_;
}

void TokenCompanionBridge::stop() {
  const std::lock_guard lifecycle(lifecycle_);
  stopHoldingLifecycle();
}

// Members are swapped out under lock_ and closed after it is released. Each connection's
// invalidation handler takes lock_ itself.
void TokenCompanionBridge::stopHoldingLifecycle() {
  stopped_ = true;
  std::shared_ptr<xpc::Listener> listener;
  std::shared_ptr<xpc::Connection> router;
  Connections connections;
  {
    const std::lock_guard lock(lock_);
    listener = std::exchange(listener_, nullptr);
    router = std::exchange(router_, nullptr);
    connections = std::exchange(connections_, {});
  }
  if (listener) listener->invalidate();
  if (router) {
    // Its handlers would only stop this bridge again.
    router->setInvalidationHandler({});
    router->setInterruptionHandler({});
    router->invalidate();
  }
  // The handlers of these connections later find their id already removed, and the extract then
  // does nothing.
  for (const auto& [id, connection] : connections) connection->invalidate();
}

bool TokenCompanionBridge::shouldAccept(xpc::Listener& asking, std::shared_ptr<xpc::Connection> connection) {
  const std::lock_guard lifecycle(lifecycle_);
  if (stopped_) return false;
  // Peers running as another effective user are refused before any slot is used.
  if (connection->peerEffectiveUID() != options_.effectiveUID) return false;

  const auto id = UUID::random();
  // The evicted node keeps its connection alive until this method returns, so it is destroyed
  // outside lock_.
  Connections::node_type evicted;
  {
    const std::lock_guard lock(lock_);
    // Only the listener this bridge opened and holds serves the owner.
    if (listener_.get() != &asking) return false;
    if (connections_.size() >= maximumConnectionCount) {
      // Full: the newcomer takes the place of the connection idle longest; one that waits for
      // its signature has a call in flight and is never taken.
      const auto idle = xpc::closeIdleLongest(connections_);
      if (!idle) return false;
      evicted = connections_.extract(*idle);
    }
    // A repeated random id is refused rather than replacing the connection that holds it.
    if (!connections_.emplace(id, connection).second) return false;
  }

  connection->setExportedInterface(TokenSessionOwnerProtocol::interface());
  connection->setExportedObject(std::make_shared<TokenOwnerExport>(owner_));
  connection->setInvalidationHandler([self = weak_from_this(), id] {
    const auto bridge = self.lock();
    if (!bridge) return;
    // Holds the removed connection until after lock_ is released.
    Connections::node_type gone;
    {
      const std::lock_guard lock(bridge->lock_);
      gone = bridge->connections_.extract(id);
    }
  });
  connection->resume();
  return true;
}

}  // namespace corvanta
