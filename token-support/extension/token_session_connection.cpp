#include "token-support/extension/token_session_connection.hpp"

#include "platform/xpc/connection.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/wire/token_owner_reply_status.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/wire/token_protocols.hpp"
#include "token-support/extension/token_session_reply_box.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace corvanta {

namespace {

using platform::runtime::ContinuousClock;
using platform::xpc::Connection;
using platform::xpc::Endpoint;
using platform::xpc::Values;

// One kept connection, and whether its handlers said that it broke. The handlers run before the
// error callbacks of the calls still waiting on it, so a call that fails on a broken connection
// finds the flag set.
struct Hop {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<std::atomic<bool>> broken;
};

Hop openHop(std::shared_ptr<Connection> connection, const std::string& requirement,
            platform::xpc::Interface interface) {
  Hop hop{std::move(connection), std::make_shared<std::atomic<bool>>(false)};
  if (!hop.connection->setCodeSigningRequirement(requirement)) throw TokenFailure::signingSetupRequired;
  hop.connection->setRemoteInterface(std::move(interface));
  hop.connection->setInvalidationHandler([broken = hop.broken] { broken->store(true); });
  hop.connection->setInterruptionHandler([broken = hop.broken] { broken->store(true); });
  hop.connection->resume();
  return hop;
}

ContinuousClock::Duration durationOf(double seconds) {
  return std::chrono::duration_cast<ContinuousClock::Duration>(std::chrono::duration<double>(seconds));
}

std::optional<Endpoint> endpointIn(const Values& reply) {
  if (reply.size() != 1) return std::nullopt;
  if (const auto* endpoint = std::get_if<Endpoint>(&reply[0])) return *endpoint;
  return std::nullopt;
}

// The app's answer to a sign request: the signature or the failure it stands for.
std::variant<platform::Bytes, TokenFailure> resultOf(const Values& reply) {
  const auto* status = reply.size() == 2 ? std::get_if<std::int64_t>(&reply[1]) : nullptr;
  if (!status) return TokenFailure::uncertainOutcome;
  const auto* signature = std::get_if<platform::Bytes>(&reply[0]);
  if (*status == TokenOwnerReplyStatus::success.rawValue() && signature && !signature->empty() &&
      signature->size() <= TokenSessionConnection::maximumSignatureByteCount) {
    return *signature;
  }
  return TokenOwnerReplyStatus::failure(*status);
}

// Whether a call's error means the connection broke under it. A connection that breaks runs its
// handler before the errors of the calls on it; a dropped reply is the app's answer on a sound
// connection, even where the app closes it right after.
bool brokeWith(platform::xpc::Error error, const std::atomic<bool>& broken) {
  using platform::xpc::Error;
  if (error == Error::replyDropped) return false;
  return error == Error::invalid || error == Error::interrupted || broken.load();
}

}  // namespace

enum class Slot { directory, owner };

// What calls leave for the next: the team identifier of this process, which does not change while
// it runs, and the two connections.
class TokenSessionConnection::Kept {
public:
  Kept(const ContinuousClock& idleClock, ContinuousClock::Duration idleTimeout)
      : idleClock_(&idleClock), idleTimeout_(idleTimeout) {}
  ~Kept() {
    for (auto& hop : hops_) {
      if (hop) hop->connection->invalidate();
    }
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  std::string teamID(const platform::codesign::CodeSigning& codeSigning) {
    {
      const std::lock_guard lock(mutex_);
      if (teamID_) return *teamID_;
    }
    // Read outside the lock: calls that overlap the first read it each, and keep the same.
    auto team = TokenPeerIdentity::currentTeamID(codeSigning);
    const std::lock_guard lock(mutex_);
    teamID_ = team;
    return team;
  }

  // The kept connection, unless it broke or has been silent long enough for its peer to close it
  // while it is used; such a one is let go.
  std::optional<Hop> take(Slot slot) {
    std::shared_ptr<Connection> stale;
    const std::lock_guard lock(mutex_);
    auto& hop = hops_[index(slot)];
    if (!hop) return std::nullopt;
    const auto idleSince = hop->connection->idleSince();
    const bool silentTooLong =
        idleSince && idleClock_->now().durationSince(*idleSince) >= idleTimeout_ / 2;
    if (hop->broken->load() || silentTooLong) {
      hop->connection->invalidate();
      hop.reset();
      return std::nullopt;
    }
    return hop;
  }

  // Kept for the next call, unless another call keeps one already.
  void offer(Slot slot, const Hop& offered) {
    const std::lock_guard lock(mutex_);
    auto& hop = hops_[index(slot)];
    if (offered.broken->load()) return drop(hop, offered);
    if (!hop) hop = offered;
    if (hop->connection != offered.connection) offered.connection->invalidate();
  }

  void drop(Slot slot, const Hop& dropped) {
    const std::lock_guard lock(mutex_);
    drop(hops_[index(slot)], dropped);
  }

  std::size_t soundCount() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(hops_.begin(), hops_.end(), [](const std::optional<Hop>& hop) {
      return hop && !hop->broken->load();
    }));
  }

