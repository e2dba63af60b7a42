// The integration's algorithms over parts that record what is done to them and fail on cue: the
// agent's statuses, every step's failure and its undo, a withdrawal or a cancellation in the middle
// of a publication, and removal.
#include "app/integration/companion_token_integration.hpp"

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/servicemanagement/service_management_error.hpp"
#include "token-support/wire/tests/token_test_support.hpp"
#include "token-support/wire/token_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
namespace sm = platform::servicemanagement;
using platform::foundation::UUID;
using platform::runtime::CancellationError;
using Parts = TokenIntegrationParts;

// A new certificate for each call, because publishIdentity takes the PublicCertificate by value
// and moves it on.
PublicCertificate testCertificate() {
  auto der = testing::ecCertificate();
  CertificateProfile profile(der);
  return PublicCertificate("certificate-1", "document_signing", std::move(der), "", std::move(profile));
}

class FakeParts;

// A bridge whose registration the fake router refuses while another started bridge still holds
// the slot, as the router does for a registration connection that is still open.
class FakeBridge final : public Parts::Bridge {
public:
  // Keeps a reference to the parts, so the parts must outlive it. The number starts at 1 and
  // follows the order in which bridges were made, which is how the log and the router slot name
  // it.
  FakeBridge(FakeParts& parts, int number) : parts_(parts), number_(number) {}
  void start() override;
  void stop() override;
  bool isConnected() const override;

  int number() const { return number_; }

private:
  FakeParts& parts_;
  int number_;
};

// Parts that log every call in order. The blocking steps run on the pool; the log is locked.
class FakeParts final : public Parts {
public:
  // Returned by successive agentStatus() calls; the last one repeats.
  std::vector<int> statuses{agentEnabled};
  // Each flag makes its step throw after the step has logged itself, so the log also shows the
  // steps that failed.
  bool teamIDFails = false;
  bool registerFails = false;
  bool activateFails = false;
  bool bridgeStartFails = false;
  bool publishFails = false;
  bool unregisterFails = false;
  // Run inside a step before it returns or fails: on the main executor for activate, on the
  // pool for the bridge start and publish.
  std::function<asio::awaitable<void>()> duringActivate;
  std::function<void()> duringBridgeStart;
  std::function<void()> duringPublish;
  // On the pool, inside the agent's registration.
  std::function<void()> duringRegister;

  // The statuses from the next agentStatus() call on.
  void answerStatuses(std::vector<int> next) {
    // Resetting the cursor makes the new list start from its first entry, even after a publication
    // has already consumed statuses.
    const std::lock_guard guard(mutex_);
    statuses = std::move(next);
    nextStatus_ = 0;
  }

  // Returns a copy taken under the lock, so callers can search it while pool threads keep
  // appending.
  std::vector<std::string> log() const {
    const std::lock_guard guard(mutex_);
    return log_;
  }
  std::size_t count(const std::string& entry) const {
    const auto entries = log();
    return static_cast<std::size_t>(std::ranges::count(entries, entry));
  }
  bool logged(const std::string& entry) const { return count(entry) > 0; }
  std::optional<UUID> lastActivation() const {
    const std::lock_guard guard(mutex_);
    return lastActivation_;
  }
  // value() throws bad_optional_access when no activation has succeeded yet; callers use it only
  // after an activation.
  std::string activationText() const { return lastActivation().value().uuidString(); }

  void note(const std::string& entry) {
    const std::lock_guard guard(mutex_);
    log_.push_back(entry);
  }

