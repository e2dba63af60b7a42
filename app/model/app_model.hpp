#pragma once

#include "app/model/app_platform.hpp"
#include "app/model/observation.hpp"
#include "app/model/service_seams.hpp"
#include "app/model/token_integration.hpp"
#include "connection/certificate/public_certificate.hpp"
#include "connection/service/account_profile.hpp"
#include "connection/service/account_role.hpp"
#include "connection/service/certificate_collection.hpp"
#include "connection/service/role_allowances.hpp"
#include "platform/foundation/uuid.hpp"
#include "platform/runtime/continuous_clock.hpp"
#include "platform/runtime/run_on.hpp"
#include "platform/runtime/task.hpp"
#include "sign-core/signing_attribution.hpp"
#include "token-support/wire/token_owner_reply_status.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanta {

// Where the model runs and what it reads the time from.
struct AppModelEnvironment {
  // The app's main executor: the window's event loop (a platform::runtime::PostingContext over it)
  // in the app, an io_context that the test runs in tests. Every property is read and written
  // there, every operation is called there, and nothing the model runs there blocks.
  boost::asio::any_io_executor main;
  // Where the model runs what blocks: the platform's file and process work.
  boost::asio::any_io_executor blocking;
  // The monitor's one-second tick; must outlive the model's monitor.
  const platform::runtime::ContinuousClock* clock = &platform::runtime::ContinuousClock::system();
  // The current date, against which a certificate's validity is judged.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The objects the model talks to, built once by the app and never replaced.
struct AppModelServices {
  std::shared_ptr<SignInSession> session;
  std::shared_ptr<AccountService> client;
  CallbackReceiverFactory makeReceiver;
  std::shared_ptr<TokenIntegration> tokenIntegration;
};

// The desktop app's one model: everything the window shows is one of its properties, every user
// action one of its operations. It lives on the main executor: read its properties, call its
// operations and subscribe to its changes there only. Observers are told once per property that
// changed, after the new value is stored (see Property for the rule of each).
//
// Long operations run as tasks on the main executor and suspend while the services answer. What
// keeps them consistent is `generation`: each operation saves it before its first suspension and,
// after each one, goes on only while it is unchanged; a sign-in, a sign-out and a reload renew it,
// which silently abandons every older operation. Cancelling a task only makes it stop sooner.
//
// Own it by std::shared_ptr (create()): its tasks hold it while they run, its monitor does not.
class AppModel : public std::enable_shared_from_this<AppModel> {
public:
  using TaskHandle = platform::runtime::Task<void>;
  using Date = std::chrono::system_clock::time_point;

  // The observed properties. A store of a value equal to the stored one notifies nobody, except
  // for account, roles, collection, allowances and receiver, whose every store notifies. Task
  // handles and the receiver compare by identity.
  enum class Property : std::uint8_t {
    account,
    roles,
    selectedRoleID,
    collection,
    allowances,
    allowancesLoading,
    allowancesUnavailable,
    busy,
    installationBlocked,
    installationUpdating,
    preparingRemoval,
    removalReady,
    status,
    errorMessage,
    ownsInstallation,
    tokenEnabled,
    tokenPaused,
    tokenStatus,
    browserRequests,
    browserSignatures,
    browserResult,
    lastUsageHint,
    backgroundApprovalRequired,
    work,
    allowanceWork,
    receiver,
    generation,
    started,
    startupComplete,
    monitor,
  };
  static constexpr int propertyCount = static_cast<int>(Property::monitor) + 1;

  using Registrar = ObservationRegistrar<Property>;
  using Subscription = Registrar::Subscription;

  static std::shared_ptr<AppModel> create(AppModelServices services, AppPlatform platform,
                                          AppModelEnvironment environment);

  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;
  ~AppModel() = default;

  [[nodiscard]] Subscription observe(Registrar::Observer observer) { return registrar_.observe(std::move(observer)); }

  // ---- State -------------------------------------------------------------------------------------

