/*
 * Packs and unpacks the fixed-size signature section and makes and checks its Ed25519 signature
 * with OpenSSL. encode writes magic, version, loaded size (least significant byte first), digest
 * and signature into a zeroed array, and decode accepts only bytes of that exact shape. verify
 * rebuilds the signed message from the record and the decoded contents, then checks it against the
 * verifying key. sign and verifyingKeyOf serve the signing step. Each function that calls OpenSSL
 * holds an ErrorQueueScope while it does, and frees its key and context through the unique_ptr
 * deleters declared below.
 */
#include "platform/codesign/code_signature.hpp"

#include "platform/security/openssl_handles.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace platform::codesign::signature_format {

namespace {

using security::detail::ErrorQueueScope;
using security::detail::FreeWith;
using PkeyPointer = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using DigestContextPointer = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;

// The zero padding runs from just after the version byte (offset 9) up to loadedSizeOffset (16): 7
// bytes.
constexpr std::size_t paddingOffset = 9;

}  // namespace

Bytes encode(const Contents& contents) {
  // Value-initialised, so padding bytes 9 to 15 stay zero without being written.
  Bytes bytes{};
  std::copy(magic.begin(), magic.end(), bytes.begin());
  bytes[8] = version;
  for (std::size_t index = 0; index < loadedSizeSize; ++index) {
    // Least significant byte first: a loadedSize of 0x0102 gives bytes[16] = 0x02, bytes[17] =
    // 0x01 and zero in bytes 18 to 23.
    bytes[loadedSizeOffset + index] = static_cast<unsigned char>(contents.loadedSize >> (8 * index));
  }
  std::copy(contents.digest.begin(), contents.digest.end(), bytes.begin() + digestOffset);
  std::copy(contents.signature.begin(), contents.signature.end(), bytes.begin() + signatureOffset);
  return bytes;
}

std::optional<Contents> decode(std::span<const unsigned char, size> bytes) {
  // A version other than this one is refused rather than read with this layout.
  if (!std::equal(magic.begin(), magic.end(), bytes.begin()) || bytes[8] != version) return std::nullopt;
  const auto padding = bytes.subspan(paddingOffset, loadedSizeOffset - paddingOffset);
  // Requiring zero padding means only one byte string decodes to given contents, so
  // encode(decode(b)) gives back b.
  if (!std::all_of(padding.begin(), padding.end(), [](unsigned char byte) { return byte == 0; })) {
    return std::nullopt;
  }
  Contents contents;
  for (std::size_t index = 0; index < loadedSizeSize; ++index) {
    // loadedSize starts at 0, so OR-ing each shifted byte rebuilds exactly the value encode wrote.
    contents.loadedSize |= std::uint64_t{bytes[loadedSizeOffset + index]} << (8 * index);
  }
  std::copy_n(bytes.begin() + digestOffset, digestSize, contents.digest.begin());
  std::copy_n(bytes.begin() + signatureOffset, signatureSize, contents.signature.begin());
  return contents;
}

std::vector<unsigned char> signedMessage(const record_format::Bytes& record, std::uint64_t loadedSize,
                                         const Digest& digest) {
  // Every part has a fixed length: the message is sized once and filled in place.
  std::vector<unsigned char> message(messagePrefix.size() + record.size() + loadedSizeSize + digest.size());
  auto next = std::copy(messagePrefix.begin(), messagePrefix.end(), message.begin());
  next = std::copy(record.begin(), record.end(), next);
  // The same byte order as the section's loaded size field, so signer and verifier build identical
  // messages.
  for (std::size_t index = 0; index < loadedSizeSize; ++index) {
    *next++ = static_cast<unsigned char>(loadedSize >> (8 * index));
  }
  std::copy(digest.begin(), digest.end(), next);
  return message;
}

bool verify(const VerifyingKey& key, const record_format::Bytes& record, const Contents& contents) {
  const ErrorQueueScope errors;
  // A key the library refuses yields false, the same answer as a bad signature.
  const PkeyPointer publicKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  const DigestContextPointer context(EVP_MD_CTX_new());
  if (!publicKey || !context) return false;
  // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes to
  // one EVP_DigestVerify call.
  if (EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, publicKey.get(), nullptr) != 1) {
    return false;
  }
  const auto message = signedMessage(record, contents.loadedSize, contents.digest);
  return EVP_DigestVerify(context.get(), contents.signature.data(), contents.signature.size(), message.data(),
                          message.size()) == 1;
}

std::optional<Signature> sign(const SigningKey& key, std::span<const unsigned char> message) {
  const ErrorQueueScope errors;
  const PkeyPointer privateKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  const DigestContextPointer context(EVP_MD_CTX_new());
  if (!privateKey || !context) return std::nullopt;
  if (EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, privateKey.get(), nullptr) != 1) {
    return std::nullopt;
  }
  Signature signature{};
  // length goes in as the buffer's capacity and comes out as the bytes written; anything but 64 is
  // refused.
  std::size_t length = signature.size();
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

std::optional<VerifyingKey> verifyingKeyOf(const SigningKey& key) {
  const ErrorQueueScope errors;
  const PkeyPointer privateKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!privateKey) return std::nullopt;
  VerifyingKey verifyingKey{};
  std::size_t length = verifyingKey.size();
  // The public key is derived from the raw private seed; a length other than 32 is refused.
  if (EVP_PKEY_get_raw_public_key(privateKey.get(), verifyingKey.data(), &length) != 1 ||
      length != verifyingKey.size()) {
    return std::nullopt;
  }
  return verifyingKey;
}

}  // namespace platform::codesign::signature_format