  std::string currentTeamID() override {
    note("teamID");
    // The integration ignores the team ID, but a throw here ends the publication before the agent
    // is even queried, which is why the log then holds only "teamID".
    if (teamIDFails) throw TokenFailure::signingSetupRequired;
    return "CORVANTADV";
  }
  // Not logged, so statuses never show up in the log. For {0, 1} the calls return 0, then 1, and 1
  // from then on, because the index is clamped to the last entry while the cursor keeps growing.
  int agentStatus() override {
    const std::lock_guard guard(mutex_);
    const int status = statuses.at(std::min(nextStatus_, statuses.size() - 1));
    ++nextStatus_;
    return status;
  }
  // The hook runs before the failure, so the overlap test can withdraw and publish again while
  // this registration still holds a pool thread.
  void registerAgent() override {
    note("register");
    if (duringRegister) duringRegister();
    if (registerFails) throw sm::ServiceManagementError(sm::ServiceManagementError::Case::invalidPropertyList, "bad");
  }
  void unregisterAgent() override {
    note("unregister");
    if (unregisterFails) throw sm::ServiceManagementError(sm::ServiceManagementError::Case::stopFailed, "stuck");
  }
  // Logs first, then runs the hook, then fails, so a failed or interrupted activation is logged
  // but lastActivation_ is left unchanged; lastActivation_ is set only when an identity is
  // returned.
  asio::awaitable<TokenIdentity> activateOwner(PublicCertificate certificate, std::string, std::string) override {
    note("activate");
    if (duringActivate) co_await duringActivate();
    if (activateFails) throw TokenFailure::invalidConfiguration;
    auto identity = testing::identityOf(certificate.der());
    const std::lock_guard guard(mutex_);
    lastActivation_ = identity.activationID();
    co_return identity;
  }
  asio::awaitable<void> invalidateOwner() override {
    note("invalidate");
    co_return;
  }
  asio::awaitable<TokenSigningActivity> ownerActivity() override { co_return TokenSigningActivity{}; }
  void startHints() override { note("hints.start"); }
  void stopHints() override { note("hints.stop"); }
  // The number is the count of bridges made so far plus one, and the log entry is pushed under the
  // same lock, so numbers and log order agree even under concurrency.
  std::shared_ptr<Bridge> makeBridge() override {
    const std::lock_guard guard(mutex_);
    auto bridge = std::make_shared<FakeBridge>(*this, static_cast<int>(bridges_.size()) + 1);
    log_.push_back("bridge" + std::to_string(bridge->number()) + ".make");
    // Kept, as the router keeps a registration connection that nobody closed.
    bridges_.push_back(bridge);
    return bridge;
  }
  // The publication is logged before the hook and the failure, so the log shows which activation
  // ID was attempted; the undo test then expects that same ID to be removed last.
  void publish(const TokenIdentity& identity) override {
    note("publish " + identity.activationID().uuidString());
    if (duringPublish) duringPublish();
    if (publishFails) throw TokenFailure::unavailable;
  }
  void remove(const UUID& activationID) override { note("remove " + activationID.uuidString()); }
  std::size_t removeAllConfigurations() override {
    note("removeAll");
    return 0;
  }

private:
  friend class FakeBridge;

  // Mutable, so that the const readers such as log() and isConnected() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::size_t nextStatus_ = 0;
  std::optional<UUID> lastActivation_;
  std::vector<std::shared_ptr<FakeBridge>> bridges_;
  // The router's slot: the bridge whose registration holds it.
  std::optional<int> slot_;
  // Histories, not flags: once a bridge is in stopped_ it stays disconnected even if it is started
  // again.
  std::vector<int> started_;
  std::vector<int> stopped_;
};

// The hook and the requested failure come before the slot check, so a start that fails on cue
// never takes the slot. If bridge1 holds the slot and was never stopped, bridge2's start throws
// unavailable, just as the router refuses it.
void FakeBridge::start() {
  parts_.note("bridge" + std::to_string(number_) + ".start");
  if (parts_.duringBridgeStart) parts_.duringBridgeStart();
  if (parts_.bridgeStartFails) throw TokenFailure::unavailable;
  const std::lock_guard guard(parts_.mutex_);
  if (parts_.slot_ && *parts_.slot_ != number_) throw TokenFailure::unavailable;
  parts_.slot_ = number_;
  parts_.started_.push_back(number_);
}

// Frees the slot only when this bridge holds it; stopping a bridge that never started or lost the
// race only records the stop.
void FakeBridge::stop() {
  parts_.note("bridge" + std::to_string(number_) + ".stop");
  const std::lock_guard guard(parts_.mutex_);
  if (parts_.slot_ == number_) parts_.slot_.reset();
  parts_.stopped_.push_back(number_);
}

// Connected only when the bridge has started and has never been stopped, whatever happened to the
// slot afterwards.
bool FakeBridge::isConnected() const {
  const std::lock_guard guard(parts_.mutex_);
  return std::ranges::count(parts_.started_, number_) > 0 && std::ranges::count(parts_.stopped_, number_) == 0;
}

