/*
 * Checks the app model's state outside any one operation: the values a new model holds, what
 * resetSession clears and what it leaves, when a stored value tells observers, and how userMessage
 * turns an error into banner text. Each fixture test gets a model over the fakes of the support
 * header, subscribed so that notifications counts every change per property. run drives an
 * awaitable operation to its end, while signIn, refreshAllowances and resumeCertificate are called
 * plainly, and their work advances only when settle polls the io_context. The last test builds no
 * model and calls the static userMessage directly.
 */
#include "app/model/tests/app_model_test_support.hpp"

#include "connection/service/remote_signing_error.hpp"
#include "connection/transport/connection_error.hpp"
#include "platform/net/network_error.hpp"
#include "token-support/wire/token_failure.hpp"

#include <stdexcept>

namespace corvanta::testing {
namespace {

namespace texts = app_texts;
using platform::net::NetworkError;

// busy starts true even though no operation runs yet; every other flag starts false, every text is
// its initial one and every work handle is invalid.
TEST_F(AppModelTest, StartsBusyWithTheInitialTextsAndNothingElse) {
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->status(), "Connect your Corvanta account to load your public certificate.");
  EXPECT_EQ(model->tokenStatus(), "Sign in to make your certificate available on this computer.");
  EXPECT_FALSE(model->account());
  EXPECT_TRUE(model->roles().empty());
  EXPECT_EQ(model->selectedRoleID(), "");
  EXPECT_FALSE(model->collection());
  EXPECT_FALSE(model->allowances());
  EXPECT_FALSE(model->errorMessage());
  // The flags are read as the list is built, so the loop checks their values at creation, before
  // the settle below.
  for (bool flag : {model->allowancesLoading(), model->allowancesUnavailable(), model->installationBlocked(),
                    model->installationUpdating(), model->preparingRemoval(), model->removalReady(),
                    model->ownsInstallation(), model->tokenEnabled(), model->tokenPaused(),
                    model->backgroundApprovalRequired(), model->started()}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_EQ(model->browserRequests(), 0);
  EXPECT_EQ(model->browserSignatures(), 0);
  EXPECT_FALSE(model->browserResult());
  EXPECT_FALSE(model->lastUsageHint());
  // No work, allowance work or monitor is running, and no receiver exists, until an operation
  // starts one.
  EXPECT_FALSE(model->work().isValid());
  EXPECT_FALSE(model->allowanceWork().isValid());
  EXPECT_FALSE(model->monitor().isValid());
  EXPECT_EQ(model->receiver(), nullptr);
  // Creating the model does no work and talks to nobody.
  settle();
  EXPECT_EQ(removeAllCalls, 0);
  EXPECT_EQ(session->begin.calls(), 0);
  // A value-initialized array is all zeros, so this shows that no property told its observer, even
  // once the pending work was polled.
  EXPECT_EQ(notifications, (std::array<int, AppModel::propertyCount>{}));
}

// From the initial state every value the reset stores is the one already there: only the
// properties that always notify, and those whose value really changes, tell their observers.
TEST_F(AppModelTest, ResetNotifiesAlwaysNotifyingPropertiesAndRealChangesOnly) {
  model->resetSession();
  std::array<int, AppModel::propertyCount> expected{};
  // busy goes from true to false and generation takes a new value; the other four are stored
  // unchanged yet notify, since they always notify.
  for (Property property : {Property::allowances, Property::account, Property::roles, Property::collection,
                            Property::generation, Property::busy}) {
    expected[static_cast<int>(property)] = 1;
  }
  EXPECT_EQ(notifications, expected);
}

// Traces the compare-first rule: "a" then "a" counts 1, none then none brings it to 2, and after
// the subscription ends "b" is stored but the count stays 2.
TEST_F(AppModelTest, StoringTheSameErrorTextNotifiesOnceAndAnEndedSubscriptionHearsNothing) {
  model->setErrorMessage("a");
  model->setErrorMessage("a");
  EXPECT_EQ(notified(Property::errorMessage), 1);
  model->setErrorMessage(std::nullopt);
  model->setErrorMessage(std::nullopt);
  EXPECT_EQ(notified(Property::errorMessage), 2);
  // Ending erases the observer from the registrar's map, so later stores reach nobody while the
  // value itself still changes.
  subscription.end();
  model->setErrorMessage("b");
  EXPECT_EQ(notified(Property::errorMessage), 2);
  EXPECT_EQ(model->errorMessage(), "b");
}

TEST_F(AppModelTest, ResetPutsTheSessionBackAndLeavesTheRestAlone) {
  signedInAndPublished();
  // The poll stores what this activity reports: 3 requests, 2 signatures, a success result and a
  // usage hint, which the reset must then leave in place.
  integration->activity.answer({3, 2, TokenOwnerReplyStatus::success, SigningAttribution("org.example.Browser", true)});
  integration->connected = true;
  run(model->poll());
  ASSERT_EQ(model->browserSignatures(), 2);
  model->setErrorMessage("shown");
  // Taken before the reset: the generation must change and the monitor handle must stay equal.
  const auto generation = model->generation();
  const auto monitor = model->monitor();

  model->resetSession();

  EXPECT_NE(model->generation(), generation);
  EXPECT_FALSE(model->account());
  EXPECT_TRUE(model->roles().empty());
  EXPECT_EQ(model->selectedRoleID(), "");
  EXPECT_FALSE(model->collection());
  EXPECT_FALSE(model->allowances());
  EXPECT_FALSE(model->allowancesLoading());
  EXPECT_FALSE(model->allowancesUnavailable());
  EXPECT_FALSE(model->errorMessage());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->status(), texts::connectAccount);
  EXPECT_FALSE(model->tokenEnabled());
  EXPECT_FALSE(model->tokenPaused());
  EXPECT_FALSE(model->backgroundApprovalRequired());
  EXPECT_EQ(model->tokenStatus(), texts::signInToUse);
  // Left alone: the start-up outcome, the monitor, the counters and the last request.
  EXPECT_TRUE(model->started());
  EXPECT_TRUE(model->ownsInstallation());
  EXPECT_EQ(model->monitor(), monitor);
  EXPECT_EQ(model->browserRequests(), 3);
  EXPECT_EQ(model->browserSignatures(), 2);
  EXPECT_EQ(model->browserResult(), TokenOwnerReplyStatus::success);
  EXPECT_TRUE(model->lastUsageHint());
  // The reset neither signs out nor withdraws: its callers do.
  EXPECT_TRUE(integration->published);
  EXPECT_EQ(session->loggingOut.calls(), 0);

