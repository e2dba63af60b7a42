/*
 * Exercises how AppModel publishes, withdraws, pauses and resumes the certificate through the fake
 * integration, using the AppModelTest fixture. Each test builds state with fixture helpers such as
 * fresh, signedInAndPublished and run. It scripts the integration's publish and withdraw calls to
 * succeed, fail or wait on hold(), then checks model properties, notification counts and whether
 * the integration is left published. Many tests launch an operation, change the generation, cancel
 * the task or start another operation while a call is held, and then release it. This shows which
 * operation's results still reach the model and which are dropped or undone.
 */
#include "app/model/tests/app_model_test_support.hpp"

#include "connection/transport/connection_error.hpp"
#include "token-support/wire/token_failure.hpp"

namespace corvanta::testing {
namespace {

namespace texts = app_texts;
using platform::foundation::UUID;

// Each situation in which there is nothing to publish: the call changes nothing, not even a text.
TEST_F(AppModelTest, MakingAvailableWithoutAUsableCertificateChangesNothing) {
  // Each case arranges one situation. staleGeneration makes the call pass a random UUID instead of
  // the model's current generation, so that case is refused for the generation alone.
  struct Case {
    const char* name;
    std::function<void(AppModelTest&)> arrange;
    bool staleGeneration = false;
  };
  const Case cases[] = {
      {"stale generation", [](AppModelTest& t) { t.signedInAndPublished(); }, true},
      {"paused",
       [](AppModelTest& t) {
         t.signedInAndPublished();
         // Pausing after publishing leaves a signed-in model with its certificate withdrawn and
         // marked paused.
         t.run(t.model->pauseCertificate());
       }},
      {"no account", [](AppModelTest& t) { t.run(t.model->start()); }},
      {"no certificate",
       [](AppModelTest& t) {
         // An empty collection lets sign-in finish with an account but no certificate; the two
         // assertions below confirm that this is the state being arranged.
         t.client->collection.answer(collectionOf({}));
         t.run(t.model->start());
         t.model->signIn();
         t.settle();
         ASSERT_TRUE(t.model->account());
         ASSERT_FALSE(t.model->certificate());
       }},
      {"expired",
       [](AppModelTest& t) {
         t.signedInAndPublished();
         // Moving the fixture clock 400 days past today ages the certificate that
         // signedInAndPublished loaded, without changing anything else.
         t.now = today + std::chrono::hours(24 * 400);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange(*this);
    // Counts are reset after arranging, and the published count is taken here, so that only
    // effects of the makeCertificateAvailable call itself are measured.
    resetCounts();
    const auto publications = integration->publishedWith.size();
    run(model->makeCertificateAvailable(c.staleGeneration ? UUID::random() : model->generation()));
    // A value-initialised array is all zeros, so this asserts that no property was notified at
    // all.
    EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
    EXPECT_EQ(integration->publishedWith.size(), publications);
  }
}

TEST_F(AppModelTest, EachPublicationOutcomeHasItsTokenStatus) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string tokenStatus;
    bool enabled;
    bool approval;
  };
  // A null error leaves the fixture's publish succeeding. A cancellation is not shown as a
  // failure: the status stays at the in-progress makingAvailable text.
  const Case cases[] = {
      {"published", nullptr, std::string(texts::certificateReady), true, false},
      {"signing setup", std::make_exception_ptr(TokenFailure::signingSetupRequired),
       std::string(texts::signingSetupRequired), false, false},
      {"approval", std::make_exception_ptr(TokenSetupError::backgroundApprovalRequired()),
       std::string(texts::approvalRequiredToken), false, true},
      {"service unavailable", std::make_exception_ptr(TokenSetupError::backgroundServiceUnavailable(3)),
       std::string(texts::backgroundServiceMissing), false, false},
      {"cancelled", std::make_exception_ptr(rt::CancellationError()), std::string(texts::makingAvailable), false,
       false},
      {"other token failure", std::make_exception_ptr(TokenFailure::unavailable),
       std::string(texts::publicationFailed), false, false},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), std::string(texts::publicationFailed), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    signedInAndPublished();
    // The scripted activity reply makes poll record 3 browser signatures. The nonzero count lets
    // the check at the end tell whether a publication reset it.
    integration->activity.answer({4, 3, TokenOwnerReplyStatus::invalidCode, std::nullopt});
    run(model->poll());
    ASSERT_EQ(model->browserSignatures(), 3);
    // Withdrawing first makes the call under test a new publication rather than one over a live
    // one.
    run(model->withdrawCertificate());
    if (c.error) integration->publish.failWith(c.error);
    run(model->makeCertificateAvailable(model->generation()));
    EXPECT_EQ(model->tokenStatus(), c.tokenStatus);
    EXPECT_EQ(model->tokenEnabled(), c.enabled);
    EXPECT_EQ(model->backgroundApprovalRequired(), c.approval);
    EXPECT_FALSE(model->errorMessage());
    // A publication starts the counters afresh; a failure leaves them.
    EXPECT_EQ(model->browserSignatures(), c.enabled ? 0 : 3);
    // A browser result exists exactly when the counters were left in place, i.e. after any failed
    // or cancelled outcome.
    EXPECT_EQ(model->browserResult().has_value(), !c.enabled);
  }
}

TEST_F(AppModelTest, TheNextAttemptClearsTheApprovalFlagFirst) {
  signedInAndPublished();
  run(model->withdrawCertificate());
  integration->publish.fail(TokenSetupError::backgroundApprovalRequired());
  run(model->makeCertificateAvailable(model->generation()));
  ASSERT_TRUE(model->backgroundApprovalRequired());
  // The second attempt's publish is held so that the state the attempt sets when it starts can be
  // seen before it ends.
  auto held = integration->publish.hold();
  // launch starts the task without settling it, unlike run, so the flag and text checked next come
  // from the attempt's synchronous start.
  launch(model->makeCertificateAvailable(model->generation()));
  EXPECT_FALSE(model->backgroundApprovalRequired());
  EXPECT_EQ(model->tokenStatus(), texts::makingAvailable);
  // Releasing the held publish lets the attempt succeed, which enables the token.
  held.setValue();
  settle();
  EXPECT_TRUE(model->tokenEnabled());
}

TEST_F(AppModelTest, APublicationThatEndsAfterTheGenerationChangedIsDropped) {
  // Both a late success and a late failure must be ignored once the generation the publication
  // started under has moved on.
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    fresh();
    signedInAndPublished();
    run(model->withdrawCertificate());
    auto held = integration->publish.hold();
    auto making = launch(model->makeCertificateAvailable(model->generation()));
    // The reset happens while publish is still held, so the attempt's outcome arrives under a
    // newer generation.
    model->resetSession();
    resetCounts();
    if (succeeds) {
      held.setValue();
    } else {
      held.setError(std::make_exception_ptr(TokenFailure::unavailable));
    }
    settle();
    EXPECT_TRUE(making.hasEnded());
    EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
    // The text is still the one the reset set; neither outcome overwrote it.
    EXPECT_EQ(model->tokenStatus(), texts::signInToUse);
  }
}

