/*
 * Tests of the app model's sign-out, disconnect and removal when they overlap other work. Each
 * test holds a fake call with hold() so that an operation stays in flight, then answers it later
 * with setValue or setError. The checks cover which operation owns the busy state and the final
 * texts when a sign-in, reload, earlier sign-out, removal or start-up is still pending. Disconnect
 * and removal are also checked to reach the integration's removal only in the copy that owns the
 * installation.
 */
#include "app/model/tests/app_model_test_support.hpp"

#include "connection/transport/connection_error.hpp"
#include "token-support/wire/token_failure.hpp"

#include <stdexcept>

namespace corvanta::testing {
namespace {

namespace texts = app_texts;

// A blocked copy must ignore sign-out completely: the notification array must stay all zeros and
// logout must never be called.
TEST_F(AppModelTest, ABlockedCopyNeverSignsOut) {
  // A PID other than ownPID in the running copies makes start() find another copy, so this copy is
  // blocked.
  runningCopies = {1, ownPID};
  run(model->start());
  ASSERT_TRUE(model->installationBlocked());
  // Counts are cleared here so that the notification check below measures only the sign-out.
  resetCounts();
  run(model->signOut());
  EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
  EXPECT_EQ(session->loggingOut.calls(), 0);
}

TEST_F(AppModelTest, SignOutDuringTheBrowserWaitCancelsTheReceiverAndTheSignInQuietly) {
  // With browserReturns reset, the sign-in stays waiting for the browser with one receiver open,
  // as the assertions below require.
  browserReturns.reset();
  run(model->start());
  model->signIn();
  settle();
  ASSERT_EQ(receivers.size(), 1u);
  ASSERT_NE(model->receiver(), nullptr);
  // The handle is kept because model->work() is cleared by the sign-out, and the cancellation is
  // checked on this handle afterwards.
  const auto signIn = model->work();

  run(model->signOut());
  EXPECT_TRUE(signIn.isCancelled());
  EXPECT_TRUE(signIn.hasEnded());
  EXPECT_EQ(receivers[0]->cancels, 1);
  EXPECT_EQ(model->receiver(), nullptr);
  EXPECT_FALSE(model->work().isValid());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->status(), texts::connectAccount);
  EXPECT_EQ(model->tokenStatus(), texts::certificateWithdrawn);
  EXPECT_FALSE(model->errorMessage());
  // Only the sign-out logged out: the abandoned sign-in ran no failure path.
  EXPECT_EQ(session->loggingOut.calls(), 1);
}

TEST_F(AppModelTest, SignOutDuringAReloadAbandonsIt) {
  signedInAndPublished();
  // The certificate collection is held, so the reload is still pending when the sign-out runs.
  auto held = client->collection.hold();
  model->reloadCertificate(std::nullopt);
  settle();
  const auto reload = model->work();
  run(model->signOut());
  // The invalidCertificate error arrives only after the sign-out. The checks show that the
  // cancelled reload leaves no error message and no texts of its own.
  held.setError(std::make_exception_ptr(ConnectionError::invalidCertificate));
  settle();
  EXPECT_TRUE(reload.isCancelled());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->status(), texts::connectAccount);
  EXPECT_FALSE(model->errorMessage());
  EXPECT_FALSE(integration->published);
}

TEST_F(AppModelTest, OfTwoOverlappingSignOutsTheSecondOwnsTheEnd) {
  signedInAndPublished();
  // The first sign-out's logout is held, so that sign-out stays busy at signingOut while the
  // second one runs to its end.
  auto firstLogout = session->loggingOut.hold();
  auto first = launch(model->signOut());
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->status(), texts::signingOut);
  run(model->signOut());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->status(), texts::connectAccount);
  // A sign-in starts meanwhile; the first sign-out's end must leave its texts alone.
  session->begin.hold();
  model->signIn();
  settle();
  firstLogout.setValue();
  settle();
  EXPECT_TRUE(first.hasEnded());
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->status(), texts::continueInBrowser);
}

