/*
 * Checks an OAuth session that signs in by exchanging a browser code together with a verifier
 * whose SHA-256 digest, base64url-encoded, went out as the challenge. The session then stores the
 * tokens, refreshes them near expiry, ends the sign-in when a refresh fails and hands out
 * authorizations tagged with a sign-in generation. Most cases drive it through a fake HTTP
 * transport that answers, holds or fails requests to the token URL, under a manual clock that sets
 * exact refresh points. They run the session's coroutines on the fixture's io context with run,
 * start, settle and runUntil. Request counts are compared against a baseline taken after sign-in,
 * because every sign-in itself sends one exchange. Two cases go further: one runs many callers on
 * a multi-threaded runtime, and one runs over HTTPS against a provider that checks the verifier.
 */
#include "connection/sign_in/oauth_session.hpp"

#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/sign_in/session_authorization.hpp"
#include "connection/sign_in/sign_in_attempt.hpp"
#include "connection/testing/fake_http_transport.hpp"
#include "connection/testing/session_test_support.hpp"
#include "connection/testing/stand_in_service.hpp"
#include "connection/testing/stand_in_transport.hpp"
#include "connection/transport/connection_error.hpp"
#include "platform/foundation/form_encoding.hpp"
#include "platform/net/network_error.hpp"
#include "platform/net/request.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/security/digest.hpp"
#include "platform/security/testing/test_key.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::net::NetworkError;
using platform::runtime::CancellationError;
using platform::runtime::testing::ManualClock;
using testing::callbackFor;
using testing::expectError;
using testing::FakeHTTPTransport;
using testing::TokenAnswer;
using testing::tokens;
using Reply = FakeHTTPTransport::Reply;

// Shorthand for the endpoint the session posts to, so recorded requests can be filtered to token
// requests alone.
const boost::urls::url& tokenURL() { return CorvantaEndpoints::tokenURL(); }

// Copies the body bytes into a string so form bodies can be compared as text.
std::string bodyText(const platform::net::Request& request) {
  return std::string(request.body.begin(), request.body.end());
}

// The exact refresh form body, keys in this order; the token is appended unencoded, so it only
// matches tokens that form encoding leaves unchanged, such as "refresh-1".
std::string refreshBody(const std::string& refreshToken) {
  return "client_id=corvanta-desktop&grant_type=refresh_token&refresh_token=" + refreshToken;
}

// Returns the decoded value of the first query parameter called name, or an empty string when
// there is none.
std::string queryItem(boost::urls::url_view url, std::string_view name) {
  for (const auto& param : url.params()) {
    if (param.key == name) return std::string(param.value);
  }
  return {};
}

// ---- The fixture ---------------------------------------------------------------------------------

class OAuthSessionTest : public testing::CoroutineTest {
protected:
  // One fake shared by fixture and session: it records each request and answers, holds or fails it
  // per URL.
  std::shared_ptr<FakeHTTPTransport> transport = std::make_shared<FakeHTTPTransport>();
  // Built on the io executor and manual clock of the base fixture; base members are initialized
  // before these, so both already exist here.
  std::shared_ptr<OAuthSession> session = std::make_shared<OAuthSession>(io.get_executor(), transport, clock);

  // A sign-in whose code exchange the token endpoint answers with `answer`.
  SignInAttempt signIn(const Reply& answer = tokens({})) { return signInThrough(*session, *transport, answer); }

  // Only token-URL requests count; right after one sign-in this is 1, the code exchange.
  std::size_t tokenRequestCount() const { return transport->requests(tokenURL()).size(); }

  // Signs in with tokens of 300 seconds, moves the clock to their refresh point and holds the
  // refresh that the next caller starts.
  std::shared_ptr<const FakeHTTPTransport::Hold> holdTheRefresh(
      FakeHTTPTransport::OnCancel onCancel = FakeHTTPTransport::OnCancel::fail) {
    // A 300-second lifetime has its refresh point at 240 s, as the lifetime table below fixes.
    signIn(tokens({.expiresIn = 300}));
    clock.advance(240s);
    // The hold is placed before any caller, so the next token request waits until release; with
    // fail a cancelled held request ends at once, with keepWaiting it still waits for release.
    return transport->hold(tokenURL(), onCancel);
  }

  // Lets `caller` start the refresh `held` keeps, then cancels it and waits until it has ended.
  void cancelOnceRefreshing(const testing::Started<std::string>& caller, const FakeHTTPTransport::Hold& held) {
    // Cancelling only after the request has reached the transport makes the cancel hit a caller
    // already waiting on the refresh.
    ASSERT_TRUE(runUntil([&] { return held.hasArrived(); }));
    caller.cancel();
    // A failed ASSERT here only returns from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(runUntil([&] { return caller.hasEnded(); }));
  }
};

// ---- Code exchange -------------------------------------------------------------------------------

TEST_F(OAuthSessionTest, CodeExchangeSendsTheAttemptsVerifierInTheExactTokenRequest) {
  // Beginning a sign-in sends nothing; the only request comes from completion.
  const auto attempt = run(session->beginSignIn());
  EXPECT_EQ(transport->requestCount(), 0u);
  transport->answer(tokenURL(), tokens({}));

  // The code placed in the callback is what must appear as code= in the body below.
  run(session->completeSignIn(attempt.id(), callbackFor(attempt, "the-code")));

  const auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& request = sent.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url.buffer(), CorvantaEndpoints::tokenURL().buffer());
  // The header list is compared whole, so any added or reordered header fails this check.
  EXPECT_EQ(request.headers, (platform::net::HeaderFields{{"Content-Type", "application/x-www-form-urlencoded"},
                                                          {"Accept", "application/json"}}));
  EXPECT_EQ(request.timeout, std::chrono::seconds(60));
  // Keys are in alphabetical order, the redirect is percent-encoded with only unreserved
  // characters left bare, and the verifier is appended raw, so it must consist of characters the
  // encoding keeps.
  EXPECT_EQ(bodyText(request), "client_id=corvanta-desktop&code=the-code&code_verifier=" + attempt.verifier() +
                                   "&grant_type=authorization_code"
                                   "&redirect_uri=" +
                                   platform::foundation::percentEncodedUnreserved(CorvantaEndpoints::redirect));
  // The verifier sent is the one whose challenge went to the browser.
  EXPECT_EQ(base64URL(platform::security::sha256(platform::bytesOf(attempt.verifier()))),
            queryItem(attempt.authorizationURL(), "code_challenge"));

  // The token comes from the stored answer; nothing has aged, so no refresh is due.
  EXPECT_EQ(run(session->accessToken()), "access-1");
  EXPECT_TRUE(run(session->canAuthorize()));
  EXPECT_EQ(transport->requestCount(), 1u) << "a fresh token needs no request";
}