TEST_F(AppModelTest, WithdrawingRestoresBusyOnlyWhileItsGenerationHolds) {
  struct Case {
    bool busyBefore;
    bool renewed;
    bool busyAfter;
  };
  // Without renewal the withdrawal puts back whatever busy was before it. With renewal, busy
  // follows the newer operation: false after a bare reset, true when a waiting sign-in followed.
  for (const auto& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false},
                        Case{false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "busy before " << c.busyBefore << ", renewed " << c.renewed);
    fresh();
    // A model that has not started is busy.
    if (!c.busyBefore) run(model->start());
    auto held = integration->withdraw.hold();
    auto withdrawing = launch(model->withdrawCertificate());
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->tokenStatus(), texts::certificateWithdrawn);
    if (c.renewed) {
      // The newer operation owns busy: a reset clears it, a sign-in that then waits sets it.
      model->resetSession();
      if (c.busyAfter) {
        // Holding begin keeps the sign-in waiting, so it still owns busy when the withdrawal ends.
        session->begin.hold();
        model->signIn();
        settle();
      }
    }
    held.setValue();
    settle();
    EXPECT_TRUE(withdrawing.hasEnded());
    // The withdrawal finished after the renewal, yet busy reflects only the newer operation.
    EXPECT_EQ(model->busy(), c.busyAfter);
  }
}

TEST_F(AppModelTest, PauseShowsThePausedTextAtOnceAndOnlyWhenItMayPause) {
  // Not enabled: nothing.
  run(model->start());
  run(model->pauseCertificate());
  EXPECT_FALSE(model->tokenPaused());
  EXPECT_EQ(integration->withdraw.calls(), 0);

  model->signIn();
  settle();
  ASSERT_TRUE(model->tokenEnabled());
  // Busy: nothing.
  auto heldCertificates = client->collection.hold();
  model->reloadCertificate(std::nullopt);
  ASSERT_TRUE(model->busy());
  const auto withdrawals = integration->withdraw.calls();
  // Pausing while busy does nothing; the withdrawal count taken just before serves as the baseline
  // for the final check.
  run(model->pauseCertificate());
  EXPECT_FALSE(model->tokenPaused());
  heldCertificates.setValue(collectionOf({usableCertificate()}));
  settle();
  ASSERT_TRUE(model->tokenEnabled());
  ASSERT_FALSE(model->busy());

  // Withdrawal is held and pause launched, so the paused flag and text are checked before the
  // withdrawal completes: they are set at once.
  auto heldWithdrawal = integration->withdraw.hold();
  auto pausing = launch(model->pauseCertificate());
  EXPECT_TRUE(model->tokenPaused());
  EXPECT_FALSE(model->tokenEnabled());
  EXPECT_EQ(model->tokenStatus(),
            "Your certificate is paused on this computer. Resume when you’re ready to use it again.");
  heldWithdrawal.setValue();
  settle();
  EXPECT_TRUE(pausing.hasEnded());
  EXPECT_FALSE(integration->published);
  EXPECT_FALSE(model->busy());
  EXPECT_GT(integration->withdraw.calls(), withdrawals);
}

