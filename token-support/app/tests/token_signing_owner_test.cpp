/*
 * Tests TokenSigningOwner, which takes an encoded token sign request and a typed code, checks
 * both, asks an attribution function about the request, then calls a remote signer and records the
 * outcome in its activity. The parameterised suite runs each test over a FakeSigner and over a
 * real RemoteSigner talking to StandInService, for P-256 and RSA keys. Further tests use the fake
 * alone, a RemoteSigner over a scripted HTTP transport, and a YieldingSigner under multi-threaded
 * load. OwnerTest supplies the clocks, an attribution hook that records each request's created
 * ticks, and fresh digests; each test activates an identity before requests for it can pass.
 */
#include "token-support/app/token_signing_owner.hpp"

#include "connection/certificate/certificate_profile.hpp"
#include "connection/certificate/public_certificate.hpp"
#include "connection/service/remote_signature.hpp"
#include "connection/service/remote_signer.hpp"
#include "connection/service/remote_signing_error.hpp"
#include "connection/sign_in/oauth_session.hpp"
#include "connection/testing/fake_http_transport.hpp"
#include "connection/testing/session_test_support.hpp"
#include "connection/testing/stand_in_service.hpp"
#include "connection/testing/stand_in_transport.hpp"
#include "connection/transport/connection_error.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/decoding_error.hpp"
#include "platform/foundation/json_coding.hpp"
#include "platform/foundation/uuid.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_result.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/security/testing/shared_test_keys.hpp"
#include "platform/security/testing/test_key.hpp"
#include "sign-core/signing_algorithm.hpp"
#include "sign-core/signing_attribution.hpp"
#include "sign-core/signing_error.hpp"
#include "sign-core/signing_request.hpp"
#include "sign-core/verification_key.hpp"
#include "token-support/wire/tests/token_test_support.hpp"
#include "token-support/wire/token_clock.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/wire/token_identity.hpp"
#include "token-support/wire/token_owner_reply_status.hpp"
#include "token-support/app/token_remote_signer.hpp"
#include "token-support/wire/token_sign_request.hpp"
#include "token-support/app/token_signing_activity.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Bytes;
using platform::foundation::DecodingError;
using platform::foundation::UUID;
using platform::runtime::SharedResult;
using platform::security::testing::sharedTestKeys;
using platform::security::testing::TestKey;
using testing::FakeHTTPTransport;
using testing::StandInService;
using testing::StandInTransport;
using testing::testNow;

// ---- Checking what a call threw ---------------------------------------------------------------

using ErrorCheck = std::function<::testing::AssertionResult(const std::exception_ptr&)>;

// Builds a check that passes only when the stored exception rethrows as an Error equal to
// expected, as testing::throwsExactly judges it. A null pointer means the call returned instead,
// which fails with the expected error's message.
template <typename Error>
ErrorCheck exactly(Error expected) {
  return [expected](const std::exception_ptr& error) {
    if (!error) return ::testing::AssertionFailure() << "returned, expected " << expected.what();
    return testing::throwsExactly<Error>([&] { std::rethrow_exception(error); }, expected);
  };
}

// Passes for any exception of type Error, whatever its value. A null pointer throws nothing and so
// falls through to the final failure.
template <typename Error>
ErrorCheck ofType() {
  return [](const std::exception_ptr& error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const Error&) {
      return ::testing::AssertionSuccess();
    } catch (const std::exception& other) {
      return ::testing::AssertionFailure() << "threw another error: " << other.what();
    }
    return ::testing::AssertionFailure() << "no error or one of no known type";
  };
}

// ---- A signer whose answers the test decides ---------------------------------------------------

// Signs with the key it is given, as the service signs with the certificate's private key. The
// next call can be held until the test releases it or made to fail. A held call waits on however
// its caller fares and then notes whether it was cancelled meanwhile, so that a test can show both
// that the cancellation arrived and that an answer coming after it is dropped.
class FakeSigner final : public TokenRemoteSigner {
public:
  // Shared between the test, through holdNext, and the one sign call that takes it: that call sets
  // arrived_ when it reaches the hold, and release() sets released_, which lets the call go on.
  class Hold {
  public:
    bool hasArrived() const { return arrived_; }
    void release() const { released_.setValue(); }

  private:
    friend class FakeSigner;
    std::atomic<bool> arrived_ = false;
    SharedResult<void> released_;
  };

  explicit FakeSigner(const TestKey& key) : key_(key) {}

  // Only the next sign call takes the hold. Calling holdNext again before that call replaces the
  // pending hold, and releasing the replaced one then affects no call.
  std::shared_ptr<const Hold> holdNext() {
    const std::lock_guard lock(mutex_);
    nextHold_ = std::make_shared<Hold>();
    return nextHold_;
  }

  // The error is thrown by the next sign call only, after any hold, in place of a signature; it
  // can be combined with holdNext on the same call.
  void failNext(std::exception_ptr error) {
    const std::lock_guard lock(mutex_);
    nextFailure_ = std::move(error);
  }

  // Counts every call, including held and failed ones.
  std::size_t callCount() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  std::optional<SigningRequest> lastRequest() const {
    const std::lock_guard lock(mutex_);
    return lastRequest_;
  }

  std::optional<std::string> lastCode() const {
    const std::lock_guard lock(mutex_);
    return lastCode_;
  }

  bool sawCancellation() const {
    const std::lock_guard lock(mutex_);
    return sawCancellation_;
  }

  // Records the request and code and takes the pending hold and failure under the lock, so that
  // each applies to exactly one call even when calls overlap. The lock is let go before waiting,
  // so the accessors never block on a held call.
  asio::awaitable<RemoteSignature> sign(SigningRequest request, std::string code) override {
    std::shared_ptr<Hold> held;
    std::exception_ptr failure;
    {
      const std::lock_guard lock(mutex_);
      ++calls_;
      lastRequest_ = request;
      lastCode_ = code;
      held = std::exchange(nextHold_, nullptr);
      failure = std::exchange(nextFailure_, nullptr);
    }
    if (held) {
      held->arrived_ = true;
      // The wait ignores cancellation so that a held call keeps going until the test releases it;
      // only afterwards does it read whether its caller was cancelled, which lets a test show that
      // an answer arriving after a cancellation is dropped.
      auto waiting = held->released_.waitIgnoringCancellation();
      co_await std::move(waiting);
      const bool cancelled = co_await platform::runtime::isCancelled();
      const std::lock_guard lock(mutex_);
      // Or-ed so that a later call that was not cancelled does not clear a cancellation already
      // seen.
      sawCancellation_ = sawCancellation_ || cancelled;
    }
    if (failure) std::rethrow_exception(failure);
    // Signs the request's digest by its algorithm with the key the fake was built with, so the
    // result verifies against a certificate of that key and of no other.
    co_return RemoteSignature{key_.sign(request.algorithm().securityAlgorithm(), request.digest()), true};
  }

private:
  // Held by reference, so the key passed to the constructor must outlive the signer.
  const TestKey& key_;
  mutable std::mutex mutex_;
  std::size_t calls_ = 0;
  std::optional<SigningRequest> lastRequest_;
  std::optional<std::string> lastCode_;
  std::shared_ptr<Hold> nextHold_;
  std::exception_ptr nextFailure_;
  bool sawCancellation_ = false;
};

// ---- What every owner test shares ---------------------------------------------------------------

const TestKey& p256Key() { return sharedTestKeys().p256; }
// Used as the non-matching key for the P-256 cases, since a certificate of this key does not
// verify signatures made with the P-256 one.
const TestKey& p384Key() { return sharedTestKeys().p384; }
const TestKey& rsaKey() { return sharedTestKeys().rsa2048; }
// Used as the non-matching key for the RSA cases.
const TestKey& otherRSAKey() { return sharedTestKeys().rsa2047; }

