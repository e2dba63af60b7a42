/*
 * Test helpers for the token extension: clocks that only the test moves, predictable digests, real
 * signatures from a shared test key, a scripted transport to the app, and the expected token error
 * for each failure. TestClocks hands the extension its clocks while the test keeps the handles to
 * move them. A FakeTransport answer usually builds its reply with signatureFor from the request it
 * was given. expectedErrorOf looks up the fixed table so that assertions compare against
 * written-out codes and texts.
 */
#pragma once

#include "platform/foundation/bytes.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/security/testing/shared_test_keys.hpp"
#include "platform/tokenkit/token_driver.hpp"
#include "sign-core/signing_algorithm.hpp"
#include "token-extension/token_extension_clocks.hpp"
#include "token-support/wire/tests/token_test_support.hpp"
#include "token-support/wire/token_clock.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/wire/token_sign_request.hpp"
#include "token-support/extension/token_signing_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace platform::tokenkit {

// So that a failed comparison of token errors shows both.
inline void PrintTo(const Error& error, std::ostream* out) {
  *out << "{" << error.code << ", " << (error.description ? "\"" + *error.description + "\"" : "no text") << "}";
}

}  // namespace platform::tokenkit

namespace corvanta::testing {

using platform::Bytes;
using platform::tokenkit::Error;

// The continuous clock, its ticks and the date, all moved by the test alone.
struct TestClocks {
  // Declared before `ticks` so that it is already built when `ticks` is constructed from it;
  // swapping the two fields would hand `ticks` an unconstructed clock.
  platform::runtime::testing::ManualClock continuous;
  ContinuousClockTicks ticks{continuous};
  // Read through the lambda in clocks() on every call, so moving `date` after clocks() was taken
  // still reaches the extension.
  Clock::time_point date = testNow;

  // The result keeps pointers to `ticks` and `continuous` and captures `this`, so this TestClocks
  // must outlive it and must not be moved or copied while it is in use.
  TokenExtensionClocks clocks() {
    return TokenExtensionClocks{&ticks, &continuous, [this] { return date; }};
  }
};

// Byte i is seed + i, wrapping modulo 256: digestOf(3) gives 0x11, 0x12, 0x13, and a count of 0
// gives an empty digest.
inline Bytes digestOf(std::size_t count, std::uint8_t seed = 0x11) {
  Bytes digest(count);
  for (std::size_t index = 0; index < count; ++index) digest[index] = static_cast<std::uint8_t>(seed + index);
  return digest;
}

// What the app would return for the request: the key's signature over its digest.
inline Bytes signatureFor(const platform::security::testing::TestKey& key, const TokenSignRequest& request) {
  // A name that maps to no algorithm throws before any signing is attempted.
  const auto algorithm = SigningAlgorithm::fromRawValue(request.algorithmName);
  if (!algorithm) throw std::invalid_argument("a request of an unknown algorithm");
  return key.sign(algorithm->securityAlgorithm(), request.digest);
}

// The road to the app as a test scripts it: each call is recorded, then the answer runs (it returns
// the signature or throws what the road would).
class FakeTransport final : public TokenSigningTransport {
public:
  // One entry per sign call, holding the request, code and timeout exactly as the caller passed
  // them.
  struct Call {
    TokenSignRequest request;
    std::string code;
    std::chrono::nanoseconds timeout;
  };
  using Answer = std::function<Bytes(const TokenSignRequest&)>;

  // Without an answer, every sign call is still recorded but then throws logic_error until
  // setAnswer supplies one.
  explicit FakeTransport(Answer answer = nullptr) : answer_(std::move(answer)) {}

  void setAnswer(Answer answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  Bytes sign(const TokenSignRequest& request, const std::string& code, std::chrono::nanoseconds timeout) override {
    Answer answer;
    {
      // The call is recorded before the answer runs, so calls that throw or have no answer still
      // appear in calls().
      const std::lock_guard lock(mutex_);
      calls_.push_back(Call{request, code, timeout});
      // The answer is copied under the lock and run outside it, so an answer may call setAnswer or
      // calls() without deadlocking, and concurrent sign calls do not wait on each other.
      answer = answer_;
    }
    if (!answer) throw std::logic_error("the transport was called without an answer");
    return answer(request);
  }

  // A snapshot taken under the lock; calls recorded after it returns are not in it.
  std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<Call> calls_;
};

// Every failure of the token path with the token error the extension reports for it, written out
// here rather than derived, so that a changed code or text shows.
struct ExpectedTokenError {
  TokenFailure failure;
  int code;
  std::optional<std::string> text;
};

inline const std::vector<ExpectedTokenError>& expectedTokenErrors() {
  // Built once on first use. Several failures share a code, and the text is the only thing that
  // tells them apart; nullopt means the error carries no description.
  static const std::vector<ExpectedTokenError> table{
      {TokenFailure::invalidConfiguration, -8, std::nullopt},
      {TokenFailure::unavailable, -2, "The token session is no longer available."},
      {TokenFailure::unsupported, -1, std::nullopt},
      {TokenFailure::invalidInput, -8, std::nullopt},
      {TokenFailure::approvalRequired, -9, std::nullopt},
      {TokenFailure::noPendingRequest, -2, "The approval no longer has a pending signing request."},
      {TokenFailure::requestChanged, -2, "The signing request changed before approval completed."},
      {TokenFailure::expired, -2, "The signing approval expired. Start a new request."},
      {TokenFailure::alreadySubmitted, -2, "The signing request has already been submitted."},
      {TokenFailure::invalidCode, -5, std::nullopt},
      {TokenFailure::invalidSignature, -3, std::nullopt},
      {TokenFailure::canceled, -4, std::nullopt},
      {TokenFailure::uncertainOutcome, -2,
       "The companion did not return a verified signing result. Nothing was retried."},
      {TokenFailure::signingSetupRequired, -2, "The token could not read its company signing identity."},
      {TokenFailure::endpointUnavailable, -2, "The token could not reach its local connection service."},
      {TokenFailure::ownerUnavailable, -2, "The token could not reach the Corvanta companion app."},
      {TokenFailure::notAuthenticated, -2,
       "The companion sign-in session has ended. Reconnect before requesting a signature."},
      {TokenFailure::ownerReplyUnavailable, -2,
       "The connection to the companion failed before a result was confirmed. Nothing was retried."},
  };
  return table;
}

// Returns the first row for the failure; a failure missing from the table throws invalid_argument
// rather than producing a default error.
inline Error expectedErrorOf(const TokenFailure& failure) {
  for (const auto& row : expectedTokenErrors()) {
    if (row.failure == failure) return Error(row.code, row.text);
  }
  throw std::invalid_argument("no expected error for that failure");
}

}  // namespace corvanta::testing
