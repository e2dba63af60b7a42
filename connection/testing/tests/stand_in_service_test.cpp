#include "connection/testing/stand_in_service.hpp"

#include "connection/service/account_profile.hpp"
#include "connection/service/account_role.hpp"
#include "connection/service/certificate_collection.hpp"
#include "connection/service/role_allowances.hpp"
#include "connection/service/service_envelope.hpp"
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/sign_in/sign_in_attempt.hpp"
#include "connection/transport/connection_error.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/foundation/form_encoding.hpp"
#include "platform/foundation/json_coding.hpp"
#include "platform/net/ephemeral_session.hpp"
#include "platform/net/network_error.hpp"
#include "platform/security/digest.hpp"
#include "platform/security/testing/test_key.hpp"
#include "sign-core/signing_algorithm.hpp"
#include "sign-core/signing_error.hpp"
#include "sign-core/verification_key.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using platform::Bytes;
using platform::bytesOf;
using platform::foundation::parseJSON;
using platform::net::EphemeralSession;
using platform::net::HeaderField;
using platform::net::HeaderFields;
using platform::net::NetworkError;
using platform::net::Request;
using platform::net::Response;
using platform::security::testing::Curve;
using platform::security::testing::TestKey;
using StandIn = testing::StandInService;
using Reply = StandIn::Reply;

// Far longer than any exchange here takes on a busy machine: no test waits for it to run out, and a
// stall ends by the client's cancelling or the stand-in's going, never by this limit.
constexpr std::chrono::seconds clientTimeLimit{60};

// Built on the first call and kept for the whole process; the RSA key case copies it, so every
// RSA-parameterised test signs with the same key.
const TestKey& rsaKey() {
  static const TestKey key = TestKey::rsa(2048);
  return key;
}

// ---- The client side -------------------------------------------------------------------------

struct Outcome {
  // After a finished exchange, exactly one member is set; both stay empty only if the completion
  // handler never ran, which describe() reports as "nothing".
  std::optional<Response> response;
  std::optional<NetworkError> error;
};

// Used in failure messages: an error takes precedence over a response, and a response is shown by
// its status only.
std::string describe(const Outcome& outcome) {
  if (outcome.error) return std::string("NetworkError ") + outcome.error->what();
  return outcome.response ? "HTTP " + std::to_string(outcome.response->status) : "nothing";
}

// Completion handler for co_spawn. It captures the outcome by reference, so the outcome must
// outlive the io_context that runs it. Only a NetworkError is recorded. Any other exception is
// rethrown out of the handler, and so out of io_context::run in the caller.
std::function<void(std::exception_ptr, Response)> recordingInto(Outcome& outcome) {
  return [&outcome](std::exception_ptr failure, Response response) {
    if (!failure) {
      outcome.response = std::move(response);
      return;
    }
    // Rethrowing is the only way to test the stored exception's type; the catch below picks out
    // NetworkError.
    try {
      std::rethrow_exception(failure);
    } catch (const NetworkError& error) {
      outcome.error = error;
    }
  };
}

// One exchange on an io_context of the calling thread.
Outcome perform(const EphemeralSession& session, Request request) {
  // A new io_context per exchange: run() returns once the spawned send finishes, as nothing else
  // is queued, so the call blocks until there is an answer or an error.
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, session.send(std::move(request)), recordingInto(outcome));
  io.run();
  return outcome;
}

// Response bodies are bytes; this turns them into text for exact comparisons and failure messages.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds the body the sign-hash endpoint requires: exactly these five members, plus a caller
// object of exactly five string members. The malformed-body test starts from a parsed copy of this
// and breaks one thing at a time.
std::string signHashBody(platform::ByteView digest, const std::string& code, const std::string& usage = "document_signing") {
  const json::object caller{{"signature_status", "valid"},
                            {"publisher_cn", "Example Publisher"},
                            {"product_name", "Example Browser"},
                            {"image_path", "/opt/example/browser"},
                            {"local_classification", "browser"}};
  const json::object body{{"usage", json::string(usage)},
                          {"hash_base64", json::string(platform::foundation::base64Encoded(digest))},
                          {"totp_code", json::string(code)},
                          {"client_version", "0.0.12-macos-development"},
                          {"caller", caller}};
  return json::serialize(body);
}

Bytes digestOfLength(std::size_t length) {
  const auto message = bytesOf("the document that is signed");
  switch (length) {
    case 32: return platform::security::sha256(message);
    case 48: return platform::security::sha384(message);
    default: return platform::security::sha512(message);
  }
}

// What the service's error answers hold in "error".
std::vector<std::string> errorCodes(const Response& response) {
  std::vector<std::string> codes;
  const auto document = parseJSON(response.body);
  for (const auto& code : document.at("error").as_array()) codes.emplace_back(code.as_string());
  return codes;
}

// The shape of the roles answer's "data" object, for Envelope<RolesPayload>::decode. fromJSON
// requires a "roles" member that decodes as AccountRole values.
struct RolesPayload {
  std::vector<AccountRole> roles;
  static RolesPayload fromJSON(const platform::foundation::JSONObjectReader& reader) {
    return {reader.required<std::vector<AccountRole>>("roles")};
  }
};

// Member order matters: service_ is declared first, so it is built before session_ and token_,
// which both read from it in their initialisers.
class StandInServiceTest : public ::testing::Test {
protected:
  // StandInSigningTest passes each parameter's key here; every other test signs with a fresh P-256
  // key.
  explicit StandInServiceTest(TestKey key = TestKey::ec(Curve::p256)) : service_(std::move(key)) {}

  // The path goes through service_.url(), so it must start with '/' and may carry a query, as the
  // records test does with "?page=1".
  Request request(std::string method, std::string_view path, HeaderFields headers, std::string body = {}) const {
    Request request;
    request.method = std::move(method);
    request.url = service_.url(path);
    request.headers = std::move(headers);
    request.body = bytesOf(body);
    return request;
  }