// Accepted answers come first, refused ones after; each case runs a full begin-and-complete cycle
// on the same session.
TEST_F(OAuthSessionTest, TokenAnswersAreCheckedAndARefusedOneLeavesNoSignIn) {
  // 65535 bytes is accepted, and the refused case appends one byte to reach 65536.
  const std::string longToken(65535, 'a');
  struct Case {
    std::string name;
    Reply answer;
    std::optional<ConnectionError> expected;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"the usual answer", tokens({}), std::nullopt},
      {"token type in capitals", tokens({.type = "BEARER"}), std::nullopt},
      {"token type in lower case", tokens({.type = "bearer"}), std::nullopt},
      {"a one-byte token", tokens({.access = "a"}), std::nullopt},
      {"a token of 65535 bytes", tokens({.access = longToken}), std::nullopt},
      {"a token of every visible ASCII character but quote and backslash",
       tokens({.access = "!#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~"}),
       std::nullopt},
      {"a token with U+00A1, just past the controls", tokens({.access = "a\u00A1b"}), std::nullopt},
      {"a lifetime of one second", tokens({.expiresIn = 1}), std::nullopt},
      {"a lifetime of seven days", tokens({.expiresIn = 604800}), std::nullopt},
      {"a lifetime written as 3600.0",
       Reply::status(200, R"({"access_token":"a","expires_in":3600.0,"token_type":"Bearer"})"), std::nullopt},
      {"no refresh token", tokens({.refresh = std::nullopt}), std::nullopt},
      {"a null refresh token",
       Reply::status(200, R"({"access_token":"a","expires_in":60,"refresh_token":null,"token_type":"Bearer"})"),
       std::nullopt},
      {"extra members", Reply::status(200, R"({"access_token":"a","expires_in":60,"token_type":"Bearer",)"
                                           R"("id_token":"x","scope":"openid","refresh_expires_in":1800})"),
       std::nullopt},

      {"status 201", Reply::status(201, TokenAnswer{}.body()), ConnectionError::requestFailed(201)},
      {"status 302", Reply::status(302), ConnectionError::requestFailed(302)},
      {"status 500", Reply::status(500, R"({"error":"server_error"})"), ConnectionError::requestFailed(500)},
      {"a body that is not JSON", Reply::status(200, "<html>"), ConnectionError::invalidResponse},
      {"an empty body", Reply::status(200), ConnectionError::invalidResponse},
      {"a JSON array", Reply::status(200, "[]"), ConnectionError::invalidResponse},
      {"no access token", Reply::status(200, R"({"expires_in":60,"token_type":"Bearer"})"),
       ConnectionError::invalidResponse},
      {"no lifetime", Reply::status(200, R"({"access_token":"a","token_type":"Bearer"})"),
       ConnectionError::invalidResponse},
      {"no token type", Reply::status(200, R"({"access_token":"a","expires_in":60})"),
       ConnectionError::invalidResponse},
      {"a lifetime as text", Reply::status(200, R"({"access_token":"a","expires_in":"3600","token_type":"Bearer"})"),
       ConnectionError::invalidResponse},
      {"a lifetime with a fraction",
       Reply::status(200, R"({"access_token":"a","expires_in":3600.5,"token_type":"Bearer"})"),
       ConnectionError::invalidResponse},
      {"a lifetime as a boolean", Reply::status(200, R"({"access_token":"a","expires_in":true,"token_type":"Bearer"})"),
       ConnectionError::invalidResponse},
      {"a refresh token as a number",
       Reply::status(200, R"({"access_token":"a","expires_in":60,"refresh_token":7,"token_type":"Bearer"})"),
       ConnectionError::invalidResponse},
      {"a token type as a number", Reply::status(200, R"({"access_token":"a","expires_in":60,"token_type":1})"),
       ConnectionError::invalidResponse},
      {"a key given twice",
       Reply::status(200, R"({"access_token":"a","access_token":"b","expires_in":60,"token_type":"Bearer"})"),
       ConnectionError::invalidResponse},
      {"an empty token", tokens({.access = ""}), ConnectionError::invalidResponse},
      {"a token of 65536 bytes", tokens({.access = longToken + "a"}), ConnectionError::invalidResponse},
      {"a token with a space", tokens({.access = "a b"}), ConnectionError::invalidResponse},
      {"a token with a tab", tokens({.access = "a\\tb"}), ConnectionError::invalidResponse},
      {"a token with a line break", tokens({.access = "a\\nb"}), ConnectionError::invalidResponse},
      {"a token with a no-break space", tokens({.access = "a\u00A0b"}), ConnectionError::invalidResponse},
      {"a token with a line separator", tokens({.access = "a\\u2028b"}), ConnectionError::invalidResponse},
      // Such a token would be refused by the transport when it goes into a header, after the
      // signer has used its request up.
      {"a token with NUL", tokens({.access = "a\\u0000b"}), ConnectionError::invalidResponse},
      {"a token with U+0001", tokens({.access = "a\\u0001b"}), ConnectionError::invalidResponse},
      {"a token with ESC", tokens({.access = "a\\u001Bb"}), ConnectionError::invalidResponse},
      {"a token with unit separator", tokens({.access = "a\\u001Fb"}), ConnectionError::invalidResponse},
      {"a token with DEL written out", tokens({.access = "a\x7F" "b"}), ConnectionError::invalidResponse},
      {"a token with DEL escaped", tokens({.access = "a\\u007Fb"}), ConnectionError::invalidResponse},
      {"a token with U+0080", tokens({.access = "a\\u0080b"}), ConnectionError::invalidResponse},
      {"a token with CSI", tokens({.access = "a\\u009Bb"}), ConnectionError::invalidResponse},
      {"a token with U+009F", tokens({.access = "a\\u009Fb"}), ConnectionError::invalidResponse},
      {"token type mac", tokens({.type = "mac"}), ConnectionError::invalidResponse},
      {"token type bearer with a space", tokens({.type = "bearer "}), ConnectionError::invalidResponse},
      {"a lifetime of zero", tokens({.expiresIn = 0}), ConnectionError::invalidResponse},
      {"a negative lifetime", tokens({.expiresIn = -5}), ConnectionError::invalidResponse},
      {"a lifetime over seven days", tokens({.expiresIn = 604801}), ConnectionError::invalidResponse},
  };
  // Each pass begins a new attempt; beginning drops any sign-in a previous accepted case left, so
  // refused cases start signed out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto attempt = run(session->beginSignIn());
    // The answer is registered before completion so the exchange receives it.
    transport->answer(tokenURL(), c.answer);
    if (!c.expected) {
      run(session->completeSignIn(attempt.id(), callbackFor(attempt)));
      EXPECT_TRUE(run(session->canAuthorize()));
      continue;
    }
    // A refused answer leaves no sign-in, so both canAuthorize and accessToken report it.
    expectError([&] { run(session->completeSignIn(attempt.id(), callbackFor(attempt))); }, *c.expected, c.name);
    EXPECT_FALSE(run(session->canAuthorize()));
    // accessToken reports notSignedIn rather than the exchange's own error.
    expectError([&] { run(session->accessToken()); }, ConnectionError::notSignedIn, c.name);
    // The attempt was used up by the exchange.
    expectError([&] { run(session->completeSignIn(attempt.id(), callbackFor(attempt))); },
                ConnectionError::staleSession, c.name);
  }
}

