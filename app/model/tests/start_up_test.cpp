#include "app/model/tests/app_model_test_support.hpp"

#include "platform/runtime/testing/run_until.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

namespace corvanta::testing {
namespace {

namespace texts = app_texts;

TEST_F(AppModelTest, StartUpChecksDecideWhetherThisCopyRuns) {
  struct Case {
    bool marker;
    std::vector<pid_t> copies;
    int removed;
    bool blocked;
    bool updating;
    std::string status;
    std::string tokenStatus;
  };
  const pid_t other = 777;
  const Case cases[] = {
      {true, {}, 0, true, true, std::string(texts::finishInstalling), std::string(texts::signInToUse)},
      {false, {other, 4242}, 0, true, false, std::string(texts::anotherCopyOpen), std::string(texts::signInToUse)},
      {true, {other}, 2, true, true, std::string(texts::finishInstalling), std::string(texts::signInToUse)},
      {false, {4242}, 0, false, false, std::string(texts::connectAccount), std::string(texts::signInToUse)},
      {false, {}, 3, false, false, std::string(texts::connectAccount),
       std::string(texts::previousConnectionCleared)},
  };
  for (const auto& c : cases) {
    fresh();
    installing = c.marker;
    runningCopies = c.copies;
    configurationsToRemove = c.removed;
    run(model->start());
    EXPECT_TRUE(model->started());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->installationBlocked(), c.blocked);
    EXPECT_EQ(model->installationUpdating(), c.updating);
    EXPECT_EQ(model->ownsInstallation(), !c.blocked);
    EXPECT_EQ(model->status(), c.status);
    EXPECT_EQ(model->tokenStatus(), c.tokenStatus);
    EXPECT_EQ(model->monitor().isValid(), !c.blocked);
    EXPECT_EQ(removeAllCalls, c.blocked ? 0 : 1);
  }
}

TEST_F(AppModelTest, ASecondStartDoesNothing) {
  run(model->start());
  resetCounts();
  run(model->start());
  EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
  EXPECT_EQ(removeAllCalls, 1);
}

TEST_F(AppModelTest, EachPollOutcome) {
  struct Case {
    const char* name;
    std::function<void(AppModelTest&)> arrange;
    bool signedOut;
    bool republished;
    int allowanceRequests;
  };
  const Case cases[] = {
      {"busy",
       [](AppModelTest& t) {
         t.client->collection.hold();
         t.model->reloadCertificate(std::nullopt);
       },
       false, false, 1},
      {"no account", [](AppModelTest& t) { t.run(t.model->signOut()); }, false, false, 0},
      {"session can no longer authorize", [](AppModelTest& t) { t.session->authorize.answer(false); }, true, false,
       0},
      {"token off", [](AppModelTest& t) { t.run(t.model->pauseCertificate()); }, false, false, 0},
      {"bridge lost", [](AppModelTest& t) { t.integration->connected = false; }, false, true, 0},
      {"two more signatures",
       [](AppModelTest& t) { t.integration->activity.answer({5, 2, TokenOwnerReplyStatus::success, std::nullopt}); },
       false, false, 1},
      {"nothing new", [](AppModelTest&) {}, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    signedInAndPublished();
    c.arrange(*this);
    const auto publications = integration->publishedWith.size();
    const auto allowanceRequests = client->allowance.calls();
    const auto withdrawals = integration->withdraw.calls();
    // The republication must come after a withdrawal: the bridge slot and the old configuration
    // are let go of before a new publication takes them.
    integration->publish = Scripted<void>([&t = *this, withdrawals] {
      EXPECT_GT(t.integration->withdraw.calls(), withdrawals) << "published again without withdrawing first";
      return std::monostate();
    });
    run(model->poll());
    EXPECT_EQ(!model->account(), c.signedOut || std::string(c.name) == "no account");
    if (c.signedOut) {
      EXPECT_EQ(model->status(), texts::sessionEnded);
    }
    EXPECT_EQ(integration->publishedWith.size(), publications + (c.republished ? 1 : 0));
    EXPECT_EQ(client->allowance.calls() - allowanceRequests, c.allowanceRequests);
    if (c.republished) {
      EXPECT_EQ(integration->withdraw.calls(), withdrawals + 1);
      EXPECT_TRUE(model->tokenEnabled());
      EXPECT_FALSE(model->busy());
    }
  }
}

TEST_F(AppModelTest, PollCopiesTheCountersNotifyingOnlyWhatChanged) {
  signedInAndPublished();
  integration->activity.answer({3, 3, TokenOwnerReplyStatus::success, std::nullopt});
  run(model->poll());
  EXPECT_EQ(model->browserRequests(), 3);
  EXPECT_EQ(model->browserSignatures(), 3);
  EXPECT_EQ(model->browserResult(), TokenOwnerReplyStatus::success);
  resetCounts();
  const auto allowanceRequests = client->allowance.calls();
  run(model->poll());
  EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
  EXPECT_EQ(client->allowance.calls(), allowanceRequests);
}

TEST_F(AppModelTest, ATickWhoseAnswerArrivesAfterANewSignInDoesNothing) {
  signedInAndPublished();
  auto held = session->authorize.hold();
  auto tick = launch(model->poll());
  run(model->signOut());
  model->signIn();
  settle();
  resetCounts();
  held.setValue(false);
  settle();
  EXPECT_TRUE(tick.hasEnded());
  EXPECT_TRUE(model->account());
  EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
}

TEST_F(AppModelTest, TheMonitorTicksEachSecondOfItsClockAndEndsWhenCancelled) {
  signedInAndPublished();
  const auto asked = session->authorize.calls();
  clock.advance(999ms);
  settle();
  EXPECT_EQ(session->authorize.calls(), asked);
  clock.advance(1ms);
  settle();
  EXPECT_EQ(session->authorize.calls(), asked + 1);
  clock.advance(1s);
  settle();
  EXPECT_EQ(session->authorize.calls(), asked + 2);
  const auto monitor = model->monitor();
  monitor.cancel();
  settle();
  EXPECT_TRUE(monitor.hasEnded());
  clock.advance(5s);
  settle();
  EXPECT_EQ(session->authorize.calls(), asked + 2);
}

// The bridge is lost without the user's doing (the router killed and another started in its
// place) and the monitor's republication fails. A failure that a later attempt may mend is tried
// again by the monitor 5 s later, and again after each failure, until the certificate is ready;
// one that needs the user (approval, signing set-up) waits for the user's "Try again".
TEST_F(AppModelTest, AFailedRepublicationOfTheMonitorsIsTriedAgainByItselfWhereATryMayMendIt) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string failedStatus;
    bool retried;
  };
  const Case cases[] = {
      {"the router did not answer", std::make_exception_ptr(TokenFailure::unavailable),
       std::string(texts::publicationFailed), true},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), std::string(texts::publicationFailed), true},
      {"the router's agent unavailable", std::make_exception_ptr(TokenSetupError::backgroundServiceUnavailable(3)),
       std::string(texts::backgroundServiceMissing), true},
      {"approval required", std::make_exception_ptr(TokenSetupError::backgroundApprovalRequired()),
       std::string(texts::approvalRequiredToken), false},
      {"signing set-up required", std::make_exception_ptr(TokenFailure::signingSetupRequired),
       std::string(texts::signingSetupRequired), false},
  };
  const auto tick = [this] {
    clock.advance(1s);
    settle();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    signedInAndPublished();
    const auto publications = integration->publishedWith.size();
    integration->connected = false;
    integration->publish.failWith(c.error);
    tick();
    ASSERT_EQ(integration->publishedWith.size(), publications + 1) << "the lost bridge was not noticed";
    EXPECT_EQ(model->tokenStatus(), c.failedStatus);
    EXPECT_FALSE(model->tokenEnabled());
    EXPECT_FALSE(model->busy());

    // It fails once more at the first retry, then the router answers.
    for (int second = 1; second < 5; ++second) tick();
    EXPECT_EQ(integration->publishedWith.size(), publications + 1) << "tried again before 5 s";
    tick();
    EXPECT_EQ(integration->publishedWith.size(), publications + (c.retried ? 2 : 1));
    integration->publish.answer({});
    for (int second = 1; second < 5; ++second) tick();
    EXPECT_EQ(integration->publishedWith.size(), publications + (c.retried ? 2 : 1)) << "tried again before 5 s";
    tick();
    EXPECT_EQ(integration->publishedWith.size(), publications + (c.retried ? 3 : 1));
    EXPECT_EQ(model->tokenEnabled(), c.retried);
    EXPECT_EQ(model->tokenStatus(), c.retried ? std::string(texts::certificateReady) : c.failedStatus);

    // Published again, it stays so: no further attempt.
    for (int second = 0; second < 10; ++second) tick();
    EXPECT_EQ(integration->publishedWith.size(), publications + (c.retried ? 3 : 1));
  }
}

