/*
 * Holds the app's observable state (status texts, account, roles, certificate, allowances and the
 * token publication) and changes it only from coroutines started on the strand main_. start checks
 * for an installation in progress and other running copies, clears old configurations and then
 * starts a monitor that polls the session and the token bridge once a second. Sign-in, reload,
 * resume and allowance loads run as cancellable tasks made by startWork. Each capture generation_,
 * a random UUID that resetSession and reloadCertificate renew, and each stops or throws
 * staleSession once it changes, so a newer operation quietly supersedes an older one. busy_ keeps
 * new operations out, and a published certificate (tokenEnabled_) is withdrawn before any reset
 * drops that flag.
 */
#include "app/model/app_model.hpp"

#include "app/model/app_texts.hpp"
#include "connection/transport/connection_error.hpp"
#include "connection/service/remote_signing_error.hpp"
#include "platform/net/network_error.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/sleep.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/peers/token_peer_identity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace corvanta {

namespace asio = boost::asio;
namespace rt = platform::runtime;
using platform::foundation::UUID;

namespace {

// Gives each parallel-group branch a result type that can be empty, so a branch that threw yields
// an empty optional beside its exception_ptr.
template <typename T>
asio::awaitable<std::optional<T>> optionally(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

// Broader than isCancellationError below: a network request ended with the cancelled code also
// counts. It decides whether an error may be a task's cancellation; isCancellationError decides
// whether to hide the error text.
bool isCancellationKind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const rt::CancellationError&) {
    return true;
  } catch (const platform::net::NetworkError& network) {
    return network.code() == platform::net::NetworkError::Code::cancelled;
  } catch (...) {
    return false;
  }
}

// How long after a failed republication of the monitor's it tries again: longer than the router's
// throttle of starts on demand (4 s), so that the attempt's demand starts a router at once
// instead of waiting out the throttle within its own time limits.
constexpr std::chrono::seconds republicationPause(5);

bool isCancellationError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const rt::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs an operation the services promise never to throw. Should one throw all the same, the
// calling operation still ends in the state it owes the user (signed out, withdrawn).
asio::awaitable<void> ignoringErrors(asio::awaitable<void> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
  }
}

}  // namespace

// Checks every service, platform function, executor, clock and date source before building,
// throwing invalid_argument naming the missing group. The result lives in a shared_ptr because the
// operations call shared_from_this and the monitor holds weak_from_this.
std::shared_ptr<AppModel> AppModel::create(AppModelServices services, AppPlatform platform,
                                           AppModelEnvironment environment) {
  if (!services.session || !services.client || !services.makeReceiver || !services.tokenIntegration) {
    throw std::invalid_argument("the app model needs every service");
  }
  if (!platform.openURL || !platform.activateApp || !platform.runningApplications || !platform.currentProcessID ||
      !platform.isInstalling || !platform.removeAllConfigurations) {
    throw std::invalid_argument("the app model needs every platform function");
  }
  if (!environment.main || !environment.blocking || environment.clock == nullptr || !environment.now) {
    throw std::invalid_argument("the app model needs its executors, clock and date");
  }
  return std::shared_ptr<AppModel>(new AppModel(std::move(services), std::move(platform), std::move(environment)));
}

// The initial generation is random and the initial texts match those resetSession restores, so a
// fresh model and a reset one look the same.
AppModel::AppModel(AppModelServices services, AppPlatform platform, AppModelEnvironment environment)
    : services_(std::move(services)),
      platform_(std::move(platform)),
      environment_(std::move(environment)),
      main_(asio::make_strand(environment_.main)),
      status_(Property::status, std::string(app_texts::connectAccount)),
      tokenStatus_(Property::tokenStatus, std::string(app_texts::signInToUse)),
      generation_(Property::generation, UUID::random()) {}


// The authentication certificate of the loaded collection, or nullopt while no collection is
// loaded.
std::optional<PublicCertificate> AppModel::certificate() const {
  if (!collection_.get()) {
    return std::nullopt;
  }
  return collection_.get()->authenticationCertificate();
}

void AppModel::setErrorMessage(std::optional<std::string> message) { set(errorMessage_, std::move(message)); }

// Usable means a certificate whose profile reports no issues at the date environment.now returns;
// no certificate counts as unusable.
bool AppModel::usableCertificateOffered() const {
  const auto offered = certificate();
  return offered && offered->profile().issues(environment_.now()).empty();
}