// The refusals of RFC 6749 section 5.2 come as 400 (or 401 for a client the provider does not
// know): whatever the "error" says, the user learns the status, and nothing is signed in.
TEST_F(OAuthSessionTest, ErrorAnswersOfTheTokenEndpointAreRequestFailedWithTheirStatus) {
  // The status the session must report, and the error code carried in the body.
  struct Case {
    std::int64_t status;
    std::string error;
  };
  // Only invalid_client comes as 401; the others are 400.
  const std::vector<Case> cases = {
      {400, "invalid_request"},       {401, "invalid_client"}, {400, "invalid_grant"},
      {400, "unauthorized_client"},   {400, "unsupported_grant_type"}, {400, "invalid_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto attempt = run(session->beginSignIn());
    // The body carries an error and a description, yet the expected error holds only the status.
    transport->answer(tokenURL(), Reply::status(c.status, R"({"error":")" + c.error +
                                                              R"(","error_description":"refused"})"));
    expectError([&] { run(session->completeSignIn(attempt.id(), callbackFor(attempt))); },
                ConnectionError::requestFailed(c.status), c.error);
    EXPECT_FALSE(run(session->canAuthorize()));
  }
}

// Transport errors come back as the same values, not turned into another ConnectionError.
TEST_F(OAuthSessionTest, TransportErrorsOfTheExchangePassUnchanged) {
  {
    const auto attempt = run(session->beginSignIn());
    // A network timeout reported by the transport.
    transport->answer(tokenURL(), Reply::failure(NetworkError(NetworkError::Code::timedOut)));
    expectError([&] { run(session->completeSignIn(attempt.id(), callbackFor(attempt))); },
                NetworkError(NetworkError::Code::timedOut));
  }
  {
    const auto attempt = run(session->beginSignIn());
    // A ConnectionError raised by the transport itself also passes through as given.
    transport->answer(tokenURL(), Reply::failure(ConnectionError::responseTooLarge));
    expectError([&] { run(session->completeSignIn(attempt.id(), callbackFor(attempt))); },
                ConnectionError::responseTooLarge);
  }
  // Neither failed exchange left a sign-in.
  EXPECT_FALSE(run(session->canAuthorize()));
}

// Checks on the redirect run before any exchange and do not use up the attempt, shown by the later
// successful completion of the same attempt.
TEST_F(OAuthSessionTest, ARedirectThatFailsItsCheckLeavesTheAttemptPendingAndSendsNothing) {
  const auto attempt = run(session->beginSignIn());
  // Builds a redirect URI with the given query appended to the registered redirect.
  const auto redirect = [](const std::string& query) {
    return boost::urls::url(boost::urls::parse_uri(std::string(CorvantaEndpoints::redirect) + "?" + query).value());
  };
  // The issuer parameter, percent-encoded, is added so these redirects differ from a valid one
  // only in what each case changes.
  const auto issuer = "&iss=" + platform::foundation::percentEncodedUnreserved(CorvantaEndpoints::issuer());

  // A state that is not the attempt's is invalidCallback.
  expectError([&] { run(session->completeSignIn(attempt.id(), redirect("state=wrong" + issuer + "&code=c"))); },
              ConnectionError::invalidCallback, "wrong state");
  // Right state and issuer with an error instead of a code becomes authorizationDenied.
  const auto denied = redirect("state=" + attempt.state() + issuer + "&error=access_denied");
  expectError([&] { run(session->completeSignIn(attempt.id(), denied)); }, ConnectionError::authorizationDenied,
              "denied");
  // Neither refusal reached the token endpoint.
  EXPECT_EQ(transport->requestCount(), 0u);

  transport->answer(tokenURL(), tokens({}));
  run(session->completeSignIn(attempt.id(), callbackFor(attempt)));
  EXPECT_EQ(run(session->accessToken()), "access-1");
}

// Three ways to be stale: an unknown id, an attempt replaced by a later one, and an attempt
// dropped by logout.
TEST_F(OAuthSessionTest, CompletionIsRefusedForAnAttemptThatIsNotPending) {
  const boost::urls::url anyRedirect(CorvantaEndpoints::redirect);
  // A random id matches no pending attempt, so the redirect's content does not matter.
  expectError([&] { run(session->completeSignIn(platform::foundation::UUID::random(), anyRedirect)); },
              ConnectionError::staleSession, "nothing pending");

  const auto first = run(session->beginSignIn());
  const auto second = run(session->beginSignIn());
  // Only the latest beginSignIn is pending; the earlier id is refused.
  expectError([&] { run(session->completeSignIn(first.id(), callbackFor(first))); }, ConnectionError::staleSession,
              "replaced by a later attempt");

  run(session->logout());
  expectError([&] { run(session->completeSignIn(second.id(), callbackFor(second))); },
              ConnectionError::staleSession, "signed out");
  // Staleness is decided before any request is sent.
  EXPECT_EQ(transport->requestCount(), 0u);
}