// An attribution that is ready at once with the given value, for hooks that must return an
// awaitable.
asio::awaitable<SigningAttribution> answering(SigningAttribution attribution) { co_return attribution; }

// An attribution that takes `takes` of the clock's time, as one that waits for the app's
// foreground history would.
asio::awaitable<SigningAttribution> attributedAfter(platform::runtime::testing::ManualClock& clock,
                                                    std::chrono::nanoseconds takes) {
  // Advancing the manual clock before answering uses up the request's remaining time exactly as a
  // slow attribution would, which TheLimitsThemselvesPass relies on.
  clock.advance(takes);
  co_return SigningAttribution::unknown;
}

// Copies the bytes into a string one for one, with no check of their encoding.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A certificate as the service lists it, valid at the tests' current date.
PublicCertificate certificate(const TestKey& key, std::string usage = "document_signing", long serial = 1) {
  // The serial goes both into the DER and into the name, so certificate(key) is listed as
  // certificate-1, the credential ID the tests expect the signer to receive.
  auto der = testing::certificateOf(key, serial);
  CertificateProfile profile(der);
  return PublicCertificate("certificate-" + std::to_string(serial), std::move(usage), std::move(der), "",
                           std::move(profile));
}

// The request's JSON with an extra member that receivers ignore, to exactly `size` bytes.
Bytes paddedTo(const TokenSignRequest& request, std::size_t size) {
  auto json = text(request.encodedJSON());
  const std::string opening = ",\"padding\":\"";
  const std::string closing = "\"";
  // The inserted member adds opening, fill and closing to the length, so fill is what brings the
  // total to size; e.g. a 300-byte request padded to 4096 gets 4096 - 300 - 12 - 1 = 3783 x's.
  // Size must exceed the request's length by more than 13, or the unsigned subtraction wraps.
  const auto fill = size - json.size() - opening.size() - closing.size();
  // Inserted before the last byte, the closing brace of the object, so the padding becomes one
  // more member and the JSON stays well formed.
  json.insert(json.size() - 1, opening + std::string(fill, 'x') + closing);
  return platform::bytesOf(json);
}

// The clocks, the context the coroutines run on, an owner created as the app creates it, and the
// requests the token extension would make for its identity. The attribution function and the
// current date are the test's to change.
class OwnerTest : public testing::CoroutineTest {
protected:
  // The six-digit code every test types unless a row changes it; over the service it is accepted
  // only after expectCode names it.
  static constexpr std::string_view code = "482913";

  // Wires the owner to this fixture's tick source and manual clock, and to currentDate and
  // attributionHook as they are when the owner calls them, so a test can change either after the
  // owner exists.
  std::shared_ptr<TokenSigningOwner> newOwner(std::shared_ptr<TokenRemoteSigner> signer) {
    TokenSigningOwner::Clocks clocks;
    clocks.ticks = &ticks;
    clocks.continuous = &clock;
    clocks.date = [this] { return currentDate; };
    // Records the request's created ticks before deferring to the hook, so a test can wait on
    // attributionTicks to know that a sign call has reached attribution.
    auto attribution = [this](std::uint64_t createdTicks) {
      attributionTicks.push_back(createdTicks);
      return attributionHook(createdTicks);
    };
    return std::make_shared<TokenSigningOwner>(io.get_executor(), std::move(signer), attribution, clocks);
  }

  Bytes nextDigest(SigningAlgorithm algorithm) {
    ++digestSeed_;
    Bytes digest(static_cast<std::size_t>(algorithm.digestByteCount()));
    // The seed grows with each call, so consecutive requests carry different digests of the
    // algorithm's length; e.g. the first digest starts with byte 29 and the second with 58.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(digestSeed_ * 29 + i * 5);
    return digest;
  }

  TokenSignRequest requestFor(const TokenIdentity& identity, SigningAlgorithm algorithm) {
    // A freshly made request has exactly ninety seconds left on the fixture's clock, as the
    // ExactlyNinetySecondsLeft row checks.
    return TokenSignRequest::make(identity, algorithm, nextDigest(algorithm), testNow, ticks);
  }

  TokenSigningActivity activityOf(const std::shared_ptr<TokenSigningOwner>& owner) { return run(owner->activity()); }

  // Holds every attribution until the returned result is set.
  SharedResult<SigningAttribution> holdAttributions() {
    // Every copy of the result shares one value, so all attributions made while it is held wait on
    // it and a single setValue releases each of them.
    SharedResult<SigningAttribution> held;
    attributionHook = [held](std::uint64_t) { return held.wait(); };
    return held;
  }

  // The tick value deadlines are compared against, read from the same manual clock the tests
  // advance.
  std::uint64_t nowTicks() const { return TokenClock::now(ticks); }

  ContinuousClockTicks ticks{clock};
  std::chrono::system_clock::time_point currentDate = testNow;
  // The owner's own immediate attribution, which activity then reports as
  // SigningAttribution::unknown.
  TokenSigningOwner::AttributionForRequest attributionHook = TokenSigningOwner::unknownAttribution;
  // One entry per attribution the owner asked for, in order of asking.
  std::vector<std::uint64_t> attributionTicks;

private:
  int digestSeed_ = 0;
};

// ---- Over either signer -------------------------------------------------------------------------

enum class SignerKind { fake, service };

struct OwnerCase {
  const char* name;
  SignerKind kind;
  // Fetched through a function so that the key is looked up when the test runs.
  const TestKey& (*key)();
  // A key of the same kind whose certificate the service's signatures do not verify against.
  const TestKey& (*otherKey)();
  // The algorithms the key can sign with; the first is the one request() uses by default.
  std::vector<SigningAlgorithm> algorithms;
};

// Lets gtest show the case by its name rather than by its bytes.
void PrintTo(const OwnerCase& ownerCase, std::ostream* out) { *out << ownerCase.name; }

// The owner over the fake signer, or over a real remote signer that sends to the stand-in service
// over HTTPS on 127.0.0.1 under a sign-in at the stand-in. "Reached the signer" counts the fake's
// calls, or the sign-hash requests the stand-in received.
class SignerOwnerTest : public OwnerTest, public ::testing::WithParamInterface<OwnerCase> {
protected:
  // Over the service, the session and the signer get separate transports to the same
  // StandInService, and the account is signed in and bound before the owner is built, so sign
  // calls go straight to the sign-hash path.
  void SetUp() override {
    if (GetParam().kind == SignerKind::fake) {
      fake = std::make_shared<FakeSigner>(GetParam().key());
      owner = newOwner(fake);
    } else {
      service.emplace(GetParam().key());
      sessionTransport = std::make_shared<StandInTransport>(*service, 45s);
      signerTransport = std::make_shared<StandInTransport>(*service);
      oauth = std::make_shared<OAuthSession>(io.get_executor(), sessionTransport, clock);
      // Signs in with an authorization code and binds the service's account, giving the remote
      // signer a session to send under.
      signInAt(*oauth, *service, "code-1");
      const auto authorization = run(oauth->authorization());
      run(oauth->bindAccount(service->account().sub, authorization));
      remote = std::make_shared<RemoteSigner>(io.get_executor(), oauth, signerTransport, clock);
      // TokenRemoteSigner::over puts the RemoteSigner behind the interface the owner calls; remote
      // is kept so the fixture holds it too.
      owner = newOwner(TokenRemoteSigner::over(remote));
    }
  }

  bool overService() const { return GetParam().kind == SignerKind::service; }
  SigningAlgorithm algorithm() const { return GetParam().algorithms.front(); }

  // An algorithm the certificate's key cannot sign with.
  SigningAlgorithm algorithmOfTheOtherKind() const {
    // Returns the first algorithm in allCases whose key kind differs from the case's key, e.g. an
    // RSA algorithm for the P-256 cases; it throws if every algorithm shares that kind.
    for (const auto candidate : SigningAlgorithm::allCases()) {
      if (candidate.keyKind() != algorithm().keyKind()) return candidate;
    }
    throw std::logic_error("no other kind of algorithm");
  }