// With no roles loaded this is false for any ID, so an empty selectedRoleID_ after a sign-in
// without roles never starts a load.
bool AppModel::holdsRole(const std::string& roleID) const {
  const auto& roles = roles_.get();
  return std::any_of(roles.begin(), roles.end(), [&](const AccountRole& role) { return role.id() == roleID; });
}

// The handle lives in a shared_ptr so the task can test its own cancel flag through OwnHandle.
AppModel::TaskHandle AppModel::startWork(const std::function<asio::awaitable<void>(OwnHandle)>& operation) {
  auto own = std::make_shared<TaskHandle>();
  // The task first runs after this returns (startTask posts its start), so it always finds its
  // handle filled in.
  *own = rt::startTask(main_, operation(own));
  return *own;
}

// own is null when poll or makeCertificateAvailable is called from outside; then only the
// coroutine chain's cancellation state counts.
asio::awaitable<bool> AppModel::isCancelled(OwnHandle own) {
  if (own && own->isValid() && own->isCancelled()) {
    co_return true;
  }
  const bool chainCancelled = co_await rt::isCancelled();
  co_return chainCancelled;
}

// A cancelled-kind error from a task nobody told to stop is passed through unchanged and later
// shown to the user as a failure.
asio::awaitable<std::exception_ptr> AppModel::asCancellationWhenCancelled(std::exception_ptr error, OwnHandle own) {
  // A request of a task that was told to stop ends as a cancelled request: that is the task's
  // cancellation, not a failure of the network.
  if (isCancellationKind(error)) {
    const bool cancelled = co_await isCancelled(std::move(own));
    if (cancelled) co_return std::make_exception_ptr(rt::CancellationError());
  }
  co_return error;
}

// Thrown so the task's catch takes the failure path, where a CancellationError ends without an
// error text.
asio::awaitable<void> AppModel::checkCancellation(OwnHandle own) {
  const bool cancelled = co_await isCancelled(std::move(own));
  if (cancelled) {
    throw rt::CancellationError();
  }
  co_return;
}

// ---- Session reset and error texts ---------------------------------------------------------------

void AppModel::resetSession() {
  // Cancels any allowance load and returns every session field to its signed-out value under a
  // fresh generation, so each running task sees itself stale at its next guard. It neither
  // withdraws a publication nor touches work_ or receiver_; callers handle those.
  if (allowanceWork_.get().isValid()) {
    allowanceWork_.get().cancel();
  }
  set(allowanceWork_, TaskHandle());
  set(allowances_, std::nullopt);
  set(allowancesLoading_, false);
  set(allowancesUnavailable_, false);
  set(generation_, UUID::random());
  set(account_, std::nullopt);
  set(roles_, std::vector<AccountRole>());
  set(selectedRoleID_, "");
  set(collection_, std::nullopt);
  set(errorMessage_, std::nullopt);
  set(busy_, false);
  set(status_, app_texts::connectAccount);
  set(tokenEnabled_, false);
  set(tokenPaused_, false);
  set(backgroundApprovalRequired_, false);
  set(tokenStatus_, app_texts::signInToUse);
}

// Signing and connection errors give their own descriptions, any network error a fixed unreachable
// text, and any other error the generic incomplete-connection text.
std::string AppModel::userMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RemoteSigningError& signing) {
    return signing.errorDescription();
  } catch (const ConnectionError& connection) {
    return connection.errorDescription();
  } catch (const platform::net::NetworkError&) {
    return std::string(app_texts::networkUnreachable);
  } catch (...) {
    return std::string(app_texts::connectionIncomplete);
  }
}

// ---- Start-up and monitor ------------------------------------------------------------------------

asio::awaitable<void> AppModel::start() { return startOn(shared_from_this()); }