// Advancing by exactly the attempt lifetime already counts as expired.
TEST_F(OAuthSessionTest, AnExpiredAttemptIsLoginExpiredAndStaysPending) {
  const auto attempt = run(session->beginSignIn());
  clock.advance(SignInAttempt::lifetime);
  expectError([&] { run(session->completeSignIn(attempt.id(), callbackFor(attempt))); },
              ConnectionError::loginExpired);
  // Still the pending attempt: a second try is judged by the redirect check again, not refused as
  // another sign-in's.
  expectError([&] { run(session->completeSignIn(attempt.id(), callbackFor(attempt))); },
              ConnectionError::loginExpired);
  // An expired attempt is refused without sending the exchange.
  EXPECT_EQ(transport->requestCount(), 0u);
}

// The first completion takes the attempt while its exchange waits, so a second completion for the
// same id finds nothing pending.
TEST_F(OAuthSessionTest, ASecondCompletionWhileTheFirstExchangeWaitsIsStale) {
  const auto attempt = run(session->beginSignIn());
  // Held before completion starts, so the exchange stops at the transport.
  const auto held = transport->hold(tokenURL());
  const auto first = start(session->completeSignIn(attempt.id(), callbackFor(attempt)));
  ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));

  expectError([&] { run(session->completeSignIn(attempt.id(), callbackFor(attempt))); },
              ConnectionError::staleSession);

  // Releasing lets the first completion finish normally with these tokens.
  held->release(tokens({}));
  ASSERT_TRUE(runUntil([&] { return first.hasEnded(); }));
  EXPECT_NO_THROW(first.get());
  // The refused second completion sent no request of its own.
  EXPECT_EQ(tokenRequestCount(), 1u);
}

// Runs once with logout and once with a new beginSignIn during the exchange; in both the late
// tokens must be dropped.
TEST_F(OAuthSessionTest, ASignOutDuringTheExchangeDropsItsTokens) {
  for (const bool newSignIn : {false, true}) {
    SCOPED_TRACE(newSignIn ? "a new sign-in began" : "signed out");
    const auto attempt = run(session->beginSignIn());
    // keepWaiting makes the fake deliver the late answer even if the session cancels the request.
    const auto held = transport->hold(tokenURL(), FakeHTTPTransport::OnCancel::keepWaiting);
    const auto completion = start(session->completeSignIn(attempt.id(), callbackFor(attempt)));
    ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));

    if (newSignIn) {
      // A new beginSignIn signs out first, so it also ends the pending attempt whose exchange is
      // in flight.
      run(session->beginSignIn());
    } else {
      run(session->logout());
    }
    held->release(tokens({.access = "late"}));
    ASSERT_TRUE(runUntil([&] { return completion.hasEnded(); }));
    // The completion ends staleSession although its token answer was valid.
    expectError([&] { completion.get(); }, ConnectionError::staleSession);
    EXPECT_FALSE(run(session->canAuthorize()));
  }
}

TEST_F(OAuthSessionTest, ACallerCancelledDuringTheExchange) {
  // The real transport aborts the exchange: its cancellation passes through.
  {
    const auto attempt = run(session->beginSignIn());
    const auto held = transport->hold(tokenURL());
    const auto completion = start(session->completeSignIn(attempt.id(), callbackFor(attempt)));
    ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));
    // Cancelled after the request arrived; the default hold ends the request on cancel, and the
    // transport's cancelled error comes out unchanged.
    completion.cancel();
    ASSERT_TRUE(runUntil([&] { return completion.hasEnded(); }));
    expectError([&] { completion.get(); }, NetworkError(NetworkError::Code::cancelled));
    EXPECT_TRUE(held->wasCancelled());
  }
  // An answer that still arrives is not used.
  {
    const auto attempt = run(session->beginSignIn());
    // keepWaiting lets the held request outlive the caller's cancel.
    const auto held = transport->hold(tokenURL(), FakeHTTPTransport::OnCancel::keepWaiting);
    const auto completion = start(session->completeSignIn(attempt.id(), callbackFor(attempt)));
    ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));
    completion.cancel();
    // Lets the cancellation be processed before the answer comes in.
    settle();
    held->release(tokens({}));
    ASSERT_TRUE(runUntil([&] { return completion.hasEnded(); }));
    // The caller sees the runtime's CancellationError, and the answer that came later is not
    // stored.
    expectError([&] { completion.get(); }, CancellationError());
    EXPECT_FALSE(run(session->canAuthorize()));
  }
}

// Beginning a sign-in while signed in ends the current sign-in at once, before the new one
// completes.
TEST_F(OAuthSessionTest, BeginningASignInSignsOutFirst) {
  signIn();
  const auto earlier = run(session->authorization());
  // The authorization of the first sign-in is current until beginSignIn.
  ASSERT_TRUE(run(session->isCurrent(earlier)));

  run(session->beginSignIn());
  EXPECT_FALSE(run(session->isCurrent(earlier)));
  EXPECT_FALSE(run(session->canAuthorize()));
  expectError([&] { run(session->accessToken()); }, ConnectionError::notSignedIn);
}

// The injected random source returns false while failing is set and otherwise fills the buffer
// from the platform source.
TEST_F(OAuthSessionTest, AFailingRandomSourceLeavesNoAttemptPending) {
  bool failing = false;
  const auto random = [&failing](std::span<std::uint8_t> buffer) {
    return !failing && platform::security::copyRandomBytes(buffer);
  };
  const auto flaky = std::make_shared<OAuthSession>(io.get_executor(), transport, clock, random);
  // The first attempt is made with working randomness.
  const auto attempt = run(flaky->beginSignIn());

  failing = true;
  // A failed random source is reported as invalidResponse.
  expectError([&] { run(flaky->beginSignIn()); }, ConnectionError::invalidResponse);
  // The failed begin still dropped the earlier pending attempt.
  expectError([&] { run(flaky->completeSignIn(attempt.id(), callbackFor(attempt))); },
              ConnectionError::staleSession);
  EXPECT_EQ(transport->requestCount(), 0u);
}

// ---- Refresh ---------------------------------------------------------------------------------