  // The fake has no account, so fixed IDs are used; over the service they must match the signed-in
  // account and its first role.
  std::string accountID() const { return service ? service->account().sub : "account-1"; }
  std::string roleID() const { return service ? service->account().roles.at(0).roleUuid : "role-1"; }

  // Replaces any earlier identity, so request() always builds for the latest activation.
  TokenIdentity activate(const PublicCertificate& published) {
    identity = run(owner->activate(published, accountID(), roleID()));
    return *identity;
  }
  TokenIdentity activate(const TestKey& key, std::string usage = "document_signing") {
    return activate(certificate(key, std::move(usage)));
  }
  TokenIdentity activate() { return activate(GetParam().key()); }

  TokenSignRequest request(std::optional<SigningAlgorithm> chosen = std::nullopt) {
    return requestFor(*identity, chosen.value_or(algorithm()));
  }

  // The service takes exactly this code for its next signature.
  void expectCode(const std::string& expected) {
    // Only the service checks the code; the fake accepts any.
    if (service) service->acceptOneTimeCode(expected);
  }

  // The service refuses the next code: the stand-in because it expects another, the fake because
  // it is told to.
  void refuseNextCode() {
    if (service) {
      // A code other than the one the test types, so the service rejects it after the owner has
      // accepted the request.
      service->acceptOneTimeCode("000000");
    } else {
      fake->failNext(std::make_exception_ptr(RemoteSigningError::incorrectCode));
    }
  }

  // Primes the service with the same code that is typed, so a refusal from this call comes from
  // the owner rather than from the service.
  Bytes sign(const Bytes& encoded, const std::string& typed = std::string(code)) {
    expectCode(typed);
    return run(owner->sign(encoded, typed));
  }
  Bytes sign(const TokenSignRequest& made) { return sign(made.encodedJSON()); }

  std::exception_ptr refusal(const Bytes& encoded, const std::string& typed = std::string(code)) {
    // Returns what the sign call threw, or null if it returned, in the form the ErrorCheck helpers
    // take.
    return testing::thrownBy([&] { run(owner->sign(encoded, typed)); });
  }

  std::size_t signerCalls() const {
    // Over the service only requests to the sign-hash path count, so session traffic is left out.
    return service ? service->requests(StandInService::signHashPath).size() : fake->callCount();
  }

  void expectVerifies(const Bytes& signature, const TokenSignRequest& made, const TestKey& key) const {
    // Parses the algorithm from the request's own name field and verifies with the given key's
    // public key, which must belong to the active certificate for the check to pass.
    const auto algorithm = *SigningAlgorithm::fromRawValue(made.algorithmName);
    EXPECT_NO_THROW(VerificationKey(key.publicKey()).verify(signature, made.digest, algorithm));
  }

  std::optional<StandInService> service;
  std::shared_ptr<StandInTransport> sessionTransport;
  std::shared_ptr<StandInTransport> signerTransport;
  std::shared_ptr<OAuthSession> oauth;
  std::shared_ptr<RemoteSigner> remote;
  std::shared_ptr<FakeSigner> fake;
  std::shared_ptr<TokenSigningOwner> owner;
  std::optional<TokenIdentity> identity;
};

TEST_P(SignerOwnerTest, EachAlgorithmOfTheKeyGivesAVerifiedSignatureCountedOnce) {
  activate();
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{0, 0, std::nullopt, std::nullopt}));
  std::int64_t signed_ = 0;
  for (const auto chosen : GetParam().algorithms) {
    SCOPED_TRACE(std::string(chosen.rawValue()));
    const auto made = request(chosen);
    const auto before = signerCalls();

    const auto signature = sign(made);

    expectVerifies(signature, made, GetParam().key());
    EXPECT_EQ(signerCalls(), before + 1);
    // The attribution is asked about the very request being signed, which it identifies by its
    // created ticks.
    EXPECT_EQ(attributionTicks.back(), made.createdTicks);
    ++signed_;
    // Each success adds one to both counts, and sets the last status to success and the
    // attribution to what the hook gave.
    EXPECT_EQ(activityOf(owner), (TokenSigningActivity{signed_, signed_, TokenOwnerReplyStatus::success,
                                                       SigningAttribution::unknown}));
    if (fake) {
      const auto sent = fake->lastRequest();
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->algorithm(), chosen);
      EXPECT_EQ(sent->digest(), made.digest);
      EXPECT_EQ(sent->context().backendOrigin(), RemoteSigner::serviceAPIOrigin());
      EXPECT_EQ(sent->context().accountID(), accountID());
      EXPECT_EQ(sent->context().roleID(), roleID());
      EXPECT_EQ(sent->context().credentialID(), "certificate-1");
      EXPECT_EQ(sent->context().certificateSHA256(), identity->certificateFingerprint());
      // The time-out is what remained of the request's 90 seconds.
      EXPECT_EQ(sent->deadline(), clock.now().advancedBy(90s));
      EXPECT_EQ(fake->lastCode(), std::string(code));
    } else {
      // Over the service the request is checked as it went over the wire: the typed code, the
      // certificate's usage and the role header.
      const auto wire = service->requests(StandInService::signHashPath).back();
      const auto body = platform::foundation::parseJSON(wire.body).as_object();
      EXPECT_EQ(std::string(body.at("totp_code").as_string()), std::string(code));
      EXPECT_EQ(body.at("usage"), "document_signing");
      EXPECT_EQ(wire.header("x-role-uuid"), roleID());
    }
  }
}

