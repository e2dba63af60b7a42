#pragma once

#include "app/integration/token_integration_parts.hpp"
#include "app/model/token_integration.hpp"
#include "platform/foundation/uuid.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace corvanta {

// The app's token integration: registers the router's launch agent, activates the signing owner,
// starts the foreground monitor and a companion bridge registered at the router, and publishes the
// identity in the token store, undoing its own steps when one fails, when its task is cancelled or
// when a withdrawal or a newer publication takes over. Every operation is called on the main
// executor and must end before the integration goes; the blocking steps (agent registration and
// unregistration, bridge start, the store) run on the blocking pool and are awaited, so the main
// executor stays free. A generation, renewed by every publication and withdrawal, is the only
// guard against their interleaving: each resumption re-checks it.
class CompanionTokenIntegration final : public TokenIntegration {
public:
  CompanionTokenIntegration(std::shared_ptr<TokenIntegrationParts> parts, boost::asio::any_io_executor blocking);

  boost::asio::awaitable<TokenSigningActivity> ownerActivity() override;
  bool isConnected() const override;

  // Before it creates the new bridge it stops the one of an earlier publication, so that the
  // router, which keeps its slot for the first registration still connected, takes the new one.
  boost::asio::awaitable<void> publishIdentity(PublicCertificate certificate, std::string accountID,
                                               std::string roleID) override;
  boost::asio::awaitable<void> withdrawIdentity() override;
  // Throws the unregistration's error, or TokenSetupError::backgroundServiceUnavailable when the
  // agent is still registered afterwards.
  boost::asio::awaitable<void> removeIntegration() override;

  // Nothing to open on this desktop: the agent never waits for the user's approval.
  void openLoginItemsSettings() override {}

private:
  // Puts back what this attempt changed; touches the monitor, the bridge slot and the owner only
  // while the attempt is still the current one.
  boost::asio::awaitable<void> undo(const platform::foundation::UUID& attempt,
                                    const std::shared_ptr<TokenIntegrationParts::Bridge>& ownBridge,
                                    const platform::foundation::UUID& activationID);
  // Throws CancellationError when the calling task was cancelled or the attempt is stale.
  boost::asio::awaitable<void> checkpoint(const platform::foundation::UUID& attempt) const;
  boost::asio::awaitable<void> removeOffMain(platform::foundation::UUID activationID);

  std::shared_ptr<TokenIntegrationParts> parts_;
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<TokenIntegrationParts::Bridge> bridge_;
  platform::foundation::UUID generation_ = platform::foundation::UUID::random();
  std::optional<platform::foundation::UUID> published_;
};

}  // namespace corvanta