TEST_F(AppModelTest, DisconnectSignsOutAndRemovesOnlyWhatThisCopyOwns) {
  // Each case sets whether this copy owns the installation, whether removal fails, and whether the
  // disconnect is cancelled while the withdrawal is held. It also gives the expected throw and the
  // expected number of removal calls.
  struct Case {
    bool owns;
    bool removalFails;
    bool cancelledAfterSignOut;
    bool throws;
    int removals;
  };
  // Row by row: an owner removes once. An owner whose removal fails removes once and rethrows. An
  // owner cancelled mid-way never reaches removal and throws. A non-owner never removes and never
  // throws, even when removal is set to fail.
  const Case cases[] = {
      {true, false, false, false, 1},  {true, true, false, true, 1},   {true, false, true, true, 0},
      {false, false, false, false, 0}, {false, true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "owns " << c.owns << ", removal fails " << c.removalFails
                                      << ", cancelled " << c.cancelledAfterSignOut);
    fresh();
    // One PID other than ownPID means another copy is running, so this copy does not own the
    // installation.
    if (!c.owns) runningCopies = {ownPID + 1};
    run(model->start());
    ASSERT_EQ(model->ownsInstallation(), c.owns);
    if (c.owns) {
      model->signIn();
      settle();
      ASSERT_TRUE(model->tokenEnabled());
    }
    if (c.removalFails) integration->remove.fail(TokenSetupError::backgroundServiceUnavailable(1));
    // The withdrawal is held so the test can cancel the disconnect after the sign-out step but
    // before the removal.
    auto withdrawal = integration->withdraw.hold();
    bool threw = false;
    // The exception is caught into threw, so a row that expects a throw is checked rather than
    // ending the test.
    auto disconnecting = launch([](std::shared_ptr<AppModel> model, bool& threw) -> boost::asio::awaitable<void> {
      try {
        co_await model->disconnect();
      } catch (...) {
        threw = true;
      }
    }(model, threw));
    // The monitor is already stopped while the withdrawal is still pending.
    EXPECT_FALSE(model->monitor().isValid());
    // Cancelling while the withdrawal is held ends the disconnect before it calls remove, which is
    // why that row expects zero removals.
    if (c.cancelledAfterSignOut) disconnecting.cancel();
    withdrawal.setValue();
    settle();
    ASSERT_TRUE(disconnecting.hasEnded());
    EXPECT_EQ(threw, c.throws);
    EXPECT_EQ(integration->remove.calls(), c.removals);
    // Only owning copies signed in, so only they have an account and a publication to check as
    // cleared.
    if (c.owns) {
      EXPECT_FALSE(model->account());
      EXPECT_FALSE(integration->published);
    }
  }
}

TEST_F(AppModelTest, RemovalRefusesWhileBusyBlockedOrPreparing) {
  struct Case {
    const char* name;
    std::function<void(AppModelTest&)> arrange;
  };
  // Each row sets up a state in which removeFromThisMac must return without calling remove or
  // logout.
  const Case cases[] = {
      {"busy before start", [](AppModelTest&) {}},
      {"blocked",
       [](AppModelTest& t) {
         t.installing = true;
         t.run(t.model->start());
       }},
      {"already preparing",
       [](AppModelTest& t) {
         t.run(t.model->start());
         // The first removal's remove call is held, so preparingRemoval stays true while the
         // second removal is tried.
         t.integration->remove.hold();
         t.launch(t.model->removeFromThisMac());
         ASSERT_TRUE(t.model->preparingRemoval());
         // Not busy for this row: what must refuse is the second removal itself.
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange(*this);
    // These baselines are taken after arrange, so the first removal in the "already preparing" row
    // is not counted.
    const auto removals = integration->remove.calls();
    const auto logouts = session->loggingOut.calls();
    run(model->removeFromThisMac());
    EXPECT_EQ(integration->remove.calls(), removals);
    EXPECT_EQ(session->loggingOut.calls(), logouts);
  }
}

TEST_F(AppModelTest, RemovalEndsReadyOrWithItsFailureTexts) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    fresh();
    signedInAndPublished();
    if (fails) integration->remove.fail(std::runtime_error("unregistering failed"));
    auto removal = integration->remove.hold();
    auto removing = launch(model->removeFromThisMac());
    // While the removal waits, the model is already busy and preparing, and the account is
    // cleared: the sign-out happens before remove ends.
    EXPECT_TRUE(model->preparingRemoval());
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->status(), texts::removingIntegration);
    EXPECT_FALSE(model->account());
    if (fails) {
      removal.setError(std::make_exception_ptr(std::runtime_error("unregistering failed")));
    } else {
      removal.setValue();
    }
    settle();
    ASSERT_TRUE(removing.hasEnded());
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->preparingRemoval());
    // removalReady is set only after a successful removal. A failure leaves the signed-out status
    // and an error telling the user to keep the app installed.
    EXPECT_EQ(model->removalReady(), !fails);
    if (fails) {
      EXPECT_EQ(model->status(), "You are signed out and your certificate is disconnected from this computer.");
      EXPECT_EQ(model->errorMessage(),
                "The system could not remove the background item. Keep the app installed and try again.");
    } else {
      EXPECT_EQ(model->status(),
                "Certificate integration removed. You can quit and remove the corvanta-sign package.");
      EXPECT_FALSE(model->errorMessage());
      EXPECT_FALSE(model->backgroundApprovalRequired());
    }
  }
}