// What an operation ended with: "ok", or the kind of error.
template <typename Operation>
asio::awaitable<std::string> outcomeOf(Operation operation) {
  // CancellationError is caught first. A setup error becomes "approval" or "unavailable" followed
  // by its status, so backgroundServiceUnavailable(3) reads "unavailable 3". Any other exception
  // type escapes into the task.
  try {
    co_await operation();
    co_return "ok";
  } catch (const CancellationError&) {
    co_return "cancelled";
  } catch (const TokenSetupError& error) {
    co_return error.errorCase() == TokenSetupError::Case::backgroundApprovalRequired
        ? "approval"
        : "unavailable " + std::to_string(error.status());
  } catch (const TokenFailure& failure) {
    co_return std::string("TokenFailure ") + failure.what();
  } catch (const sm::ServiceManagementError& error) {
    co_return std::string("ServiceManagementError ") + error.what();
  }
}

class CompanionTokenIntegrationTest : public ::testing::Test {
protected:
  // The pool is joined before any member is destroyed, so blocking steps that still run and
  // capture the parts or the integration finish first.
  ~CompanionTokenIntegrationTest() override { pool.join(); }

  // Runs the operation as a task on the main executor, as the model does, until it ends.
  std::string run(std::function<asio::awaitable<void>()> operation) {
    // Kept in the member task so that the undo test's hooks can cancel the publication while it
    // runs.
    task = platform::runtime::startTask(main.get_executor(), outcomeOf(std::move(operation)));
    // Only runUntil drives main, so every hop to the main executor, including withdrawals started
    // from pool threads, runs inside these loops.
    EXPECT_TRUE(platform::runtime::testing::runUntil(main, [&] { return task.hasEnded(); }));
    std::string outcome;
    bool done = false;
    // The string is read by awaiting the ended task's value on main, and the second loop runs
    // until that handler has stored it.
    asio::co_spawn(main, task.value(), [&](std::exception_ptr, std::string text) {
      outcome = std::move(text);
      done = true;
    });
    EXPECT_TRUE(platform::runtime::testing::runUntil(main, [&] { return done; }));
    return outcome;
  }

  std::string publish() {
    return run([this]() { return integration.publishIdentity(testCertificate(), "account", "role"); });
  }
  std::string withdraw() {
    return run([this]() { return integration.withdrawIdentity(); });
  }
  std::string remove() {
    return run([this]() { return integration.removeIntegration(); });
  }

  // From a pool thread: a withdrawal run on the main executor, awaited there.
  void withdrawFromPool() {
    // Blocks on the future until main has run the withdrawal. Called from the test thread, it
    // would deadlock, because main only runs inside runUntil on that same thread.
    asio::co_spawn(main, integration.withdrawIdentity(), asio::use_future).get();
  }

  asio::io_context main;
  // Two threads, because a hook blocks one pool thread on a future while the withdrawal or
  // publication it waits for runs its own blocking step on the pool.
  asio::thread_pool pool{2};
  std::shared_ptr<FakeParts> parts = std::make_shared<FakeParts>();
  // Declared after parts and pool, so both exist when the integration is built.
  CompanionTokenIntegration integration{parts, pool.get_executor()};
  platform::runtime::Task<std::string> task;
};

// Expected log: the default status is enabled, so nothing is registered and the six entries all
// belong to the publication. That is why the withdrawal's entries start at offset 6.
TEST_F(CompanionTokenIntegrationTest, APublicationTakesEveryStepInOrderAndStaysConnected) {
  EXPECT_FALSE(integration.isConnected());
  ASSERT_EQ(publish(), "ok");
  const auto activation = parts->activationText();
  EXPECT_EQ(parts->log(), (std::vector<std::string>{"teamID", "activate", "hints.start", "bridge1.make",
                                                    "bridge1.start", "publish " + activation}));
  EXPECT_TRUE(integration.isConnected());

  ASSERT_EQ(withdraw(), "ok");
  EXPECT_FALSE(integration.isConnected());
  const auto log = parts->log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + 6, log.end()),
            (std::vector<std::string>{"hints.stop", "bridge1.stop", "invalidate", "remove " + activation}));
}

// No bridge exists and published_ is empty, so the withdrawal only stops the monitor and
// invalidates the owner.
TEST_F(CompanionTokenIntegrationTest, WithdrawingWithNothingPublishedStopsTheMonitorAndTheOwnerButRemovesNothing) {
  ASSERT_EQ(withdraw(), "ok");
  EXPECT_EQ(parts->log(), (std::vector<std::string>{"hints.stop", "invalidate"}));
  EXPECT_FALSE(integration.isConnected());
}

