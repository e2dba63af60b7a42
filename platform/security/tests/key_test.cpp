/*
 * Tests the key layer end to end: the attributes it reports, the external representation it
 * writes, both parsers, which algorithms it admits, and signature verification. Keys are generated
 * once and reached through keys(). Most tests walk a table of named cases under SCOPED_TRACE, so a
 * failure names its row. After each refused input the tests check that ERR_peek_error() is 0, so
 * every path through the layer, failing ones included, must leave the library's per-thread error
 * queue empty. The last test calls the library directly to show why a verification answer counts
 * only when it is exactly 1.
 */
#include "platform/security/key.hpp"

#include "platform/security/certificate.hpp"
#include "platform/security/digest.hpp"
#include "platform/security/key_algorithm_table.hpp"
#include "platform/security/testing/shared_test_keys.hpp"
#include "platform/security/testing/signature_forms.hpp"
#include "platform/security/testing/test_key.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

namespace platform::security {

// Google Test finds this printer by argument-dependent lookup, which is why it sits in the
// namespace of KeyAttributes and not in the anonymous one. A failed comparison then prints, for
// example, "public rsa 2048" instead of raw bytes, also when the value is inside std::optional.
void PrintTo(const KeyAttributes& attributes, std::ostream* out) {
  *out << (attributes.keyClass == KeyClass::publicKey ? "public " : "private ")
       << (attributes.keyType == KeyType::rsa ? "rsa " : attributes.keyType == KeyType::ecSECPrimeRandom ? "ec " : "other ")
       << attributes.sizeInBits;
}

namespace {

using testing::Curve;
using testing::TestKey;

// Key generation is the slow part of these tests; every test shares one key of each kind: the
// common ones, and the kinds that the layer must refuse.
struct SharedKeys : testing::SharedTestKeys {
  // The common keys (rsa2048, rsa2047, p256, p384, p521 and their altered forms) come from the
  // shared set; the members below add the kinds that only these tests need.
  SharedKeys() : SharedTestKeys(testing::sharedTestKeys()) {}