  // Reads token_ at call time, so a test that assigns a renewed token to token_ sends that one
  // from then on.
  HeaderFields bearer(const std::optional<std::string>& role = std::nullopt) {
    HeaderFields headers{{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
    if (role) headers.push_back({"x-role-uuid", *role});
    return headers;
  }

  // Always names the first role, and passes the body through untouched so that malformed bodies
  // reach the endpoint as written.
  Request signHash(const std::string& body) {
    auto headers = bearer(roleUUID());
    headers.push_back({"Content-Type", "application/json"});
    return request("POST", StandIn::signHashPath, headers, body);
  }

  // Carries no Authorization header: the token endpoint identifies the client by the form's
  // "client_id".
  Request tokenRequest(const std::map<std::string, std::string>& form) const {
    return request("POST", StandIn::tokenPath(), {{"Content-Type", "application/x-www-form-urlencoded"}},
                   platform::foundation::formURLEncoded(form));
  }

  // On a network error it records a test failure and returns a default-constructed Response, so
  // the test goes on and its later expectations report too.
  Response send(Request request) const {
    auto outcome = perform(session_, std::move(request));
    if (!outcome.response) {
      ADD_FAILURE() << "no answer: " << describe(outcome);
      return {};
    }
    return *outcome.response;
  }

  // Reads the current account on each call, so after setAccount() it names the new first role;
  // at(0) throws when the account has no roles.
  std::string roleUUID() const { return service_.account().roles.at(0).roleUuid; }

  // Starts serving in its constructor on its own thread, before the session and token below exist.
  StandIn service_;
  EphemeralSession session_{service_.sessionConfiguration(clientTimeLimit)};
  // Issued directly rather than through the token endpoint, so no token request shows up in the
  // records.
  std::string token_ = service_.issueAccessToken();
};

// ---- Where it answers ------------------------------------------------------------------------

TEST_F(StandInServiceTest, AnswersUnderItsOriginWithTheBuildsPathsAndACertificateOnlyItsAuthorityVouchesFor) {
  EXPECT_EQ(service_.origin(), "https://localhost:" + std::to_string(service_.port()));
  EXPECT_EQ(service_.issuer(), service_.origin() + StandIn::issuerPath());
  EXPECT_TRUE(std::string(CorvantaEndpoints::issuer()).ends_with(StandIn::issuerPath()));
  // localURL() keeps the path and query and replaces the origin; for userinfo the test compares
  // the path alone.
  EXPECT_EQ(service_.localURL(CorvantaEndpoints::rolesURL()), service_.url(StandIn::rolesPath));
  EXPECT_EQ(service_.localURL(CorvantaEndpoints::tokenURL()), service_.url(StandIn::tokenPath()));
  EXPECT_EQ(service_.localURL(CorvantaEndpoints::userinfoURL()).encoded_path(), StandIn::userinfoPath());

  // The file must hold byte for byte the PEM the accessor returns, since sessions trust the file.
  std::ifstream file(service_.certificateAuthorityFile());
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), service_.certificateAuthorityPEM());

  Request roles;
  roles.url = service_.localURL(CorvantaEndpoints::rolesURL());
  roles.headers = bearer();
  EXPECT_EQ(send(roles).status, 200);

  const EphemeralSession untrusting(platform::net::SessionConfiguration::ephemeral(clientTimeLimit));
  const auto refused = perform(untrusting, roles);
  ASSERT_TRUE(refused.error) << describe(refused);
  EXPECT_EQ(refused.error->code(), NetworkError::Code::serverCertificateUntrusted);
}

// ---- The identity provider -------------------------------------------------------------------

// RFC 7636, appendix B.
constexpr std::string_view verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

std::map<std::string, std::string> codeExchange(std::string code, std::string codeVerifier = std::string(verifier)) {
  return {{"grant_type", "authorization_code"},
          {"code", std::move(code)},
          {"redirect_uri", std::string(CorvantaEndpoints::redirect)},
          {"code_verifier", std::move(codeVerifier)},
          {"client_id", "corvanta-desktop"}};
}

// Identity-provider errors carry "error" as a single string, unlike the REST answers' array.
std::string oauthError(const Response& response) {
  return std::string(parseJSON(response.body).at("error").as_string());
}

