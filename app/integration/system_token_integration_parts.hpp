#pragma once

#include "app/integration/token_integration_parts.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/servicemanagement/agent_registry.hpp"
#include "platform/servicemanagement/service_paths.hpp"
#include "platform/tokenkit/token_kit.hpp"
#include "platform/workspace/workspace.hpp"
#include "platform/xpc/context.hpp"
#include "token-support/app/mac_foreground_hint_monitor.hpp"
#include "token-support/app/token_companion_bridge.hpp"
#include "token-support/app/token_remote_signer.hpp"
#include "token-support/app/token_signing_owner.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace corvanta {

struct SystemTokenIntegrationPartsOptions {
  platform::servicemanagement::AgentOptions agent{};
  TokenCompanionBridge::Options bridge{};
  TokenSigningOwner::Clocks ownerClocks{};
  // Whether a process in front is the browser of a row; installedBrowserCheck() when empty.
  MacForegroundHintMonitor::BrowserCheck browserCheck{};
};

// The system's parts of the token integration: the signing owner over the app's remote signer, a
// companion bridge per publication on the app's XPC context, the foreground monitor over the
// workspace, the token store and the router's launch agent "SessionRouter.plist" of the bundle.
// The context, the workspace and the store must outlive it and every bridge it made.
class SystemTokenIntegrationParts final : public TokenIntegrationParts {
public:
  // The launch agent's property list in the bundle.
  static constexpr char routerPropertyList[] = "SessionRouter.plist";

  struct Places {
    platform::xpc::Context& context;
    platform::workspace::Workspace& workspace;
    platform::tokenkit::TokenKit& tokenKit;
    platform::servicemanagement::ServicePaths servicePaths;
  };

  using Options = SystemTokenIntegrationPartsOptions;

  // `main` is the app's main executor, where the monitor lives and to which the owner's
  // attribution of a request hops; `io` runs the owner's service calls.
  SystemTokenIntegrationParts(boost::asio::any_io_executor main, boost::asio::any_io_executor io,
                              std::shared_ptr<TokenRemoteSigner> signer,
                              std::shared_ptr<const platform::codesign::CodeSigning> codeSigning, Places places,
                              Options options = {});
  ~SystemTokenIntegrationParts() override;

  SystemTokenIntegrationParts(const SystemTokenIntegrationParts&) = delete;
  SystemTokenIntegrationParts& operator=(const SystemTokenIntegrationParts&) = delete;

  // What the app's XPC context is made with: the peers' code-signing checks, and a router that is
  // registered but not running (it exited, or was killed) started again by the next connection.
  static platform::xpc::ContextOptions appContextOptions(std::shared_ptr<const platform::codesign::CodeSigning> codeSigning,
                                                         const platform::servicemanagement::ServicePaths& servicePaths,
                                                         platform::servicemanagement::AgentOptions agent = {});

  std::string currentTeamID() override;
  int agentStatus() override;
  void registerAgent() override;
  void unregisterAgent() override;
  boost::asio::awaitable<TokenIdentity> activateOwner(PublicCertificate certificate, std::string accountID,
                                                      std::string roleID) override;
  boost::asio::awaitable<void> invalidateOwner() override;
  boost::asio::awaitable<TokenSigningActivity> ownerActivity() override;
  void startHints() override;
  void stopHints() override;
  std::shared_ptr<Bridge> makeBridge() override;
  void publish(const TokenIdentity& identity) override;
  void remove(const platform::foundation::UUID& activationID) override;
  std::size_t removeAllConfigurations() override;

  const std::shared_ptr<TokenSigningOwner>& owner() const { return owner_; }

private:
  std::shared_ptr<const platform::codesign::CodeSigning> codeSigning_;
  Places places_;
  Options options_;
  // Shared only so that the owner's attribution, which runs on the main executor, can find it gone.
  std::shared_ptr<MacForegroundHintMonitor> hints_;
  std::shared_ptr<TokenSigningOwner> owner_;
};

}  // namespace corvanta
