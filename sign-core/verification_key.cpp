/*
 * Wraps a platform public key as plain data. The constructor accepts only a public RSA or
 * elliptic-curve key, and records its kind, size, external representation and the SHA-256
 * fingerprint of that representation; the platform key object itself is not kept. rebuilt()
 * recreates the platform key from the representation at most once per shared PlatformKey, and
 * every copy of a value shares that result. Both supports and verify go through supportingKey,
 * which checks the key kind, then rebuilds the key, then asks the platform whether it can verify
 * with the algorithm.
 */
#include "sign-core/verification_key.hpp"

#include "platform/security/certificate.hpp"
#include "platform/security/digest.hpp"
#include "sign-core/signing_error.hpp"

#include <mutex>

namespace corvanta {

namespace security = platform::security;

namespace {

// Any kind other than rsa maps to the elliptic-curve type, matching the two kinds the constructor
// lets through.
security::KeyType keyTypeOf(SigningAlgorithm::KeyKind kind) {
  return kind == SigningAlgorithm::KeyKind::rsa ? security::KeyType::rsa : security::KeyType::ecSECPrimeRandom;
}

}  // namespace

// The once_flag makes the rebuild run a single time across threads; when createKeyWithData fails,
// key stays empty and that failure is what every later call sees.
struct VerificationKey::PlatformKey {
  std::once_flag built;
  std::optional<security::Key> key;
};

// kind_ starts as rsa only so that it is initialised; the switch below sets it again or throws.
VerificationKey::VerificationKey(const security::Key& publicKey)
    : kind_(SigningAlgorithm::KeyKind::rsa), sizeInBits_(0), platformKey_(std::make_shared<PlatformKey>()) {
  const auto attributes = security::copyAttributes(publicKey);
  // Keys whose attributes cannot be read, and private keys, are rejected before any bytes are
  // exported.
  if (!attributes || attributes->keyClass != security::KeyClass::publicKey) throw SigningError::invalidPublicKey;
  auto representation = security::copyExternalRepresentation(publicKey);
  if (!representation) throw SigningError::invalidPublicKey;
  switch (attributes->keyType) {
    case security::KeyType::rsa: kind_ = SigningAlgorithm::KeyKind::rsa; break;
    case security::KeyType::ecSECPrimeRandom: kind_ = SigningAlgorithm::KeyKind::ellipticCurve; break;
    case security::KeyType::other: throw SigningError::invalidPublicKey;
  }
  sizeInBits_ = attributes->sizeInBits;
  // The hash is taken before the move below, because after the move *representation no longer
  // holds the bytes.
  fingerprint_ = security::sha256(*representation);
  representation_ = std::move(*representation);
}

VerificationKey VerificationKey::fromCertificateDER(platform::ByteView certificateDER) {
  const auto certificate = security::Certificate::createWithData(certificateDER);
  if (!certificate) throw SigningError::invalidPublicKey;
  const auto publicKey = certificate->copyKey();
  if (!publicKey) throw SigningError::invalidPublicKey;
  return VerificationKey(*publicKey);
}

const security::Key* VerificationKey::rebuilt() const {
  // Only a value moved from has none.
  if (!platformKey_) return nullptr;
  // Every copy holds the same representation_, so whichever copy runs the lambda first builds the
  // key that all copies then use.
  std::call_once(platformKey_->built, [this] {
    platformKey_->key = security::createKeyWithData(representation_,
                                                    {security::KeyClass::publicKey, keyTypeOf(kind_), sizeInBits_});
  });
  // The pointer stays valid while this value, or any copy sharing platformKey_, is alive.
  return platformKey_->key ? &*platformKey_->key : nullptr;
}

const security::Key* VerificationKey::supportingKey(SigningAlgorithm algorithm) const {
  // A key-kind mismatch is rejected before the rebuild, so asking about a wrong-kind algorithm
  // never triggers one.
  if (algorithm.keyKind() != kind_) return nullptr;
  const auto* key = rebuilt();
  if (key == nullptr || !security::isAlgorithmSupportedForVerification(*key, algorithm.securityAlgorithm())) {
    return nullptr;
  }
  return key;
}

bool VerificationKey::supports(SigningAlgorithm algorithm) const { return supportingKey(algorithm) != nullptr; }

void VerificationKey::verify(platform::ByteView signature, platform::ByteView digest,
                             SigningAlgorithm algorithm) const {
  algorithm.validate(digest);
  // A key that cannot be rebuilt ends here as algorithmKeyMismatch, before any invalidPublicKey.
  const auto* key = supportingKey(algorithm);
  if (key == nullptr) throw SigningError::algorithmKeyMismatch;
  if (!security::verifySignature(*key, algorithm.securityAlgorithm(), digest, signature)) {
    throw SigningError::invalidSignature;
  }
}

}  // namespace corvanta