  const std::optional<AccountProfile>& account() const { return account_.get(); }
  const std::vector<AccountRole>& roles() const { return roles_.get(); }
  const std::string& selectedRoleID() const { return selectedRoleID_.get(); }
  const std::optional<CertificateCollection>& collection() const { return collection_.get(); }
  const std::optional<RoleAllowances>& allowances() const { return allowances_.get(); }
  bool allowancesLoading() const { return allowancesLoading_.get(); }
  bool allowancesUnavailable() const { return allowancesUnavailable_.get(); }
  bool busy() const { return busy_.get(); }
  bool installationBlocked() const { return installationBlocked_.get(); }
  bool installationUpdating() const { return installationUpdating_.get(); }
  bool preparingRemoval() const { return preparingRemoval_.get(); }
  bool removalReady() const { return removalReady_.get(); }
  const std::string& status() const { return status_.get(); }
  const std::optional<std::string>& errorMessage() const { return errorMessage_.get(); }
  bool ownsInstallation() const { return ownsInstallation_.get(); }
  bool tokenEnabled() const { return tokenEnabled_.get(); }
  bool tokenPaused() const { return tokenPaused_.get(); }
  const std::string& tokenStatus() const { return tokenStatus_.get(); }
  std::int64_t browserRequests() const { return browserRequests_.get(); }
  std::int64_t browserSignatures() const { return browserSignatures_.get(); }
  const std::optional<TokenOwnerReplyStatus>& browserResult() const { return browserResult_.get(); }
  const std::optional<SigningAttribution>& lastUsageHint() const { return lastUsageHint_.get(); }
  bool backgroundApprovalRequired() const { return backgroundApprovalRequired_.get(); }
  // Invalid handles when there is no such task.
  const TaskHandle& work() const { return work_.get(); }
  const TaskHandle& allowanceWork() const { return allowanceWork_.get(); }
  const std::shared_ptr<CallbackReceiver>& receiver() const { return receiver_.get(); }
  const platform::foundation::UUID& generation() const { return generation_.get(); }
  bool started() const { return started_.get(); }
  // The start-up checks ended with this copy owning the installation; until then nothing may sign
  // out, since signing out would end the busy state the start-up holds.
  bool startupComplete() const { return startupComplete_.get(); }
  const TaskHandle& monitor() const { return monitor_.get(); }

  const std::shared_ptr<TokenIntegration>& tokenIntegration() const { return services_.tokenIntegration; }

  // The certificate offered here: the collection's certificate, or none.
  std::optional<PublicCertificate> certificate() const;

  // The quit protocol writes its failure here.
  void setErrorMessage(std::optional<std::string> message);

  // ---- Operations --------------------------------------------------------------------------------

  // The start-up checks: installation under way, another running copy, old token configurations;
  // then the monitor. Runs once; a second call returns at once.
  boost::asio::awaitable<void> start();
  // One tick of the monitor.
  boost::asio::awaitable<void> poll();

  void signIn();
  void reloadCertificate(std::optional<std::string> roleID);
  void refreshAllowances();

  boost::asio::awaitable<void> makeCertificateAvailable(platform::foundation::UUID generation);
  boost::asio::awaitable<void> withdrawCertificate();
  void resumeCertificate();
  boost::asio::awaitable<void> pauseCertificate();
  void openLoginItems();

  boost::asio::awaitable<void> signOut();
  // Throws CancellationError when the calling chain was cancelled by the end of the sign-out, and
  // the integration's removal errors.
  boost::asio::awaitable<void> disconnect();
  // After a disconnect that failed or was abandoned (a quit that did not end the app): starts the
  // monitor again when this copy owns the installation and none runs, so that an expired sign-in
  // or a lost bridge is still noticed.
  void restartMonitorIfOwned();
  boost::asio::awaitable<void> removeFromThisMac();

  // The common return to "signed out"; it neither signs out of the session nor withdraws.
  void resetSession();

  // The text for the error banner.
  static std::string userMessage(const std::exception_ptr& error);

private:
  // The handle of the task an operation runs in, filled in once the task exists; the task looks at
  // it for its own cancellation, which the task's chain learns only a hop later.
  using OwnHandle = std::shared_ptr<TaskHandle>;

  template <typename T, ChangeRule rule = ChangeRule::compareFirst>
  using Field = Observed<T, Property, rule>;

  AppModel(AppModelServices services, AppPlatform platform, AppModelEnvironment environment);

  template <typename T, ChangeRule rule, typename V>
  void set(Field<T, rule>& field, V&& value) {
    field.set(T(std::forward<V>(value)), registrar_);
  }

  bool usableCertificateOffered() const;
  bool holdsRole(const std::string& roleID) const;
  TaskHandle startWork(const std::function<boost::asio::awaitable<void>(OwnHandle)>& operation);

  static boost::asio::awaitable<bool> isCancelled(OwnHandle own);
  static boost::asio::awaitable<void> checkCancellation(OwnHandle own);
  // The error as a CancellationError when it is a cancelled request and the task was cancelled.
  static boost::asio::awaitable<std::exception_ptr> asCancellationWhenCancelled(std::exception_ptr error,
                                                                               OwnHandle own);