// self keeps the model alive across the blocking waits. started_ makes every call after the first
// return at once, even while the first is still running.
asio::awaitable<void> AppModel::startOn(std::shared_ptr<AppModel> self) {
  if (self->started_.get()) {
    co_return;
  }
  self->set(self->started_, true);

  const auto& platform = self->platform_;
  // An installation still in progress blocks the app for good; no monitor starts and
  // ownsInstallation_ stays false.
  const bool installing = co_await rt::runBlocking(self->environment_.blocking, platform.isInstalling);
  if (installing) {
    self->set(self->installationBlocked_, true);
    self->set(self->installationUpdating_, true);
    self->set(self->busy_, false);
    self->set(self->status_, app_texts::finishInstalling);
    co_return;
  }

  // Any process reported under the owner ID other than this one blocks the app; ownsInstallation_
  // then stays false, so restartMonitorIfOwned and disconnect leave the integration alone.
  auto scan = [running = platform.runningApplications] { return running(std::string(TokenPeerIdentity::ownerID)); };
  const auto copies = co_await rt::runBlocking(self->environment_.blocking, std::move(scan));
  const pid_t ownPID = platform.currentProcessID();
  if (std::any_of(copies.begin(), copies.end(), [ownPID](pid_t pid) { return pid != ownPID; })) {
    self->set(self->installationBlocked_, true);
    self->set(self->busy_, false);
    self->set(self->status_, app_texts::anotherCopyOpen);
    co_return;
  }

  self->set(self->status_, app_texts::preparing);
  self->set(self->ownsInstallation_, true);
  // A count of zero or below shows the plain sign-in text; for example, 2 removed configurations
  // show previousConnectionCleared instead.
  const int removed = co_await rt::runBlocking(self->environment_.blocking, platform.removeAllConfigurations);
  self->set(self->tokenStatus_, removed <= 0 ? app_texts::signInToUse : app_texts::previousConnectionCleared);
  self->set(self->status_, app_texts::connectAccount);
  self->set(self->busy_, false);
  // A quit that disconnected while the start-up waited has stopped the monitor for good.
  if (!self->disconnected_) {
    self->startMonitor();
  }
  // Set last: signOut does nothing until this is true, and restartMonitorIfOwned leaves the
  // monitor start to a start-up still under way.
  self->set(self->startupComplete_, true);
}

// The loop holds only a weak pointer and its own handle, which is filled in before its first run
// for the same reason as in startWork.
void AppModel::startMonitor() {
  auto monitor = std::make_shared<TaskHandle>();
  *monitor = rt::startTask(main_, monitorLoop(weak_from_this(), environment_.clock, monitor));
  set(monitor_, *monitor);
}

// Clearing disconnected_ also lets a start-up still waiting start the monitor itself; a monitor is
// started here only after start-up and when none is running.
void AppModel::restartMonitorIfOwned() {
  if (!ownsInstallation_.get()) {
    return;
  }
  disconnected_ = false;
  // A start-up still under way starts the monitor itself.
  if (!startupComplete_.get() || monitor_.get().isValid()) {
    return;
  }
  startMonitor();
}

// Holds a strong pointer only for the length of one poll, so the model can be destroyed between
// ticks; a cancelled handle or sleep ends the loop.
asio::awaitable<void> AppModel::monitorLoop(std::weak_ptr<AppModel> weak, const rt::ContinuousClock* clock,
                                            OwnHandle own) {
  while (true) {
    const bool cancelled = co_await isCancelled(own);
    if (cancelled) {
      co_return;
    }
    try {
      co_await rt::sleep(*clock, std::chrono::seconds(1));
    } catch (const rt::CancellationError&) {
      co_return;
    }
    auto self = weak.lock();
    if (!self) {
      // Nothing will bring the model back: end instead of ticking for nobody.
      co_return;
    }
    co_await pollOn(std::move(self), own);
  }
}

asio::awaitable<void> AppModel::poll() { return pollOn(shared_from_this(), nullptr); }