// Every refusal before acceptance, in the order the owner checks, each on a request that is
// otherwise good. A refused request changes nothing: the counters and the last result stay, the
// signer is never reached, and the very same request (same identifier) is then accepted.
TEST_P(SignerOwnerTest, EveryRefusalBeforeAcceptanceChangesNothingAndReachesNoSigner) {
  // One signature first, so that the checks below show the counters and last result kept as they
  // were rather than merely empty.
  activate();
  sign(request());

  struct Row {
    const char* name;
    // Turns the good request into what is sent, with the code typed.
    std::function<std::pair<Bytes, std::string>(TokenSignRequest)> send;
    ErrorCheck expected;
    // What the extension is told.
    TokenOwnerReplyStatus status;
  };
  // Sends the request untouched, with another typed code.
  const auto withCode = [](std::string typed) {
    return [typed](TokenSignRequest made) { return std::pair{made.encodedJSON(), typed}; };
  };
  // Edits a copy of the good request, so the good one stays intact for the retry after the
  // refusal.
  const auto changed = [](std::function<void(TokenSignRequest&)> change) {
    return [change](TokenSignRequest made) {
      change(made);
      return std::pair{made.encodedJSON(), std::string(code)};
    };
  };
  // Ticks here are nanoseconds: one second is a billion of them, and ninety of them match the 90s
  // of the service's time-out.
  const std::uint64_t second = 1'000'000'000;
  // Read once for all rows; no row advances the clock, so the deadlines built from it keep their
  // meaning throughout the loop.
  const auto now = nowTicks();
  const auto otherKind = algorithmOfTheOtherKind();
  // Rows follow the order in which the owner checks, each with a single fault. The status column
  // is what TokenOwnerReplyStatus::fromError makes of the error, so several distinct errors reach
  // the extension only as uncertain. The code rows show that only exactly six ASCII digits pass:
  // fewer or more, a space, a letter, digits of other scripts, or nothing are each refused as
  // invalidCode.
  const std::vector<Row> rows{
      {"OverTheSizeLimit",
       [](TokenSignRequest made) { return std::pair{paddedTo(made, 4097), std::string(code)}; },
       exactly(TokenFailure::unavailable), TokenOwnerReplyStatus::unavailable},
      {"NotARequest",
       [](TokenSignRequest made) {
         // Dropping the last byte, the closing brace, leaves JSON that no longer parses.
         auto json = text(made.encodedJSON());
         return std::pair{platform::bytesOf(json.substr(0, json.size() - 1)), std::string(code)};
       },
       ofType<DecodingError>(), TokenOwnerReplyStatus::uncertain},
      {"MissingMember", [](TokenSignRequest) { return std::pair{platform::bytesOf("{}"), std::string(code)}; },
       ofType<DecodingError>(), TokenOwnerReplyStatus::uncertain},
      {"OtherActivation", changed([](auto& made) { made.activationID = UUID::random(); }),
       exactly(TokenFailure::requestChanged), TokenOwnerReplyStatus::requestChanged},
      {"OtherFingerprint", changed([](auto& made) { made.certificateFingerprint[31] ^= 0x01; }),
       exactly(TokenFailure::requestChanged), TokenOwnerReplyStatus::requestChanged},
      {"OtherKeyObject", changed([](auto& made) { made.keyObjectID.back() = made.keyObjectID.back() == 'a' ? 'b' : 'a'; }),
       exactly(TokenFailure::requestChanged), TokenOwnerReplyStatus::requestChanged},
      {"AlgorithmNameInOtherLetterCase", changed([](auto& made) { made.algorithmName[0] ^= 0x20; }),
       exactly(TokenFailure::invalidInput), TokenOwnerReplyStatus::uncertain},
      {"DigestOfAnotherLength", changed([](auto& made) { made.digest.pop_back(); }),
       [this](const std::exception_ptr& error) {
         // The error carries the algorithm's digest length and the length received, one less; e.g.
         // 32 and 31 for ecdsaSHA256.
         const auto length = algorithm().digestByteCount();
         return exactly(SigningError::invalidDigestLength(length, length - 1))(error);
       },
       TokenOwnerReplyStatus::uncertain},
      {"CertificateExpiredByNow",
       [this](TokenSignRequest made) {
         // Moving the date past the certificate's end makes the identity unusable; the loop puts
         // currentDate back before the retry.
         currentDate = testing::validUntil + 1h;
         return std::pair{made.encodedJSON(), std::string(code)};
       },
       exactly(TokenFailure::invalidConfiguration), TokenOwnerReplyStatus::uncertain},
      {"DeadlineReached", changed([now, second](auto& made) {
         // A deadline equal to now already counts as reached, which is told to the extension as
         // expired.
         made.createdTicks = now - 10 * second;
         made.deadlineTicks = now;
       }),
       exactly(TokenFailure::expired), TokenOwnerReplyStatus::expired},
      {"DeadlineMoreThan90SecondsAhead", changed([now, second](auto& made) {
         // One tick more than ninety seconds ahead; TheLimitsThemselvesPass shows that exactly
         // ninety passes.
         made.createdTicks = now;
         made.deadlineTicks = now + 90 * second + 1;
       }),
       exactly(TokenFailure::invalidInput), TokenOwnerReplyStatus::uncertain},
      {"CreatedInTheFuture", changed([now, second](auto& made) {
         // Creation one second ahead of the owner's clock is refused even though the deadline is
         // still sixty seconds away.
         made.createdTicks = now + second;
         made.deadlineTicks = now + 60 * second;
       }),
       exactly(TokenFailure::invalidInput), TokenOwnerReplyStatus::uncertain},
      {"CreatedAtTheDeadline", changed([now, second](auto& made) {
         // Created at the deadline leaves no time at all, and is refused though the deadline
         // itself is sixty seconds away.
         made.createdTicks = now + 60 * second;
         made.deadlineTicks = now + 60 * second;
       }),
       exactly(TokenFailure::invalidInput), TokenOwnerReplyStatus::uncertain},
      {"CreatedMoreThan90SecondsBeforeTheDeadline", changed([now, second](auto& made) {
         // Creation 30 s ago and a deadline 60 s and one tick ahead make a window of ninety
         // seconds plus one tick, refused although the time left is under ninety.
         made.createdTicks = now - 30 * second;
         made.deadlineTicks = now + 60 * second + 1;
       }),
       exactly(TokenFailure::invalidInput), TokenOwnerReplyStatus::uncertain},
      {"KeyCannotUseTheAlgorithm", changed([otherKind](auto& made) {
         // The digest takes the other algorithm's length so that only the key's kind, not the
         // digest length, causes the refusal.
         made.algorithmName = std::string(otherKind.rawValue());
         made.digest = Bytes(static_cast<std::size_t>(otherKind.digestByteCount()), 0x11);
       }),
       exactly(TokenFailure::unsupported), TokenOwnerReplyStatus::uncertain},
      {"FiveDigits", withCode("48291"), exactly(TokenFailure::invalidCode), TokenOwnerReplyStatus::invalidCode},
      {"SevenDigits", withCode("4829130"), exactly(TokenFailure::invalidCode), TokenOwnerReplyStatus::invalidCode},
      {"SpaceAmongDigits", withCode("482 13"), exactly(TokenFailure::invalidCode), TokenOwnerReplyStatus::invalidCode},
      {"LetterAmongDigits", withCode("48a913"), exactly(TokenFailure::invalidCode), TokenOwnerReplyStatus::invalidCode},
      {"FullWidthDigits", withCode("\xEF\xBC\x94\xEF\xBC\x98\xEF\xBC\x92\xEF\xBC\x99\xEF\xBC\x91\xEF\xBC\x93"),
       exactly(TokenFailure::invalidCode), TokenOwnerReplyStatus::invalidCode},
      {"ArabicIndicDigits", withCode("\xD9\xA4\xD9\xA8\xD9\xA2\xD9\xA9\xD9\xA1\xD9\xA3"),
       exactly(TokenFailure::invalidCode), TokenOwnerReplyStatus::invalidCode},
      {"EmptyCode", withCode(""), exactly(TokenFailure::invalidCode), TokenOwnerReplyStatus::invalidCode},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh request each row, so that retrying this same request after its refusal shows that
    // the refused one used up nothing.
    const auto good = request();
    const auto before = activityOf(owner);
    const auto calls = signerCalls();
    const auto [encoded, typed] = row.send(good);

    const auto error = refusal(encoded, typed);

    EXPECT_TRUE(row.expected(error));
    // The reply status is derived from the error alone.
    EXPECT_EQ(TokenOwnerReplyStatus::fromError(error), row.status);
    EXPECT_EQ(activityOf(owner), before);
    EXPECT_EQ(signerCalls(), calls);

    // Restores the date the expiry row moved, before the good request is retried.
    currentDate = testNow;
    const auto signature = sign(good);
    expectVerifies(signature, good, GetParam().key());
    EXPECT_EQ(activityOf(owner).acceptedRequests, before.acceptedRequests + 1);
  }
}

