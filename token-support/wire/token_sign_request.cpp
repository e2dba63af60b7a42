/*
 * Creates, serializes and shape-checks the request the extension sends for each signature. make
 * stamps a new request from an identity that has just been validated. encodedJSON and fromJSON
 * carry the request across by key. fromJSON checks only that the fields are present and typed, so
 * the receiver must call validatedAlgorithm before it trusts the algorithm name or the digest.
 */
#include "token-support/wire/token_sign_request.hpp"

#include "token-support/wire/token_failure.hpp"

#include <utility>

namespace corvanta {

namespace {

// encodedJSON and fromJSON share these keys.
constexpr std::string_view requestIDKey = "requestID";
constexpr std::string_view activationIDKey = "activationID";
constexpr std::string_view certificateFingerprintKey = "certificateFingerprint";
constexpr std::string_view keyObjectIDKey = "keyObjectID";
constexpr std::string_view algorithmNameKey = "algorithmName";
constexpr std::string_view digestKey = "digest";
constexpr std::string_view deadlineTicksKey = "deadlineTicks";
constexpr std::string_view createdTicksKey = "createdTicks";

}  // namespace

TokenSignRequest TokenSignRequest::make(const TokenIdentity& identity, SigningAlgorithm algorithm, platform::Bytes digest,
                                        std::chrono::system_clock::time_point now, const TickSource& ticks) {
  // The digest length is checked first, so a bad digest is reported before any certificate error.
  algorithm.validate(digest);
  const auto profile = identity.validatedProfile(now);
  // Even a valid certificate is refused when its key cannot sign with the algorithm.
  if (!profile.key().supports(algorithm)) throw TokenFailure::unsupported;

  TokenSignRequest request;
  // A fresh random identifier makes two requests over the same digest distinct.
  request.requestID = platform::foundation::UUID::random();
  request.activationID = identity.activationID();
  request.certificateFingerprint = identity.certificateFingerprint();
  request.keyObjectID = identity.keyObjectID();
  request.algorithmName = std::string(algorithm.rawValue());
  request.digest = std::move(digest);
  // The clock is read once, and the deadline is computed from createdTicks, so the 90-second
  // window starts exactly at the stamped instant.
  request.createdTicks = TokenClock::now(ticks);
  request.deadlineTicks = TokenClock::deadline(lifetimeSeconds, request.createdTicks, ticks);
  return request;
}

TokenSignRequest TokenSignRequest::fromJSON(const platform::foundation::JSONObjectReader& reader) {
  TokenSignRequest request;
  request.requestID = reader.required<platform::foundation::UUID>(requestIDKey);
  request.activationID = reader.required<platform::foundation::UUID>(activationIDKey);
  request.certificateFingerprint = reader.required<platform::Bytes>(certificateFingerprintKey);
  request.keyObjectID = reader.required<std::string>(keyObjectIDKey);
  request.algorithmName = reader.required<std::string>(algorithmNameKey);
  request.digest = reader.required<platform::Bytes>(digestKey);
  // Fields are read by key, so their order in the text does not matter.
  request.deadlineTicks = reader.required<std::uint64_t>(deadlineTicksKey);
  request.createdTicks = reader.required<std::uint64_t>(createdTicksKey);
  return request;
}

platform::Bytes TokenSignRequest::encodedJSON() const {
  platform::foundation::JSONObjectWriter writer;
  writer.setUUID(requestIDKey, requestID)
      .setUUID(activationIDKey, activationID)
      .setBytes(certificateFingerprintKey, certificateFingerprint)
      .setString(keyObjectIDKey, keyObjectID)
      .setString(algorithmNameKey, algorithmName)
      .setBytes(digestKey, digest)
      .setUInt64(deadlineTicksKey, deadlineTicks)
      .setUInt64(createdTicksKey, createdTicks);
  return platform::bytesOf(writer.serialized());
}

SigningAlgorithm TokenSignRequest::validatedAlgorithm() const {
  // The checks run in this order (fingerprint size, key identifier length, algorithm name, then
  // digest length), and the first failure is the one thrown; a 31-byte fingerprint, for example,
  // is invalidInput.
  if (certificateFingerprint.size() != certificateFingerprintByteCount) throw TokenFailure::invalidInput;
  // std::string holds the UTF-8 bytes, so its size is the byte count.
  if (keyObjectID.size() > maximumKeyObjectIDByteCount) throw TokenFailure::invalidInput;
  // Any name that does not match exactly gives no algorithm, and that becomes invalidInput.
  const auto algorithm = SigningAlgorithm::fromRawValue(algorithmName);
  if (!algorithm) throw TokenFailure::invalidInput;
  // The digest length can be checked only once the algorithm is known.
  algorithm->validate(digest);
  return *algorithm;
}

}  // namespace corvanta