// Skipped while an operation is busy or nobody is signed in. The generation is read before the
// await and checked after it, so an answer that arrives after a newer operation is dropped.
asio::awaitable<void> AppModel::pollOn(std::shared_ptr<AppModel> self, OwnHandle own) {
  if (self->busy_.get() || !self->account_.get()) {
    co_return;
  }
  const UUID g = self->generation_.get();
  bool canAuthorize = false;
  try {
    canAuthorize = co_await self->services_.session->canAuthorize();
  } catch (...) {
    // Only a cancelled tick gets here; the next one asks again.
    co_return;
  }
  if (self->generation_.get() != g || self->busy_.get()) {
    co_return;
  }
  // The sessionEnded text is set after the sign-out, replacing the connectAccount text signOutOn
  // leaves behind.
  if (!canAuthorize) {
    co_await signOutOn(self);
    self->set(self->status_, app_texts::sessionEnded);
    co_return;
  }
  const auto& pending = self->republication_;
  // Due only while nothing is published or paused, for the same generation and once the clock
  // passes due; for example, a failure at 10 s sets due at 15 s, ticks at 11 to 14 s return, the
  // tick at 15 s proceeds.
  const bool republicationDue = !self->tokenEnabled_.get() && !self->tokenPaused_.get() && pending &&
                                pending->generation == g && self->environment_.clock->now() >= pending->due;
  if (!self->tokenEnabled_.get() && !republicationDue) {
    co_return;
  }
  const auto& integration = self->services_.tokenIntegration;
  // A lost bridge is withdrawn and published again under busy; withdrawOn restores busy to the
  // true set here, so it stays set until the republication ends.
  if (!integration->isConnected()) {
    self->set(self->busy_, true);
    co_await withdrawOn(self);
    if (self->generation_.get() != g) {
      co_return;
    }
    // Cleared before the attempt, so a retry is scheduled again only if this attempt fails as
    // well.
    self->republication_.reset();
    co_await makeAvailableOn(self, g, own);
    if (self->generation_.get() != g) {
      co_return;
    }
    self->set(self->busy_, false);
    // Lost without the user's doing, so it is published again without the user's doing: a failure
    // that a later attempt may mend is tried again, as long as nothing newer took over.
    const auto& status = self->tokenStatus_.get();
    if (!self->tokenEnabled_.get() && !self->tokenPaused_.get() &&
        (status == app_texts::publicationFailed || status == app_texts::backgroundServiceMissing)) {
      self->republication_ = PendingRepublication{g, self->environment_.clock->now().advancedBy(republicationPause)};
    }
    co_return;
  }
  TokenSigningActivity activity;
  try {
    activity = co_await integration->ownerActivity();
  } catch (...) {
    co_return;
  }
  if (self->generation_.get() != g || !self->tokenEnabled_.get() || self->busy_.get()) {
    co_return;
  }
  // A higher verified-signature count than last seen may change the role's allowances, so they are
  // loaded again before the counts are stored.
  if (self->browserSignatures_.get() < activity.verifiedSignatures) {
    self->refreshAllowances();
  }
  self->set(self->browserRequests_, activity.acceptedRequests);
  self->set(self->browserSignatures_, activity.verifiedSignatures);
  self->set(self->browserResult_, activity.lastResult);
  self->set(self->lastUsageHint_, activity.lastAttribution);
}

// ---- Sign-in -------------------------------------------------------------------------------------

void AppModel::signIn() {
  // A sign-in during busy work or with the installation blocked is ignored.
  if (busy_.get() || installationBlocked_.get()) {
    return;
  }
  set(removalReady_, false);
  // The reset below drops tokenEnabled: a certificate still published must be withdrawn, or it
  // would stay usable with nobody watching its bridge. The task does that before anything else.
  const bool withdrawFirst = tokenEnabled_.get();
  // The reset renews the generation, so any earlier task stops at its next guard; the new
  // generation is read after it.
  resetSession();
  const UUID g = generation_.get();
  set(busy_, true);
  set(status_, app_texts::continueInBrowser);
  auto self = shared_from_this();
  set(work_, startWork([self, g, withdrawFirst](OwnHandle own) { return signInTask(self, g, withdrawFirst, own); }));
}

