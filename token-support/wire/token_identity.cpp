/*
 * Builds, serializes and validates the identity the token host is given. The public constructor,
 * decode and keychainItems each run validatedProfile before they yield anything, while fromJSON
 * only reads the three fields. The certificate is parsed at most once per identity, through a
 * CertificateReading that all copies share; only the check against a date repeats on every call.
 * The fingerprint is computed once at construction, and the instance, key and certificate object
 * identifiers are all derived from it.
 */
#include "token-support/wire/token_identity.hpp"

#include "platform/security/digest.hpp"
#include "token-support/wire/token_failure.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace corvanta {

namespace {

// encodedJSON and fromJSON share these keys, so renaming one stops data written under the old key
// from decoding.
constexpr std::string_view versionKey = "version";
constexpr std::string_view activationIDKey = "activationID";
constexpr std::string_view certificateDERKey = "certificateDER";

}  // namespace

// Guards the single parse of the DER with a once_flag, so concurrent first callers parse it once
// and every later caller gets the stored profile or the stored exception.
class TokenIdentity::CertificateReading {
public:
  // The profile of the DER, or the reader's error for it, the same for every caller on every thread.
  CertificateProfile profile(platform::ByteView der) {
    // Only the first caller runs the lambda, and the others wait for it to finish. The der passed
    // by later calls is ignored, which holds up only because every caller passes its identity's
    // unchanging certificateDER_.
    std::call_once(once_, [&] {
      try {
        profile_.emplace(der);
      } catch (...) {
        // The exception is stored rather than allowed out of call_once, because an exception
        // escaping call_once leaves the flag unset and the next caller would parse again.
        error_ = std::current_exception();
      }
    });
    if (error_) std::rethrow_exception(error_);
    // Returns a copy, so nothing a caller does to the profile reaches the shared one.
    return *profile_;
  }

private:
  std::once_flag once_;
  std::optional<CertificateProfile> profile_;
  std::exception_ptr error_;
};

// Performs no validation. The fingerprint hashes the member certificateDER_, not the moved-from
// parameter; this works because the members are initialized in declaration order and
// certificateDER_ is declared before certificateFingerprint_.
TokenIdentity::TokenIdentity(std::int64_t version, platform::foundation::UUID activationID, platform::Bytes certificateDER)
    : version_(version),
      activationID_(activationID),
      certificateDER_(std::move(certificateDER)),
      certificateFingerprint_(platform::security::sha256(certificateDER_)),
      reading_(std::make_shared<CertificateReading>()) {}

TokenIdentity::TokenIdentity(platform::foundation::UUID activationID, platform::Bytes certificateDER,
                             std::chrono::system_clock::time_point now)
    : TokenIdentity(currentVersion, activationID, std::move(certificateDER)) {
  // The result is discarded, so its only effect is the throw: an unusable certificate never yields
  // a constructed identity.
  validatedProfile(now);
}

TokenIdentity TokenIdentity::fromJSON(const platform::foundation::JSONObjectReader& reader) {
  auto version = reader.required<std::int64_t>(versionKey);
  auto activationID = reader.required<platform::foundation::UUID>(activationIDKey);
  auto certificateDER = reader.required<platform::Bytes>(certificateDERKey);
  return TokenIdentity(version, activationID, std::move(certificateDER));
}

TokenIdentity TokenIdentity::decode(platform::ByteView json, std::chrono::system_clock::time_point now) {
  // The size is checked before any parsing, so 131073 bytes is refused unread.
  if (json.size() > maximumJSONByteCount) throw TokenFailure::invalidConfiguration;
  auto identity = platform::foundation::decodeJSON<TokenIdentity>(json);
  // decodeJSON checks only the form, so this call is what rejects a wrong version or an unusable
  // certificate.
  identity.validatedProfile(now);
  return identity;
}

platform::Bytes TokenIdentity::encodedJSON() const {
  platform::foundation::JSONObjectWriter writer;
  writer.setInt64(versionKey, version_).setUUID(activationIDKey, activationID_).setBytes(certificateDERKey, certificateDER_);
  return platform::bytesOf(writer.serialized());
}

// A 32-byte SHA-256 gives 64 hexadecimal characters, and the same DER always gives the same
// identifier.
std::string TokenIdentity::instanceID() const { return platform::foundation::lowercaseHex(certificateFingerprint_); }

std::string TokenIdentity::keyObjectID() const { return "key:" + instanceID(); }

std::string TokenIdentity::certificateObjectID() const { return "cert:" + instanceID(); }

CertificateProfile TokenIdentity::validatedProfile(std::chrono::system_clock::time_point date) const {
  if (version_ != currentVersion) throw TokenFailure::invalidConfiguration;
  // This runs before the reader, so an empty or oversized DER is never parsed and no error for it
  // is cached.
  if (certificateDER_.empty() || certificateDER_.size() > maximumCertificateByteCount) {
    throw TokenFailure::invalidConfiguration;
  }
  auto profile = reading_->profile(certificateDER_);
  // A single issue at the given date is enough to refuse the certificate.
  if (!profile.issues(date).empty()) throw TokenFailure::invalidConfiguration;
  return profile;
}

std::vector<platform::tokenkit::KeychainItem> TokenIdentity::keychainItems(std::chrono::system_clock::time_point now) const {
  using platform::tokenkit::Operation;
  // Validation comes first, so no items are built for a certificate that cannot be used at `now`.
  validatedProfile(now);
  auto certificate = platform::tokenkit::makeCertificateItem(certificateDER_, certificateObjectID());
  if (!certificate) throw TokenFailure::invalidConfiguration;
  auto key = platform::tokenkit::makeKeyItem(certificateDER_, keyObjectID());
  if (!key) throw TokenFailure::invalidConfiguration;

  certificate->label = keychainLabel;
  key->label = keychainLabel;
  key->canSign = true;
  key->canDecrypt = false;
  key->canPerformKeyExchange = false;
  key->isSuitableForLogin = false;
  // Signing always goes through an authentication under the constraint, which the token extension
  // answers with its one-time code prompt; the other two operations are never allowed.
  key->constraints = {
      {Operation::signData, std::string(approvalConstraint)},
      {Operation::decryptData, false},
      {Operation::performKeyExchange, false},
  };
  // The certificate item comes first and the key item second.
  return {std::move(*certificate), std::move(*key)};
}

}  // namespace corvanta
