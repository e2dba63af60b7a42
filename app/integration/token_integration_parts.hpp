#pragma once

#include "connection/certificate/public_certificate.hpp"
#include "platform/foundation/uuid.hpp"
#include "token-support/wire/token_identity.hpp"
#include "token-support/app/token_signing_activity.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace corvanta {

// What the token integration drives: the signing owner, one companion bridge per publication, the
// foreground monitor, the token store and the router's launch agent. The app gives it the
// system's parts (SystemTokenIntegrationParts); tests give stand-ins that record and fail on cue.
// The integration calls the members on the main executor, except those marked as blocking, which
// it runs on the blocking pool.
class TokenIntegrationParts {
public:
  // The launch agent's statuses, by their raw values.
  static constexpr int agentNotRegistered = 0;
  static constexpr int agentEnabled = 1;
  static constexpr int agentRequiresApproval = 2;
  static constexpr int agentNotFound = 3;

  // The app's end of the token path for one publication.
  class Bridge {
  public:
    virtual ~Bridge() = default;
    // Blocking, for at most the registration limit. Throws TokenFailure.
    virtual void start() = 0;
    // Never throws; may be called from the main executor while start() runs elsewhere.
    virtual void stop() = 0;
    virtual bool isConnected() const = 0;
  };

  virtual ~TokenIntegrationParts() = default;

  // The app's own team identifier; throws TokenFailure::signingSetupRequired.
  virtual std::string currentTeamID() = 0;

  virtual int agentStatus() = 0;
  // Blocking: starts the agent. Throws the service layer's error unchanged.
  virtual void registerAgent() = 0;
  // Blocking: stops the agent and removes its registration; throws the error its completion got.
  virtual void unregisterAgent() = 0;

  virtual boost::asio::awaitable<TokenIdentity> activateOwner(PublicCertificate certificate, std::string accountID,
                                                              std::string roleID) = 0;
  virtual boost::asio::awaitable<void> invalidateOwner() = 0;
  virtual boost::asio::awaitable<TokenSigningActivity> ownerActivity() = 0;

  virtual void startHints() = 0;
  virtual void stopHints() = 0;

  // A new bridge over the owner, not started.
  virtual std::shared_ptr<Bridge> makeBridge() = 0;

  // Blocking; the token store's operations.
  virtual void publish(const TokenIdentity& identity) = 0;
  virtual void remove(const platform::foundation::UUID& activationID) = 0;
  virtual std::size_t removeAllConfigurations() = 0;
};

}  // namespace corvanta
