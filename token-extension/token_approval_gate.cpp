/*
 * Implements the approval gate as a variant with four states that cycle Empty, Awaiting,
 * Submitting, Completed and back to Empty. signature opens an Awaiting approval, beginSubmission
 * moves it to Submitting, complete stores a verified signature as Completed, and the next
 * signature call takes that signature out and leaves the gate Empty. Every operation takes the one
 * mutex for its whole body, and all but cancel, invalidate and the two getters first check the
 * valid flag. Failures are thrown as TokenFailure values; cancel and invalidate only reset the
 * state.
 */
#include "token-extension/token_approval_gate.hpp"

#include "token-support/wire/contains_non_digit.hpp"
#include "token-support/wire/token_failure.hpp"

#include <utility>

namespace corvanta {

namespace {

// Strict comparison: with a deadline of t + 90 s, a call made exactly at t + 90 s is already
// expired.
bool insideWindow(TokenApprovalGate::Instant now, TokenApprovalGate::Instant deadline) { return now < deadline; }

// The request identifiers are not compared: a repeated sign call of the host is the same request
// when it asks for the same signature.
bool sameRequest(const TokenSignRequest& request, const std::string& keyObjectID, SigningAlgorithm algorithm,
                 const platform::Bytes& digest) {
  // Only the key identifier, the algorithm's raw name and the digest bytes are compared.
  return request.keyObjectID == keyObjectID && request.algorithmName == algorithm.rawValue() &&
         request.digest == digest;
}

bool isSixDigitCode(const std::string& code) {
  // The code must be exactly codeByteCount bytes long, and containsNonDigit must find no non-digit
  // in it, so both "12345" and "12345a" are rejected.
  return code.size() == TokenApprovalGate::codeByteCount && !containsNonDigit(code);
}

}  // namespace

// Only the address of `ticks` is kept, so the tick source must outlive the gate.
TokenApprovalGate::TokenApprovalGate(TokenIdentity identity, DateSource date, const TickSource& ticks)
    : identity_(std::move(identity)), date_(std::move(date)), ticks_(&ticks) {}

void TokenApprovalGate::requireValid() const {
  if (!valid_) throw TokenFailure::unavailable;
}

platform::Bytes TokenApprovalGate::signature(const std::string& keyObjectID, SigningAlgorithm algorithm,
                                             const platform::Bytes& digest, Instant now) {
  const std::lock_guard guard(lock_);
  // These four checks all come before the state is read, so any error they raise leaves the
  // current approval untouched.
  requireValid();
  if (keyObjectID != identity_.keyObjectID()) throw TokenFailure::invalidInput;
  identity_.validatedProfile(date_());
  algorithm.validate(digest);

  if (std::holds_alternative<Empty>(state_)) {
    // If make throws, the gate stays Empty because the assignment below is never reached.
    auto request = TokenSignRequest::make(identity_, algorithm, digest, date_(), *ticks_);
    // The deadline is counted from this first call: opening at t gives t + 90 s.
    state_ = Awaiting{std::move(request), now.advancedBy(approvalLifetime)};
    throw TokenFailure::approvalRequired;
  }
  if (const auto* awaiting = std::get_if<Awaiting>(&state_)) {
    if (!insideWindow(now, awaiting->deadline)) {
      // Closing here means the host's next sign call opens a fresh approval with a new identifier.
      state_ = Empty{};
      throw TokenFailure::expired;
    }
    if (!sameRequest(awaiting->request, keyObjectID, algorithm, digest)) {
      state_ = Empty{};
      throw TokenFailure::requestChanged;
    }
    throw TokenFailure::approvalRequired;
  }
  // A request already on its way to the app is refused without any change, so no second submission
  // can start.
  if (std::holds_alternative<Submitting>(state_)) throw TokenFailure::alreadySubmitted;

  // Completed: whatever the answer, the signature leaves the gate now, so it is handed out once.
  auto completed = std::get<Completed>(std::exchange(state_, Empty{}));
  // Because the state was exchanged first, an expired or changed request also discards the stored
  // signature.
  if (!insideWindow(now, completed.deadline)) throw TokenFailure::expired;
  if (!sameRequest(completed.request, keyObjectID, algorithm, digest)) throw TokenFailure::requestChanged;
  return std::move(completed.signature);
}

std::optional<platform::foundation::UUID> TokenApprovalGate::pendingApproval(Instant now) {
  const std::lock_guard guard(lock_);
  requireValid();
  if (const auto* awaiting = std::get_if<Awaiting>(&state_)) {
    if (!insideWindow(now, awaiting->deadline)) {
      state_ = Empty{};
      throw TokenFailure::expired;
    }
    // This identifier is the one that beginSubmission and cancel expect as the approval ID.
    return awaiting->request.requestID;
  }
  if (std::holds_alternative<Submitting>(state_)) throw TokenFailure::alreadySubmitted;
  // Reached when the gate is Empty or Completed.
  return std::nullopt;
}

TokenApprovalGate::Submission TokenApprovalGate::beginSubmission(const platform::foundation::UUID& approvalID,
                                                                 const std::string& code, Instant now) {
  const std::lock_guard guard(lock_);
  requireValid();
  const auto* awaiting = std::get_if<Awaiting>(&state_);
  // A wrong or stale approval ID changes nothing, so the real approval keeps waiting for its code.
  if (!awaiting || awaiting->request.requestID != approvalID) throw TokenFailure::noPendingRequest;
  // The deadline before the code: a late code is an expired approval, whatever its form.
  if (!insideWindow(now, awaiting->deadline)) {
    state_ = Empty{};
    throw TokenFailure::expired;
  }
  if (!isSixDigitCode(code)) {
    state_ = Empty{};
    throw TokenFailure::invalidCode;
  }
  // The certificate is checked before the exchange below, so if it throws, the approval stays
  // Awaiting.
  identity_.validatedProfile(date_());

  auto opened = std::get<Awaiting>(std::exchange(state_, Empty{}));
  // The request is copied here before it is moved into Submitting; timeLeft is deadline minus now,
  // so an approval opened at 0 and given its code at 30 s leaves 60 s.
  Submission submission{opened.request, opened.deadline.durationSince(now)};
  state_ = Submitting{std::move(opened.request), opened.deadline};
  return submission;
}

void TokenApprovalGate::complete(const platform::foundation::UUID& requestID, const platform::Bytes& signature,
                                 Instant now) {
  const std::lock_guard guard(lock_);
  requireValid();
  const auto* submitting = std::get_if<Submitting>(&state_);
  // A mismatched ID leaves the submitted request in place.
  if (!submitting || submitting->request.requestID != requestID) throw TokenFailure::noPendingRequest;

  // From here on nothing is retried: every failure leaves the gate empty, and a new signature needs
  // a new approval and a new code.
  auto submitted = std::get<Submitting>(std::exchange(state_, Empty{}));
  if (!insideWindow(now, submitted.deadline)) throw TokenFailure::expired;
  const auto profile = identity_.validatedProfile(date_());
  // Accepted lengths are 1 to 8192 bytes.
  if (signature.empty() || signature.size() > maximumSignatureByteCount) throw TokenFailure::invalidSignature;
  try {
    const auto algorithm = submitted.request.validatedAlgorithm();
    profile.key().verify(signature, submitted.request.digest, algorithm);
  } catch (...) {
    throw TokenFailure::invalidSignature;
  }
  // The original deadline carries over, so the host's repeated sign call must arrive inside the
  // first 90-second window.
  state_ = Completed{std::move(submitted.request), submitted.deadline, signature};
}

void TokenApprovalGate::cancel(const platform::foundation::UUID& approvalID) noexcept {
  const std::lock_guard guard(lock_);
  // Whichever phase holds a request, that request's ID is compared; when the gate is Empty,
  // nothing happens. The valid flag is not checked.
  const TokenSignRequest* request = nullptr;
  if (const auto* awaiting = std::get_if<Awaiting>(&state_)) request = &awaiting->request;
  if (const auto* submitting = std::get_if<Submitting>(&state_)) request = &submitting->request;
  if (const auto* completed = std::get_if<Completed>(&state_)) request = &completed->request;
  if (request && request->requestID == approvalID) state_ = Empty{};
}

void TokenApprovalGate::invalidate() noexcept {
  const std::lock_guard guard(lock_);
  valid_ = false;
  // Dropping the state also discards any stored signature.
  state_ = Empty{};
}

TokenApprovalGate::Phase TokenApprovalGate::phase() const {
  const std::lock_guard guard(lock_);
  // This relies on the variant's alternatives (Awaiting, Submitting, Completed, Empty) being in
  // the same order as Phase's values; reordering either one breaks the mapping.
  return static_cast<Phase>(state_.index());
}

bool TokenApprovalGate::isValid() const {
  const std::lock_guard guard(lock_);
  return valid_;
}

}  // namespace corvanta