// Requests at the limits pass, and the service call gets what is left of the request's time when
// it starts: never more, however long the attribution took.
TEST_P(SignerOwnerTest, TheLimitsThemselvesPass) {
  activate();
  // A second in ticks, as in the refusal test.
  const std::uint64_t second = 1'000'000'000;
  struct Row {
    const char* name;
    std::function<Bytes(TokenSignRequest)> send;
    // How much of the clock's time the attribution takes.
    std::chrono::nanoseconds attributionTakes;
    // The time-out the service call is given, from when it starts.
    std::chrono::nanoseconds serviceGets;
  };
  const auto asMade = [](TokenSignRequest made) { return made.encodedJSON(); };
  // The time-out the service gets is what is left when the call starts: created 30 s ago leaves 60
  // s, an attribution taking 30 s leaves 90 s - 30 s = 60 s, and one taking 90 s - 1 ns leaves 1
  // ns.
  const std::vector<Row> rows{
      {"Exactly4096Bytes", [](TokenSignRequest made) { return paddedTo(made, 4096); }, 0s, 90s},
      {"ExactlyNinetySecondsLeft", asMade, 0s, 90s},
      {"ExactlyNinetySecondsFromCreationToDeadline",
       [this, second](TokenSignRequest made) {
         // Created thirty seconds ago with the deadline exactly ninety seconds after creation, the
         // widest window the owner takes.
         made.createdTicks = nowTicks() - 30 * second;
         made.deadlineTicks = made.createdTicks + 90 * second;
         return made.encodedJSON();
       },
       0s, 60s},
      {"AttributionTakingThirtySeconds", asMade, 30s, 60s},
      {"AttributionEndingANanosecondBeforeTheDeadline", asMade, 90s - 1ns, 1ns},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto good = request();
    const auto encoded = row.send(good);
    // Confirms that the padding helper reached the size limit exactly.
    if (std::string(row.name) == "Exactly4096Bytes") {
      EXPECT_EQ(encoded.size(), 4096u);
    }
    // Each row's attribution advances the manual clock by its time, after the owner has checked
    // the deadline, so the deadline check still passes and only the service's time-out shrinks.
    attributionHook = [this, takes = row.attributionTakes](std::uint64_t) { return attributedAfter(clock, takes); };
    expectVerifies(sign(encoded), good, GetParam().key());
    if (fake) {
      const auto sent = fake->lastRequest();
      ASSERT_TRUE(sent.has_value());
      // In nanoseconds, so that a failure shows the two time-outs.
      EXPECT_EQ(sent->deadline().durationSince(clock.now()).count(), row.serviceGets.count());
    }
  }
  // Every row signed, so the verified count equals the number of rows, five.
  EXPECT_EQ(activityOf(owner).verifiedSignatures, static_cast<std::int64_t>(rows.size()));
}

TEST_P(SignerOwnerTest, WithoutAnActiveIdentityEveryRequestIsUnavailable) {
  // An identity of the same key built directly from its certificate, never activated by this
  // owner.
  const auto never = testing::identityOf(testing::certificateOf(GetParam().key()));
  const auto made = requestFor(never, algorithm());
  EXPECT_TRUE(exactly(TokenFailure::unavailable)(refusal(made.encodedJSON())));
  // A refusal for lack of an identity records nothing at all.
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{}));

  const auto published = certificate(GetParam().key());
  activate(published);
  const auto accepted = request();
  sign(accepted);
  // Made under the active identity but sent only after the invalidation below.
  const auto pending = request();
  run(owner->invalidate());

  // Invalidation keeps the counters and the last result for the app, not the attribution.
  EXPECT_TRUE(exactly(TokenFailure::unavailable)(refusal(pending.encodedJSON())));
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{1, 1, TokenOwnerReplyStatus::success, std::nullopt}));
  // Over the size limit is unavailable too, before anything is parsed.
  EXPECT_TRUE(exactly(TokenFailure::unavailable)(refusal(Bytes(4097, '{'))));
  // Only the one accepted request reached the signer.
  EXPECT_EQ(signerCalls(), 1u);

  // A new activation of the same certificate is a new identity: its requests pass, the old ones
  // do not, and the counters start again.
  const auto old = *identity;
  activate(published);
  EXPECT_NE(identity->activationID(), old.activationID());
  // The same instance with a new activation ID: the old request names the old activation and is
  // now refused as changed rather than as unavailable.
  EXPECT_EQ(identity->instanceID(), old.instanceID());
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{}));
  EXPECT_TRUE(exactly(TokenFailure::requestChanged)(refusal(pending.encodedJSON())));
  sign(request());
  EXPECT_EQ(signerCalls(), 2u);
}

TEST_P(SignerOwnerTest, ARequestIsExecutedOnceEvenWhenItFailedAfterAcceptance) {
  activate();
  const auto signedOnce = request();
  sign(signedOnce);
  const auto refused = request();
  // The code is refused by the signer after the owner accepted the request, so the request counts
  // as accepted but yields no signature: two accepted, one verified.
  refuseNextCode();
  const auto refusedError = refusal(refused.encodedJSON());
  EXPECT_EQ(TokenOwnerReplyStatus::fromError(refusedError), TokenOwnerReplyStatus::invalidCode);
  EXPECT_TRUE(exactly(RemoteSigningError::incorrectCode)(refusedError));
  const auto after = activityOf(owner);
  EXPECT_EQ(after, (TokenSigningActivity{2, 1, TokenOwnerReplyStatus::invalidCode, SigningAttribution::unknown}));
  const auto calls = signerCalls();

  // Resending either request, even with a code the service would now take, is refused as changed:
  // an identifier is accepted only once per activation, whatever its outcome.
  for (const auto* made : {&signedOnce, &refused}) {
    expectCode(std::string(code));
    EXPECT_TRUE(exactly(TokenFailure::requestChanged)(refusal(made->encodedJSON())));
  }
  EXPECT_EQ(signerCalls(), calls);
  EXPECT_EQ(activityOf(owner), after);
}

TEST_P(SignerOwnerTest, ASecondRequestWhileOneRunsIsRefusedAtOnceAsUncertain) {
  activate();
  // Holding the attribution keeps the first request running after it was accepted, before it
  // reaches the signer.
  const auto held = holdAttributions();
  const auto first = request();
  expectCode(std::string(code));
  const auto running = start(owner->sign(first.encodedJSON(), std::string(code)));
  // A recorded attribution means the first request is now accepted and waiting.
  ASSERT_TRUE(runUntil([&] { return !attributionTicks.empty(); }));

  const auto second = request();
  const auto error = refusal(second.encodedJSON());
  EXPECT_TRUE(exactly(TokenFailure::alreadySubmitted)(error));
  EXPECT_EQ(TokenOwnerReplyStatus::fromError(error), TokenOwnerReplyStatus::uncertain);
  // A request of no active identity is told so first, even while one runs.
  run(owner->invalidate());
  EXPECT_TRUE(exactly(TokenFailure::unavailable)(refusal(second.encodedJSON())));
  EXPECT_EQ(signerCalls(), 0u);

  // Released after the invalidation, the first request finds its identity gone and ends as
  // unavailable; it was accepted, so it counts once, but it records no status and never reaches
  // the signer.
  held.setValue(SigningAttribution::unknown);
  ASSERT_TRUE(runUntil([&] { return running.hasEnded(); }));
  EXPECT_TRUE(exactly(TokenFailure::unavailable)(testing::thrownBy([&] { running.get(); })));
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{1, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(signerCalls(), 0u);
}

TEST_P(SignerOwnerTest, TheRunningRequestEndsFirstAndTheSecondThenPasses) {
  activate();
  const auto held = holdAttributions();
  const auto first = request();
  expectCode(std::string(code));
  const auto running = start(owner->sign(first.encodedJSON(), std::string(code)));
  ASSERT_TRUE(runUntil([&] { return !attributionTicks.empty(); }));
  const auto second = request();
  EXPECT_TRUE(exactly(TokenFailure::alreadySubmitted)(refusal(second.encodedJSON())));

  held.setValue(SigningAttribution::unknown);
  ASSERT_TRUE(runUntil([&] { return running.hasEnded(); }));
  expectVerifies(running.get(), first, GetParam().key());
  // The refused request left no trace: it passes now.
  attributionHook = TokenSigningOwner::unknownAttribution;
  expectVerifies(sign(second), second, GetParam().key());
  // The refused second request was never counted, so both counts are two.
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{2, 2, TokenOwnerReplyStatus::success, SigningAttribution::unknown}));
}