// guard throws staleSession once a newer operation renewed the generation. Any failure, stale or
// not, goes to signInFailed, which returns early for a stale generation and so leaves the newer
// operation's state alone.
asio::awaitable<void> AppModel::signInTask(std::shared_ptr<AppModel> self, UUID g, bool withdrawFirst,
                                           OwnHandle own) {
  const auto guard = [&] {
    if (self->generation_.get() != g) {
      throw ConnectionError::staleSession;
    }
  };
  std::exception_ptr failure;
  try {
    if (withdrawFirst) {
      co_await ignoringErrors(self->services_.tokenIntegration->withdrawIdentity());
    }
    const auto& session = self->services_.session;
    const SignInAttempt attempt = co_await session->beginSignIn();
    co_await checkCancellation(own);
    guard();

    // The receiver is stored so a sign-out can cancel it while the task waits for the callback.
    auto receiver = self->services_.makeReceiver(attempt);
    self->set(self->receiver_, receiver);
    co_await receiver->start();
    co_await checkCancellation(own);

    // Starting the browser blocks on the pool until the opener has started it. The opening is a
    // task of its own, so that a sign-out or a quit stops waiting for it at once.
    auto openBrowser = [open = self->platform_.openURL, url = attempt.authorizationURL()] { return open(url); };
    const auto opening = rt::startTask(self->main_, rt::runBlocking(self->environment_.blocking, std::move(openBrowser)));
    const bool opened = co_await opening.join();
    if (!opened) {
      throw ConnectionError::callbackUnavailable;
    }
    // Cleared once the callback arrived, so a later failure does not cancel a receiver that
    // already finished.
    const boost::urls::url callback = co_await receiver->waitForCallback();
    self->set(self->receiver_, nullptr);

    co_await session->completeSignIn(attempt.id(), callback);
    co_await checkCancellation(own);
    guard();
    self->set(self->status_, app_texts::loadingAccount);

    const auto& client = self->services_.client;
    const auto executor = co_await asio::this_coro::executor;
    // Account and roles are fetched at once; wait_for_one_error cancels the other branch after the
    // first failure.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, optionally(client->account()), asio::deferred),
        asio::co_spawn(executor, optionally(client->roles()), asio::deferred));
    auto both = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    auto [order, profileError, profile, rolesError, roles] = co_await std::move(both);
    // The profile's own error wins, as it is awaited first; a profile that ended only because the
    // roles failed and we cancelled it gives way to the roles' error.
    if (profileError && (order[0] == 0 || !rolesError || !isCancellationKind(profileError))) {
      std::rethrow_exception(profileError);
    }
    if (rolesError) {
      std::rethrow_exception(rolesError);
    }
    co_await checkCancellation(own);
    guard();

    self->set(self->account_, std::move(profile));
    self->set(self->roles_, std::move(*roles));
    const auto& chosenRoles = self->roles_.get();
    // A personal role is preferred, then the first role; with no roles the selection is empty, no
    // certificate is loaded and the status says noCertificateForAccount.
    auto chosen = std::find_if(chosenRoles.begin(), chosenRoles.end(),
                               [](const AccountRole& role) { return role.isPersonal(); });
    if (chosen == chosenRoles.end()) {
      chosen = chosenRoles.begin();
    }
    self->set(self->selectedRoleID_, chosen == chosenRoles.end() ? std::string() : chosen->id());
    self->refreshAllowances();

    if (!self->selectedRoleID_.get().empty()) {
      self->set(self->status_, app_texts::loadingCertificate);
      auto collection = co_await client->certificates(self->selectedRoleID_.get());
      co_await checkCancellation(own);
      guard();
      self->set(self->collection_, std::move(collection));
    }
    self->set(self->status_, self->certificate() ? app_texts::certificateLoaded : app_texts::noCertificateForAccount);

    // Publishes only when the loaded certificate is usable; otherwise the model stays signed in
    // with the token off.
    co_await makeAvailableOn(self, g, own);
    co_await checkCancellation(own);
    guard();
    self->set(self->busy_, false);
    self->platform_.activateApp();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Turned into CancellationError only when the task or its chain was really told to stop.
  failure = co_await asCancellationWhenCancelled(std::move(failure), own);
  co_await signInFailed(std::move(self), g, std::move(failure));
}

// Every await here may let a newer operation take over, so the generation is checked again after
// each. The session is logged out and reset, and only a cancellation leaves no error text.
asio::awaitable<void> AppModel::signInFailed(std::shared_ptr<AppModel> self, UUID g, std::exception_ptr error) {
  if (self->generation_.get() != g) {
    co_return;
  }
  if (const auto receiver = self->receiver_.get()) {
    co_await ignoringErrors(receiver->cancel());
  }
  self->set(self->receiver_, nullptr);
  if (self->generation_.get() != g) {
    co_return;
  }
  co_await ignoringErrors(self->services_.session->logout());
  if (self->generation_.get() != g) {
    co_return;
  }
  // The reset drops tokenEnabled: withdraw what is published first.
  if (self->tokenEnabled_.get()) {
    co_await withdrawOn(self);
    if (self->generation_.get() != g) {
      co_return;
    }
  }
  self->resetSession();
  self->set(self->status_, app_texts::notConnected);
  if (!isCancellationError(error)) {
    self->set(self->errorMessage_, userMessage(error));
  }
}

// ---- Certificate and allowances ------------------------------------------------------------------

void AppModel::reloadCertificate(std::optional<std::string> roleID) {
  // Needs a signed-in account and no busy work; a given roleID becomes the selection before the
  // role check.
  if (busy_.get() || !account_.get()) {
    return;
  }
  if (roleID) {
    set(selectedRoleID_, std::move(*roleID));
  }
  if (!holdsRole(selectedRoleID_.get())) {
    return;
  }
  // A new generation supersedes a running sign-in or reload, but unlike resetSession the account
  // and roles stay.
  const UUID g = UUID::random();
  set(generation_, g);
  std::string role = selectedRoleID_.get();
  set(collection_, std::nullopt);
  set(errorMessage_, std::nullopt);
  set(busy_, true);
  set(status_, app_texts::loadingCertificate);
  // Allowances load for the new role under the new generation, beside the certificate load.
  refreshAllowances();
  auto self = shared_from_this();
  set(work_, startWork([self, g, role](OwnHandle own) { return reloadTask(self, g, role, own); }));
}