  static boost::asio::awaitable<void> startOn(std::shared_ptr<AppModel> self);
  void startMonitor();
  static boost::asio::awaitable<void> monitorLoop(std::weak_ptr<AppModel> weak,
                                                  const platform::runtime::ContinuousClock* clock, OwnHandle own);
  static boost::asio::awaitable<void> pollOn(std::shared_ptr<AppModel> self, OwnHandle own);
  static boost::asio::awaitable<void> signInTask(std::shared_ptr<AppModel> self, platform::foundation::UUID g,
                                                 bool withdrawFirst, OwnHandle own);
  static boost::asio::awaitable<void> signInFailed(std::shared_ptr<AppModel> self, platform::foundation::UUID g,
                                                   std::exception_ptr error);
  static boost::asio::awaitable<void> reloadTask(std::shared_ptr<AppModel> self, platform::foundation::UUID g,
                                                 std::string roleID, OwnHandle own);
  static boost::asio::awaitable<void> allowanceTask(std::shared_ptr<AppModel> self, platform::foundation::UUID g,
                                                    std::string roleID, OwnHandle own);
  static boost::asio::awaitable<void> makeAvailableOn(std::shared_ptr<AppModel> self, platform::foundation::UUID g,
                                                      OwnHandle own);
  static boost::asio::awaitable<void> withdrawOn(std::shared_ptr<AppModel> self);
  static boost::asio::awaitable<void> resumeTask(std::shared_ptr<AppModel> self, platform::foundation::UUID g,
                                                 OwnHandle own);
  static boost::asio::awaitable<void> pauseOn(std::shared_ptr<AppModel> self);
  static boost::asio::awaitable<void> signOutOn(std::shared_ptr<AppModel> self);
  static boost::asio::awaitable<void> disconnectOn(std::shared_ptr<AppModel> self);
  static boost::asio::awaitable<void> removeOn(std::shared_ptr<AppModel> self);

  const AppModelServices services_;
  const AppPlatform platform_;
  const AppModelEnvironment environment_;
  const platform::runtime::Strand main_;
  Registrar registrar_;

  Field<std::optional<AccountProfile>, ChangeRule::alwaysNotify> account_{Property::account, std::nullopt};
  Field<std::vector<AccountRole>, ChangeRule::alwaysNotify> roles_{Property::roles, {}};
  Field<std::string> selectedRoleID_{Property::selectedRoleID, ""};
  Field<std::optional<CertificateCollection>, ChangeRule::alwaysNotify> collection_{Property::collection,
                                                                                    std::nullopt};
  Field<std::optional<RoleAllowances>, ChangeRule::alwaysNotify> allowances_{Property::allowances, std::nullopt};
  Field<bool> allowancesLoading_{Property::allowancesLoading, false};
  Field<bool> allowancesUnavailable_{Property::allowancesUnavailable, false};
  Field<bool> busy_{Property::busy, true};
  Field<bool> installationBlocked_{Property::installationBlocked, false};
  Field<bool> installationUpdating_{Property::installationUpdating, false};
  Field<bool> preparingRemoval_{Property::preparingRemoval, false};
  Field<bool> removalReady_{Property::removalReady, false};
  Field<std::string> status_;
  Field<std::optional<std::string>> errorMessage_{Property::errorMessage, std::nullopt};
  Field<bool> ownsInstallation_{Property::ownsInstallation, false};
  Field<bool> tokenEnabled_{Property::tokenEnabled, false};
  Field<bool> tokenPaused_{Property::tokenPaused, false};
  Field<std::string> tokenStatus_;
  Field<std::int64_t> browserRequests_{Property::browserRequests, 0};
  Field<std::int64_t> browserSignatures_{Property::browserSignatures, 0};
  Field<std::optional<TokenOwnerReplyStatus>> browserResult_{Property::browserResult, std::nullopt};
  Field<std::optional<SigningAttribution>> lastUsageHint_{Property::lastUsageHint, std::nullopt};
  Field<bool> backgroundApprovalRequired_{Property::backgroundApprovalRequired, false};
  Field<TaskHandle> work_{Property::work, TaskHandle()};
  Field<TaskHandle> allowanceWork_{Property::allowanceWork, TaskHandle()};
  Field<std::shared_ptr<CallbackReceiver>, ChangeRule::alwaysNotify> receiver_{Property::receiver, nullptr};
  Field<platform::foundation::UUID> generation_;
  Field<bool> started_{Property::started, false};
  Field<bool> startupComplete_{Property::startupComplete, false};
  Field<TaskHandle> monitor_{Property::monitor, TaskHandle()};
  // A disconnect stopped the monitor; nothing but restartMonitorIfOwned() starts it again.
  bool disconnected_ = false;
  // When the monitor publishes again after a republication of its own failed in a way that a
  // later attempt may mend (the router replaced or slow meanwhile), for the generation it failed
  // in. A publication that succeeds, a pause and a new session end it.
  struct PendingRepublication {
    platform::foundation::UUID generation;
    platform::runtime::ContinuousClock::Instant due;
  };
  std::optional<PendingRepublication> republication_;
};

}  // namespace corvanta