// The attribution comes back after the identity changed: the request records nothing and never
// reaches the signer.
TEST_P(SignerOwnerTest, AnAttributionThatArrivesAfterTheActivationChangedIsDropped) {
  struct Row {
    const char* name;
    std::function<void()> change;
    TokenSigningActivity afterwards;
  };
  const SigningAttribution browser("org.example.browser", true);
  // Invalidated keeps the counters from the row's first signing, two accepted and one verified,
  // with success as the last status and the attribution cleared; ActivatedAnew starts them from
  // nothing.
  const std::vector<Row> rows{
      {"Invalidated", [&] { run(owner->invalidate()); },
       TokenSigningActivity{2, 1, TokenOwnerReplyStatus::success, std::nullopt}},
      {"ActivatedAnew", [&] { activate(); }, TokenSigningActivity{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with its own activation and one signature, so it does not depend on what the
    // previous row left.
    activate();
    attributionHook = TokenSigningOwner::unknownAttribution;
    sign(request());
    const auto held = holdAttributions();
    const auto made = request();
    const auto running = start(owner->sign(made.encodedJSON(), std::string(code)));
    // Waits for the attribution of this very request, since the row's earlier signing also added
    // an entry.
    ASSERT_TRUE(runUntil([&] { return !attributionTicks.empty() && attributionTicks.back() == made.createdTicks; }));
    const auto calls = signerCalls();

    row.change();
    // The late browser attribution must not show in the activity.
    held.setValue(browser);
    ASSERT_TRUE(runUntil([&] { return running.hasEnded(); }));

    EXPECT_TRUE(exactly(TokenFailure::unavailable)(testing::thrownBy([&] { running.get(); })));
    EXPECT_EQ(activityOf(owner), row.afterwards);
    EXPECT_EQ(signerCalls(), calls);
  }
}

TEST_P(SignerOwnerTest, ASignatureThatDoesNotVerifyIsRefusedAndCountedAsUncertain) {
  // The service signs with its own key; the active certificate holds another.
  activate(GetParam().otherKey());
  const auto made = request();
  expectCode(std::string(code));
  const auto error = refusal(made.encodedJSON());

  // The remote signer checks the answer itself; a signer that does not is caught by the owner.
  if (overService()) {
    EXPECT_TRUE(exactly(RemoteSigningError::invalidSignature)(error));
  } else {
    EXPECT_TRUE(exactly(SigningError::invalidSignature)(error));
  }
  // The request was accepted and reached the signer once, yet nothing is verified and the last
  // status is uncertain.
  EXPECT_EQ(signerCalls(), 1u);
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{1, 0, TokenOwnerReplyStatus::uncertain, SigningAttribution::unknown}));
}

TEST_P(SignerOwnerTest, AClientAuthenticationCertificateSignsOnlyForARecognisedBrowser) {
  activate(GetParam().key(), "client_authentication");
  const SigningAttribution editor("org.example.editor", false);
  // The attribution built with false is refused for a client-authentication certificate; the one
  // built with true below passes.
  attributionHook = [editor](std::uint64_t) { return answering(editor); };

  const auto refused = request();
  const auto error = refusal(refused.encodedJSON());
  EXPECT_TRUE(exactly(TokenFailure::unsupported)(error));
  EXPECT_EQ(signerCalls(), 0u);
  // Refused after acceptance, so it counts and records the editor attribution, though the signer
  // is never called.
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{1, 0, TokenOwnerReplyStatus::uncertain, editor}));

  const SigningAttribution browser("org.example.browser", true);
  attributionHook = [browser](std::uint64_t) { return answering(browser); };
  const auto made = request();
  expectVerifies(sign(made), made, GetParam().key());
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{2, 1, TokenOwnerReplyStatus::success, browser}));
  if (fake) {
    // The certificate's usage travels with the request to the signer.
    EXPECT_EQ(fake->lastRequest()->usage(), "client_authentication");
  } else {
    const auto body =
        platform::foundation::parseJSON(service->requests(StandInService::signHashPath).back().body).as_object();
    EXPECT_EQ(body.at("usage"), "client_authentication");
  }
}