// The bar: run on an executor that fails when any of its handlers runs for longer than 50 ms,
// through start-up, sign-in, publication and removal, with fakes that take far longer than that
// where the real pieces block (the configuration store, the browser launcher, the integration).
TEST_F(AppModelTest, NoOperationBlocksTheMainExecutor) {
  boost::asio::thread_pool pool(2);
  fresh();
  makeModel(pool.get_executor());
  const auto slow = [] { std::this_thread::sleep_for(200ms); };
  configurationsToRemove = 1;
  // The test's own certificate is made here, not by the fake service inside a handler.
  client->collection.answer(collectionOf({usableCertificate()}));
  // The platform's own work (the configuration store, the process table, the browser launcher)
  // takes as long.
  platformDelay = 200ms;

  auto lengthiest = std::chrono::steady_clock::duration::zero();
  const auto drive = [&](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + rt::testing::hangLimit;
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      io.restart();
      const auto before = std::chrono::steady_clock::now();
      const auto ran = io.poll_one();
      lengthiest = std::max(lengthiest, std::chrono::steady_clock::now() - before);
      if (ran == 0) std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  // The integration answers from another thread after a long while, as the real one does from the
  // blocking pool.
  const auto answerLater = [&pool, slow](rt::SharedResult<void> held) {
    boost::asio::post(pool, [held, slow] {
      slow();
      held.setValue();
    });
  };

  auto starting = rt::startTask(io.get_executor(), model->start());
  ASSERT_TRUE(drive([&] { return starting.hasEnded(); }));
  answerLater(integration->publish.hold());
  model->signIn();
  ASSERT_TRUE(drive([&] { return model->tokenEnabled() && !model->busy(); }));
  answerLater(integration->withdraw.hold());
  answerLater(integration->remove.hold());
  auto removing = rt::startTask(io.get_executor(), model->removeFromThisMac());
  ASSERT_TRUE(drive([&] { return removing.hasEnded(); }));
  EXPECT_TRUE(model->removalReady());
  EXPECT_LT(lengthiest, 50ms);
  pool.join();
}

}  // namespace
}  // namespace corvanta::testing

namespace corvanta::testing {
namespace {

// Signing out would end the busy state the start-up checks hold; a sign-in begun then would be
// overwritten by the start-up's last writes.
TEST_F(AppModelTest, NothingSignsOutBeforeTheStartUpChecksEnd) {
  boost::asio::io_context blocking;
  endAllHolds();
  settle();
  makeModel(blocking.get_executor());
  auto starting = launch(model->start());
  ASSERT_FALSE(starting.hasEnded());
  ASSERT_TRUE(model->busy());
  ASSERT_FALSE(model->startupComplete());

  run(model->signOut());
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(session->loggingOut.calls(), 0);

  while (!starting.hasEnded()) {
    blocking.restart();
    blocking.poll();
    settle();
  }
  EXPECT_TRUE(model->startupComplete());
  EXPECT_FALSE(model->busy());
  run(model->signOut());
  EXPECT_EQ(session->loggingOut.calls(), 1);
}

}  // namespace
}  // namespace corvanta::testing