TEST_F(OAuthSessionTest, TheRefreshPointFollowsTheLifetime) {
  // The pairs fix the refresh point: 3600 s gives 3540 s, 60 s before expiry; 300 and 120 s give
  // four fifths, 240 and 96 s; 25 and 24 s give 20 and 19 s; and 3 s gives 0, a refresh on first
  // use.
  struct Case {
    std::int64_t expiresIn;
    std::chrono::seconds refreshAfter;
  };
  for (const auto& c : {Case{3600, 3540s}, Case{300, 240s}, Case{120, 96s}, Case{25, 20s}, Case{24, 19s},
                        Case{3, 0s}}) {
    SCOPED_TRACE("expires_in " + std::to_string(c.expiresIn));
    // Each pass signs in anew, and the clock keeps moving forward between passes, so times are set
    // relative to this sign-in.
    signIn(tokens({.access = "first", .expiresIn = c.expiresIn}));
    const auto signedIn = clock.now();
    const auto before = tokenRequestCount();

    // With a point of 0 there is no earlier instant to check.
    if (c.refreshAfter > 0s) {
      // One nanosecond before the point the first token is still handed out without a request.
      clock.set(signedIn.advancedBy(c.refreshAfter - 1ns));
      EXPECT_EQ(run(session->accessToken()), "first");
      EXPECT_EQ(tokenRequestCount(), before) << "refreshed before its point";
    }
    // Exactly at the point a caller gets a refreshed token.
    clock.set(signedIn.advancedBy(c.refreshAfter));
    transport->answer(tokenURL(), tokens({.access = "second", .expiresIn = 3600}));
    EXPECT_EQ(run(session->accessToken()), "second");
    const auto sent = transport->requests(tokenURL());
    ASSERT_EQ(sent.size(), before + 1);
    // The refresh sends the refresh token from the sign-in answer, refresh-1.
    EXPECT_EQ(bodyText(sent.back()), refreshBody("refresh-1"));
    EXPECT_EQ(sent.back().method, "POST");
    EXPECT_EQ(sent.back().headers, (platform::net::HeaderFields{{"Content-Type", "application/x-www-form-urlencoded"},
                                                                {"Accept", "application/json"}}));
  }
}

// Runs exactly at the refresh point and 1000 s past it, by which time the 300-second token has
// expired; both must share one refresh.
TEST_F(OAuthSessionTest, ConcurrentCallersAtAndAfterTheRefreshPointShareOneRefresh) {
  for (const auto late : {0s, 1000s}) {
    SCOPED_TRACE("at the refresh point plus " + std::to_string(late.count()) + " s");
    signIn(tokens({.expiresIn = 300}));
    clock.advance(240s + late);
    // The hold makes the refresh wait, so all three callers queue on it.
    const auto held = transport->hold(tokenURL());
    const auto before = tokenRequestCount();

    const auto first = start(session->accessToken());
    const auto second = start(session->accessToken());
    // authorization() waits on the same refresh as accessToken().
    const auto third = start(session->authorization());
    ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));
    // settle lets every caller reach its wait before checking that none has ended.
    settle();
    EXPECT_FALSE(first.hasEnded() || second.hasEnded() || third.hasEnded());

    held->release(tokens({.access = "refreshed", .refresh = "refresh-2"}));
    ASSERT_TRUE(runUntil([&] { return first.hasEnded() && second.hasEnded() && third.hasEnded(); }));
    EXPECT_EQ(first.get(), "refreshed");
    EXPECT_EQ(second.get(), "refreshed");
    EXPECT_EQ(third.get().accessToken, "refreshed");
    // The refreshed authorization is current.
    EXPECT_TRUE(run(session->isCurrent(third.get())));
    // One request was sent on behalf of all three callers.
    EXPECT_EQ(tokenRequestCount(), before + 1) << "one refresh on the wire";

    // The new tokens are fresh: no further request.
    EXPECT_EQ(run(session->accessToken()), "refreshed");
    EXPECT_EQ(tokenRequestCount(), before + 1);
  }
}

// A refresh answer without a refresh token keeps the stored one; a later answer carrying one
// replaces it.
TEST_F(OAuthSessionTest, ARefreshWithoutANewRefreshTokenKeepsTheOldOne) {
  signIn(tokens({.expiresIn = 300}));
  clock.advance(240s);
  transport->answer(tokenURL(), tokens({.access = "second", .refresh = std::nullopt, .expiresIn = 300}));
  EXPECT_EQ(run(session->accessToken()), "second");

  // Each new token lives 300 s, so every 240 s step reaches the next refresh point.
  clock.advance(240s);
  transport->answer(tokenURL(), tokens({.access = "third", .refresh = "refresh-3", .expiresIn = 300}));
  EXPECT_EQ(run(session->accessToken()), "third");

  clock.advance(240s);
  transport->answer(tokenURL(), tokens({.access = "fourth", .expiresIn = 300}));
  EXPECT_EQ(run(session->accessToken()), "fourth");

  const auto sent = transport->requests(tokenURL());
  ASSERT_EQ(sent.size(), 4u);
  // sent[0] is the code exchange; the two refreshes after it both use refresh-1, since the first
  // refresh answer carried none.
  EXPECT_EQ(bodyText(sent[1]), refreshBody("refresh-1"));
  EXPECT_EQ(bodyText(sent[2]), refreshBody("refresh-1"));
  // The third refresh uses refresh-3, given by the second refresh answer.
  EXPECT_EQ(bodyText(sent[3]), refreshBody("refresh-3"));
}

// With no refresh token the sign-in holds until the token's own expiry for canAuthorize, but
// accessToken at the refresh point ends it instead of refreshing.
TEST_F(OAuthSessionTest, WithoutARefreshTokenTheSignInEndsAtTheRefreshPoint) {
  signIn(tokens({.refresh = std::nullopt, .expiresIn = 3600}));
  const auto signedIn = clock.now();
  const auto authorization = run(session->authorization());

  // 3540 s is the refresh point of a 3600-second token.
  clock.set(signedIn.advancedBy(3540s));
  EXPECT_TRUE(run(session->canAuthorize())) << "the token itself has not expired";
  clock.set(signedIn.advancedBy(3600s - 1ns));
  EXPECT_TRUE(run(session->canAuthorize()));
  // At exactly 3600 s the token has expired.
  clock.set(signedIn.advancedBy(3600s));
  EXPECT_FALSE(run(session->canAuthorize()));

  // The manual clock is set back to the refresh point; canAuthorize reported true at this time
  // before.
  clock.set(signedIn.advancedBy(3540s));
  expectError([&] { run(session->accessToken()); }, ConnectionError::notSignedIn);
  EXPECT_FALSE(run(session->canAuthorize()));
  EXPECT_FALSE(run(session->isCurrent(authorization)));
  // Only the code exchange went out.
  EXPECT_EQ(tokenRequestCount(), 1u) << "nothing to refresh with";
}