struct AgentRow {
  const char* name;
  std::vector<int> statuses;
  bool registerFails;
  bool registered;
  std::string outcome;
};

// Each status list gives the read before registration and then the one after it. In "not found,
// and its registration fails", registerAgent throws before the second read, so the error reaches
// the caller unchanged.
TEST_F(CompanionTokenIntegrationTest, TheAgentIsRegisteredOnlyWhenAbsentAndOnlyAnEnabledOneLetsThePublicationOn) {
  const AgentRow rows[] = {
      {"not registered, then enabled", {0, 1}, false, true, "ok"},
      {"not registered, then waiting for approval", {0, 2}, false, true, "approval"},
      {"not registered, and still not", {0, 0}, false, true, "unavailable 0"},
      {"already enabled", {1}, false, false, "ok"},
      {"waiting for approval", {2}, false, false, "approval"},
      {"not found, and its registration fails", {3}, true, true, "ServiceManagementError bad"},
      {"not found, then enabled", {3, 1}, false, true, "ok"},
      {"not found, and still not", {3, 3}, false, true, "unavailable 3"},
  };
  for (const auto& row : rows) {
    // Each row gets new parts and its own integration; reassigning the member does not affect the
    // fixture's integration, which keeps the old parts.
    parts = std::make_shared<FakeParts>();
    parts->statuses = row.statuses;
    parts->registerFails = row.registerFails;
    CompanionTokenIntegration fresh(parts, pool.get_executor());
    EXPECT_EQ(run([&]() { return fresh.publishIdentity(testCertificate(), "account", "role"); }), row.outcome)
        << row.name;
    EXPECT_EQ(parts->logged("register"), row.registered) << row.name;
    // Nothing after the agent is touched when the agent stops the publication.
    EXPECT_EQ(parts->logged("activate"), row.outcome == "ok") << row.name;
    EXPECT_EQ(fresh.isConnected(), row.outcome == "ok") << row.name;
  }
}

TEST_F(CompanionTokenIntegrationTest, AnUnreadableTeamIdentifierOrAFailedActivationStopsBeforeAnythingIsStarted) {
  // Since agentStatus is never logged, a log holding only "teamID" shows that no agent step ran.
  parts->teamIDFails = true;
  EXPECT_EQ(publish(), "TokenFailure signingSetupRequired");
  EXPECT_EQ(parts->log(), std::vector<std::string>{"teamID"});

  parts = std::make_shared<FakeParts>();
  parts->activateFails = true;
  CompanionTokenIntegration fresh(parts, pool.get_executor());
  EXPECT_EQ(run([&]() { return fresh.publishIdentity(testCertificate(), "account", "role"); }),
            "TokenFailure invalidConfiguration");
  // Nothing was started, so nothing is undone.
  EXPECT_EQ(parts->log(), (std::vector<std::string>{"teamID", "activate"}));
}

// withdrawAndFail withdraws first and then lets the step throw, so the caller sees the step's own
// error rather than a cancellation.
enum class Interruption { fail, cancel, withdraw, withdrawAndFail };
enum class Step { activate, bridgeStart, publish };

struct UndoRow {
  const char* name;
  Step step;
  Interruption interruption;
  std::string outcome;
};