// The old role's certificate is withdrawn first, so nothing of it stays published while the new
// collection loads.
asio::awaitable<void> AppModel::reloadTask(std::shared_ptr<AppModel> self, UUID g, std::string roleID,
                                           OwnHandle own) {
  const auto guard = [&] {
    if (self->generation_.get() != g) {
      throw ConnectionError::staleSession;
    }
  };
  std::exception_ptr failure;
  try {
    co_await withdrawOn(self);
    co_await checkCancellation(own);
    guard();
    auto collection = co_await self->services_.client->certificates(roleID);
    co_await checkCancellation(own);
    guard();
    self->set(self->collection_, std::move(collection));
    self->set(self->status_, self->certificate() ? app_texts::certificateLoaded : app_texts::noCertificate);
    co_await makeAvailableOn(self, g, own);
    co_await checkCancellation(own);
    guard();
    self->set(self->busy_, false);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  failure = co_await asCancellationWhenCancelled(std::move(failure), own);
  if (self->generation_.get() != g) {
    co_return;
  }
  // Only a notSignedIn error signs out; other failures keep the session and show
  // certificateNotLoaded.
  bool sessionRejected = false;
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectionError& error) {
    sessionRejected = error == ConnectionError::notSignedIn;
  } catch (...) {
  }
  if (sessionRejected) {
    co_await signOutOn(self);
  }
  // Set after the sign-out, so certificateNotLoaded replaces its connectAccount text.
  self->set(self->busy_, false);
  self->set(self->status_, app_texts::certificateNotLoaded);
  if (!isCancellationError(failure)) {
    self->set(self->errorMessage_, userMessage(failure));
  }
}

// Each call drops the previous load and its result; without an account or with a role not held,
// the fields stay cleared and nothing loads.
void AppModel::refreshAllowances() {
  if (allowanceWork_.get().isValid()) {
    allowanceWork_.get().cancel();
  }
  set(allowances_, std::nullopt);
  set(allowancesUnavailable_, false);
  set(allowancesLoading_, false);
  if (!account_.get() || !holdsRole(selectedRoleID_.get())) {
    return;
  }
  const UUID g = generation_.get();
  std::string role = selectedRoleID_.get();
  set(allowancesLoading_, true);
  auto self = shared_from_this();
  set(allowanceWork_, startWork([self, g, role](OwnHandle own) { return allowanceTask(self, g, role, own); }));
}

// Any failed request leaves answer empty, which shows as allowancesUnavailable rather than as an
// error text.
asio::awaitable<void> AppModel::allowanceTask(std::shared_ptr<AppModel> self, UUID g, std::string roleID,
                                              OwnHandle own) {
  std::optional<RoleAllowances> answer;
  try {
    answer = co_await self->services_.client->allowances(roleID);
  } catch (...) {
  }
  // A cancelled request may still have its answer: only the task's own flag tells it was dropped.
  if (own->isCancelled() || self->generation_.get() != g || self->selectedRoleID_.get() != roleID) {
    co_return;
  }
  if (answer) {
    self->set(self->allowances_, std::move(answer));
  } else {
    self->set(self->allowancesUnavailable_, true);
  }
  self->set(self->allowancesLoading_, false);
}

// ---- Availability, pause and resume --------------------------------------------------------------

asio::awaitable<void> AppModel::makeCertificateAvailable(UUID generation) {
  // Called from outside with no task handle, so only the calling chain's cancellation stops it.
  return makeAvailableOn(shared_from_this(), generation, nullptr);
}

