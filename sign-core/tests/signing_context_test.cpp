#include "sign-core/signing_context.hpp"

#include "platform/security/testing/test_key.hpp"
#include "sign-core/signing_error.hpp"
#include "sign-core/verification_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvanta {
namespace {

using platform::security::testing::Curve;
using platform::security::testing::TestKey;

const VerificationKey& ecKey() {
  static const VerificationKey key(TestKey::ec(Curve::p256).publicKey());
  return key;
}

const VerificationKey& otherECKey() {
  static const VerificationKey key(TestKey::ec(Curve::p256).publicKey());
  return key;
}

struct Fields {
  std::string origin = "https://api.corvanta.example";
  std::string accountID = "account-1";
  std::string roleID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  std::string credentialID = "credential-1";
  platform::Bytes certificateSHA256 = platform::Bytes(32, 0x5A);
};

SigningContext makeContext(const Fields& fields, const VerificationKey& key = ecKey()) {
  return SigningContext(fields.origin, fields.accountID, fields.roleID, fields.credentialID, fields.certificateSHA256,
                        key);
}

// Whether making the context was refused; any refusal must be invalidContext.
bool isRefused(const Fields& fields) {
  try {
    makeContext(fields);
    return false;
  } catch (const SigningError& error) {
    EXPECT_EQ(error, SigningError::invalidContext);
    return true;
  }
}

TEST(SigningContext, StoresEveryValueAsGiven) {
  Fields fields;
  fields.accountID = " account 1\n";
  fields.roleID = "\xE3\x80\x80role\xC2\xA0";
  fields.credentialID = "\tcredential ";
  fields.certificateSHA256 = platform::Bytes(32);
  for (std::size_t i = 0; i < fields.certificateSHA256.size(); ++i) {
    fields.certificateSHA256[i] = static_cast<std::uint8_t>(i);
  }
  fields.origin = "HTTPS://api.corvanta.example:8443/";
  const auto context = makeContext(fields);
  EXPECT_EQ(context.backendOrigin(), fields.origin);
  EXPECT_EQ(context.accountID(), fields.accountID);
  EXPECT_EQ(context.roleID(), fields.roleID);
  EXPECT_EQ(context.credentialID(), fields.credentialID);
  EXPECT_EQ(context.certificateSHA256(), fields.certificateSHA256);
  EXPECT_EQ(context.verificationKey(), ecKey());
}

TEST(SigningContext, AcceptedOrigins) {
  for (const auto* origin : {
           "https://api.corvanta.example",
           "https://api.corvanta.example/",
           "HTTPS://api.corvanta.example",
           "HtTpS://api.corvanta.example/",
           "https://api.corvanta.example:443",
           "https://api.corvanta.example:8443/",
           "https://api.corvanta.example:",  // an empty port is still a port
           "https://127.0.0.1",
           "https://[::1]",
           "https://[2001:db8::1]:8443/",
           "https://h",
       }) {
    Fields fields;
    fields.origin = origin;
    EXPECT_FALSE(isRefused(fields)) << origin;
  }
}

TEST(SigningContext, RefusedOrigins) {
  for (const auto* origin : {
           "",
           "api.corvanta.example",
           "//api.corvanta.example",
           "http://api.corvanta.example",
           "HTTP://api.corvanta.example",
           "httpss://api.corvanta.example",
           "wss://api.corvanta.example",
           "ftp://api.corvanta.example",
           "https:api.corvanta.example",
           "https:/api.corvanta.example",
           "https://",
           "https:///",
           "https://:443",
           "https://api.corvanta.example/v1",
           "https://api.corvanta.example//",
           "https://api.corvanta.example/%2F",
           "https://api.corvanta.example/publicapi/v1/signing/sign-hash",
           "https://user@api.corvanta.example",
           "https://user:secret@api.corvanta.example",
           "https://@api.corvanta.example",
           "https://user:@api.corvanta.example",
           "https://:secret@api.corvanta.example",
           "https://api.corvanta.example?",
           "https://api.corvanta.example/?",
           "https://api.corvanta.example?a=1",
           "https://api.corvanta.example#",
           "https://api.corvanta.example/#",
           "https://api.corvanta.example#top",
           "https://api.corvanta.example?#",
           " https://api.corvanta.example",
           "https://api.corvanta.example ",
           "https://api.corvanta.example\n",
           "https://api corvanta.example",
           "https://[::1",
       }) {
    Fields fields;
    fields.origin = origin;
    EXPECT_TRUE(isRefused(fields)) << '"' << origin << '"';
  }
}

struct IdentifierRow {
  const char* name;
  std::string text;
  bool blank;
};

const IdentifierRow identifierRows[] = {
    {"empty", "", true},
    {"space", " ", true},
    {"tab and newlines", "\t\r\n\v\f", true},
    {"no-break space", "\xC2\xA0", true},
    {"ideographic space", "\xE3\x80\x80", true},
    {"line separator", "\xE2\x80\xA8", true},
    {"paragraph separator", "\xE2\x80\xA9", true},
    {"next line", "\xC2\x85", true},
    {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8A", true},
    {"narrow no-break and medium mathematical space", "\xE2\x80\xAF\xE2\x81\x9F", true},
    {"ogham space mark", "\xE1\x9A\x80", true},
    {"zero width space is not blank", "\xE2\x80\x8B", false},
    {"byte order mark is not blank", "\xEF\xBB\xBF", false},
    {"ill-formed byte is not blank", " \xFF ", false},
    {"truncated sequence is not blank", "\xE3\x80", false},
    {"surrogate is not blank", "\xED\xA0\x80", false},
    {"letters between blanks", " a ", false},
    {"letter after a no-break space", "\xC2\xA0x", false},
};

TEST(SigningContext, IdentifiersMustBeMoreThanBlanks) {
  for (const auto& row : identifierRows) {
    for (int field = 0; field < 3; ++field) {
      Fields fields;
      (field == 0 ? fields.accountID : field == 1 ? fields.roleID : fields.credentialID) = row.text;
      EXPECT_EQ(isRefused(fields), row.blank) << row.name << " in field " << field;
      if (!row.blank) {
        const auto context = makeContext(fields);
        EXPECT_EQ(field == 0 ? context.accountID() : field == 1 ? context.roleID() : context.credentialID(), row.text);
      }
    }
  }
}

TEST(SigningContext, CertificateHashHasExactly32Bytes) {
  for (const std::size_t length : {0, 1, 31, 32, 33, 64}) {
    Fields fields;
    fields.certificateSHA256 = platform::Bytes(length, 0x11);
    EXPECT_EQ(isRefused(fields), length != 32) << length;
  }
}

TEST(SigningContext, EqualityComparesAllSixFieldsAndTheOriginByteForByte) {
  const Fields base;
  const auto context = makeContext(base);
  EXPECT_EQ(context, makeContext(base));

  const auto differs = [&](auto change) {
    Fields fields = base;
    change(fields);
    return makeContext(fields) != context;
  };
  EXPECT_TRUE(differs([](Fields& f) { f.origin = "https://api.corvanta.example/"; }));
  EXPECT_TRUE(differs([](Fields& f) { f.origin = "HTTPS://api.corvanta.example"; }));
  EXPECT_TRUE(differs([](Fields& f) { f.origin = "https://api.corvanta.example:443"; }));
  EXPECT_TRUE(differs([](Fields& f) { f.origin = "https://API.corvanta.example"; }));
  EXPECT_TRUE(differs([](Fields& f) { f.accountID += " "; }));
  EXPECT_TRUE(differs([](Fields& f) { f.roleID = "role-2"; }));
  EXPECT_TRUE(differs([](Fields& f) { f.credentialID = "credential-2"; }));
  EXPECT_TRUE(differs([](Fields& f) { f.certificateSHA256.back() ^= 1; }));
  EXPECT_NE(makeContext(base, otherECKey()), context);
}

}  // namespace
}  // namespace corvanta