// The user signs out again while the removal waits for the system: the removal still owns busy,
// so no sign-in slips in to be overwritten by the removal's end.
TEST_F(AppModelTest, ASignOutDuringTheRemovalLeavesBusyToTheRemoval) {
  signedInAndPublished();
  auto removal = integration->remove.hold();
  auto removing = launch(model->removeFromThisMac());
  ASSERT_EQ(model->status(), texts::removingIntegration);
  run(model->signOut());
  // The removal keeps busy through the nested sign-out, so the signIn below must not reach
  // session->begin.
  EXPECT_TRUE(model->busy());
  const auto begun = session->begin.calls();
  model->signIn();
  settle();
  EXPECT_EQ(session->begin.calls(), begun) << "a sign-in started during the removal";

  removal.setValue();
  settle();
  ASSERT_TRUE(removing.hasEnded());
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->account());
  EXPECT_TRUE(model->removalReady());
  EXPECT_EQ(model->status(), texts::integrationRemoved);
}

// Quitting while the start-up waits for the token store: nothing restarts the monitor after the
// disconnect, until a failed quit asks for it again.
TEST_F(AppModelTest, ADisconnectDuringTheStartUpLeavesNoMonitor) {
  // A separate io_context stands in for the blocking work. The test polls it by hand so the
  // start-up can be paused part-way through.
  boost::asio::io_context blocking;
  endAllHolds();
  settle();
  makeModel(blocking.get_executor());
  auto starting = launch(model->start());
  // Up to the wait for the token store's clean-up.
  while (!model->ownsInstallation() && !starting.hasEnded()) {
    // poll_one runs one handler per pass, so the loop stops as soon as start() has taken ownership
    // and before it ends.
    blocking.restart();
    blocking.poll_one();
    settle();
  }
  ASSERT_FALSE(starting.hasEnded());
  auto disconnecting = launch([](std::shared_ptr<AppModel> model) -> boost::asio::awaitable<void> {
    try {
      co_await model->disconnect();
    } catch (...) {
    }
  }(model));
  // Both tasks now run to their ends. The start-up must not restart the monitor once the
  // disconnect has stopped it.
  while (!starting.hasEnded() || !disconnecting.hasEnded()) {
    blocking.restart();
    blocking.poll();
    settle();
  }
  EXPECT_TRUE(model->startupComplete());
  EXPECT_FALSE(model->monitor().isValid()) << "the start-up restarted the monitor after the disconnect";

  // An explicit request after the disconnect brings the monitor back, because this copy still owns
  // the installation.
  model->restartMonitorIfOwned();
  EXPECT_TRUE(model->monitor().isValid());
}

}  // namespace
}  // namespace corvanta::testing