// The identity changes while the service call runs: the call is cancelled, and whatever it
// brings back afterwards is dropped unrecorded. The fake answers with a good signature after the
// cancellation; the stand-in never answers at all, so the request can only end because the
// cancellation closed its connection.
TEST_P(SignerOwnerTest, ChangingTheIdentityDuringTheServiceCallCancelsItAndDropsItsOutcome) {
  struct Row {
    const char* name;
    std::function<void()> change;
    TokenSigningActivity afterwards;
  };
  const std::vector<Row> rows{
      {"Invalidated", [&] { run(owner->invalidate()); },
       TokenSigningActivity{2, 1, TokenOwnerReplyStatus::success, std::nullopt}},
      {"ActivatedAnew", [&] { activate(); }, TokenSigningActivity{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    activate();
    sign(request());
    std::shared_ptr<const FakeSigner::Hold> held;
    if (fake) {
      held = fake->holdNext();
    } else {
      // StandInService never replies on the sign-hash path, so only the cancellation can end this
      // call.
      service->answer(StandInService::signHashPath, StandInService::Reply::stall());
    }
    const auto calls = signerCalls();
    const auto made = request();
    expectCode(std::string(code));
    const auto running = start(owner->sign(made.encodedJSON(), std::string(code)));
    // Waits until the signer has the call, so the change below happens during the service call
    // rather than before it.
    ASSERT_TRUE(runUntil([&] { return signerCalls() == calls + 1; }));

    row.change();
    // The fake's answer comes only after the change, and must be dropped.
    if (held) held->release();
    ASSERT_TRUE(runUntil([&] { return running.hasEnded(); }));

    EXPECT_TRUE(exactly(TokenFailure::unavailable)(testing::thrownBy([&] { running.get(); })));
    if (fake) {
      EXPECT_TRUE(fake->sawCancellation());
    }
    EXPECT_EQ(activityOf(owner), row.afterwards);

    // The owner is idle again: a request of the identity now active passes.
    if (!identity || row.afterwards.acceptedRequests != 0) activate();
    const auto next = request();
    expectVerifies(sign(next), next, GetParam().key());
  }
}

// Four cases, fake and service each with a P-256 and an RSA key; the last argument names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Signers, SignerOwnerTest,
    ::testing::Values(OwnerCase{"FakeSignerP256", SignerKind::fake, p256Key, p384Key,
                                {SigningAlgorithm::ecdsaSHA256, SigningAlgorithm::ecdsaSHA384,
                                 SigningAlgorithm::ecdsaSHA512}},
                      OwnerCase{"FakeSignerRSA", SignerKind::fake, rsaKey, otherRSAKey,
                                {SigningAlgorithm::rsaPKCS1SHA256, SigningAlgorithm::rsaPKCS1SHA384,
                                 SigningAlgorithm::rsaPKCS1SHA512}},
                      OwnerCase{"ServiceP256", SignerKind::service, p256Key, p384Key,
                                {SigningAlgorithm::ecdsaSHA256, SigningAlgorithm::ecdsaSHA384,
                                 SigningAlgorithm::ecdsaSHA512}},
                      OwnerCase{"ServiceRSA", SignerKind::service, rsaKey, otherRSAKey,
                                {SigningAlgorithm::rsaPKCS1SHA256, SigningAlgorithm::rsaPKCS1SHA384,
                                 SigningAlgorithm::rsaPKCS1SHA512}}),
    [](const auto& info) { return std::string(info.param.name); });


// ---- Over the fake signer alone ----------------------------------------------------------------

class FakeSignerOwnerTest : public OwnerTest {
protected:
  TokenIdentity activate() {
    identity = run(owner->activate(certificate(p256Key()), "account-1", "role-1"));
    return *identity;
  }

  TokenSignRequest request() { return requestFor(*identity, SigningAlgorithm::ecdsaSHA256); }

  // Members are built in order and the base first, so fake exists, and the fixture's clocks are
  // ready, when newOwner is given it.
  std::shared_ptr<FakeSigner> fake = std::make_shared<FakeSigner>(p256Key());
  std::shared_ptr<TokenSigningOwner> owner = newOwner(fake);
  std::optional<TokenIdentity> identity;
};

TEST_F(FakeSignerOwnerTest, AnActivationAccepts4096RequestIdentifiersAndNoMore) {
  activate();
  // Failing after acceptance uses an identifier up as much as succeeding does, and costs no
  // signature.
  auto next = request();
  // Runs maximumUsedRequestCount times, which the call count below shows to be 4096.
  for (std::size_t accepted = 0; accepted < TokenSigningOwner::maximumUsedRequestCount; ++accepted) {
    // A new identifier for each round; the rest of the request, its deadline included, is reused,
    // since the clock does not move.
    next.requestID = UUID::random();
    fake->failNext(std::make_exception_ptr(RemoteSigningError::outcomeUnknown));
    const auto error = testing::thrownBy([&] { run(owner->sign(next.encodedJSON(), std::string(code))); });
    ASSERT_TRUE(exactly(RemoteSigningError::outcomeUnknown)(error)) << accepted;
  }
  EXPECT_EQ(fake->callCount(), 4096u);
  const auto full = activityOf(owner);
  EXPECT_EQ(full, (TokenSigningActivity{4096, 0, TokenOwnerReplyStatus::uncertain, SigningAttribution::unknown}));

  // A never-used request is still refused as changed once the set of used identifiers is full, and
  // reaches no signer.
  const auto the4097th = request();
  EXPECT_TRUE(exactly(TokenFailure::requestChanged)(
      testing::thrownBy([&] { run(owner->sign(the4097th.encodedJSON(), std::string(code))); })));
  EXPECT_EQ(fake->callCount(), 4096u);
  EXPECT_EQ(activityOf(owner), full);

  // Invalidation empties the set but keeps the counters; the identity then needs a new
  // activation, which starts the counters again.
  run(owner->invalidate());
  // Only the accepted count is checked here, since the invalidation clears the attribution.
  EXPECT_EQ(activityOf(owner).acceptedRequests, 4096);
  activate();
  const auto fresh = request();
  EXPECT_NO_THROW(run(owner->sign(fresh.encodedJSON(), std::string(code))));
  EXPECT_EQ(activityOf(owner), (TokenSigningActivity{1, 1, TokenOwnerReplyStatus::success, SigningAttribution::unknown}));
}

// ---- Over the remote signer and a scripted transport --------------------------------------------

// The cancellation that invalidate starts reaches the remote signer's exchange: the transport sees
// its caller give up, or an answer already on its way is dropped.
TEST_F(OwnerTest, InvalidatingCancelsTheRemoteSignersExchange) {
  const auto sessionTransport = std::make_shared<FakeHTTPTransport>();
  const auto signerTransport = std::make_shared<FakeHTTPTransport>();
  const auto oauth = std::make_shared<OAuthSession>(io.get_executor(), sessionTransport, clock);
  // Signs in through scripted token replies and binds the account, so the signer's exchanges go
  // out under a session.
  signInThrough(*oauth, *sessionTransport, testing::tokens({.expiresIn = 3600}));
  run(oauth->bindAccount("account-1", run(oauth->authorization())));
  const auto remote = std::make_shared<RemoteSigner>(io.get_executor(), oauth, signerTransport, clock);
  const auto owner = newOwner(TokenRemoteSigner::over(remote));

  struct Row {
    const char* name;
    FakeHTTPTransport::OnCancel onCancel;
    bool transportSeesTheCancellation;
  };
  for (const auto& row : {Row{"ExchangeCancelled", FakeHTTPTransport::OnCancel::fail, true},
                          Row{"AnswerArrivedAnyway", FakeHTTPTransport::OnCancel::keepWaiting, false}}) {
    SCOPED_TRACE(row.name);
    // A new activation each row, so the counters restart and the row's expectations stand alone.
    const auto identity = run(owner->activate(certificate(p256Key()), "account-1", "role-1"));
    const auto made = requestFor(identity, SigningAlgorithm::ecdsaSHA256);
    // Holds the next sign-hash exchange; onCancel decides whether a cancellation fails it at once
    // or leaves it waiting for a reply.
    const auto held = signerTransport->hold(RemoteSigner::signHashURL(), row.onCancel);
    const auto running = start(owner->sign(made.encodedJSON(), std::string(code)));
    ASSERT_TRUE(runUntil([&] { return held->hasArrived(); }));

    run(owner->invalidate());
    if (row.transportSeesTheCancellation) {
      // Nothing but the cancellation can end this exchange.
      ASSERT_TRUE(runUntil([&] { return running.hasEnded(); }));
    } else {
      // Lets the invalidation's cancellation be delivered first, so the reply below arrives after
      // it.
      settle();
      const auto signature = platform::foundation::base64Encoded(
          p256Key().sign(SigningAlgorithm::ecdsaSHA256.securityAlgorithm(), made.digest));
      // A well-formed success reply carrying a signature that would verify; the owner still drops
      // it.
      held->release(FakeHTTPTransport::Reply::status(
          200, R"({"success":1,"data":{"signature_base64":")" + signature + R"(","billed":1}})"));
      ASSERT_TRUE(runUntil([&] { return running.hasEnded(); }));
    }

    EXPECT_TRUE(exactly(TokenFailure::unavailable)(testing::thrownBy([&] { running.get(); })));
    EXPECT_EQ(held->wasCancelled(), row.transportSeesTheCancellation);
    // The one accepted request counts, and no status is recorded for it.
    EXPECT_EQ(activityOf(owner), (TokenSigningActivity{1, 0, std::nullopt, std::nullopt}));
  }
  // Each row sent exactly one sign-hash request to the transport.
  EXPECT_EQ(signerTransport->requests(RemoteSigner::signHashURL()).size(), 2u);
}

// ---- Under load --------------------------------------------------------------------------------

// Answers after a few turns of its executor, looking for cancellation at each as a network wait
// would, and fails now and then as the service may.
class YieldingSigner final : public TokenRemoteSigner {
public:
  // Call n yields n mod 5 turns, checking cancellation after each, and throws outcomeUnknown when
  // n mod 7 is 3; e.g. call 3 yields three turns and then fails, call 10 yields none and fails.
  asio::awaitable<RemoteSignature> sign(SigningRequest request, std::string) override {
    const auto call = calls_.fetch_add(1);
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t turn = 0; turn < call % 5; ++turn) {
      co_await asio::post(executor, asio::use_awaitable);
      co_await platform::runtime::checkCancellation();
    }
    if (call % 7 == 3) throw RemoteSigningError::outcomeUnknown;
    // Signs with the P-256 key, the key of the certificate OwnerUnderLoad activates.
    co_return RemoteSignature{p256Key().sign(request.algorithm().securityAlgorithm(), request.digest()), true};
  }

private:
  std::atomic<std::size_t> calls_ = 0;
};

// Many sign calls at once against activations and invalidations, on several I/O threads: every
// call ends, only with a verified signature or one of the owner's refusals, a cancelled service
// call never surfaces, and the owner is idle and usable at the end.
class OwnerUnderLoad {
public:
  static constexpr int callers = 4;

  // The owner runs on the given executor with the yielding signer, a fixed date and the immediate
  // attribution.
  OwnerUnderLoad(const boost::asio::any_io_executor& executor, const platform::runtime::ContinuousClock& clock)
      : ticks_(clock), certificate_(corvanta::certificate(p256Key())) {
    TokenSigningOwner::Clocks clocks;
    clocks.ticks = &ticks_;
    clocks.continuous = &clock;
    clocks.date = [] { return testNow; };
    owner = std::make_shared<TokenSigningOwner>(executor, std::make_shared<YieldingSigner>(),
                                                TokenSigningOwner::unknownAttribution, clocks);
  }