// A stored refresh token keeps canAuthorize true long after the access token expired.
TEST_F(OAuthSessionTest, AnExpiredTokenWithARefreshTokenCanStillBeAuthorized) {
  signIn(tokens({.expiresIn = 300}));
  clock.advance(10h);
  EXPECT_TRUE(run(session->canAuthorize()));
}

// Every kind of refresh failure ends the sign-in and shows to the caller as notSignedIn, not as
// the underlying error.
TEST_F(OAuthSessionTest, AFailedRefreshEndsTheSignIn) {
  struct Case {
    std::string name;
    Reply answer;
  };
  const std::vector<Case> cases = {
      {"invalid_grant", Reply::status(400, R"({"error":"invalid_grant"})")},
      {"server error", Reply::status(503)},
      {"status 201", Reply::status(201, TokenAnswer{}.body())},
      {"not a token answer", Reply::status(200, "{}")},
      {"a token that is not bearer", tokens({.type = "mac"})},
      {"a token with NUL", tokens({.access = "a\\u0000b"})},
      {"a token with U+0001", tokens({.access = "a\\u0001b"})},
      {"a token with ESC", tokens({.access = "a\\u001Bb"})},
      {"a token with DEL", tokens({.access = "a\x7F" "b"})},
      {"a token with CSI", tokens({.access = "a\\u009Bb"})},
      {"network", Reply::failure(NetworkError(NetworkError::Code::networkConnectionLost))},
      {"too large", Reply::failure(ConnectionError::responseTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case signs in anew; the 240 s advance then reaches the refresh point.
    signIn(tokens({.expiresIn = 300}));
    const auto earlier = run(session->authorization());
    clock.advance(240s);
    transport->answer(tokenURL(), c.answer);
    const auto before = tokenRequestCount();

    expectError([&] { run(session->accessToken()); }, ConnectionError::notSignedIn, c.name);
    EXPECT_FALSE(run(session->canAuthorize()));
    EXPECT_FALSE(run(session->isCurrent(earlier)));
    // A second call finds no sign-in and sends nothing, as the count shows.
    expectError([&] { run(session->accessToken()); }, ConnectionError::notSignedIn, c.name);
    // One refresh request per case, from the first accessToken.
    EXPECT_EQ(tokenRequestCount(), before + 1);
  }
}

// Two callers share one refresh that the provider refuses.
TEST_F(OAuthSessionTest, WhenASharedRefreshFailsTheFirstWaiterEndsTheSignInAndTheOthersFindItGone) {
  const auto held = holdTheRefresh();
  const auto first = start(session->accessToken());
  const auto second = start(session->accessToken());
  ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));
  settle();

  // invalid_grant with 400 refuses the refresh.
  held->release(Reply::status(400, R"({"error":"invalid_grant"})"));
  ASSERT_TRUE(runUntil([&] { return first.hasEnded() && second.hasEnded(); }));
  // The first waiter ends the sign-in and reports notSignedIn.
  expectError([&] { first.get(); }, ConnectionError::notSignedIn);
  // The sign-in it asked for ended while it waited.
  expectError([&] { second.get(); }, ConnectionError::staleSession);
  EXPECT_FALSE(run(session->canAuthorize()));
  // The code exchange and the one shared refresh.
  EXPECT_EQ(tokenRequestCount(), 2u);
}

// One of two waiters is cancelled; the request keeps running for the other.
TEST_F(OAuthSessionTest, ACancelledCallerStopsWaitingAndTheSharedRefreshGoesOn) {
  const auto held = holdTheRefresh();
  const auto cancelled = start(session->accessToken());
  const auto waiting = start(session->accessToken());
  ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));
  settle();

  cancelled.cancel();
  ASSERT_TRUE(runUntil([&] { return cancelled.hasEnded(); }));
  // The cancelled caller ends with CancellationError while the refresh is still held.
  expectError([&] { cancelled.get(); }, CancellationError());
  // The other waiter is still waiting on the held request.
  EXPECT_FALSE(waiting.hasEnded());
  // The message is printed only when the check fails.
  EXPECT_FALSE(held->wasCancelled()) << "the refresh was cancelled with its caller";
  // A cancelled caller does not end the sign-in.
  EXPECT_TRUE(run(session->canAuthorize()));

  held->release(tokens({.access = "refreshed"}));
  ASSERT_TRUE(runUntil([&] { return waiting.hasEnded(); }));
  EXPECT_EQ(waiting.get(), "refreshed");
  // The code exchange and the one shared refresh.
  EXPECT_EQ(tokenRequestCount(), 2u);
}

// The refresh keeps running after its only caller is cancelled, and its result is stored.
TEST_F(OAuthSessionTest, ARefreshWhoseOnlyCallerWasCancelledServesTheNextCaller) {
  const auto held = holdTheRefresh();
  const auto cancelled = start(session->accessToken());
  ASSERT_NO_FATAL_FAILURE(cancelOnceRefreshing(cancelled, *held));
  expectError([&] { cancelled.get(); }, CancellationError());

  held->release(tokens({.access = "refreshed"}));
  // settle lets the released refresh store its tokens before the next caller comes.
  settle();
  EXPECT_EQ(run(session->accessToken()), "refreshed");
  // The message is printed only when the check fails.
  EXPECT_EQ(tokenRequestCount(), 2u) << "the finished refresh was picked up, not repeated";
}

// A refresh with no callers left is cancelled once the fixture drops its reference to the session.
TEST_F(OAuthSessionTest, ARefreshLeftWithoutCallersEndsWithTheSession) {
  const auto held = holdTheRefresh();
  const auto cancelled = start(session->accessToken());
  ASSERT_NO_FATAL_FAILURE(cancelOnceRefreshing(cancelled, *held));

  session.reset();
  // The held request reports the cancellation.
  EXPECT_TRUE(runUntil([&] { return held->wasCancelled(); }));
}