private:
  static std::size_t index(Slot slot) { return slot == Slot::directory ? 0 : 1; }

  static void drop(std::optional<Hop>& hop, const Hop& dropped) {
    if (hop && hop->connection == dropped.connection) hop.reset();
    dropped.connection->invalidate();
  }

  const ContinuousClock* idleClock_;
  ContinuousClock::Duration idleTimeout_;
  mutable std::mutex mutex_;
  std::optional<std::string> teamID_;
  std::array<std::optional<Hop>, 2> hops_;
};

TokenSessionConnection::TokenSessionConnection(platform::xpc::Context& context,
                                               const platform::codesign::CodeSigning& codeSigning,
                                               const TickSource& ticks, const ContinuousClock& clock)
    : kept_(std::make_shared<Kept>(*context.settings()->clock, context.settings()->idleTimeout)),
      context_(&context), codeSigning_(&codeSigning), ticks_(&ticks), clock_(&clock) {}

TokenSessionConnection::~TokenSessionConnection() = default;

std::size_t TokenSessionConnection::keptConnectionCount() const { return kept_ ? kept_->soundCount() : 0; }

Endpoint TokenSessionConnection::lookUpEndpoint(const TokenSignRequest& request, const std::string& team) {
  auto directory = kept_->take(Slot::directory);
  if (!directory) {
    directory = openHop(Connection::toService(*context_, TokenPeerIdentity::directoryServiceName(team)),
                        TokenPeerIdentity::requirement(team, TokenPeerIdentity::routerID),
                        TokenEndpointDirectoryProtocol::interface());
  }
  const EndpointReplyBox endpointReply;
  directory->connection->send(
      std::string(TokenEndpointDirectoryProtocol::ownerEndpointSelector), {},
      [endpointReply](Values reply) { endpointReply.finish(endpointIn(reply)); },
      [endpointReply](platform::xpc::Error) { endpointReply.finish(std::nullopt); });

  std::optional<Endpoint> endpoint;
  try {
    const double lookupLeft = TokenClock::remaining(request.deadlineTicks, *ticks_);
    endpoint =
        endpointReply.wait(std::min<ContinuousClock::Duration>(durationOf(lookupLeft), endpointLookupLimit), *clock_);
  } catch (...) {
    kept_->drop(Slot::directory, *directory);
    throw;
  }
  if (!endpoint) {
    kept_->drop(Slot::directory, *directory);
    throw TokenFailure::endpointUnavailable;
  }
  kept_->offer(Slot::directory, *directory);
  return std::move(*endpoint);
}

platform::Bytes TokenSessionConnection::sign(const TokenSignRequest& request, const std::string& code,
                                             std::chrono::nanoseconds timeout) {
  request.validatedAlgorithm();
  if (timeout <= std::chrono::nanoseconds::zero()) throw TokenFailure::expired;
  const auto team = kept_->teamID(*codeSigning_);

  auto owner = kept_->take(Slot::owner);
  if (!owner) {
    const auto endpoint = lookUpEndpoint(request, team);
    owner = openHop(Connection::toEndpoint(*context_, endpoint),
                    TokenPeerIdentity::requirement(team, TokenPeerIdentity::ownerID),
                    TokenSessionOwnerProtocol::interface());
  }

  // Checked before the request goes out, so that a kept connection never carries one that is over.
  double replyLeft = 0;
  try {
    replyLeft = TokenClock::remaining(request.deadlineTicks, *ticks_);
  } catch (...) {
    kept_->drop(Slot::owner, *owner);
    throw;
  }
  const auto outcome = owner->connection->sendAndWait(
      std::string(TokenSessionOwnerProtocol::signSelector), {request.encodedJSON(), code},
      std::min<ContinuousClock::Duration>(timeout, durationOf(replyLeft)), *clock_);
  // No answer in time, or none at all: the app is not trusted with the next request on it.
  if (!outcome) {
    kept_->drop(Slot::owner, *owner);
    throw TokenFailure::uncertainOutcome;
  }
  if (const auto* error = std::get_if<platform::xpc::Error>(&*outcome)) {
    kept_->drop(Slot::owner, *owner);
    throw brokeWith(*error, *owner->broken) ? TokenFailure::ownerUnavailable : TokenFailure::ownerReplyUnavailable;
  }
  // The app answered, with a signature or a failure: the connection is sound.
  kept_->offer(Slot::owner, *owner);
  auto result = resultOf(std::get<Values>(*outcome));
  if (auto* failure = std::get_if<TokenFailure>(&result)) throw *failure;
  return std::get<platform::Bytes>(std::move(result));
}

}  // namespace corvanta