TEST_F(StandInServiceTest, ExchangesARegisteredCodeOnceThenRefreshesWithTheIssuedToken) {
  // A known verifier and challenge pair, so codeChallenge() is checked against fixed values rather
  // than against itself.
  EXPECT_EQ(StandIn::codeChallenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Authorization's redirectURI defaults to CorvantaEndpoints::redirect, the same redirect
  // codeExchange() sends.
  service_.authorize({"code-1", StandIn::codeChallenge(verifier)});

  const auto exchanged = send(tokenRequest(codeExchange("code-1")));
  ASSERT_EQ(exchanged.status, 200) << text(exchanged.body);
  EXPECT_EQ(platform::net::headerValue(exchanged.headers, "Content-Type"), "application/json");
  EXPECT_EQ(platform::net::headerValue(exchanged.headers, "Cache-Control"), "no-store");
  const auto tokens = parseJSON(exchanged.body).as_object();
  // Four members: access_token, expires_in, refresh_token and token_type, with the default
  // policy's 300 seconds and "Bearer".
  EXPECT_EQ(tokens.size(), 4U);
  EXPECT_EQ(tokens.at("token_type"), "Bearer");
  EXPECT_EQ(tokens.at("expires_in"), 300);
  const std::string accessToken(tokens.at("access_token").as_string());
  const std::string refreshToken(tokens.at("refresh_token").as_string());
  // Every issued token is new, so the exchanged token differs from the fixture's directly issued
  // one.
  EXPECT_NE(accessToken, token_);
  // The record keeps the raw form body; formValue() decodes it back to the verifier that was sent.
  EXPECT_EQ(service_.requests(StandIn::tokenPath()).at(0).formValue("code_verifier"), verifier);

  // The same code a second time is refused, because the first exchange used it up.
  const auto reused = send(tokenRequest(codeExchange("code-1")));
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(oauthError(reused), "invalid_grant");

  // The policy only affects later answers; the refresh token issued under the old policy still
  // works below.
  service_.setTokenPolicy({.expiresIn = 3600, .tokenType = "bearer", .issueRefreshToken = false});
  const auto refreshed =
      send(tokenRequest({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", "corvanta-desktop"}}));
  ASSERT_EQ(refreshed.status, 200) << text(refreshed.body);
  const auto renewed = parseJSON(refreshed.body).as_object();
  // With issueRefreshToken false, only access_token, expires_in and token_type remain; the token
  // type is echoed in whatever case the policy gives it.
  EXPECT_EQ(renewed.size(), 3U);
  EXPECT_FALSE(renewed.contains("refresh_token"));
  EXPECT_EQ(renewed.at("token_type"), "bearer");
  EXPECT_EQ(renewed.at("expires_in"), 3600);
  const std::string renewedToken(renewed.at("access_token").as_string());
  EXPECT_NE(renewedToken, accessToken);

  // Switching token_ makes bearer() send the renewed token, showing that a refreshed access token
  // is accepted.
  token_ = renewedToken;
  const auto userinfo = send(request("GET", StandIn::userinfoPath(), bearer()));
  ASSERT_EQ(userinfo.status, 200);
  // The default account's subject, name and preferred username, decoded with the system's own
  // profile reader.
  EXPECT_EQ(platform::foundation::decodeJSON<AccountProfile>(userinfo.body),
            AccountProfile("b7e3c1a0-5d2f-4a86-9e14-6f0b8d3c2a57", "Alex Tester", "alex.tester"));
}

TEST_F(StandInServiceTest, RefusesTokenRequestsAsAnIdentityProviderDoes) {
  // 42 characters, one below the PKCE minimum of 43. Its challenge is registered below, so only
  // the length can make "code-short" fail.
  const std::string shortVerifier(42, 'a');
  struct Case {
    const char* name;
    std::map<std::string, std::string> form;
    std::string expected;
  };
  // Each row names its case in failure messages. "code-wrong-verifier" gets 43 'v' characters, a
  // well-formed verifier whose challenge does not match the registered one. "code-client" is named
  // by three rows, so those rows expect the client and verifier checks to answer before the code
  // is consumed.
  const std::vector<Case> cases{
      {"WrongVerifier", codeExchange("code-wrong-verifier", std::string(43, 'v')), "invalid_grant"},
      {"VerifierTooShortForPKCE", codeExchange("code-short", shortVerifier), "invalid_grant"},
      {"OtherRedirect",
       [] {
         // The code was registered with the build's redirect, so any other redirect_uri is
         // invalid_grant.
         auto form = codeExchange("code-redirect");
         form["redirect_uri"] = "http://localhost:53682/elsewhere";
         return form;
       }(),
       "invalid_grant"},
      {"UnknownCode", codeExchange("code-never-granted"), "invalid_grant"},
      {"OtherClient",
       [] {
         auto form = codeExchange("code-client");
         form["client_id"] = "someone-else";
         return form;
       }(),
       "invalid_client"},
      {"NoClient",
       [] {
         auto form = codeExchange("code-client");
         form.erase("client_id");
         return form;
       }(),
       "invalid_client"},
      {"NoVerifier",
       [] {
         auto form = codeExchange("code-client");
         form.erase("code_verifier");
         return form;
       }(),
       "invalid_request"},
      {"UnknownGrant", {{"grant_type", "password"}, {"client_id", "corvanta-desktop"}}, "unsupported_grant_type"},
      {"UnknownRefreshToken",
       {{"grant_type", "refresh_token"}, {"refresh_token", "stand-in-refresh-999"}, {"client_id", "corvanta-desktop"}},
       "invalid_grant"},
  };
  // Registered with the challenge of the constant verifier; only "code-short" is registered below
  // with the short verifier's challenge.
  for (const auto* code : {"code-wrong-verifier", "code-redirect", "code-client"}) {
    service_.authorize({code, StandIn::codeChallenge(verifier)});
  }
  service_.authorize({"code-short", StandIn::codeChallenge(shortVerifier)});
  for (const auto& row : cases) {
    const auto answer = send(tokenRequest(row.form));
    EXPECT_EQ(answer.status, 400) << row.name;
    EXPECT_EQ(oauthError(answer), row.expected) << row.name;
  }

  // A failed exchange used the code up: the right verifier comes too late.
  const auto afterFailure = send(tokenRequest(codeExchange("code-wrong-verifier")));
  // The exchange is otherwise correct, so invalid_grant here can only come from the earlier failed
  // use of the code.
  EXPECT_EQ(oauthError(afterFailure), "invalid_grant");

  // A fresh code, so that the two answers below can come only from the request's form, not from a
  // used-up code.
  service_.authorize({"code-form", StandIn::codeChallenge(verifier)});
  // A correct form body sent as application/json is refused as invalid_request.
  const auto asJSON = send(request("POST", StandIn::tokenPath(), {{"Content-Type", "application/json"}},
                                   platform::foundation::formURLEncoded(codeExchange("code-form"))));
  EXPECT_EQ(oauthError(asJSON), "invalid_request");
  // Appending "&code=code-form" names "code" twice, which is refused as invalid_request.
  const auto repeated = send(request("POST", StandIn::tokenPath(), {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     platform::foundation::formURLEncoded(codeExchange("code-form")) + "&code=code-form"));
  EXPECT_EQ(oauthError(repeated), "invalid_request");
}

// ---- The REST API ----------------------------------------------------------------------------

TEST_F(StandInServiceTest, RolesAnswerInTheEnvelopeLeavingAbsentNamesOut) {
  // Adds a company role after the default personal one; setAccount() replaces the whole account at
  // once.
  auto account = service_.account();
  StandIn::Role company;
  company.roleUuid = "c0ffee00-1111-4222-8333-444455556666";
  company.roleName = "Signer";
  company.roleCode = "SGN";
  company.companyName = "Example Company";
  account.roles.push_back(company);
  service_.setAccount(account);

  const auto answer = send(request("GET", StandIn::rolesPath, bearer()));
  ASSERT_EQ(answer.status, 200) << text(answer.body);
  EXPECT_EQ(platform::net::headerValue(answer.headers, "Content-Type"), "application/json");
  // Decoded with the system's envelope reader, so the answer must match what the client expects,
  // not just this test.
  const auto envelope = Envelope<RolesPayload>::decode(answer.body);
  EXPECT_EQ(envelope.success(), 1);
  // Roles are listed in account order: the personal role with every name absent and isPersonal
  // true, then the company role.
  EXPECT_EQ(envelope.data().roles,
            (std::vector<AccountRole>{AccountRole(roleUUID(), std::nullopt, std::nullopt, std::nullopt, true),
                                      AccountRole(company.roleUuid, "Signer", "SGN", "Example Company", false)}));
  const auto personal = parseJSON(answer.body).at("data").at("roles").at(0).as_object();
  // The personal role object has only two members: absent names are left out, not sent as null.
  EXPECT_EQ(personal.size(), 2U);
}

TEST_F(StandInServiceTest, RestAnswersNeedAnIssuedBearerTokenAndAKnownRole) {
  struct Case {
    const char* name;
    std::string path;
    HeaderFields headers;
    int status;
    std::string code;
  };
  // Read once, since bearer() and the cases below all need the same role.
  const auto role = roleUUID();
  // Every row expects a single error code. "BillingOfRoleInOtherCase" sends the uppercase hex of
  // the role's bytes, a string that names no role of the account.
  const std::vector<Case> cases{
      {"RolesWithoutToken", std::string(StandIn::rolesPath), {{"Accept", "application/json"}}, 401, "unauthorized"},
      {"RolesWithUnknownToken", std::string(StandIn::rolesPath), {{"Authorization", "Bearer stand-in-access-999"}}, 401,
       "unauthorized"},
      {"RolesWithOtherScheme", std::string(StandIn::rolesPath), {{"Authorization", "Basic " + token_}}, 401, "unauthorized"},
      {"CertificatesWithoutRole", std::string(StandIn::certificatesPath), bearer(), 400, "role_uuid_missing"},
      {"CertificatesOfUnknownRole", std::string(StandIn::certificatesPath), bearer("not-a-role"), 403, "role_not_found"},
      {"BillingOfRoleInOtherCase", std::string(StandIn::billingPath), bearer(platform::foundation::uppercaseHex(bytesOf(role))),
       403, "role_not_found"},
      {"BillingWithoutToken", std::string(StandIn::billingPath), {{"x-role-uuid", role}}, 401, "unauthorized"},
      {"UnknownPath", "/publicapi/v1/account/unknown", bearer(), 404, "not_found"},
  };
  for (const auto& row : cases) {
    const auto answer = send(request("GET", row.path, row.headers));
    EXPECT_EQ(answer.status, row.status) << row.name;
    EXPECT_EQ(errorCodes(answer), std::vector<std::string>{row.code}) << row.name;
    // Every 401 from the REST API carries "WWW-Authenticate: Bearer".
    if (row.status == 401) {
      EXPECT_EQ(platform::net::headerValue(answer.headers, "WWW-Authenticate"), "Bearer") << row.name;
    }
  }
  // A known path with another method is 405, not 404.
  const auto posted = send(request("POST", StandIn::rolesPath, bearer(), "{}"));
  EXPECT_EQ(posted.status, 405);
  // Userinfo refuses an unknown token in the identity provider's own form: 401 with a string
  // error.
  const auto userinfo = send(request("GET", StandIn::userinfoPath(), {{"Authorization", "Bearer nobody"}}));
  EXPECT_EQ(userinfo.status, 401);
  EXPECT_EQ(oauthError(userinfo), "invalid_token");
}

TEST_F(StandInServiceTest, CertificatesAndAllowancesOfTheNamedRoleDecodeWithTheSystemsReaders) {
  const auto certificates = send(request("GET", StandIn::certificatesPath, bearer(roleUUID())));
  ASSERT_EQ(certificates.status, 200) << text(certificates.body);
  // Read with the system's CertificateCollection, so the answer's layout is checked against the
  // real reader.
  const auto collection = CertificateCollection::fromData(certificates.body);
  EXPECT_EQ(collection.mode(), CertificateMode::bestEffort);
  ASSERT_EQ(collection.certificates().size(), 1U);
  EXPECT_EQ(collection.certificates().at(0).der(), service_.certificateDER());
  EXPECT_EQ(collection.certificates().at(0).usage(), "document_signing");
  // No profile issues at this moment: the default certificate is valid from an hour ago, for a
  // year.
  EXPECT_TRUE(collection.certificates().at(0).profile().issues(std::chrono::system_clock::now()).empty());

  const auto billing = send(request("GET", StandIn::billingPath, bearer(roleUUID())));
  ASSERT_EQ(billing.status, 200) << text(billing.body);
  // The default allowances of 25 signatures and 10 authentications, read through RoleAllowances.
  EXPECT_EQ(RoleAllowances::fromData(billing.body), RoleAllowances(25, 10, std::nullopt, true));

  auto account = service_.account();
  auto& role = account.roles.at(0);
  role.dualCertMode = "mandatory";
  // A second certificate of the same key, for client authentication, carrying a chain PEM, which
  // is sent only when present.
  role.certificates.push_back({"5d1b0c9e-auth", "client_authentication", "valid", service_.certificateDER(), "PEM CHAIN"});
  role.entitlements = {{"one_sided_documents", std::nullopt}};
  role.spendableAcrossRoles = std::map<std::string, StandIn::Pool>{{"one_sided_documents", {4, 9}},
                                                                   {"authentication_rights", {0, 0}}};
  service_.setAccount(account);

  const auto changed = CertificateCollection::fromData(send(request("GET", StandIn::certificatesPath, bearer(roleUUID()))).body);
  EXPECT_EQ(changed.mode(), CertificateMode::mandatory);
  ASSERT_TRUE(changed.authenticationCertificate());
  EXPECT_EQ(changed.authenticationCertificate()->id(), "5d1b0c9e-auth");
  EXPECT_EQ(changed.authenticationCertificate()->chainPEM(), "PEM CHAIN");
  EXPECT_EQ(RoleAllowances::fromData(send(request("GET", StandIn::billingPath, bearer(roleUUID()))).body),
            RoleAllowances(std::nullopt, 0, 4, false));
}

// ---- Signing -----------------------------------------------------------------------------------

struct KeyCase {
  // The key comes from a function so that each test builds it when the fixture is constructed, and
  // the RSA case can return the shared key.
  const char* name;
  std::function<TestKey()> key;
  std::vector<SigningAlgorithm> algorithms;
};

// Lets googletest name the parameter in its messages by the case's name rather than by raw bytes.
void PrintTo(const KeyCase& keyCase, std::ostream* out) { *out << keyCase.name; }

class StandInSigningTest : public StandInServiceTest, public ::testing::WithParamInterface<KeyCase> {
protected:
  // GetParam() is usable in a constructor here because the test class derives from
  // WithParamInterface.
  StandInSigningTest() : StandInServiceTest(GetParam().key()) {}
};

TEST_P(StandInSigningTest, SignsEachDigestSoThatTheCertificatesKeyVerifiesIt) {
  const auto certificates = send(request("GET", StandIn::certificatesPath, bearer(roleUUID())));
  // Verifies with the key from the certificate the role lists, the default certificate of the
  // signing key, so the signature is checked against what a client would fetch.
  const auto key = VerificationKey::fromCertificateDER(CertificateCollection::fromData(certificates.body).certificates().at(0).der());
  for (const auto algorithm : GetParam().algorithms) {
    SCOPED_TRACE(std::string(algorithm.rawValue()));
    const auto digest = digestOfLength(static_cast<std::size_t>(algorithm.digestByteCount()));
    // Set before each signature, because each successful signature uses the accepted code up.
    service_.acceptOneTimeCode("123456");
    const auto answer = send(signHash(signHashBody(digest, "123456")));
    ASSERT_EQ(answer.status, 200) << text(answer.body);
    const auto document = parseJSON(answer.body).as_object();
    EXPECT_EQ(document.at("success"), 1);
    const auto& data = document.at("data").as_object();
    // "billed" defaults to true, written as 1.
    EXPECT_EQ(data.at("billed"), 1);
    const auto signature = platform::foundation::base64Decoded(data.at("signature_base64").as_string());
    ASSERT_TRUE(signature);
    EXPECT_NO_THROW(key.verify(*signature, digest, algorithm));

    auto otherDigest = digest;
    // Flipping one bit of the digest must make verification throw, so the check above cannot pass
    // whatever the signature is.
    otherDigest.at(0) ^= 0x01;
    EXPECT_THROW(key.verify(*signature, otherDigest, algorithm), SigningError);
  }
}

// Each key case lists the three schemes of its kind: RSA PKCS#1 v1.5 and ECDSA, each with SHA-256,
// SHA-384 and SHA-512.
INSTANTIATE_TEST_SUITE_P(
    Keys, StandInSigningTest,
    ::testing::Values(KeyCase{"RSA2048", [] { return rsaKey(); },
                              {SigningAlgorithm::rsaPKCS1SHA256, SigningAlgorithm::rsaPKCS1SHA384, SigningAlgorithm::rsaPKCS1SHA512}},
                      KeyCase{"P256", [] { return TestKey::ec(Curve::p256); },
                              {SigningAlgorithm::ecdsaSHA256, SigningAlgorithm::ecdsaSHA384, SigningAlgorithm::ecdsaSHA512}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInServiceTest, AcceptsOnlyTheCodeItWasGivenAndThatCodeOnce) {
  const auto digest = digestOfLength(32);
  // Before acceptOneTimeCode() no code is accepted at all; the whole body is compared byte for
  // byte.
  const auto withoutCode = send(signHash(signHashBody(digest, "123456")));
  EXPECT_EQ(withoutCode.status, 400);
  EXPECT_EQ(text(withoutCode.body), R"({"success":0,"error":["totp_code_invalid"]})");

  service_.acceptOneTimeCode("246810");
  // A wrong code is refused without using up the accepted one, so the right code still succeeds on
  // the next request.
  EXPECT_EQ(errorCodes(send(signHash(signHashBody(digest, "135791")))), std::vector<std::string>{"totp_code_invalid"});
  EXPECT_EQ(send(signHash(signHashBody(digest, "246810"))).status, 200);
  // The code that was just used is refused.
  EXPECT_EQ(errorCodes(send(signHash(signHashBody(digest, "246810")))), std::vector<std::string>{"totp_code_invalid"});

  service_.acceptOneTimeCode("975310");
  // With billed absent, the answer leaves the member out entirely.
  service_.setBilled(std::nullopt);
  // Client-authentication usage is signed as well; the certificate's usage does not have to match.
  const auto unbilled = parseJSON(send(signHash(signHashBody(digest, "975310", "client_authentication"))).body);
  EXPECT_FALSE(unbilled.at("data").as_object().contains("billed"));
}

TEST_F(StandInServiceTest, AnnouncedCodesAreSixRandomDigitsEachAcceptedForOneSignature) {
  std::vector<std::string> announced;
  // The first code is announced at once, on this thread, before announceOneTimeCodes() returns.
  service_.announceOneTimeCodes([&](const std::string& code) { announced.push_back(code); });
  ASSERT_EQ(announced.size(), 1U);
  const auto isSixDigits = [](const std::string& code) {
    return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  EXPECT_TRUE(isSixDigits(announced.at(0))) << announced.at(0);

  const auto digest = digestOfLength(32);
  // A refused attempt uses nothing up and announces nothing.
  const std::string wrong = announced.at(0) == "000000" ? "000001" : "000000";
  EXPECT_EQ(errorCodes(send(signHash(signHashBody(digest, wrong)))), std::vector<std::string>{"totp_code_invalid"});
  EXPECT_EQ(announced.size(), 1U);

  // Each successful signature announces exactly one new code. A new code can repeat the old one by
  // chance, so reuse is checked only when it differs.
  for (std::size_t signature = 1; signature <= 3; ++signature) {
    const auto code = announced.back();
    EXPECT_EQ(send(signHash(signHashBody(digest, code))).status, 200) << "signature " << signature;
    ASSERT_EQ(announced.size(), signature + 1);
    EXPECT_TRUE(isSixDigits(announced.back())) << announced.back();
    if (announced.back() != code) {
      EXPECT_EQ(errorCodes(send(signHash(signHashBody(digest, code)))), std::vector<std::string>{"totp_code_invalid"});
    }
  }
}

TEST_F(StandInServiceTest, RefusesAMalformedSignHashBodyWithoutUsingTheCodeUp) {
  const auto digest = digestOfLength(32);
  // Each case changes a copy of this valid body, so exactly one thing is wrong per row.
  const auto valid = parseJSON(signHashBody(digest, "112233")).as_object();
  const auto changed = [&](const std::function<void(json::object&)>& change) {
    auto body = valid;
    change(body);
    return json::serialize(body);
  };
  struct Case {
    const char* name;
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases{
      {"NotJSON", "usage=document_signing", "request_invalid"},
      {"NotAnObject", "[]", "request_invalid"},
      {"ExtraMember", changed([](auto& body) { body["role"] = "x"; }), "request_invalid"},
      {"MissingMember", changed([](auto& body) { body.erase("client_version"); }), "request_invalid"},
      {"CodeAsNumber", changed([](auto& body) { body["totp_code"] = 112233; }), "request_invalid"},
      {"UnknownUsage", changed([](auto& body) { body["usage"] = "signing"; }), "usage_invalid"},
      {"DigestOf31Bytes",
       changed([](auto& body) { body["hash_base64"] = json::string(platform::foundation::base64Encoded(Bytes(31, 7))); }),
       "hash_invalid"},
      {"DigestNotBase64", changed([](auto& body) { body["hash_base64"] = "not base64!"; }), "hash_invalid"},
      {"EmptyClientVersion", changed([](auto& body) { body["client_version"] = ""; }), "client_version_invalid"},
      {"CallerWithoutImagePath", changed([](auto& body) { body["caller"].as_object().erase("image_path"); }),
       "caller_invalid"},
      {"CallerWithNumber", changed([](auto& body) { body["caller"].as_object()["product_name"] = 3; }), "caller_invalid"},
  };
  // One code for every case: if any refused body had used it up, the final signature at the end
  // would fail.
  service_.acceptOneTimeCode("112233");
  for (const auto& row : cases) {
    const auto answer = send(signHash(row.body));
    EXPECT_EQ(answer.status, 400) << row.name;
    EXPECT_EQ(errorCodes(answer), std::vector<std::string>{row.code}) << row.name;
  }
  // A valid body with a text/plain content type is refused as request_invalid.
  auto headers = bearer(roleUUID());
  headers.push_back({"Content-Type", "text/plain"});
  EXPECT_EQ(errorCodes(send(request("POST", StandIn::signHashPath, headers, signHashBody(digest, "112233")))),
            std::vector<std::string>{"request_invalid"});

  EXPECT_EQ(send(signHash(signHashBody(digest, "112233"))).status, 200);
}

// ---- Replies in place of the answer ------------------------------------------------------------

TEST_F(StandInServiceTest, AnswersTooManyRequestsWithAndWithoutMinutesOnceEach) {
  // Once-replies queue per path and are used in the order they were set, so the reply with minutes
  // comes first.
  service_.answer(StandIn::signHashPath, Reply::tooManyRequests(7));
  service_.answer(StandIn::signHashPath, Reply::tooManyRequests(std::nullopt));
  // The third request gets the normal answer, which needs an accepted code.
  service_.acceptOneTimeCode("123456");
  const auto body = signHashBody(digestOfLength(48), "123456");

  const auto withMinutes = send(signHash(body));
  EXPECT_EQ(withMinutes.status, 429);
  EXPECT_EQ(text(withMinutes.body), R"({"success":0,"error":["totp_locked"],"data":{"retry_after_minutes":7}})");
  const auto withoutMinutes = send(signHash(body));
  EXPECT_EQ(withoutMinutes.status, 429);
  EXPECT_EQ(text(withoutMinutes.body), R"({"success":0,"error":["totp_locked"]})");
  EXPECT_EQ(send(signHash(body)).status, 200);
  // The replaced requests are recorded too, since every request is recorded before it is answered.
  EXPECT_EQ(service_.requests(StandIn::signHashPath).size(), 3U);
}

TEST_F(StandInServiceTest, AnswersAGivenStatusAndBodyUntilCleared) {
  // A once-reply takes precedence over an always-reply, so the 401 comes first; the 503 then
  // answers every request until clearAnswers().
  service_.answer(StandIn::rolesPath, Reply::withStatus(503, "down for maintenance", "text/plain"), StandIn::Times::always);
  service_.answer(StandIn::rolesPath, Reply::unauthorized());
  const auto first = send(request("GET", StandIn::rolesPath, bearer()));
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(text(first.body), R"({"success":0,"error":["unauthorized"]})");
  for (int round = 0; round < 2; ++round) {
    const auto answer = send(request("GET", StandIn::rolesPath, bearer()));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(text(answer.body), "down for maintenance");
    EXPECT_EQ(platform::net::headerValue(answer.headers, "Content-Type"), "text/plain");
  }
  // Replies are kept per path; billing is untouched by the roles reply.
  EXPECT_EQ(send(request("GET", StandIn::billingPath, bearer(roleUUID()))).status, 200);
  service_.clearAnswers();
  EXPECT_EQ(send(request("GET", StandIn::rolesPath, bearer())).status, 200);
}

TEST_F(StandInServiceTest, AnOversizedBodyGoesPastTheClientsCap) {
  // Always, so that both sessions below get the oversized body.
  service_.answer(StandIn::rolesPath, Reply::oversized(), StandIn::Times::always);
  const auto capped = perform(session_, request("GET", StandIn::rolesPath, bearer()));
  ASSERT_TRUE(capped.error) << describe(capped);
  EXPECT_EQ(capped.error->code(), NetworkError::Code::bodyTooLarge);

  auto roomy = service_.sessionConfiguration(clientTimeLimit);
  // Doubling the limit lets the whole body through, to show that its size is exactly
  // overBodyLimit.
  roomy.bodyLimit = 2 * StandIn::overBodyLimit;
  const auto whole = perform(EphemeralSession(roomy), request("GET", StandIn::rolesPath, bearer()));
  ASSERT_TRUE(whole.response) << describe(whole);
  EXPECT_EQ(whole.response->body.size(), StandIn::overBodyLimit);
  EXPECT_GT(StandIn::overBodyLimit, platform::net::SessionConfiguration::defaultBodyLimit);
  // The oversized body is still well-formed JSON, so the only thing that fails above is the size
  // cap.
  EXPECT_NO_THROW(parseJSON(whole.response->body));
}

TEST_F(StandInServiceTest, GarbageIsNoHTTPAnswer) {
  // The reply takes the place of every check, so the "{}" body and the missing code and token
  // never matter.
  service_.answer(StandIn::signHashPath, Reply::garbage());
  const auto outcome = perform(session_, signHash("{}"));
  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(outcome.error->code(), NetworkError::Code::badServerResponse);
}

// A client on a thread of its own, so that the test can act while the exchange waits.
class BackgroundCall {
public:
  // The send is spawned before the thread starts, and its completion handler is bound to signal_'s
  // slot so cancel() can end it.
  BackgroundCall(const EphemeralSession& session, Request request) {
    asio::co_spawn(io_, session.send(std::move(request)), asio::bind_cancellation_slot(signal_.slot(), recordingInto(outcome_)));
    // run() returns once the exchange finishes, whether it ends by an answer, an error or
    // cancelling.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Joins the thread so that it never outlives io_ and outcome_, which it uses.
  ~BackgroundCall() { finish(); }

  // Posted so that the signal is emitted on the io_context's own thread, where the exchange runs,
  // rather than on the test's thread.
  void cancel() {
    asio::post(io_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }

  // Idempotent: joinable() is false after the first join, so both the test and the destructor may
  // call it.
  const Outcome& finish() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

private:
  // io_, signal_ and outcome_ are declared before thread_; the constructor starts the thread only
  // after they exist.
  asio::io_context io_;
  asio::cancellation_signal signal_;
  Outcome outcome_;
  std::thread thread_;
};

TEST(StandInServiceStallTest, AStallLastsUntilTheStandInGoesAndDoesNotHoldOtherRequests) {
  auto service = std::make_unique<StandIn>(TestKey::ec(Curve::p256));
  service->answer(StandIn::signHashPath, Reply::stall());
  const EphemeralSession session(service->sessionConfiguration(clientTimeLimit));
  Request stalled;
  stalled.method = "POST";
  stalled.url = service->url(StandIn::signHashPath);
  // No token, role or code: the stall reply comes before any check, so none are needed.
  stalled.body = bytesOf("{}");
  BackgroundCall call(session, stalled);
  EXPECT_TRUE(service->waitForRequests(1, clientTimeLimit));

  Request roles;
  roles.url = service->url(StandIn::rolesPath);
  roles.headers = {{"Authorization", "Bearer " + service->issueAccessToken()}};
  // The second request is answered on the same session while the stall holds its connection, so
  // one stalled connection does not block the server.
  const auto meanwhile = perform(session, roles);
  ASSERT_TRUE(meanwhile.response) << describe(meanwhile);
  EXPECT_EQ(meanwhile.response->status, 200);

  service.reset();
  const auto& outcome = call.finish();
  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(outcome.error->code(), NetworkError::Code::networkConnectionLost);
}

TEST_F(StandInServiceTest, AStallEndsWhenTheClientGoesAway) {
  service_.answer(StandIn::signHashPath, Reply::stall());
  service_.acceptOneTimeCode("123456");
  const auto body = signHashBody(digestOfLength(64), "123456");
  BackgroundCall call(session_, signHash(body));
  EXPECT_TRUE(service_.waitForRequests(1, clientTimeLimit));
  // The client's cancelling closes its connection, which ends the stall, and the outcome records
  // it as cancelled.
  call.cancel();
  const auto& outcome = call.finish();
  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(outcome.error->code(), NetworkError::Code::cancelled);

  // The stall was for one request only; the code was never looked at.
  EXPECT_EQ(send(signHash(body)).status, 200);
}

// ---- Records -----------------------------------------------------------------------------------

TEST_F(StandInServiceTest, RecordsEveryRequestAsItCameOffTheWire) {
  // "000000" was never given to acceptOneTimeCode(), so the signing request is refused with 400
  // but still recorded.
  const auto body = signHashBody(digestOfLength(32), "000000");
  const HeaderFields sent{{"Authorization", "Bearer " + token_},
                          {"x-role-uuid", roleUUID()},
                          {"Content-Type", "application/json"},
                          {"Accept", "application/json"},
                          {"User-Agent", "stand-in-test"}};
  EXPECT_EQ(send(request("POST", StandIn::signHashPath, sent, body)).status, 400);
  // The query stays in the recorded target; path() drops it.
  EXPECT_EQ(send(request("GET", std::string(StandIn::rolesPath) + "?page=1", bearer())).status, 200);
  // No headers and an unknown path: a 404, but still recorded.
  EXPECT_EQ(send(request("GET", "/nowhere", {})).status, 404);

  const auto all = service_.requests();
  ASSERT_EQ(all.size(), 3U);
  const auto& signing = all.at(0);
  EXPECT_EQ(signing.method, "POST");
  EXPECT_EQ(signing.target, StandIn::signHashPath);
  EXPECT_EQ(signing.body, body);
  // On the wire, the client's Host comes first, then the given fields in order, then the
  // Content-Length and "Connection: close" that the client adds.
  HeaderFields onTheWire{{"Host", "localhost:" + std::to_string(service_.port())}};
  onTheWire.insert(onTheWire.end(), sent.begin(), sent.end());
  onTheWire.push_back({"Content-Length", std::to_string(body.size())});
  onTheWire.push_back({"Connection", "close"});
  EXPECT_EQ(signing.headers, onTheWire);
  // header() ignores letter case; a field that was never sent is absent.
  EXPECT_EQ(signing.header("X-ROLE-UUID"), roleUUID());
  EXPECT_FALSE(signing.header("Cookie"));

  EXPECT_EQ(all.at(1).target, std::string(StandIn::rolesPath) + "?page=1");
  EXPECT_EQ(all.at(1).path(), StandIn::rolesPath);
  EXPECT_EQ(service_.requests(StandIn::rolesPath).size(), 1U);
  EXPECT_EQ(service_.requests(StandIn::signHashPath).size(), 1U);
  EXPECT_EQ(all.at(2).path(), "/nowhere");
  // A zero limit checks the count once without waiting.
  EXPECT_TRUE(service_.waitForRequests(3, 0ms));
  EXPECT_FALSE(service_.waitForRequests(4, 0ms));
}

}  // namespace
}  // namespace corvanta

// ---- The authorization page ------------------------------------------------------------------

namespace corvanta {
namespace {

// Absent when the answer has no Location field, as with the 400 refusals.
std::optional<std::string> locationOf(const Response& response) {
  return platform::net::headerValue(response.headers, "Location");
}

// The query items of a URL, decoded, in their order.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> items;
  // value() throws when the URL does not parse; the params come back decoded, in the order of the
  // query.
  for (const auto& param : boost::urls::parse_absolute_uri(url).value().params()) items.emplace_back(param.key, param.value);
  return items;
}

TEST_F(StandInServiceTest, GrantsTheAppsAuthorizationRequestWithARedirectItsCheckAcceptsAndACodeItsVerifierExchanges) {
  const SignInAttempt attempt;
  Request authorize;
  authorize.url = service_.localURL(attempt.authorizationURL());
  const auto granted = send(authorize);
  ASSERT_EQ(granted.status, 302) << text(granted.body);
  const auto location = locationOf(granted);
  ASSERT_TRUE(location);
  EXPECT_TRUE(location->starts_with(std::string(CorvantaEndpoints::redirect) + "?")) << *location;

  // The attempt's own check of the redirect accepts it and yields the code, so the redirect's form
  // matches what the app expects.
  const auto code = attempt.authorizationCode(boost::urls::parse_absolute_uri(*location).value(),
                                              platform::runtime::ContinuousClock::system().now());
  const auto exchanged = send(tokenRequest(codeExchange(code, attempt.verifier())));
  ASSERT_EQ(exchanged.status, 200) << text(exchanged.body);
  EXPECT_TRUE(parseJSON(exchanged.body).as_object().contains("access_token"));
  // The code was used up by the exchange above.
  EXPECT_EQ(oauthError(send(tokenRequest(codeExchange(code, attempt.verifier())))), "invalid_grant");

  // Each grant is a new code; another attempt's verifier does not fit this one's challenge.
  const SignInAttempt other;
  // The same request again yields a new code registered with the same challenge; the first
  // attempt's state still fits, so its check still accepts it.
  const auto second = locationOf(send(authorize));
  ASSERT_TRUE(second);
  const auto secondCode = attempt.authorizationCode(boost::urls::parse_absolute_uri(*second).value(),
                                                    platform::runtime::ContinuousClock::system().now());
  EXPECT_NE(secondCode, code);
  // Another attempt's verifier does not match the registered challenge.
  EXPECT_EQ(oauthError(send(tokenRequest(codeExchange(secondCode, other.verifier())))), "invalid_grant");
}

TEST_F(StandInServiceTest, SendsTheBrowserBackToAnyLoopbackRedirectWithTheQueryItAlreadyHad) {
  // 43 unreserved characters, the shortest valid verifier.
  const std::string verifierOfTest(43, 'k');
  const auto redirect = "http://127.0.0.1:40123/callback?attempt=7";
  boost::urls::url url = service_.url(StandIn::authorizationPath());
  url.params().append({"client_id", "corvanta-desktop"});
  url.params().append({"redirect_uri", redirect});
  url.params().append({"response_type", "code"});
  // The scope only has to contain "openid" among its words.
  url.params().append({"scope", "profile openid"});
  url.params().append({"state", "the state"});
  url.params().append({"code_challenge", StandIn::codeChallenge(verifierOfTest)});
  url.params().append({"code_challenge_method", "S256"});
  Request authorize;
  authorize.url = url;
  const auto granted = send(authorize);
  ASSERT_EQ(granted.status, 302);
  const auto location = locationOf(granted).value_or("");
  // The redirect's own query comes first; "code", "state" and "iss" are appended after it.
  EXPECT_TRUE(location.starts_with("http://127.0.0.1:40123/callback?attempt=7&")) << location;
  const auto items = queryItems(location);
  // Four items in order: the redirect's own "attempt", then code, state and iss.
  ASSERT_EQ(items.size(), 4U) << location;
  EXPECT_EQ(items.at(1).first, "code");
  EXPECT_EQ(items.at(2), std::make_pair(std::string("state"), std::string("the state")));
  EXPECT_EQ(items.at(3), std::make_pair(std::string("iss"), std::string(CorvantaEndpoints::issuer())));

  auto exchange = codeExchange(items.at(1).second, verifierOfTest);
  // The exchange must name the same redirect the code was registered with, including its query.
  exchange["redirect_uri"] = redirect;
  EXPECT_EQ(send(tokenRequest(exchange)).status, 200);
}

TEST_F(StandInServiceTest, RefusesBadAuthorizationRequestsAndRedirectsOnlyToALoopbackAddress) {
  // A complete valid request; each case changes or drops items of it.
  const std::map<std::string, std::string> good{{"client_id", "corvanta-desktop"},
                                                {"redirect_uri", std::string(CorvantaEndpoints::redirect)},
                                                {"response_type", "code"},
                                                {"scope", "openid"},
                                                {"state", "s-1"},
                                                {"code_challenge", StandIn::codeChallenge(verifier)},
                                                {"code_challenge_method", "S256"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    // False: a 400 answer with `error` and no redirect at all.
    bool redirected;
    std::string error;
  };
  const std::vector<Case> cases{
      {"OtherClient", {{"client_id", "someone-else"}}, false, "invalid_client"},
      {"NoClient", {{"client_id", ""}}, false, "invalid_client"},
      {"RemoteRedirect", {{"redirect_uri", "http://attacker.example:53682/callback"}}, false, "invalid_request"},
      {"HTTPSRedirect", {{"redirect_uri", "https://localhost:53682/callback"}}, false, "invalid_request"},
      {"RedirectWithoutPort", {{"redirect_uri", "http://localhost/callback"}}, false, "invalid_request"},
      {"RedirectWithUser", {{"redirect_uri", "http://user@localhost:53682/callback"}}, false, "invalid_request"},
      {"RedirectWithFragment", {{"redirect_uri", "http://localhost:53682/callback#x"}}, false, "invalid_request"},
      {"NoRedirect", {{"redirect_uri", ""}}, false, "invalid_request"},
      {"ImplicitFlow", {{"response_type", "token"}}, true, "unsupported_response_type"},
      {"NoOpenIDScope", {{"scope", "profile"}}, true, "invalid_scope"},
      {"NoState", {{"state", ""}}, true, "invalid_request"},
      {"PlainChallenge", {{"code_challenge_method", "plain"}}, true, "invalid_request"},
      {"ShortChallenge", {{"code_challenge", "abc"}}, true, "invalid_request"},
      {"NoChallenge", {{"code_challenge", ""}}, true, "invalid_request"},
  };
  // A changed value replaces the good one, and an empty value leaves the parameter out altogether.
  for (const auto& row : cases) {
    boost::urls::url url = service_.url(StandIn::authorizationPath());
    for (const auto& [name, value] : good) {
      const auto changed = row.changes.find(name);
      if (changed == row.changes.end()) {
        url.params().append({name, value});
      } else if (!changed->second.empty()) {
        url.params().append({name, changed->second});
      }
    }
    Request authorize;
    authorize.url = url;
    const auto answer = send(authorize);
    // Refusals that never redirect: a bad client or redirect is answered 400 with no Location.
    if (!row.redirected) {
      EXPECT_EQ(answer.status, 400) << row.name;
      EXPECT_FALSE(locationOf(answer)) << row.name;
      EXPECT_EQ(oauthError(answer), row.error) << row.name;
      continue;
    }
    ASSERT_EQ(answer.status, 302) << row.name;
    const auto items = queryItems(locationOf(answer).value_or(""));
    // Finds the first item of that name in the redirect's query.
    const auto item = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = std::find_if(items.begin(), items.end(), [&](const auto& pair) { return pair.first == name; });
      return found == items.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(item("error"), row.error) << row.name;
    // An error redirect carries no code, but still carries the issuer.
    EXPECT_FALSE(item("code")) << row.name;
    EXPECT_EQ(item("iss"), std::string(CorvantaEndpoints::issuer())) << row.name;
  }

  // A repeated name is refused before anything else; another method is not the page.
  Request repeated;
  // A name sent twice is refused before any other check, even though both values are valid.
  repeated.url = service_.url(StandIn::authorizationPath() + "?client_id=corvanta-desktop&client_id=corvanta-desktop");
  EXPECT_EQ(oauthError(send(repeated)), "invalid_request");
  // Only GET is the authorization page; another method is 405.
  EXPECT_EQ(send(request("POST", StandIn::authorizationPath(), {})).status, 405);
}

TEST_F(StandInServiceTest, IssuesTheHolderACertificateOfTheSigningKeyFromTheAuthorityThatVouchesForTheServer) {
  const auto der = service_.holderCertificateFromAuthority("Demo Holder");
  // d2i_X509 advances the cursor past what it parsed, so a separate pointer is passed rather than
  // der.data() itself.
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                           X509_free);
  ASSERT_TRUE(certificate);
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(
      BIO_new_mem_buf(service_.certificateAuthorityPEM().data(), static_cast<int>(service_.certificateAuthorityPEM().size())),
      BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> authority(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr),
                                                         X509_free);
  ASSERT_TRUE(authority);
  // The authority's subject and key identifiers fit the certificate's issuer.
  EXPECT_EQ(X509_check_issued(authority.get(), certificate.get()), X509_V_OK);
  // The certificate's signature verifies with the authority's public key.
  EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(authority.get())), 1);
  // notBefore is in the past and notAfter in the future, so the certificate is valid now.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), -1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(certificate.get())), 1);
  // The key usage is exactly digitalSignature.
  EXPECT_EQ(X509_get_key_usage(certificate.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));

  // With a null pointer, i2d_PUBKEY allocates the buffer, which must be released with
  // OPENSSL_free.
  unsigned char* spki = nullptr;
  const int length = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &spki);
  ASSERT_GT(length, 0);
  const Bytes publicKey(spki, spki + length);
  OPENSSL_free(spki);
  // The certificate holds the signing key's public key, compared as its DER-encoded
  // SubjectPublicKeyInfo.
  EXPECT_EQ(publicKey, service_.signingKey().subjectPublicKeyInfo());
}

}  // namespace
}  // namespace corvanta
