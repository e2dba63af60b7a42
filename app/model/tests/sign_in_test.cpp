/*
 * Exercises AppModel's sign-in, its failure, abandonment and cancellation paths, certificate
 * reload and allowance refresh against fake session, receiver, client and integration objects. A
 * sign-in passes through waits the cases hold or fail in turn: beginning a session, starting the
 * callback receiver, the browser, the code exchange, the profile, roles, the certificate
 * collection and publication. Tests hold one step, then sign out, cancel the model's work or
 * finish the step with an error. They check the status and error texts, busy, notification counts,
 * logout calls and whether anything stays published. Reload and allowance tests use the same
 * technique to check that only the current request's answer is written.
 */
#include "app/model/tests/app_model_test_support.hpp"

#include "connection/transport/connection_error.hpp"
#include "platform/net/network_error.hpp"

#include <stdexcept>

namespace corvanta::testing {
namespace {

namespace texts = app_texts;
using platform::net::NetworkError;

TEST_F(AppModelTest, SignInChoosesThePersonalRoleElseTheFirstElseNone) {
  struct Case {
    std::vector<AccountRole> roles;
    std::string selected;
    std::string status;
  };
  // The role flagged true wins even when listed second; without such a flag the first role is
  // chosen, and with no roles none is chosen and the no-certificate text shows.
  const Case cases[] = {
      {{role("c1"), role("p", true), role("c2")}, "p", std::string(texts::certificateLoaded)},
      {{role("A"), role("B")}, "A", std::string(texts::certificateLoaded)},
      {{}, "", std::string(texts::noCertificateForAccount)},
  };
  for (const auto& c : cases) {
    fresh();
    client->roleList.answer(c.roles);
    run(model->start());
    model->signIn();
    // Before settle, signIn has already marked the model busy and asked the user to continue in
    // the browser.
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->status(), texts::continueInBrowser);
    settle();
    EXPECT_EQ(model->selectedRoleID(), c.selected);
    EXPECT_EQ(model->status(), c.status);
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(activations, 1);
    // A certificate request is made only when a role was chosen, and then only once.
    EXPECT_EQ(client->certificateRoles.size(), c.selected.empty() ? 0u : 1u);
    EXPECT_EQ(model->tokenEnabled(), !c.selected.empty());
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(session->completedWith.size(), 1u);
    // The session is completed with exactly what the fake browser returned to the receiver.
    EXPECT_EQ(session->completedWith[0], *browserReturns);
  }
}

TEST_F(AppModelTest, SignInRefusesWhileBusyOrBlockedAndClearsRemovalReadyOtherwise) {
  // An unstarted model is busy, so this sign-in is refused before any session begins.
  model->signIn();  // busy before start
  EXPECT_EQ(session->begin.calls(), 0);
  run(model->start());
  run(model->removeFromThisMac());
  ASSERT_TRUE(model->removalReady());
  // Once started, signIn clears removalReady synchronously, before any step settles.
  model->signIn();
  EXPECT_FALSE(model->removalReady());
  settle();
  EXPECT_TRUE(model->tokenEnabled());
}

TEST_F(AppModelTest, EachFailingStepEndsNotConnectedWithItsText) {
  struct Case {
    const char* name;
    std::function<void(AppModelTest&)> arrange;
    std::optional<std::string> error;
    // Set where the failure happens after the receiver exists; that receiver must then have been
    // cancelled exactly once.
    bool receiverCancelled;
  };
  const Case cases[] = {
      {"begin", [](AppModelTest& t) { t.session->begin.fail(ConnectionError::invalidResponse); },
       ConnectionError::invalidResponse.errorDescription(), false},
      {"port taken",
       [](AppModelTest& t) {
         // prepareReceiver runs on each receiver the fixture creates, so the failure hits the
         // receiver the sign-in starts.
         t.prepareReceiver = [](FakeReceiver& receiver) { receiver.starting.fail(ConnectionError::callbackUnavailable); };
       },
       ConnectionError::callbackUnavailable.errorDescription(), true},
      {"browser refused", [](AppModelTest& t) { t.browserOpens = false; },
       "The sign-in callback port is unavailable. Close another Corvanta Sign instance and try again.", true},
      {"code exchange", [](AppModelTest& t) { t.session->complete.fail(ConnectionError::invalidCallback); },
       ConnectionError::invalidCallback.errorDescription(), false},
      {"profile", [](AppModelTest& t) { t.client->profile.fail(NetworkError(NetworkError::Code::timedOut)); },
       std::string(texts::networkUnreachable), false},
      {"roles", [](AppModelTest& t) { t.client->roleList.fail(ConnectionError::requestFailed(500)); },
       "The service could not complete the request (HTTP 500).", false},
      {"certificates", [](AppModelTest& t) { t.client->collection.fail(ConnectionError::ambiguousCertificates); },
       ConnectionError::ambiguousCertificates.errorDescription(), false},
      {"other", [](AppModelTest& t) { t.client->collection.fail(std::runtime_error("x")); },
       std::string(texts::connectionIncomplete), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run(model->start());
    c.arrange(*this);
    model->signIn();
    settle();
    // Every failure ends in the same reset: not connected, not busy, no account, roles or
    // receiver, exactly one logout and nothing published.
    EXPECT_EQ(model->status(), texts::notConnected);
    EXPECT_EQ(model->errorMessage(), c.error);
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->account());
    EXPECT_TRUE(model->roles().empty());
    EXPECT_EQ(model->receiver(), nullptr);
    EXPECT_EQ(session->loggingOut.calls(), 1);
    if (c.receiverCancelled) {
      ASSERT_EQ(receivers.size(), 1u);
      EXPECT_EQ(receivers[0]->cancels, 1);
    }
    EXPECT_FALSE(integration->published);
  }
}

TEST_F(AppModelTest, AFailedProfileStoresNeitherAnswerAndReportsItsOwnError) {
  run(model->start());
  client->profile.fail(ConnectionError::invalidResponse);
  model->signIn();
  settle();
  // Stored only by the two resets (the sign-in's start and its failure).
  EXPECT_EQ(notified(Property::account), 2);
  EXPECT_EQ(notified(Property::roles), 2);
  // The reported text is the profile error itself, not a generic connection message.
  EXPECT_EQ(model->errorMessage(), ConnectionError::invalidResponse.errorDescription());
}

// The sign-out abandons the sign-in at each of its waits: whatever the awaited call then answers,
// the sign-in writes nothing more.
TEST_F(AppModelTest, ASignInAbandonedAtAnyWaitWritesNothingAfterwards) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(AppModelTest&)> holdStep;
  };
  // Returns a release that completes the held call with the given value.
  const auto succeedOrFail = [](auto held, auto value) {
    return [held, value] { held.setValue(value); };
  };
  const Case cases[] = {
      {"begin",
       [&](AppModelTest& t) { return succeedOrFail(t.session->begin.hold(), SignInAttempt(t.clock)); }},
      {"receiver start",
       [](AppModelTest& t) {
         // The receiver is created only during signIn, so its held start is stored through a
         // shared pointer filled by prepareReceiver and read later by the release.
         auto held = std::make_shared<rt::SharedResult<void>>();
         t.prepareReceiver = [held](FakeReceiver& receiver) { *held = receiver.starting.hold(); };
         return std::function<void()>([held] { held->setValue(); });
       }},
      {"browser wait",
       [](AppModelTest& t) {
         // With no browser return the sign-in waits at the receiver callback; the release supplies
         // a callback URL through the newest receiver.
         t.browserReturns.reset();
         return std::function<void()>([&t] { t.receivers.back()->callback.setValue(urlOf("http://localhost/x")); });
       }},
      {"code exchange",
       [](AppModelTest& t) {
         auto held = t.session->complete.hold();
         return std::function<void()>([held] { held.setValue(); });
       }},
      {"profile", [&](AppModelTest& t) { return succeedOrFail(t.client->profile.hold(), profileOf()); }},
      {"certificates",
       [&](AppModelTest& t) {
         return succeedOrFail(t.client->collection.hold(), collectionOf({usableCertificate()}));
       }},
      {"publication",
       [](AppModelTest& t) {
         auto held = t.integration->publish.hold();
         return std::function<void()>([held] { held.setValue(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run(model->start());
    auto release = c.holdStep(*this);
    model->signIn();
    settle();
    // Busy after settle confirms the sign-in is stopped at the held step when the sign-out comes.
    ASSERT_TRUE(model->busy());
    run(model->signOut());
    // Counts and the logout total are taken after the sign-out, so anything measured afterwards
    // comes only from the abandoned sign-in's late answer.
    resetCounts();
    const auto logouts = session->loggingOut.calls();
    release();
    settle();
    EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
    EXPECT_EQ(model->status(), texts::connectAccount);
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(session->loggingOut.calls(), logouts);
    // No task is left on the model after the late answer.
    EXPECT_FALSE(model->work().isValid());
  }
}

TEST_F(AppModelTest, ACurrentSignInThatIsCancelledEndsNotConnectedWithoutText) {
  // Without a browser return the sign-in stays waiting on the receiver until cancelled.
  browserReturns.reset();
  run(model->start());
  model->signIn();
  settle();
  model->work().cancel();
  settle();
  EXPECT_EQ(model->status(), texts::notConnected);
  EXPECT_FALSE(model->errorMessage());
  EXPECT_FALSE(model->busy());
  // The cancellation reaches the receiver once, as in the failing-step cases.
  EXPECT_EQ(receivers[0]->cancels, 1);
}

// The real service requests end a cancelled wait as a cancelled network request, not as a
// CancellationError; the task was told to stop, so that is no failure to show.
TEST_F(AppModelTest, ACurrentTaskCancelledDuringAServiceRequestShowsNoErrorText) {
  struct Case {
    const char* name;
    bool reload;
    bool atProfile;
    std::string status;
  };
  // A cancelled reload ends with the certificate-not-loaded status instead of not connected, but
  // like sign-in it shows no error text.
  const Case cases[] = {
      {"sign-in, at the profile", false, true, std::string(texts::notConnected)},
      {"sign-in, at the certificates", false, false, std::string(texts::notConnected)},
      {"reload, at the certificates", true, false, std::string(texts::certificateNotLoaded)},
  };
  const auto cancelledRequest = [] { return std::make_exception_ptr(NetworkError(NetworkError::Code::cancelled)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.reload) {
      signedInAndPublished();
    } else {
      run(model->start());
    }
    // The request waits past the cancellation, then ends as the transport ends a cancelled one.
    std::function<void()> endRequest;
    if (c.atProfile) {
      client->profile = Scripted<AccountProfile>([] { return profileOf(); }, false);
      auto held = client->profile.hold();
      endRequest = [held, cancelledRequest] { held.setError(cancelledRequest()); };
    } else {
      client->collection = Scripted<CertificateCollection>([] { return collectionOf({}); }, false);
      auto held = client->collection.hold();
      endRequest = [held, cancelledRequest] { held.setError(cancelledRequest()); };
    }
    // Each case holds one request type, so the reload waits at certificates and the sign-in at its
    // chosen step.
    if (c.reload) {
      model->reloadCertificate(std::nullopt);
    } else {
      model->signIn();
    }
    settle();
    ASSERT_TRUE(model->busy());
    // Cancelling first and only then ending the held request with the network cancellation error
    // reproduces the ordering described above.
    model->work().cancel();
    settle();
    endRequest();
    settle();
    EXPECT_EQ(model->status(), c.status);
    EXPECT_FALSE(model->errorMessage());
    EXPECT_FALSE(model->busy());
  }
}

// A sign-in started while the certificate is published must not leave it published.
TEST_F(AppModelTest, SigningInWhilePublishedWithdrawsFirst) {
  signedInAndPublished();
  ASSERT_TRUE(integration->published);
  // Holding begin stops the sign-in at its first wait, so the checks below show the withdrawal
  // happens before it.
  session->begin.hold();
  model->signIn();
  settle();
  EXPECT_FALSE(model->tokenEnabled());
  EXPECT_FALSE(integration->published) << "left published while the model shows it off";
}

// The sign-in's task is cancelled (without a new generation) while its publication succeeds.
TEST_F(AppModelTest, ACancelledSignInWhosePublicationSucceededLeavesNothingPublished) {
  run(model->start());
  // Holding publish makes the sign-in wait at its last step; the cancel then arrives while the
  // publication is still pending.
  auto held = integration->publish.hold();
  model->signIn();
  settle();
  model->work().cancel();
  held.setValue();
  settle();
  EXPECT_EQ(model->status(), texts::notConnected);
  EXPECT_FALSE(model->tokenEnabled());
  EXPECT_FALSE(integration->published) << "left published while the model shows it signed out";
}

// ---- Certificate reload and allowances -------------------------------------------------------------

TEST_F(AppModelTest, ReloadGuardsOnRoleAndAccount) {
  run(model->start());
  // Signed out, a reload does nothing and the model stays idle.
  model->reloadCertificate(std::nullopt);  // signed out
  EXPECT_FALSE(model->busy());
  // An empty role list leaves the signed-in account with no selected role.
  client->roleList.answer({});
  model->signIn();
  settle();
  resetCounts();
  model->reloadCertificate(std::nullopt);  // no role selected
  EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
  // An unknown role ID is stored and notified once, but no reload starts: the model is not busy
  // and the generation is not notified.
  model->reloadCertificate("unknown");
  EXPECT_EQ(model->selectedRoleID(), "unknown");
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(notified(Property::selectedRoleID), 1);
  EXPECT_EQ(notified(Property::generation), 0);
}

TEST_F(AppModelTest, ReloadEndsByItsOutcome) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool withCertificate;
    std::string status;
    std::optional<std::string> errorMessage;
    bool signedOut;
  };
  // Only a rejected session signs the user out; a cancelled reload shows no error text, unlike the
  // other failures.
  const Case cases[] = {
      {"loaded", nullptr, true, std::string(texts::certificateLoaded), std::nullopt, false},
      {"no certificate", nullptr, false, std::string(texts::noCertificate), std::nullopt, false},
      {"session rejected", std::make_exception_ptr(ConnectionError::notSignedIn), true,
       std::string(texts::certificateNotLoaded), "Your session has ended. Please sign in again.", true},
      {"unreadable", std::make_exception_ptr(ConnectionError::invalidCertificate), true,
       std::string(texts::certificateNotLoaded), "The service returned a certificate that could not be read.", false},
      {"network", std::make_exception_ptr(NetworkError(NetworkError::Code::notConnectedToInternet)), true,
       std::string(texts::certificateNotLoaded), std::string(texts::networkUnreachable), false},
      {"cancelled", std::make_exception_ptr(rt::CancellationError()), true, std::string(texts::certificateNotLoaded),
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    client->roleList.answer({role("a", true), role("b")});
    signedInAndPublished();
    if (c.error) client->collection.failWith(c.error);
    // An empty collection answer gives the no-certificate outcome without an error.
    if (!c.withCertificate) client->collection.answer(collectionOf({}));
    model->reloadCertificate("b");
    // Before settle the reload has marked busy, shown the loading text and cleared the previous
    // collection.
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->status(), texts::loadingCertificate);
    EXPECT_FALSE(model->collection());
    settle();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->status(), c.status);
    EXPECT_EQ(model->errorMessage(), c.errorMessage);
    EXPECT_EQ(!model->account(), c.signedOut);
    EXPECT_EQ(client->certificateRoles.back(), "b");
    // Publication follows only a successful load with a certificate.
    EXPECT_EQ(integration->published, c.withCertificate && !c.error);
  }
}

TEST_F(AppModelTest, ASupersededReloadWritesNothing) {
  client->roleList.answer({role("a", true), role("b")});
  signedInAndPublished();
  // The held reload is superseded by the sign-out before its collection arrives.
  auto first = client->collection.hold();
  model->reloadCertificate("b");
  settle();
  run(model->signOut());
  resetCounts();
  first.setValue(collectionOf({usableCertificate()}));
  settle();
  // The late certificate answer neither notifies any property nor publishes.
  EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
  EXPECT_FALSE(integration->published);
}

TEST_F(AppModelTest, OnlyTheCurrentAllowanceRequestReachesTheModel) {
  client->roleList.answer({role("a", true), role("b")});
  signedInAndPublished();
  // Signing in already loaded the allowances, 25 here, before any refresh.
  ASSERT_EQ(model->allowances(), allowancesOf(25));

  // A second request supersedes the first.
  auto first = client->allowance.hold();
  auto second = client->allowance.hold();
  model->refreshAllowances();
  model->refreshAllowances();
  settle();
  EXPECT_TRUE(model->allowancesLoading());
  first.setValue(allowancesOf(1));
  settle();
  // The superseded answer is dropped, and the allowances stay empty until the current request
  // answers.
  EXPECT_FALSE(model->allowances());
  second.setValue(allowancesOf(2));
  settle();
  EXPECT_EQ(model->allowances(), allowancesOf(2));
  EXPECT_FALSE(model->allowancesLoading());

  // A role switch drops the old role's answer.
  auto oldRole = client->allowance.hold();
  model->refreshAllowances();
  auto heldCertificates = client->collection.hold();
  // Switching role while an allowance request is held; its later answer belongs to the old role.
  model->reloadCertificate("b");
  settle();
  oldRole.setValue(allowancesOf(3));
  settle();
  // The old role's answer of 3 never reaches the model.
  EXPECT_NE(model->allowances(), allowancesOf(3));
  heldCertificates.setValue(collectionOf({usableCertificate()}));
  settle();

  // A failure marks the allowances unavailable.
  client->allowance.fail(ConnectionError::requestFailed(502));
  model->refreshAllowances();
  settle();
  EXPECT_TRUE(model->allowancesUnavailable());
  EXPECT_FALSE(model->allowancesLoading());
  EXPECT_FALSE(model->allowances());

  // Signed out: cleared, nothing asked.
  run(model->signOut());
  const auto asked = client->allowance.calls();
  // Signed out, refreshing clears the unavailable flag and neither creates allowance work nor
  // calls the client.
  model->refreshAllowances();
  EXPECT_FALSE(model->allowancesUnavailable());
  EXPECT_FALSE(model->allowanceWork().isValid());
  EXPECT_EQ(client->allowance.calls(), asked);
}

}  // namespace
}  // namespace corvanta::testing