TEST_F(AppModelTest, ResumeRefusesWhenItCannotOrNeedNotPublish) {
  struct Case {
    const char* name;
    std::function<void(AppModelTest&)> arrange;
  };
  const Case cases[] = {
      {"signed out", [](AppModelTest& t) { t.run(t.model->start()); }},
      {"busy",
       [](AppModelTest& t) {
         t.signedInAndPublished();
         t.run(t.model->pauseCertificate());
         // This hold is never released, so the reload stays in progress and the model stays busy
         // through the resume attempt.
         t.client->collection.hold();
         t.model->reloadCertificate(std::nullopt);
       }},
      {"certificate with issues",
       [](AppModelTest& t) {
         t.signedInAndPublished();
         t.run(t.model->pauseCertificate());
         t.now = today + std::chrono::hours(24 * 400);
       }},
      // Publishing again over a live publication would replace its bridge while the router still
      // holds the old registration.
      {"already published", [](AppModelTest& t) { t.signedInAndPublished(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange(*this);
    const auto publications = integration->publishedWith.size();
    const auto paused = model->tokenPaused();
    // resume is not awaited here; settle drains whatever it may have started before the counts are
    // compared.
    model->resumeCertificate();
    settle();
    EXPECT_EQ(integration->publishedWith.size(), publications);
    EXPECT_EQ(model->tokenPaused(), paused);
  }
}

TEST_F(AppModelTest, ResumePublishesAgainAndClearsBusyUnlessAnotherOperationTookOver) {
  for (bool signOutMeanwhile : {false, true}) {
    SCOPED_TRACE(signOutMeanwhile);
    fresh();
    signedInAndPublished();
    run(model->pauseCertificate());
    // A leftover error message lets the test see that resume clears it as it starts.
    model->setErrorMessage("old");
    auto held = integration->publish.hold();
    model->resumeCertificate();
    // These checks run before settle, so they show what resume sets synchronously: unpaused, busy
    // and no error.
    EXPECT_FALSE(model->tokenPaused());
    EXPECT_TRUE(model->busy());
    EXPECT_FALSE(model->errorMessage());
    settle();
    EXPECT_EQ(model->tokenStatus(), texts::makingAvailable);
    if (signOutMeanwhile) {
      // Holding the logout keeps the sign-out in progress, so it owns busy when the held
      // publication ends.
      session->loggingOut.hold();
      launch(model->signOut());
      ASSERT_TRUE(model->busy());
    }
    held.setValue();
    settle();
    if (signOutMeanwhile) {
      EXPECT_TRUE(model->busy()) << "the sign-out still owns busy";
      EXPECT_EQ(model->status(), texts::signingOut);
    } else {
      EXPECT_FALSE(model->busy());
      EXPECT_TRUE(model->tokenEnabled());
      EXPECT_EQ(model->tokenStatus(), texts::certificateReady);
    }
  }
}

// The resume task is cancelled while its publication succeeds: the model says the token is off,
// so nothing may stay published.
TEST_F(AppModelTest, ACancelledResumeWhosePublicationSucceededWithdrawsIt) {
  signedInAndPublished();
  run(model->pauseCertificate());
  auto held = integration->publish.hold();
  model->resumeCertificate();
  settle();
  // Cancelling the model's current task while publish is held means the success that follows
  // arrives to a task that was told to stop.
  model->work().cancel();
  held.setValue();
  settle();
  EXPECT_FALSE(model->tokenEnabled());
  EXPECT_FALSE(integration->published) << "published with no monitored bridge while the model shows it off";
  EXPECT_EQ(model->tokenStatus(), texts::makingAvailable);
  // Cancellation also releases busy, although no other operation took over.
  EXPECT_FALSE(model->busy());
}

TEST_F(AppModelTest, OpenLoginItemsAsksTheIntegration) {
  // The call is expected to reach the integration exactly once.
  model->openLoginItems();
  EXPECT_EQ(integration->loginItemsOpened, 1);
}

// The task was told to stop while its publication failed for another reason: it ended as
// cancelled, and a cancelled publication leaves the publishing text.
TEST_F(AppModelTest, ACancelledResumeWhosePublicationFailedEndsAsCancelled) {
  signedInAndPublished();
  run(model->pauseCertificate());
  // A new scripted publish replaces the fixture's before it is held; its failure is delivered only
  // after the cancellation has been settled.
  integration->publish = Scripted<void>([] { return std::monostate(); }, false);
  auto held = integration->publish.hold();
  model->resumeCertificate();
  settle();
  ASSERT_EQ(model->tokenStatus(), texts::makingAvailable);
  model->work().cancel();
  settle();
  held.setError(std::make_exception_ptr(TokenFailure::unavailable));
  settle();
  // The failure arrived after the cancel, so the task ends as cancelled and the in-progress text
  // stays.
  EXPECT_EQ(model->tokenStatus(), texts::makingAvailable);
  EXPECT_FALSE(model->tokenEnabled());
}

}  // namespace
}  // namespace corvanta::testing