// Failure at each step, and the attempt made stale or cancelled there: what the undo does.
TEST_F(CompanionTokenIntegrationTest, EveryStepThatFailsIsUndoneAndAStaleAttemptLeavesTheSharedPartsToTheWithdrawal) {
  const UndoRow rows[] = {
      {"bridge start fails", Step::bridgeStart, Interruption::fail, "TokenFailure unavailable"},
      {"publication fails", Step::publish, Interruption::fail, "TokenFailure unavailable"},
      {"cancelled during activation", Step::activate, Interruption::cancel, "cancelled"},
      {"cancelled during the bridge start", Step::bridgeStart, Interruption::cancel, "cancelled"},
      {"cancelled during the publication", Step::publish, Interruption::cancel, "cancelled"},
      {"withdrawn during activation", Step::activate, Interruption::withdraw, "cancelled"},
      {"withdrawn during the bridge start", Step::bridgeStart, Interruption::withdraw, "cancelled"},
      {"withdrawn during the publication", Step::publish, Interruption::withdraw, "cancelled"},
      {"withdrawn, then the bridge start fails", Step::bridgeStart, Interruption::withdrawAndFail,
       "TokenFailure unavailable"},
      {"withdrawn, then the publication fails", Step::publish, Interruption::withdrawAndFail,
       "TokenFailure unavailable"},
  };
  for (const auto& row : rows) {
    parts = std::make_shared<FakeParts>();
    CompanionTokenIntegration fresh(parts, pool.get_executor());
    const bool withdraws = row.interruption == Interruption::withdraw || row.interruption == Interruption::withdrawAndFail;
    // fail and withdrawAndFail make the step throw; cancel only cancels, and the following
    // checkpoint then throws.
    const bool fails = row.interruption == Interruption::fail || row.interruption == Interruption::withdrawAndFail;
    // The cancellation is delivered on the task's strand before the step returns.
    const auto onPool = [&] {
      // The pool thread waits while main, driven by runUntil on the test thread, runs the
      // withdrawal and renews the generation.
      if (withdraws) asio::co_spawn(main, fresh.withdrawIdentity(), asio::use_future).get();
      if (row.interruption == Interruption::cancel) {
        task.cancel();
        // After the cancellation, an empty coroutine makes a round trip through main that the pool
        // thread waits on, before the step returns.
        asio::co_spawn(main, []() -> asio::awaitable<void> { co_return; }, asio::use_future).get();
      }
    };
    switch (row.step) {
      case Step::activate:
        // Runs on main inside activateOwner; the final post yields to main once before the
        // activation returns.
        parts->duringActivate = [&]() -> asio::awaitable<void> {
          if (withdraws) co_await fresh.withdrawIdentity();
          if (row.interruption == Interruption::cancel) task.cancel();
          const auto executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, asio::use_awaitable);
        };
        break;
      case Step::bridgeStart:
        parts->duringBridgeStart = onPool;
        parts->bridgeStartFails = fails;
        break;
      case Step::publish:
        parts->duringPublish = onPool;
        parts->publishFails = fails;
        break;
    }

    EXPECT_EQ(run([&]() { return fresh.publishIdentity(testCertificate(), "account", "role"); }), row.outcome)
        << row.name;
    // When interrupted during activation, the checkpoint right after it throws before makeBridge,
    // so the undo gets a null bridge and nothing stops bridge1.
    const bool madeBridge = row.step != Step::activate;
    EXPECT_EQ(parts->logged("bridge1.stop"), madeBridge) << row.name;
    // A withdrawal did its own stopping; the stale attempt adds none.
    EXPECT_EQ(parts->count("hints.stop"), 1U) << row.name;
    // Traced for the activation step: a withdrawal invalidates the owner once, and the stale undo
    // skips its own invalidation; a cancellation leaves the generation unchanged, so the undo
    // invalidates the owner once instead.
    EXPECT_EQ(parts->count("invalidate"), 1U) << row.name;
    EXPECT_EQ(parts->count("remove " + parts->activationText()), 1U) << row.name;
    EXPECT_FALSE(fresh.isConnected()) << row.name;
    // The undo comes after the step: nothing of this attempt is published once it has ended.
    const auto log = parts->log();
    // The withdrawal removes nothing, because published_ is set only at the very end; the undo's
    // remove is therefore the one removal, and it comes last.
    EXPECT_EQ(log.back(), "remove " + parts->activationText()) << row.name;
  }
}

struct RegistrationOverlapRow {
  const char* name;
  bool newerPublication;
};