// logout cancels an in-flight refresh, and its waiters learn that the sign-in they asked under has
// ended.
TEST_F(OAuthSessionTest, ASignOutDuringARefreshCancelsItAndItsWaitersFindTheSessionStale) {
  const auto held = holdTheRefresh();
  const auto first = start(session->accessToken());
  const auto second = start(session->authorization());
  ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));
  settle();

  // run drives the io context, so the waiters also run while logout completes.
  run(session->logout());
  ASSERT_TRUE(runUntil([&] { return first.hasEnded() && second.hasEnded(); }));
  expectError([&] { first.get(); }, ConnectionError::staleSession);
  expectError([&] { second.get(); }, ConnectionError::staleSession);
  // The message is printed only when the check fails.
  EXPECT_TRUE(held->wasCancelled()) << "the refresh request was not cancelled";
  EXPECT_FALSE(run(session->canAuthorize()));
  // After logout, accessToken finds no sign-in.
  expectError([&] { run(session->accessToken()); }, ConnectionError::notSignedIn);
}

// A refresh belonging to an ended sign-in finishes after a new sign-in; its tokens must not
// replace the new ones.
TEST_F(OAuthSessionTest, ALateRefreshResultNeverReplacesANewerSignIn) {
  // keepWaiting delivers the late answer even if the new sign-in cancels the request.
  const auto held = holdTheRefresh(FakeHTTPTransport::OnCancel::keepWaiting);
  const auto waiter = start(session->accessToken());
  ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));

  // The new sign-in completes while the refresh is still held.
  signIn(tokens({.access = "new-sign-in"}));
  held->release(tokens({.access = "late", .expiresIn = 3600}));
  ASSERT_TRUE(runUntil([&] { return waiter.hasEnded(); }));
  expectError([&] { waiter.get(); }, ConnectionError::staleSession);
  // settle lets any remaining work of the late refresh run before the check.
  settle();
  EXPECT_EQ(run(session->accessToken()), "new-sign-in");
}

TEST_F(OAuthSessionTest, ARefreshedTokenThatHasAlreadyExpiredIsNotHandedOut) {
  // The refresh finished for a caller that had gone; the next caller comes only after the new
  // token's own expiry.
  const auto held = holdTheRefresh();
  const auto cancelled = start(session->accessToken());
  ASSERT_NO_FATAL_FAILURE(cancelOnceRefreshing(cancelled, *held));
  // The refreshed token, stored with no caller waiting, lives only 60 s.
  held->release(tokens({.access = "short", .expiresIn = 60}));
  settle();

  // Exactly 60 s later the stored token has expired.
  clock.advance(60s);
  // The expired token is not handed out.
  expectError([&] { run(session->accessToken()); }, ConnectionError::notSignedIn);
  EXPECT_TRUE(run(session->canAuthorize())) << "the sign-in is kept";
  transport->answer(tokenURL(), tokens({.access = "again"}));
  // The kept refresh token lets the next call refresh again.
  EXPECT_EQ(run(session->accessToken()), "again");
}

// Callers on several threads at once, as the service client and the remote signer call it.
TEST(OAuthSessionThreads, ManyCallersOnSeveralThreadsShareOneRefresh) {
  // Number of concurrent accessToken callers.
  constexpr int callers = 64;
  // Declared before the runtime, so that they outlive every task it runs.
  std::atomic<bool> signedIn = false;
  std::atomic<int> refreshed = 0;
  std::atomic<int> ended = 0;
  ManualClock clock;
  const auto transport = std::make_shared<FakeHTTPTransport>();
  // Four io threads, so the callers run in parallel, not one after another.
  platform::runtime::Runtime runtime({.ioThreads = 4, .blockingThreads = 1});
  // The session runs on the runtime's executor, not a test io context.
  const auto session = std::make_shared<OAuthSession>(runtime.io(), transport, clock);
  // Gives up only on a test gone wrong, far later than a busy machine needs.
  const auto wait = [](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    return done();
  };

  // The sign-in attempt runs as a task; the coroutine below awaits its value.
  const auto attemptTask = platform::runtime::startTask(runtime.io(), session->beginSignIn());
  // Registered before completion starts, so the exchange finds it.
  transport->answer(tokenURL(), tokens({.expiresIn = 300}));
  // The session is passed by shared_ptr, keeping it alive while the coroutine runs; the flag is
  // passed by reference.
  platform::runtime::startTask(runtime.io(), [](std::shared_ptr<OAuthSession> session,
                                                platform::runtime::Task<SignInAttempt> attempt,
                                                std::atomic<bool>& done) -> asio::awaitable<void> {
    const auto made = co_await attempt.value();
    // The completion coroutine is created here and awaited on the next line.
    auto completing = session->completeSignIn(made.id(), callbackFor(made));
    co_await std::move(completing);
    done = true;
  }(session, attemptTask, signedIn));
  // The main thread only polls; sign-in completes on runtime threads.
  ASSERT_TRUE(wait([&] { return signedIn.load(); }));

  // Reaches the refresh point of the 300-second token.
  clock.advance(240s);
  // All callers must be served by this one answer.
  transport->answer(tokenURL(), tokens({.access = "refreshed"}));
  for (int i = 0; i < callers; ++i) {
    platform::runtime::startTask(runtime.io(), [](std::shared_ptr<OAuthSession> session, std::atomic<int>& refreshed,
                                                  std::atomic<int>& ended) -> asio::awaitable<void> {
      // Failures are swallowed so every task counts as ended; a failing caller then shows as
      // refreshed falling short of callers, not as a hang.
      try {
        const auto token = co_await session->accessToken();
        if (token == "refreshed") ++refreshed;
      } catch (...) {
      }
      ++ended;
    }(session, refreshed, ended));
  }
  // Waits until all 64 tasks have ended.
  ASSERT_TRUE(wait([&] { return ended.load() == callers; }));
  EXPECT_EQ(refreshed.load(), callers);
  // The message is printed only when the check fails.
  EXPECT_EQ(transport->requests(tokenURL()).size(), 2u) << "one exchange and one refresh";
}

// ---- Generations, accounts, invalidation ------------------------------------------------------