  // Each round signs for whatever identity is latest, so some requests name an activation already
  // replaced or invalidated. Allowed outcomes are a verified signature, the refusals unavailable,
  // alreadySubmitted and requestChanged, and the signer's outcomeUnknown; anything else is noted
  // as a problem.
  static asio::awaitable<void> signing(std::shared_ptr<OwnerUnderLoad> load, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const auto identity = load->latestIdentity();
      // The digest's bytes are the round number, so it differs from round to round.
      const Bytes digest(32, static_cast<std::uint8_t>(round));
      const auto made = TokenSignRequest::make(identity, SigningAlgorithm::ecdsaSHA256, digest, testNow, load->ticks_);
      try {
        auto call = load->owner->sign(made.encodedJSON(), "482913");
        const auto signature = co_await std::move(call);
        // A signature that fails to verify throws, which the last handler notes as unexpected.
        VerificationKey(p256Key().publicKey()).verify(signature, digest, SigningAlgorithm::ecdsaSHA256);
        ++load->signatures;
      } catch (const TokenFailure& failure) {
        if (failure != TokenFailure::unavailable && failure != TokenFailure::alreadySubmitted &&
            failure != TokenFailure::requestChanged) {
          load->note(std::string("refused with ") + failure.what());
        }
      } catch (const RemoteSigningError& error) {
        if (error != RemoteSigningError::outcomeUnknown) load->note(std::string("signer error ") + error.what());
      } catch (const std::exception& other) {
        load->note(std::string("unexpected ") + other.what());
      }
      // Counted whatever the outcome, so switching can see calls ending during an invalidation.
      ++load->ended;
    }
    // Tells switching this caller has stopped, so it waits no longer for callers.
    --load->runningCallers;
  }

  // Two activations then one invalidation in every three rounds. After each it yields, for at most
  // 200000 turns, until the activation has brought a signature, the invalidation has seen five
  // calls end, or every caller has stopped, then checks the activity.
  static asio::awaitable<void> switching(std::shared_ptr<OwnerUnderLoad> load, int rounds) {
    const auto executor = co_await asio::this_coro::executor;
    for (int round = 0; round < rounds; ++round) {
      if (round % 3 == 2) {
        auto invalidating = load->owner->invalidate();
        co_await std::move(invalidating);
      } else {
        auto activating = load->owner->activate(load->certificate_, "account-1", "role-1");
        load->setIdentity(co_await std::move(activating));
      }
      // An activation lasts until a call has been signed under it, an invalidation for a few
      // refusals; neither waits for callers that have stopped.
      const bool activated = round % 3 != 2;
      const int signaturesBefore = load->signatures;
      const int endedBefore = load->ended;
      const auto lasted = [&] {
        return activated ? load->signatures > signaturesBefore : load->ended >= endedBefore + 5;
      };
      for (int turn = 0; turn < 200000 && load->runningCallers > 0 && !lasted(); ++turn) {
        co_await asio::post(executor, asio::use_awaitable);
      }
      auto reading = load->owner->activity();
      const auto activity = co_await std::move(reading);
      // Verified signatures must never exceed accepted requests, even with counts read mid-run.
      if (activity.verifiedSignatures > activity.acceptedRequests) load->note("more signatures than requests");
    }
  }

  std::vector<std::string> problems() const {
    const std::lock_guard lock(mutex_);
    return problems_;
  }

  // The identity the callers make their requests for; the first is set before they start.
  void setIdentity(TokenIdentity identity) {
    const std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
  }

  const PublicCertificate& certificate() const { return certificate_; }
  const TickSource& ticks() const { return ticks_; }

  std::shared_ptr<TokenSigningOwner> owner;
  std::atomic<int> signatures = 0;
  // Sign calls that have ended, whatever their outcome.
  std::atomic<int> ended = 0;
  // Starts at the number of callers; each signing coroutine lowers it once when its rounds are
  // done.
  std::atomic<int> runningCallers = callers;

private:
  TokenIdentity latestIdentity() const {
    const std::lock_guard lock(mutex_);
    // Dereferenced without a check, so setIdentity must run before any caller starts.
    return *identity_;
  }
  void note(std::string problem) {
    const std::lock_guard lock(mutex_);
    problems_.push_back(std::move(problem));
  }

  ContinuousClockTicks ticks_;
  PublicCertificate certificate_;
  mutable std::mutex mutex_;
  std::optional<TokenIdentity> identity_;
  std::vector<std::string> problems_;
};

// Polls each task in turn against one limit shared by all, so the whole set must end within
// hangLimit.
template <typename T>
bool endsInTime(const std::vector<platform::runtime::Task<T>>& tasks) {
  const auto giveUp = std::chrono::steady_clock::now() + platform::runtime::testing::hangLimit;
  for (const auto& task : tasks) {
    while (!task.hasEnded()) {
      if (std::chrono::steady_clock::now() >= giveUp) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

TEST(TokenSigningOwnerUnderLoad, ManyCallsActivationsAndInvalidationsLeaveItConsistentAndUsable) {
  const platform::runtime::testing::ManualClock clock;
  // Declared before the runtime so that it outlives the runtime's threads: a call that completed
  // here may still be letting go of this context's executor on one of them.
  boost::asio::io_context io;
  // Four I/O threads, so owner calls run in parallel with the switching.
  platform::runtime::Runtime runtime(platform::runtime::RuntimeOptions{.ioThreads = 4, .blockingThreads = 1});
  auto load = std::make_shared<OwnerUnderLoad>(runtime.io(), clock);
  // The first identity is set before any caller starts, since latestIdentity needs one.
  load->setIdentity(platform::runtime::testing::runToCompletion(
      io, load->owner->activate(load->certificate(), "account-1", "role-1")));
  std::vector<platform::runtime::Task<void>> tasks;
  tasks.push_back(platform::runtime::startTask(runtime.io(), OwnerUnderLoad::switching(load, 60)));
  for (int caller = 0; caller < OwnerUnderLoad::callers; ++caller) {
    tasks.push_back(platform::runtime::startTask(runtime.io(), OwnerUnderLoad::signing(load, 60)));
  }
  ASSERT_TRUE(endsInTime(tasks));
  EXPECT_EQ(load->problems(), std::vector<std::string>{});
  EXPECT_GT(load->signatures.load(), 0);

  // Nothing is left running: a fresh activation signs at once.
  const auto identity = platform::runtime::testing::runToCompletion(
      io, load->owner->activate(load->certificate(), "account-1", "role-1"));
  const Bytes digest(32, 0x5C);
  const auto made = TokenSignRequest::make(identity, SigningAlgorithm::ecdsaSHA256, digest, testNow, load->ticks());
  // The signer fails one call in seven; the next one after such a failure succeeds.
  std::optional<Bytes> signature;
  // Each attempt makes a new request since a used identifier is refused; two attempts suffice
  // because two consecutive calls cannot both land on n mod 7 equal to 3.
  for (int attempt = 0; attempt < 2 && !signature; ++attempt) {
    const auto again = attempt == 0 ? made : TokenSignRequest::make(identity, SigningAlgorithm::ecdsaSHA256, digest,
                                                                    testNow, load->ticks());
    try {
      signature = platform::runtime::testing::runToCompletion(io, load->owner->sign(again.encodedJSON(), "482913"));
    } catch (const RemoteSigningError& error) {
      EXPECT_EQ(error, RemoteSigningError::outcomeUnknown);
    }
  }
  ASSERT_TRUE(signature.has_value());
  EXPECT_NO_THROW(VerificationKey(p256Key().publicKey()).verify(*signature, digest, SigningAlgorithm::ecdsaSHA256));
  // Tasks and load are let go here, while the runtime and io declared above are still alive.
  tasks.clear();
  load.reset();
}

}  // namespace
}  // namespace corvanta