// The registration runs on the pool for as long as the service layer takes; whatever took over
// meanwhile keeps the owner.
TEST_F(CompanionTokenIntegrationTest, AnAttemptMadeStaleDuringTheRegistrationActivatesNothing) {
  const RegistrationOverlapRow rows[] = {{"withdrawn", false}, {"withdrawn and published again", true}};
  for (const auto& row : rows) {
    parts = std::make_shared<FakeParts>();
    CompanionTokenIntegration fresh(parts, pool.get_executor());
    // The stale attempt finds no agent and registers it; the newer one finds it enabled.
    parts->statuses = {Parts::agentNotRegistered, Parts::agentEnabled};
    std::optional<UUID> newer;
    bool overlapped = false;
    parts->duringRegister = [&] {
      // Takes over only on the first call; the newer publication finds the agent enabled and does
      // not register.
      if (std::exchange(overlapped, true)) return;
      asio::co_spawn(main, fresh.withdrawIdentity(), asio::use_future).get();
      if (row.newerPublication) {
        // Runs the whole newer publication on main while this pool thread is blocked; its bridge
        // start and publish use the pool's other thread.
        asio::co_spawn(main, fresh.publishIdentity(testCertificate(), "account", "role"), asio::use_future).get();
        newer = parts->lastActivation();
      }
    };

    EXPECT_EQ(run([&]() { return fresh.publishIdentity(testCertificate(), "account", "role"); }), "cancelled")
        << row.name;
    // The stale attempt is stopped at the checkpoint before activation, so any activation logged
    // belongs to the newer publication.
    EXPECT_EQ(parts->count("activate"), row.newerPublication ? 1U : 0U) << row.name;
    // Both are empty when nothing was published again; otherwise the stale attempt has left the
    // newer identity in place.
    EXPECT_EQ(parts->lastActivation(), newer) << row.name;
    EXPECT_EQ(fresh.isConnected(), row.newerPublication) << row.name;
    // The stale attempt leaves the newer publication's configuration alone.
    if (newer) {
      EXPECT_EQ(parts->count("remove " + newer->uuidString()), 0U) << row.name;
    }
  }
}

// Without the stop, bridge2's start would find the slot held by bridge1 and fail with unavailable,
// so the second "ok" shows the order of the stop and the make.
TEST_F(CompanionTokenIntegrationTest, PublishingAgainStopsTheEarlierBridgeSoTheRouterTakesTheNewRegistration) {
  ASSERT_EQ(publish(), "ok");
  ASSERT_EQ(publish(), "ok");
  const auto log = parts->log();
  const auto stopped = std::ranges::find(log, "bridge1.stop");
  const auto made = std::ranges::find(log, "bridge2.make");
  ASSERT_NE(stopped, log.end());
  EXPECT_LT(stopped, made);
  EXPECT_TRUE(integration.isConnected());
}

struct RemovalRow {
  const char* name;
  std::vector<int> statuses;
  bool unregisterFails;
  bool unregisters;
  std::string outcome;
};

TEST_F(CompanionTokenIntegrationTest, RemovalWithdrawsClearsTheStoreAndUnregistersAnAgentThatIsStillThere) {
  // The publication has already consumed statuses, so answerStatuses restarts the list. For
  // "enabled, unregistered" {1, 0}, the first read leads to unregistering and the second confirms
  // the agent is gone. With "still enabled afterwards" the second read gives 1, so the error is
  // "unavailable 1".
  const RemovalRow rows[] = {
      {"not registered", {0}, false, false, "ok"},
      {"not found", {3}, false, false, "ok"},
      {"enabled, unregistered", {1, 0}, false, true, "ok"},
      {"waiting for approval, unregistered", {2, 0}, false, true, "ok"},
      {"enabled, unregistration fails", {1}, true, true, "ServiceManagementError stuck"},
      {"enabled, still enabled afterwards", {1, 1}, false, true, "unavailable 1"},
  };
  for (const auto& row : rows) {
    parts = std::make_shared<FakeParts>();
    CompanionTokenIntegration fresh(parts, pool.get_executor());
    ASSERT_EQ(run([&]() { return fresh.publishIdentity(testCertificate(), "account", "role"); }), "ok") << row.name;
    parts->answerStatuses(row.statuses);
    parts->unregisterFails = row.unregisterFails;
    const auto activation = parts->activationText();

    EXPECT_EQ(run([&]() { return fresh.removeIntegration(); }), row.outcome) << row.name;
    // Unregistration happens only when the first status read shows the agent still present; "not
    // registered" and "not found" skip it.
    EXPECT_EQ(parts->logged("unregister"), row.unregisters) << row.name;
    // Withdrawn and cleared before the agent is touched, whatever the agent does.
    const auto log = parts->log();
    const auto removed = std::ranges::find(log, "remove " + activation);
    const auto cleared = std::ranges::find(log, "removeAll");
    ASSERT_NE(removed, log.end()) << row.name;
    ASSERT_NE(cleared, log.end()) << row.name;
    EXPECT_LT(removed, cleared) << row.name;
    EXPECT_TRUE(parts->logged("bridge1.stop")) << row.name;
    EXPECT_FALSE(fresh.isConnected()) << row.name;
  }
}

}  // namespace
}  // namespace corvanta
