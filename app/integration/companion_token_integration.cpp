#include "app/integration/companion_token_integration.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/cancellation.hpp"

#include <exception>
#include <utility>

namespace corvanta {

using platform::foundation::UUID;
using platform::runtime::runBlocking;
using Parts = TokenIntegrationParts;

CompanionTokenIntegration::CompanionTokenIntegration(std::shared_ptr<TokenIntegrationParts> parts,
                                                     boost::asio::any_io_executor blocking)
    : parts_(std::move(parts)), blocking_(std::move(blocking)) {}

boost::asio::awaitable<TokenSigningActivity> CompanionTokenIntegration::ownerActivity() {
  co_return co_await parts_->ownerActivity();
}

bool CompanionTokenIntegration::isConnected() const { return bridge_ && bridge_->isConnected(); }

boost::asio::awaitable<void> CompanionTokenIntegration::publishIdentity(PublicCertificate certificate,
                                                                        std::string accountID, std::string roleID) {
  parts_->currentTeamID();
  const UUID attempt = UUID::random();
  generation_ = attempt;

  // A registered agent stays registered whatever fails later.
  if (const int status = parts_->agentStatus(); status == Parts::agentNotRegistered || status == Parts::agentNotFound) {
    auto registration = runBlocking(blocking_, [parts = parts_] { parts->registerAgent(); });
    co_await std::move(registration);
  }
  if (const int status = parts_->agentStatus(); status == Parts::agentRequiresApproval) {
    throw TokenSetupError::backgroundApprovalRequired();
  } else if (status != Parts::agentEnabled) {
    throw TokenSetupError::backgroundServiceUnavailable(status);
  }
  // The registration can take seconds, and the main executor runs on meanwhile: a withdrawal or a
  // newer publication may have taken over the owner. Activating it now would hand the signing
  // owner a stale activation while the newer configuration is the one published.
  co_await checkpoint(attempt);

  const auto identity = co_await parts_->activateOwner(std::move(certificate), std::move(accountID), std::move(roleID));

  std::shared_ptr<Parts::Bridge> ownBridge;
  std::exception_ptr failure;
  try {
    co_await checkpoint(attempt);
    parts_->startHints();
    // The router keeps its slot for the first registration that is still connected: the old
    // bridge must let go of it before the new one asks.
    if (bridge_) bridge_->stop();
    ownBridge = parts_->makeBridge();
    bridge_ = ownBridge;
    auto start = runBlocking(blocking_, [ownBridge] { ownBridge->start(); });
    co_await std::move(start);
    co_await checkpoint(attempt);
    auto publish = runBlocking(blocking_, [parts = parts_, identity] { parts->publish(identity); });
    co_await std::move(publish);
    co_await checkpoint(attempt);
    published_ = identity.activationID();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await undo(attempt, ownBridge, identity.activationID());
  std::rethrow_exception(failure);
}

boost::asio::awaitable<void> CompanionTokenIntegration::undo(const UUID& attempt,
                                                             const std::shared_ptr<Parts::Bridge>& ownBridge,
                                                             const UUID& activationID) {
  if (ownBridge) ownBridge->stop();
  if (generation_ == attempt) {
    parts_->stopHints();
    bridge_.reset();
    co_await parts_->invalidateOwner();
  }
  co_await removeOffMain(activationID);
}

boost::asio::awaitable<void> CompanionTokenIntegration::checkpoint(const UUID& attempt) const {
  co_await platform::runtime::checkCancellation();
  if (generation_ != attempt) throw platform::runtime::CancellationError();
}

boost::asio::awaitable<void> CompanionTokenIntegration::removeOffMain(UUID activationID) {
  // Built before the co_await: GCC 12 destroys a temporary with captures inside one twice.
  auto work = runBlocking(blocking_, [parts = parts_, activationID] { parts->remove(activationID); });
  co_await std::move(work);
}

boost::asio::awaitable<void> CompanionTokenIntegration::withdrawIdentity() {
  parts_->stopHints();
  generation_ = UUID::random();
  if (bridge_) {
    bridge_->stop();
    bridge_.reset();
  }
  const auto old = std::exchange(published_, std::nullopt);
  co_await parts_->invalidateOwner();
  if (old) co_await removeOffMain(*old);
}

boost::asio::awaitable<void> CompanionTokenIntegration::removeIntegration() {
  co_await withdrawIdentity();
  auto removeAll = runBlocking(blocking_, [parts = parts_] { parts->removeAllConfigurations(); });
  co_await std::move(removeAll);
  if (const int status = parts_->agentStatus(); status != Parts::agentNotRegistered && status != Parts::agentNotFound) {
    auto unregister = runBlocking(blocking_, [parts = parts_] { parts->unregisterAgent(); });
    co_await std::move(unregister);
  }
  if (const int status = parts_->agentStatus(); status != Parts::agentNotRegistered && status != Parts::agentNotFound) {
    throw TokenSetupError::backgroundServiceUnavailable(status);
  }
}

}  // namespace corvanta