  // Four kinds that must come out as KeyType::other and be refused: an elliptic curve other than
  // P-256, P-384 and P-521, an Ed25519 key, a 1024-bit DSA key and an RSA-PSS key.
  TestKey secp256k1 = TestKey::ecOnNamedCurve("secp256k1");
  TestKey ed25519 = TestKey::ed25519();
  TestKey dsa = TestKey::dsa(1024);
  TestKey rsaPss = TestKey::rsaPss(2048);
};

// A function-local static is built on the first call, with initialisation that C++ makes
// thread-safe, and lives until the test program ends, so key generation is paid once. Handing out
// a const reference keeps tests from changing keys that other tests use.
const SharedKeys& keys() {
  static const SharedKeys shared;
  return shared;
}

// Throws instead of returning an optional so a case table can build a Key in one expression;
// Google Test reports an exception that escapes a test body as a failure of that test.
Key keyFromSpki(const Bytes& der) {
  auto key = Key::fromSubjectPublicKeyInfo(der);
  if (!key) throw std::runtime_error("SubjectPublicKeyInfo not accepted");
  return std::move(*key);
}

// --- attributes -------------------------------------------------------------------------------

TEST(KeyAttributes, ClassTypeAndSizeOfEachKind) {
  // Each key is built by a function only when its row is checked, so a throw from keyFromSpki
  // fails inside that row's trace. An expected value of none covers the key with no library
  // object.
  struct Case {
    std::string name;
    std::function<Key()> key;
    std::optional<KeyAttributes> expected;
  };
  const auto& k = keys();
  const Case cases[] = {
      {"RSA-2048", [&] { return k.rsa2048.publicKey(); }, KeyAttributes{KeyClass::publicKey, KeyType::rsa, 2048}},
      // The platform reports the modulus byte length, not its bit length.
      {"RSA-2047", [&] { return k.rsa2047.publicKey(); }, KeyAttributes{KeyClass::publicKey, KeyType::rsa, 2048}},
      {"RSA private", [&] { return k.rsa2048.privateKey(); },
       KeyAttributes{KeyClass::privateKey, KeyType::rsa, 2048}},
      {"P-256", [&] { return k.p256.publicKey(); },
       KeyAttributes{KeyClass::publicKey, KeyType::ecSECPrimeRandom, 256}},
      {"P-384", [&] { return k.p384.publicKey(); },
       KeyAttributes{KeyClass::publicKey, KeyType::ecSECPrimeRandom, 384}},
      {"P-521", [&] { return k.p521.publicKey(); },
       KeyAttributes{KeyClass::publicKey, KeyType::ecSECPrimeRandom, 521}},
      {"P-256 private", [&] { return k.p256.privateKey(); },
       KeyAttributes{KeyClass::privateKey, KeyType::ecSECPrimeRandom, 256}},
      {"P-256 compressed SPKI", [&] { return keyFromSpki(k.p256.withCompressedPoint().subjectPublicKeyInfo()); },
       KeyAttributes{KeyClass::publicKey, KeyType::ecSECPrimeRandom, 256}},
      // Explicit parameters are reported under the matching curve's name; they are still refused.
      {"P-256 explicit parameters",
       [&] { return keyFromSpki(k.p256.withExplicitCurveParameters().subjectPublicKeyInfo()); },
       KeyAttributes{KeyClass::publicKey, KeyType::other, 256}},
      {"secp256k1", [&] { return k.secp256k1.publicKey(); }, KeyAttributes{KeyClass::publicKey, KeyType::other, 256}},
      {"RSA-PSS", [&] { return k.rsaPss.publicKey(); }, KeyAttributes{KeyClass::publicKey, KeyType::other, 2048}},
      {"DSA", [&] { return k.dsa.publicKey(); }, KeyAttributes{KeyClass::publicKey, KeyType::other, 1024}},
      {"Ed25519", [&] { return k.ed25519.publicKey(); }, KeyAttributes{KeyClass::publicKey, KeyType::other, 256}},
      {"Ed25519 private", [&] { return k.ed25519.privateKey(); },
       KeyAttributes{KeyClass::privateKey, KeyType::other, 256}},
      {"no key object", [] { return Key(nullptr); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under optional equality a present value must match all three fields, and none matches only
    // none.
    EXPECT_EQ(copyAttributes(c.key()), c.expected);
    // Even the refused kinds must leave no error behind for the next caller on this thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// --- external representation ------------------------------------------------------------------

TEST(KeyRepresentation, RsaIsThePkcs1PublicKey) {
  const auto representation = copyExternalRepresentation(keys().rsa2048.publicKey());
  ASSERT_TRUE(representation);
  // SEQUENCE (266 bytes) { INTEGER n (257 bytes: a 00 before the high bit), INTEGER e }.
  ASSERT_EQ(representation->size(), 270u);
  // 30 82 01 0A is a SEQUENCE with a two-byte length, 0x010A = 266, so the whole is 4 + 266 = 270
  // bytes. 02 82 01 01 opens the 257-byte modulus INTEGER, whose first content byte is the 00.
  EXPECT_EQ(Bytes(representation->begin(), representation->begin() + 9),
            (Bytes{0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00}));
  EXPECT_EQ(Bytes(representation->end() - 5, representation->end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
}

TEST(KeyRepresentation, EllipticCurveIsTheUncompressedPointPaddedToTheFieldSize) {
  for (const auto* key : {&keys().p256, &keys().p384, &keys().p521}) {
    const auto attributes = copyAttributes(key->publicKey());
    ASSERT_TRUE(attributes);
    SCOPED_TRACE(attributes->sizeInBits);
    const auto representation = copyExternalRepresentation(key->publicKey());
    ASSERT_TRUE(representation);
    // (bits + 7) / 8 is the field size in bytes. 256 gives 32 and 65 bytes in all, 384 gives 48
    // and 97, and 521 gives 66 and 133, so a P-521 coordinate is padded with zero bits up to a
    // whole byte.
    EXPECT_EQ(representation->size(), 1 + 2 * static_cast<std::size_t>((attributes->sizeInBits + 7) / 8));
    EXPECT_EQ(representation->front(), 0x04);
  }
}

// A key read from a compressed point must be written out uncompressed. Otherwise two encodings of
// one key would give two representations, and two digests of it.
TEST(KeyRepresentation, CompressedAndUncompressedPointGiveTheSameRepresentation) {
  const auto& key = keys().p256;
  const auto uncompressed = copyExternalRepresentation(keyFromSpki(key.subjectPublicKeyInfo()));
  const auto compressed = copyExternalRepresentation(keyFromSpki(key.withCompressedPoint().subjectPublicKeyInfo()));
  ASSERT_TRUE(uncompressed);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(*compressed, *uncompressed);
  EXPECT_EQ(sha256(*compressed), sha256(*uncompressed));
}

// Private keys, keys of the other kinds and a key with no library object all get none, as the
// header rules: only public RSA and named-curve keys have a representation.
TEST(KeyRepresentation, NoneForKeysWithoutOne) {
  const auto& k = keys();
  EXPECT_FALSE(copyExternalRepresentation(k.rsa2048.privateKey()));
  EXPECT_FALSE(copyExternalRepresentation(k.p256.privateKey()));
  EXPECT_FALSE(copyExternalRepresentation(k.secp256k1.publicKey()));
  EXPECT_FALSE(copyExternalRepresentation(keyFromSpki(k.p256.withExplicitCurveParameters().subjectPublicKeyInfo())));
  EXPECT_FALSE(copyExternalRepresentation(k.rsaPss.publicKey()));
  EXPECT_FALSE(copyExternalRepresentation(k.dsa.publicKey()));
  EXPECT_FALSE(copyExternalRepresentation(k.ed25519.publicKey()));
  EXPECT_FALSE(copyExternalRepresentation(Key(nullptr)));
}

// --- SubjectPublicKeyInfo ---------------------------------------------------------------------

TEST(KeyFromSubjectPublicKeyInfo, OnlyExactlyOneDerElement) {
  // The plain DER must be accepted first, or the refusals below would prove nothing.
  const auto spki = keys().p256.subjectPublicKeyInfo();
  EXPECT_TRUE(Key::fromSubjectPublicKeyInfo(spki));

  auto trailing = spki;
  trailing.push_back(0x00);
  auto truncated = spki;
  truncated.pop_back();
  // The same structure with the outer length in a padded long form (89 → 81 59).
  ASSERT_EQ(spki[1], 0x59);
  // 0x59 is 89, which is under 128, so DER requires the one-byte short form; 81 59 states the same
  // length in BER's long form. Copying from index 1 keeps the 59 and all the content after the new
  // 30 81.
  Bytes paddedLength{0x30, 0x81};
  paddedLength.insert(paddedLength.end(), spki.begin() + 1, spki.end());
  // Besides the three altered forms, two more inputs must be refused: no bytes at all, and an
  // empty SEQUENCE, which is well-formed DER but holds no key.
  for (const auto& bytes : {trailing, truncated, paddedLength, Bytes{}, Bytes{0x30, 0x00}}) {
    EXPECT_FALSE(Key::fromSubjectPublicKeyInfo(bytes));
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// --- rebuilding from the representation -------------------------------------------------------

Bytes representationOf(const TestKey& key) {
  // Throws so the result can be used directly inside case tables and loops; a key without a
  // representation fails the test there.
  auto representation = copyExternalRepresentation(key.publicKey());
  if (!representation) throw std::runtime_error("no representation");
  return *representation;
}

TEST(KeyCreateWithData, RebuildsTheSameKey) {
  const auto& k = keys();
  // rsa2047 is included because it reports size 2048 and must still rebuild under that attribute.
  // The three curves cover each point length.
  for (const auto* key : {&k.rsa2048, &k.rsa2047, &k.p256, &k.p384, &k.p521}) {
    const auto attributes = copyAttributes(key->publicKey());
    ASSERT_TRUE(attributes);
    const auto rebuilt = createKeyWithData(representationOf(*key), *attributes);
    ASSERT_TRUE(rebuilt);
    // EVP_PKEY_eq returns 1 only when both keys have the same public parts. So the rebuilt key is
    // the original key, not just one with matching attributes.
    EXPECT_EQ(EVP_PKEY_eq(rebuilt->native(), key->native()), 1);
    EXPECT_EQ(copyAttributes(*rebuilt), attributes);
    EXPECT_EQ(copyExternalRepresentation(*rebuilt), representationOf(*key));
  }
}

// Each row either breaks the bytes or gives attributes the bytes do not fit. Every row must give
// none and leave no library error.
TEST(KeyCreateWithData, RefusesDataThatDoNotMakeTheKey) {
  const auto& k = keys();
  const KeyAttributes rsa{KeyClass::publicKey, KeyType::rsa, 2048};
  const KeyAttributes p256{KeyClass::publicKey, KeyType::ecSECPrimeRandom, 256};
  const auto rsaData = representationOf(k.rsa2048);
  const auto point = representationOf(k.p256);

  auto withByte = [](Bytes bytes, std::uint8_t byte) {
    bytes.push_back(byte);
    return bytes;
  };
  auto withFirst = [](Bytes bytes, std::uint8_t byte) {
    bytes[0] = byte;
    return bytes;
  };
  auto offCurve = point;
  // Changing the lowest bit of Y moves the point off P-256 but keeps its length and prefix, so
  // checking length and prefix alone would pass it.
  offCurve.back() ^= 0x01;
  // The compressed form of the same point: 02 or 03 by the parity of Y, then X.
  Bytes compressed(point.begin(), point.begin() + 33);
  // 33 is the prefix byte plus the 32-byte X of P-256; P-256 needs the 65-byte uncompressed form,
  // so this point must be refused.
  compressed[0] = (point.back() & 1) ? 0x03 : 0x02;
  Bytes rsaPaddedLength{0x30, 0x83, 0x00};
  // 30 82 01 0A becomes 30 83 00 01 0A: the same length of 266, written in three bytes with a
  // leading zero, which only BER allows. Starting at begin() + 2 keeps 01 0A and the content.
  rsaPaddedLength.insert(rsaPaddedLength.end(), rsaData.begin() + 2, rsaData.end());

  struct Case {
    std::string name;
    Bytes data;
    KeyAttributes attributes;
  };
  // The size rows check how the curve is chosen. A 65-byte point cannot match P-384's 97 bytes,
  // and 224 names none of the three curves. The P-384 row is the reverse case: 97 bytes under size
  // 256.
  const Case cases[] = {
      {"RSA with a trailing byte", withByte(rsaData, 0x00), rsa},
      {"RSA with a padded length", rsaPaddedLength, rsa},
      {"RSA truncated", Bytes(rsaData.begin(), rsaData.end() - 1), rsa},
      {"RSA as a private key", rsaData, {KeyClass::privateKey, KeyType::rsa, 2048}},
      {"RSA data as an elliptic-curve key", rsaData, {KeyClass::publicKey, KeyType::ecSECPrimeRandom, 256}},
      {"RSA data of another type", rsaData, {KeyClass::publicKey, KeyType::other, 2048}},
      {"the P-256 point as RSA", point, rsa},
      {"point off the curve", offCurve, p256},
      {"point with a trailing byte", withByte(point, 0x00), p256},
      {"point one byte short", Bytes(point.begin(), point.end() - 1), p256},
      {"compressed point", compressed, p256},
      {"hybrid prefix 06", withFirst(point, 0x06), p256},
      {"prefix 00", withFirst(point, 0x00), p256},
      {"P-256 point under size 384", point, {KeyClass::publicKey, KeyType::ecSECPrimeRandom, 384}},
      {"P-256 point under size 224", point, {KeyClass::publicKey, KeyType::ecSECPrimeRandom, 224}},
      {"P-384 point under size 256", representationOf(k.p384), p256},
      {"point as a private key", point, {KeyClass::privateKey, KeyType::ecSECPrimeRandom, 256}},
      {"empty", {}, p256},
      {"empty RSA", {}, rsa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(createKeyWithData(c.data, c.attributes));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// An element in DER with the shortest length form; the content is taken as given.
Bytes derElement(std::uint8_t tag, const Bytes& content) {
  Bytes bytes{tag};
  const auto size = content.size();
  // Lengths of 256 and up use 82 followed by two bytes, for example 266 becomes 82 01 0A. The low
  // byte is pushed below, where the cast keeps only the bottom eight bits.
  if (size >= 0x100) bytes.insert(bytes.end(), {0x82, static_cast<std::uint8_t>(size >> 8)});
  // Lengths from 128 to 255 use 81 followed by one byte; under 128 the single length byte is the
  // short form.
  if (size >= 0x80 && size < 0x100) bytes.push_back(0x81);
  bytes.push_back(static_cast<std::uint8_t>(size));
  bytes.insert(bytes.end(), content.begin(), content.end());
  return bytes;
}

Bytes concatenated(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Builds an RSAPublicKey, SEQUENCE { INTEGER n, INTEGER e }, from raw INTEGER contents. A test can
// then write integers with redundant zeros or a set sign bit, forms a key would never be encoded
// with.
Bytes rsaPublicKeyWith(const Bytes& modulusContent, const Bytes& exponentContent) {
  return derElement(0x30, concatenated(derElement(0x02, modulusContent), derElement(0x02, exponentContent)));
}

Bytes rsaSubjectPublicKeyInfoAround(const Bytes& rsaPublicKey) {
  const Bytes rsaEncryption{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  // A SubjectPublicKeyInfo is SEQUENCE { algorithm, BIT STRING }. The BIT STRING's first content
  // byte, 00, counts its unused bits, and the RSAPublicKey follows it.
  return derElement(0x30, concatenated(rsaEncryption, derElement(0x03, concatenated({0x00}, rsaPublicKey))));
}

// The library reads an RSA key whose INTEGERs only BER allows, and takes a negative modulus for
// its magnitude: the key it gives is not the one the bytes say.
TEST(KeyRsaIntegers, OnlyTheirDerFormMakesAKey) {
  // The modulus starts at offset 9, past the header checked in RsaIsThePkcs1PublicKey, 00 pad
  // included. It holds the 256 magnitude bytes, the first with its high bit set.
  const auto canonical = representationOf(keys().rsa2048);
  // 30 82 01 0A 02 82 01 01 00 <modulus, 256 bytes, high bit set> 02 03 01 00 01
  const Bytes modulus(canonical.begin() + 9, canonical.begin() + 9 + 256);
  const Bytes exponent{0x01, 0x00, 0x01};
  // These assertions check the helpers first. One pad byte reproduces the layer's own output, and
  // the wrapper reproduces the test key's SubjectPublicKeyInfo, so each case differs from a valid
  // key only in its INTEGERs.
  ASSERT_EQ(rsaPublicKeyWith(concatenated({0x00}, modulus), exponent), canonical);
  ASSERT_EQ(rsaSubjectPublicKeyInfoAround(canonical), keys().rsa2048.subjectPublicKeyInfo());
  const KeyAttributes rsa{KeyClass::publicKey, KeyType::rsa, 2048};
  EXPECT_TRUE(Key::fromSubjectPublicKeyInfo(rsaSubjectPublicKeyInfoAround(canonical)));
  EXPECT_TRUE(createKeyWithData(canonical, rsa));

  struct Case {
    std::string name;
    Bytes rsaPublicKey;
  };
  // The modulus's high bit is set, so one 00 pad is needed and a second one is redundant; without
  // any pad the INTEGER is negative. The exponent 01 00 01 has its high bit clear, so any 00
  // before it is redundant.
  const Case cases[] = {
      {"modulus with a redundant 00", rsaPublicKeyWith(concatenated({0x00, 0x00}, modulus), exponent)},
      {"negative modulus", rsaPublicKeyWith(modulus, exponent)},
      {"exponent with a redundant 00", rsaPublicKeyWith(concatenated({0x00}, modulus), {0x00, 0x01, 0x00, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spki = rsaSubjectPublicKeyInfoAround(c.rsaPublicKey);
    const unsigned char* cursor = spki.data();
    // d2i_PUBKEY moves cursor past what it parsed. The assertion shows the library alone accepts
    // each of these byte strings, so the refusals that follow come from the layer and not from a
    // parse failure.
    const PkeyPointer lenient(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(Key::fromSubjectPublicKeyInfo(spki));
    EXPECT_FALSE(createKeyWithData(c.rsaPublicKey, rsa));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// --- algorithm support ------------------------------------------------------------------------

TEST(KeyAlgorithmSupport, ByAlgorithmFamilyOnly) {
  const auto& k = keys();
  const auto rsa = k.rsa2048.publicKey();
  const auto ec = k.p256.publicKey();
  for (const auto algorithm : {keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256, keyAlgorithm::rsaSignatureDigestPKCS1v15SHA384,
                               keyAlgorithm::rsaSignatureDigestPKCS1v15SHA512}) {
    SCOPED_TRACE(algorithm);
    EXPECT_TRUE(isAlgorithmSupportedForVerification(rsa, algorithm));
    EXPECT_FALSE(isAlgorithmSupportedForVerification(ec, algorithm));
  }
  for (const auto algorithm : {keyAlgorithm::ecdsaSignatureDigestX962SHA256, keyAlgorithm::ecdsaSignatureDigestX962SHA384,
                               keyAlgorithm::ecdsaSignatureDigestX962SHA512}) {
    SCOPED_TRACE(algorithm);
    EXPECT_TRUE(isAlgorithmSupportedForVerification(ec, algorithm));
    EXPECT_FALSE(isAlgorithmSupportedForVerification(rsa, algorithm));
  }
  // Identifiers are compared as exact text. A message algorithm, SHA1, a lower-case hash name, the
  // empty text and another naming style are all refused for both keys.
  const KeyAlgorithm refused[] = {
      keyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, keyAlgorithm::ecdsaSignatureMessageX962SHA256,
      "algid:sign:RSA:digest-PKCS1v15:SHA1", "algid:sign:RSA:digest-PKCS1v15:sha256", "", "rsaPKCS1SHA256"};
  for (const auto algorithm : refused) {
    SCOPED_TRACE(algorithm);
    EXPECT_FALSE(isAlgorithmSupportedForVerification(rsa, algorithm));
    EXPECT_FALSE(isAlgorithmSupportedForVerification(ec, algorithm));
  }
  // Support also depends on the key: a private key, a curve other than the three and RSA-PSS each
  // get false, even for an algorithm of their own family.
  EXPECT_FALSE(isAlgorithmSupportedForVerification(k.rsa2048.privateKey(), keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256));
  EXPECT_FALSE(isAlgorithmSupportedForVerification(k.secp256k1.publicKey(), keyAlgorithm::ecdsaSignatureDigestX962SHA256));
  EXPECT_FALSE(isAlgorithmSupportedForVerification(k.rsaPss.publicKey(), keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256));
}

// The length a digest algorithm takes is its hash's output, the same hash verification uses; a
// message algorithm or an unknown text has no digest length.
TEST(KeyAlgorithmDigestLength, EachDigestAlgorithmTakesItsHashsOutput) {
  for (const auto& algorithm : digestSigningAlgorithms) {
    SCOPED_TRACE(algorithm.identifier);
    // detail::findDigestAlgorithm is the table that verification looks up, and EVP_MD_get_size
    // gives that hash's output length in bytes. So the 32, 48 and 64 in digestSigningAlgorithms
    // must match the hash verification actually uses.
    const auto verified = detail::findDigestAlgorithm(algorithm.identifier);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(algorithm.digestByteCount, static_cast<std::size_t>(EVP_MD_get_size(verified->md())));
    EXPECT_EQ(digestByteCount(algorithm.identifier), algorithm.digestByteCount);
  }
  // The trailing space and the lower-case sha256 show the lookup compares exactly, with no
  // trimming or case folding.
  const KeyAlgorithm none[] = {keyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, keyAlgorithm::ecdsaSignatureMessageX962SHA512,
                               "algid:sign:ECDSA:digest-X962:sha256", "algid:sign:ECDSA:digest-X962:SHA256 ", "", "alg"};
  for (const auto algorithm : none) EXPECT_EQ(digestByteCount(algorithm), std::nullopt) << algorithm;
}

// --- verification -----------------------------------------------------------------------------

TEST(KeyVerifySignature, EveryDigestAlgorithmOnEveryCurve) {
  const auto& k = keys();
  const auto message = bytesOf("corvanta");
  struct Case {
    const TestKey& key;
    KeyAlgorithm algorithm;
    Bytes digest;
  };
  // Some rows pair a digest with an order of a different length: SHA-512's 64 bytes on P-256,
  // whose order takes 32, and SHA-256's 32 bytes on P-521, whose order takes 66.
  const Case cases[] = {
      {k.rsa2048, keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256, sha256(message)},
      {k.rsa2048, keyAlgorithm::rsaSignatureDigestPKCS1v15SHA384, sha384(message)},
      {k.rsa2048, keyAlgorithm::rsaSignatureDigestPKCS1v15SHA512, sha512(message)},
      {k.rsa2047, keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256, sha256(message)},
      {k.p256, keyAlgorithm::ecdsaSignatureDigestX962SHA256, sha256(message)},
      // A digest longer than the order is truncated, as the platform does.
      {k.p256, keyAlgorithm::ecdsaSignatureDigestX962SHA512, sha512(message)},
      {k.p384, keyAlgorithm::ecdsaSignatureDigestX962SHA384, sha384(message)},
      {k.p521, keyAlgorithm::ecdsaSignatureDigestX962SHA512, sha512(message)},
      {k.p521, keyAlgorithm::ecdsaSignatureDigestX962SHA256, sha256(message)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    // sign uses the test key's private half; verification then gets only the public key.
    const auto signature = c.key.sign(c.algorithm, c.digest);
    EXPECT_TRUE(verifySignature(c.key.publicKey(), c.algorithm, c.digest, signature));
  }
}

TEST(KeyVerifySignature, EveryMalformedOrWrongSignatureIsRefused) {
  const auto& k = keys();
  const auto digest = sha256(bytesOf("corvanta"));
  const auto ecdsa = k.p256.sign(keyAlgorithm::ecdsaSignatureDigestX962SHA256, digest);
  const auto rsa = k.rsa2048.sign(keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256, digest);
  // Each altered signature below starts from one that verifies here, so a refusal can only come
  // from the alteration.
  ASSERT_TRUE(verifySignature(k.p256.publicKey(), keyAlgorithm::ecdsaSignatureDigestX962SHA256, digest, ecdsa));
  ASSERT_TRUE(verifySignature(k.rsa2048.publicKey(), keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256, digest, rsa));

  const auto ecdsaLongFormLength = testing::ecdsaWithLongFormLength(ecdsa);
  auto ecdsaTrailing = ecdsa;
  ecdsaTrailing.push_back(0x00);
  const auto ecdsaRaw = testing::ecdsaAsRawPair(ecdsa, 32);
  auto ecdsaFlipped = ecdsa;
  ecdsaFlipped[ecdsa.size() / 2] ^= 0x01;
  auto rsaFlipped = rsa;
  rsaFlipped[rsa.size() / 2] ^= 0x01;
  // A 00 in front makes the signature 257 bytes against a 256-byte modulus. Read as a number it
  // has the same value, so only a length check can refuse it.
  Bytes rsaExtraZero{0x00};
  rsaExtraZero.insert(rsaExtraZero.end(), rsa.begin(), rsa.end());
  // The stripped row needs a signature whose first byte is 00: without that byte it has the same
  // value in 255 bytes. The assertion confirms that the full-length form verifies.
  const auto [zeroDigest, zeroSignature] = testing::rsaSignatureWithLeadingZero(k.rsa2048);
  ASSERT_TRUE(
      verifySignature(k.rsa2048.publicKey(), keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256, zeroDigest, zeroSignature));
  const Bytes rsaStrippedZero(zeroSignature.begin() + 1, zeroSignature.end());
  auto otherDigest = digest;
  otherDigest[0] ^= 0x01;

  struct Case {
    std::string name;
    const TestKey& key;
    KeyAlgorithm algorithm;
    Bytes digest;
    Bytes signature;
  };
  const auto ecdsa256 = keyAlgorithm::ecdsaSignatureDigestX962SHA256;
  const auto rsa256 = keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256;
  // The 48-byte digest under SHA-256 and the 32-byte digest under SHA-384 have the wrong length
  // for their algorithm (32 and 48 bytes). digestByteCount refuses them as bad input, whatever the
  // signature.
  const Case cases[] = {
      {"ECDSA with a long-form DER length", k.p256, ecdsa256, digest, ecdsaLongFormLength},
      {"ECDSA with a trailing byte", k.p256, ecdsa256, digest, ecdsaTrailing},
      {"ECDSA as raw r||s", k.p256, ecdsa256, digest, ecdsaRaw},
      {"ECDSA with one byte flipped", k.p256, ecdsa256, digest, ecdsaFlipped},
      {"ECDSA over another digest", k.p256, ecdsa256, otherDigest, ecdsa},
      {"ECDSA empty", k.p256, ecdsa256, digest, {}},
      {"ECDSA under another key", k.p384, keyAlgorithm::ecdsaSignatureDigestX962SHA256, digest, ecdsa},
      {"ECDSA with a 48-byte digest under SHA-256", k.p256, ecdsa256, sha384(bytesOf("corvanta")),
       k.p256.sign(keyAlgorithm::ecdsaSignatureDigestX962SHA384, sha384(bytesOf("corvanta")))},
      {"ECDSA signature under the RSA algorithm", k.p256, rsa256, digest, ecdsa},
      {"ECDSA under a message algorithm", k.p256, keyAlgorithm::ecdsaSignatureMessageX962SHA256, digest, ecdsa},
      {"RSA with one byte flipped", k.rsa2048, rsa256, digest, rsaFlipped},
      {"RSA with an extra leading 00", k.rsa2048, rsa256, digest, rsaExtraZero},
      {"RSA with its leading 00 stripped", k.rsa2048, rsa256, zeroDigest, rsaStrippedZero},
      {"RSA with the DigestInfo of SHA3-256", k.rsa2048, rsa256, digest,
       testing::rsaSignatureNamingHash(k.rsa2048, "SHA3-256", digest)},
      {"RSA signature checked under SHA-384", k.rsa2048, keyAlgorithm::rsaSignatureDigestPKCS1v15SHA384, digest, rsa},
      {"RSA over another digest", k.rsa2048, rsa256, otherDigest, rsa},
      {"RSA under the ECDSA algorithm", k.rsa2048, ecdsa256, digest, rsa},
      {"RSA under a message algorithm", k.rsa2048, keyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, digest, rsa},
      {"RSA empty", k.rsa2048, rsa256, digest, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verifySignature(c.key.publicKey(), c.algorithm, c.digest, c.signature));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(KeyVerifySignature, KeysOutsideTheSupportedOnesVerifyNothing) {
  const auto& k = keys();
  const auto digest = sha256(bytesOf("corvanta"));
  const auto ecdsa256 = keyAlgorithm::ecdsaSignatureDigestX962SHA256;
  const auto onK1 = k.secp256k1.sign(ecdsa256, digest);
  const auto explicitKey = keyFromSpki(k.p256.withExplicitCurveParameters().subjectPublicKeyInfo());
  const auto onP256 = k.p256.sign(ecdsa256, digest);
  const auto rsa = k.rsa2048.sign(keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256, digest);
  // Each signature is right for its key; only the key is not one the layer takes.
  EXPECT_FALSE(verifySignature(k.secp256k1.publicKey(), ecdsa256, digest, onK1));
  EXPECT_FALSE(verifySignature(explicitKey, ecdsa256, digest, onP256));
  EXPECT_FALSE(verifySignature(k.p256.privateKey(), ecdsa256, digest, onP256));
  EXPECT_FALSE(verifySignature(k.rsa2048.privateKey(), keyAlgorithm::rsaSignatureDigestPKCS1v15SHA256, digest, rsa));
  // A Key with no library object must also answer false.
  EXPECT_FALSE(verifySignature(Key(nullptr), ecdsa256, digest, onP256));
  // This is the positive control: the same P-256 signature verifies under the public key, so each
  // false answer above is about the key.
  EXPECT_TRUE(verifySignature(k.p256.publicKey(), ecdsa256, digest, onP256));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(KeyVerifySignature, LibraryAnswersMinusOneForMalformedEcdsa) {
  // Shows why only 1 may count: this is the answer a truth test would have taken as valid.
  const auto& key = keys().p256;
  const auto digest = sha256(bytesOf("corvanta"));
  auto signature = key.sign(keyAlgorithm::ecdsaSignatureDigestX962SHA256, digest);
  signature.push_back(0x00);
  // The context comes straight from the library to show its own answer. const_cast is needed
  // because native() gives a const pointer and the library takes a non-const one.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key.native()), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(context.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()), 1);
  // -1 reports an error, not a valid signature, but it is non-zero, so a plain truth test would
  // have accepted it. The layer must count only 1 as valid.
  EXPECT_EQ(EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()), -1);
  // The failed call leaves an error on this thread's queue. Clearing it keeps the error out of
  // later ERR_peek_error checks on the same thread.
  ERR_clear_error();
  EXPECT_FALSE(verifySignature(key.publicKey(), keyAlgorithm::ecdsaSignatureDigestX962SHA256, digest, signature));
}

}  // namespace
}  // namespace platform::security