// Returns and changes nothing when the generation is stale, the caller is cancelled, the token is
// paused, nobody is signed in, or the certificate is missing or has issues at the current date.
asio::awaitable<void> AppModel::makeAvailableOn(std::shared_ptr<AppModel> self, UUID g, OwnHandle own) {
  if (self->generation_.get() != g) {
    co_return;
  }
  const bool cancelledBefore = co_await isCancelled(own);
  if (cancelledBefore || self->tokenPaused_.get() || !self->account_.get()) {
    co_return;
  }
  const auto offered = self->certificate();
  if (!offered || !offered->profile().issues(self->environment_.now()).empty()) {
    co_return;
  }
  const std::string roleID = self->selectedRoleID_.get();
  self->set(self->backgroundApprovalRequired_, false);
  self->set(self->tokenStatus_, app_texts::makingAvailable);

  const auto& integration = self->services_.tokenIntegration;
  std::exception_ptr failure;
  try {
    co_await integration->publishIdentity(*offered, self->account_.get()->sub(), roleID);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool cancelledAfter = co_await isCancelled(own);
  if (cancelledAfter) {
    // Published, but the task was told to stop: what it published must not stay behind while the
    // model says the token is off. A newer operation (generation renewed) takes care of it.
    if (!failure && self->generation_.get() == g) {
      co_await ignoringErrors(integration->withdrawIdentity());
    }
    // Whatever the publication ended with, the task was stopped: that is its outcome, and a
    // stopped task shows no failure text.
    failure = std::make_exception_ptr(rt::CancellationError());
  } else if (!failure && self->generation_.get() != g) {
    failure = std::make_exception_ptr(ConnectionError::staleSession);
  }

  // A fresh publication starts its browser counters at zero, so pollOn's comparison of signature
  // counts starts over.
  if (!failure) {
    self->set(self->tokenEnabled_, true);
    self->set(self->browserRequests_, 0);
    self->set(self->browserSignatures_, 0);
    self->set(self->browserResult_, std::nullopt);
    self->set(self->lastUsageHint_, std::nullopt);
    self->set(self->tokenStatus_, app_texts::certificateReady);
    co_return;
  }
  if (self->generation_.get() != g) {
    co_return;
  }
  // The texts chosen here feed pollOn: publicationFailed and backgroundServiceMissing are retried
  // later by themselves; the others wait for the user. A cancellation sets no text.
  self->set(self->tokenEnabled_, false);
  try {
    std::rethrow_exception(failure);
  } catch (const TokenFailure& error) {
    self->set(self->tokenStatus_, error == TokenFailure::signingSetupRequired ? app_texts::signingSetupRequired
                                                                              : app_texts::publicationFailed);
  } catch (const TokenSetupError& error) {
    if (error == TokenSetupError::backgroundApprovalRequired()) {
      self->set(self->backgroundApprovalRequired_, true);
      self->set(self->tokenStatus_, app_texts::approvalRequiredToken);
    } else {
      self->set(self->tokenStatus_, app_texts::backgroundServiceMissing);
    }
  } catch (const rt::CancellationError&) {
  } catch (...) {
    self->set(self->tokenStatus_, app_texts::publicationFailed);
  }
}

asio::awaitable<void> AppModel::withdrawCertificate() { return withdrawOn(shared_from_this()); }

// Marks the token off and busy while the withdrawal runs. The earlier busy value comes back only
// if the generation is unchanged, because a newer operation that reset the session owns busy by
// then.
asio::awaitable<void> AppModel::withdrawOn(std::shared_ptr<AppModel> self) {
  self->set(self->lastUsageHint_, std::nullopt);
  const UUID g = self->generation_.get();
  const bool was = self->busy_.get();
  self->set(self->busy_, true);
  self->set(self->tokenEnabled_, false);
  self->set(self->tokenStatus_, self->tokenPaused_.get() ? app_texts::certificatePaused
                                                         : app_texts::certificateWithdrawn);
  co_await ignoringErrors(self->services_.tokenIntegration->withdrawIdentity());
  if (self->generation_.get() == g) {
    self->set(self->busy_, was);
  }
}

void AppModel::resumeCertificate() {
  // Publishing over a live publication would replace its bridge while the router still holds the
  // old registration: resume only what is not published.
  if (busy_.get() || tokenEnabled_.get() || !account_.get() || !usableCertificateOffered()) {
    return;
  }
  // Resuming keeps the current generation, so it supersedes no running task.
  const UUID g = generation_.get();
  set(tokenPaused_, false);
  set(busy_, true);
  set(errorMessage_, std::nullopt);
  auto self = shared_from_this();
  set(work_, startWork([self, g](OwnHandle own) { return resumeTask(self, g, own); }));
}

// busy is released only when no newer operation took over while publishing.
asio::awaitable<void> AppModel::resumeTask(std::shared_ptr<AppModel> self, UUID g, OwnHandle own) {
  co_await makeAvailableOn(self, g, own);
  if (self->generation_.get() == g) {
    self->set(self->busy_, false);
  }
}

asio::awaitable<void> AppModel::pauseCertificate() { return pauseOn(shared_from_this()); }

// Only a published token can be paused. tokenPaused_ is set first so withdrawOn shows
// certificatePaused and neither makeAvailableOn nor the monitor republishes it.
asio::awaitable<void> AppModel::pauseOn(std::shared_ptr<AppModel> self) {
  if (self->busy_.get() || !self->tokenEnabled_.get()) {
    co_return;
  }
  self->set(self->tokenPaused_, true);
  co_await withdrawOn(self);
}

void AppModel::openLoginItems() { services_.tokenIntegration->openLoginItemsSettings(); }

// ---- Sign-out, disconnect and removal ------------------------------------------------------------

asio::awaitable<void> AppModel::signOut() { return signOutOn(shared_from_this()); }

// Ignored while the installation is blocked or start-up is not finished. The reset happens before
// any await, so running tasks see a new generation before the logout starts.
asio::awaitable<void> AppModel::signOutOn(std::shared_ptr<AppModel> self) {
  if (self->installationBlocked_.get() || !self->startupComplete_.get()) {
    co_return;
  }
  if (self->work_.get().isValid()) {
    self->work_.get().cancel();
  }
  self->set(self->work_, TaskHandle());
  const auto receiver = self->receiver_.get();
  self->set(self->receiver_, nullptr);
  // A removal under way owns busy and the status line until it ends; the sign-out it runs first,
  // and any the user asks for meanwhile, must not hand them back early (a sign-in would be let in
  // and the removal's end would then overwrite its state).
  const bool duringRemoval = self->preparingRemoval_.get();
  self->resetSession();
  const UUID g = self->generation_.get();
  self->set(self->busy_, true);
  self->set(self->status_, app_texts::signingOut);
  co_await ignoringErrors(self->services_.session->logout());
  // Withdraws even though the reset already cleared tokenEnabled_, so a publication made by a
  // superseded task is removed too.
  co_await withdrawOn(self);
  if (receiver) {
    co_await ignoringErrors(receiver->cancel());
  }
  // busy and the status are handed back only if no newer operation took over and no removal
  // started before or during the sign-out.
  if (self->generation_.get() == g && !duringRemoval && !self->preparingRemoval_.get()) {
    self->set(self->busy_, false);
    self->set(self->status_, app_texts::connectAccount);
  }
}

asio::awaitable<void> AppModel::disconnect() { return disconnectOn(shared_from_this()); }

asio::awaitable<void> AppModel::disconnectOn(std::shared_ptr<AppModel> self) {
  // Read by startOn, so a start-up still waiting does not start the monitor afterwards.
  self->disconnected_ = true;
  if (self->monitor_.get().isValid()) {
    self->monitor_.get().cancel();
  }
  self->set(self->monitor_, TaskHandle());
  co_await signOutOn(self);
  // A disconnect whose own chain was cancelled during the sign-out stops here, before removing
  // anything.
  co_await rt::checkCancellation();
  if (self->ownsInstallation_.get()) {
    // Only the copy that owns the installation removes the integration; unlike removeOn, its error
    // reaches the caller.
    co_await self->services_.tokenIntegration->removeIntegration();
  }
}

asio::awaitable<void> AppModel::removeFromThisMac() { return removeOn(shared_from_this()); }

asio::awaitable<void> AppModel::removeOn(std::shared_ptr<AppModel> self) {
  // A second removal, a removal during busy work, or one with a blocked installation is ignored.
  if (self->busy_.get() || self->installationBlocked_.get() || self->preparingRemoval_.get()) {
    co_return;
  }
  self->set(self->preparingRemoval_, true);
  self->set(self->removalReady_, false);
  // preparingRemoval_ is already set, so this sign-out leaves busy and the status to the removal.
  co_await signOutOn(self);
  self->set(self->busy_, true);
  self->set(self->status_, app_texts::removingIntegration);
  bool removed = false;
  try {
    co_await self->services_.tokenIntegration->removeIntegration();
    removed = true;
  } catch (...) {
  }
  // removalReady_ becomes true only after a successful removal; a failure shows removalFailed with
  // the explanation text.
  if (removed) {
    self->set(self->removalReady_, true);
    self->set(self->backgroundApprovalRequired_, false);
    self->set(self->status_, app_texts::integrationRemoved);
  } else {
    self->set(self->status_, app_texts::removalFailed);
    self->set(self->errorMessage_, std::string(app_texts::backgroundItemNotRemoved));
  }
  self->set(self->busy_, false);
  // Cleared last, after busy, so a sign-out requested during the removal could not hand back busy
  // early.
  self->set(self->preparingRemoval_, false);
}

}  // namespace corvanta
