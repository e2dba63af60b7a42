/*
 * Connects the integration's steps to the system. The signing owner and the foreground monitor are
 * built once in the constructor and live as long as this object, while every makeBridge() call
 * wraps a new companion bridge over that same owner, XPC context and code signing. Each agent call
 * builds a new AppService handle for the router's property list from the stored service paths and
 * agent options, so a status is always read afresh. The owner reaches the monitor only through a
 * weak pointer and a hop to the main executor. Publishing, removing and clearing configurations go
 * straight to TokenPublication over the token store.
 */
#include "app/integration/system_token_integration_parts.hpp"

#include "platform/codesign/system_code_signing.hpp"
#include "platform/runtime/run_on.hpp"
#include "platform/servicemanagement/app_service.hpp"
#include "platform/servicemanagement/on_demand_launcher.hpp"
#include "token-support/peers/code_signing_peer_verifier.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/app/token_publication.hpp"

#include <optional>
#include <utility>

namespace corvanta {

namespace sm = platform::servicemanagement;

namespace {

// Adapts TokenCompanionBridge to the integration's Bridge interface by forwarding each call; the
// shared pointer keeps the bridge alive for as long as the integration holds this wrapper.
class SystemBridge final : public TokenIntegrationParts::Bridge {
public:
  explicit SystemBridge(std::shared_ptr<TokenCompanionBridge> bridge) : bridge_(std::move(bridge)) {}
  void start() override { bridge_->start(); }
  void stop() override { bridge_->stop(); }
  bool isConnected() const override { return bridge_->isConnected(); }

private:
  std::shared_ptr<TokenCompanionBridge> bridge_;
};

// Runs on the main executor. If the parts, and so the monitor, were destroyed while the owner's
// request waited for the hop, the lock yields null and the request is attributed as unknown
// instead of reading a dead monitor.
boost::asio::awaitable<SigningAttribution> attributionOnMain(std::weak_ptr<MacForegroundHintMonitor> hints,
                                                             std::uint64_t createdTicks) {
  const auto monitor = hints.lock();
  co_return monitor ? monitor->attribution(createdTicks) : SigningAttribution::unknown;
}

// Nothing is cached, so registration, status and unregistration each act on a handle built from
// the same paths, property list and options.
sm::AppService routerAgent(const sm::ServicePaths& paths, const sm::AgentOptions& options) {
  return sm::AppService::agent(paths, SystemTokenIntegrationParts::routerPropertyList, options);
}

}  // namespace

SystemTokenIntegrationParts::SystemTokenIntegrationParts(boost::asio::any_io_executor main,
                                                         boost::asio::any_io_executor io,
                                                         std::shared_ptr<TokenRemoteSigner> signer,
                                                         std::shared_ptr<const platform::codesign::CodeSigning> codeSigning,
                                                         Places places, Options options)
    : codeSigning_(std::move(codeSigning)), places_(std::move(places)), options_(std::move(options)) {
  // A check given in the options wins; without one, the installed-browser check runs over the
  // system's code signing.
  auto check = options_.browserCheck ? options_.browserCheck
                                     : MacForegroundHintMonitor::installedBrowserCheck(
                                           std::make_shared<const platform::codesign::SystemCodeSigning>());
  hints_ = std::make_shared<MacForegroundHintMonitor>(places_.workspace, std::move(check));
  // The owner asks from its own strand; the monitor is read on the main executor, which the hop
  // does not hold while the owner waits.
  auto attribution = [main, hints = std::weak_ptr(hints_)](std::uint64_t createdTicks) {
    return platform::runtime::runOn(main, attributionOnMain(hints, createdTicks));
  };
  // Built after hints_, so the weak pointer captured in the attribution already refers to the
  // finished monitor.
  owner_ = std::make_shared<TokenSigningOwner>(io, std::move(signer), std::move(attribution), options_.ownerClocks);
}

// The monitor leaves the workspace here, on the main executor where the app drops its model.
SystemTokenIntegrationParts::~SystemTokenIntegrationParts() = default;

// Static and independent of any instance, so the XPC context can be made before the parts that
// need it in Places.
platform::xpc::ContextOptions SystemTokenIntegrationParts::appContextOptions(
    std::shared_ptr<const platform::codesign::CodeSigning> codeSigning, const sm::ServicePaths& servicePaths,
    sm::AgentOptions agent) {
  platform::xpc::ContextOptions options;
  options.verifier = std::make_shared<CodeSigningPeerVerifier>(std::move(codeSigning));
  options.launcher = std::make_shared<sm::OnDemandLauncher>(servicePaths, agent);
  return options;
}

std::string SystemTokenIntegrationParts::currentTeamID() { return TokenPeerIdentity::currentTeamID(*codeSigning_); }

// The service status is cast to int so that the integration can compare it with the agent
// constants declared in TokenIntegrationParts.
int SystemTokenIntegrationParts::agentStatus() {
  return static_cast<int>(routerAgent(places_.servicePaths, options_.agent).status());
}

void SystemTokenIntegrationParts::registerAgent() { routerAgent(places_.servicePaths, options_.agent).registerService(); }

void SystemTokenIntegrationParts::unregisterAgent() {
  std::optional<sm::ServiceManagementError> failure;
  routerAgent(places_.servicePaths, options_.agent).unregister([&failure](std::optional<sm::ServiceManagementError> error) {
    failure = std::move(error);
  });
  // Two clean-ups can run at once (a quit while the removal prepares): both find the agent
  // registered, and the second to unregister finds it gone. What was asked for is done.
  if (failure && failure->which() == sm::ServiceManagementError::Case::notRegistered) return;
  // Every other failure the callback reported, for example a stop that failed, reaches the caller
  // of removeIntegration().
  if (failure) throw *failure;
}

boost::asio::awaitable<TokenIdentity> SystemTokenIntegrationParts::activateOwner(PublicCertificate certificate,
                                                                                 std::string accountID,
                                                                                 std::string roleID) {
  co_return co_await owner_->activate(std::move(certificate), std::move(accountID), std::move(roleID));
}

boost::asio::awaitable<void> SystemTokenIntegrationParts::invalidateOwner() { co_await owner_->invalidate(); }

boost::asio::awaitable<TokenSigningActivity> SystemTokenIntegrationParts::ownerActivity() {
  co_return co_await owner_->activity();
}

void SystemTokenIntegrationParts::startHints() { hints_->start(); }

void SystemTokenIntegrationParts::stopHints() { hints_->stop(); }

// Each call makes a bridge that has not been started. The integration stops the earlier bridge
// before it calls this, because the router keeps its slot for a registration that is still
// connected.
std::shared_ptr<TokenIntegrationParts::Bridge> SystemTokenIntegrationParts::makeBridge() {
  return std::make_shared<SystemBridge>(
      std::make_shared<TokenCompanionBridge>(owner_, places_.context, codeSigning_, options_.bridge));
}

void SystemTokenIntegrationParts::publish(const TokenIdentity& identity) {
  TokenPublication::publish(places_.tokenKit, identity);
}

void SystemTokenIntegrationParts::remove(const platform::foundation::UUID& activationID) {
  TokenPublication::remove(places_.tokenKit, activationID);
}

// Returns how many configurations were removed; removeIntegration() ignores the count.
std::size_t SystemTokenIntegrationParts::removeAllConfigurations() {
  return TokenPublication::removeAllConfigurations(places_.tokenKit);
}

}  // namespace corvanta