  // A publication refused for the background item's approval leaves its flag for the reset.
  signedInAndPublished();
  // The failure is scripted only after the pause, so it hits the publication that
  // resumeCertificate starts.
  run(model->pauseCertificate());
  integration->publish.fail(TokenSetupError::backgroundApprovalRequired());
  // resumeCertificate is not awaited here; settle runs the work it started until that work stops.
  model->resumeCertificate();
  settle();
  ASSERT_TRUE(model->backgroundApprovalRequired());
  model->resetSession();
  EXPECT_FALSE(model->backgroundApprovalRequired());
}

TEST_F(AppModelTest, ResetCancelsTheAllowancesRequestAndItsLateAnswerIsDropped) {
  run(model->start());
  model->signIn();
  settle();
  ASSERT_TRUE(model->account());
  // hold makes the next allowances call wait, so the request is still open when the reset comes.
  auto held = client->allowance.hold();
  model->refreshAllowances();
  settle();
  ASSERT_TRUE(model->allowancesLoading());
  // The handle is kept so the test can see the reset cancel this very request, since allowanceWork
  // itself is cleared.
  const auto request = model->allowanceWork();

  model->resetSession();
  EXPECT_TRUE(request.isCancelled());
  EXPECT_FALSE(model->allowanceWork().isValid());
  EXPECT_FALSE(model->allowancesLoading());
  // Answering after the reset must not reach the model: a stored 7, or a loading or unavailable
  // flag, would mean the cancelled request still wrote its result.
  held.setValue(allowancesOf(7));
  settle();
  EXPECT_FALSE(model->allowances());
  EXPECT_FALSE(model->allowancesLoading());
  EXPECT_FALSE(model->allowancesUnavailable());
}

TEST(AppModelUserMessage, MapsEachKindOfErrorToItsText) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  // Remote signing errors keep their own description. Each connection error has a fixed text, and
  // requestFailed carries its code, as 503 gives "(HTTP 503)". The three network codes share one
  // text. Cancellation, a token failure, a plain runtime_error and even a thrown int, which is no
  // exception type at all, fall to the general connection text.
  const Case cases[] = {
      {std::make_exception_ptr(RemoteSigningError::locked(5)), RemoteSigningError::locked(5).errorDescription()},
      {std::make_exception_ptr(RemoteSigningError::incorrectCode), RemoteSigningError::incorrectCode.errorDescription()},
      {std::make_exception_ptr(ConnectionError::requestFailed(503)),
       "The service could not complete the request (HTTP 503)."},
      {std::make_exception_ptr(ConnectionError::invalidResponse),
       "The service returned an unexpected response. Please try again."},
      {std::make_exception_ptr(ConnectionError::responseTooLarge), "The service response exceeded the allowed size."},
      {std::make_exception_ptr(ConnectionError::notSignedIn), "Your session has ended. Please sign in again."},
      {std::make_exception_ptr(ConnectionError::staleSession), "The connection changed. Please start again."},
      {std::make_exception_ptr(ConnectionError::invalidCallback),
       "The sign-in response could not be verified. Please sign in again."},
      {std::make_exception_ptr(ConnectionError::authorizationDenied),
       "Sign-in was not completed. Please try again when you’re ready."},
      {std::make_exception_ptr(ConnectionError::loginExpired), "Sign-in timed out. Please start again."},
      {std::make_exception_ptr(ConnectionError::callbackUnavailable),
       "The sign-in callback port is unavailable. Close another Corvanta Sign instance and try again."},
      {std::make_exception_ptr(ConnectionError::invalidCertificate),
       "The service returned a certificate that could not be read."},
      {std::make_exception_ptr(ConnectionError::unknownCertificateMode),
       "The service returned an unsupported certificate configuration."},
      {std::make_exception_ptr(ConnectionError::ambiguousCertificates),
       "The service returned more than one certificate for the same purpose."},
      {std::make_exception_ptr(NetworkError(NetworkError::Code::timedOut)),
       "Couldn’t reach Corvanta. Check your connection and try again."},
      {std::make_exception_ptr(NetworkError(NetworkError::Code::cannotFindHost)),
       "Couldn’t reach Corvanta. Check your connection and try again."},
      {std::make_exception_ptr(NetworkError(NetworkError::Code::secureConnectionFailed)),
       "Couldn’t reach Corvanta. Check your connection and try again."},
      {std::make_exception_ptr(rt::CancellationError()), "The connection could not be completed. Please try again."},
      {std::make_exception_ptr(TokenFailure::unavailable), "The connection could not be completed. Please try again."},
      {std::make_exception_ptr(std::runtime_error("x")), "The connection could not be completed. Please try again."},
      {std::make_exception_ptr(42), "The connection could not be completed. Please try again."},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(AppModel::userMessage(error), text);
  }
}

}  // namespace
}  // namespace corvanta::testing