TEST_F(OAuthSessionTest, AuthorizationsOfAnEarlierSignInAreNeverCurrent) {
  // Before any sign-in there is nothing to authorize.
  expectError([&] { run(session->authorization()); }, ConnectionError::notSignedIn, "before any sign-in");

  signIn();
  const auto first = run(session->authorization());
  EXPECT_EQ(first.accessToken, "access-1");
  // A fresh authorization is current.
  EXPECT_TRUE(run(session->isCurrent(first)));

  run(session->logout());
  // logout ends the generation of the first sign-in.
  EXPECT_FALSE(run(session->isCurrent(first)));

  signIn(tokens({.access = "access-2"}));
  const auto second = run(session->authorization());
  // The message is printed only when the check fails.
  EXPECT_FALSE(run(session->isCurrent(first))) << "a new sign-in revived an old generation";
  EXPECT_TRUE(run(session->isCurrent(second)));
  // Each sign-in gets its own generation, so an old authorization never matches a new one.
  EXPECT_NE(first.generation, second.generation);
}

// invalidate compares the authorization's sign-in with the current one and ends only a match.
TEST_F(OAuthSessionTest, InvalidateEndsOnlyTheSignInTheAuthorizationBelongsTo) {
  signIn();
  // An authorization kept from the first sign-in.
  const auto old = run(session->authorization());
  run(session->logout());
  signIn(tokens({.access = "access-2"}));
  const auto current = run(session->authorization());

  // A 401 answered to a request of the earlier sign-in.
  run(session->invalidate(old));
  EXPECT_TRUE(run(session->isCurrent(current)));
  // The current sign-in still hands out its token.
  EXPECT_EQ(run(session->accessToken()), "access-2");

  // A 401 answered to a request of this sign-in.
  run(session->invalidate(current));
  EXPECT_FALSE(run(session->isCurrent(current)));
  EXPECT_FALSE(run(session->canAuthorize()));
  // Once invalidated, accessToken reports notSignedIn.
  expectError([&] { run(session->accessToken()); }, ConnectionError::notSignedIn);
}

// authorization with an account succeeds only for the account bound to this sign-in, compared
// exactly.
TEST_F(OAuthSessionTest, RequestsForAnAccountNeedThatAccountBound) {
  signIn();
  // Nothing is bound yet, so any account is stale.
  expectError([&] { run(session->authorization(std::string("account-1"))); }, ConnectionError::staleSession,
              "nothing bound");

  const auto authorization = run(session->authorization());
  // An empty account cannot be bound.
  expectError([&] { run(session->bindAccount("", authorization)); }, ConnectionError::staleSession, "empty");
  run(session->bindAccount("account-1", authorization));

  // With the bound account, the same authorization comes back as without one.
  EXPECT_EQ(run(session->authorization(std::string("account-1"))), authorization);
  expectError([&] { run(session->authorization(std::string("account-2"))); }, ConnectionError::staleSession,
              "another account");
  // No trimming: a leading space makes a different account.
  expectError([&] { run(session->authorization(std::string(" account-1"))); }, ConnectionError::staleSession,
              "not trimmed");

  // A binding from a sign-in that has ended changes nothing.
  run(session->logout());
  signIn(tokens({.access = "access-2"}));
  // The earlier sign-in's authorization is no longer current, so it cannot bind.
  expectError([&] { run(session->bindAccount("account-3", authorization)); }, ConnectionError::staleSession,
              "stale authorization");
  // logout also dropped the binding of account-1.
  expectError([&] { run(session->authorization(std::string("account-1"))); }, ConnectionError::staleSession,
              "sign-out forgot the account");
  // Binding with the current authorization works.
  run(session->bindAccount("account-3", run(session->authorization())));
  EXPECT_EQ(run(session->authorization(std::string("account-3"))).accessToken, "access-2");
}

// ---- Over HTTPS against the stand-in provider ---------------------------------------------------

TEST(OAuthSessionOverHTTPS, SignsInAndRefreshesAgainstTheProvider) {
  // The provider is built with a P-256 EC test key.
  testing::StandInService standIn(platform::security::testing::TestKey::ec(platform::security::testing::Curve::p256));
  // 300-second tokens put the refresh point at 240 s, as with the fake transport.
  standIn.setTokenPolicy({.expiresIn = 300});
  ManualClock clock;
  asio::io_context io;
  // The transport connects the session to the provider over HTTPS.
  const auto transport = std::make_shared<testing::StandInTransport>(standIn, 45s);
  // The session runs on a local io context, driven by run below.
  const auto session = std::make_shared<OAuthSession>(io.get_executor(), transport, clock);
  // Real exchanges: the limit only ends a hung test, far later than a busy machine needs.
  const auto run = [&io](auto operation) {
    return platform::runtime::testing::runToCompletion(io, std::move(operation), 60s);
  };

  // beginSignIn makes the verifier and the challenge carried in the authorization URL.
  const auto attempt = run(session->beginSignIn());
  // The provider checks the verifier of the exchange against the challenge the browser carried.
  standIn.authorize({.code = "code-1", .codeChallenge = queryItem(attempt.authorizationURL(), "code_challenge")});
  run(session->completeSignIn(attempt.id(), callbackFor(attempt, "code-1")));
  const auto first = run(session->authorization());
  EXPECT_EQ(first.accessToken.rfind("stand-in-access-", 0), 0u) << first.accessToken;

  // Reaches the refresh point.
  clock.advance(240s);
  // authorization() performs the refresh.
  const auto second = run(session->authorization());
  EXPECT_NE(second.accessToken, first.accessToken);
  // The message is printed only when the check fails.
  EXPECT_EQ(second.generation, first.generation) << "a refresh is not a new sign-in";

  // The provider records requests to its token path: the exchange, then the refresh.
  const auto sent = standIn.requests(testing::StandInService::tokenPath());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].formValue("grant_type"), "authorization_code");
  EXPECT_EQ(sent[1].formValue("grant_type"), "refresh_token");

  // A verifier that does not belong to the challenge registered with the code is refused.
  const auto again = run(session->beginSignIn());
  // This challenge was not made from the attempt's verifier.
  standIn.authorize({.code = "code-2", .codeChallenge = "not-the-challenge-of-this-attempt-at-all-000"});
  // The provider refuses with 400, and the session reports it as requestFailed(400).
  expectError([&] { run(session->completeSignIn(again.id(), callbackFor(again, "code-2"))); },
              ConnectionError::requestFailed(400));
}

}  // namespace
}  // namespace corvanta
