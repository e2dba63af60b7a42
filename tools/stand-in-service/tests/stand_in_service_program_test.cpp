// The stand-in service and the browser stand-in as the processes the demo and the system's tests
// start.
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/testing/stand_in_service.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/foundation/form_encoding.hpp"
#include "platform/foundation/json_coding.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/net/ephemeral_session.hpp"
#include "platform/net/network_error.hpp"
#include "platform/security/digest.hpp"
#include "platform/security/testing/test_key.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using platform::foundation::testing::TemporaryDirectory;
using platform::foundation::testing::TestProgram;
using StandIn = testing::StandInService;

// Far beyond what a start or an exchange takes on a busy machine; only a guard against a hang.
constexpr auto patience = 60s;

// RFC 7636, appendix B.
constexpr std::string_view verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// A missing or unreadable file yields an empty string, which certificateFromPEM turns into a null
// certificate for the caller's assertion.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// ---- The app's side of a sign-in: a loopback listener ------------------------------------------

// Answers every request on 127.0.0.1 with the status it was given and records what it was asked.
class LoopbackListener {
public:
  // Spawns the accept loop before the thread runs io_, so the listener is accepting on its port as
  // soon as the constructor returns.
  explicit LoopbackListener(unsigned status = 200) : status_(status) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ ends the endless accept loop and any answer in progress, so join can return.
  ~LoopbackListener() {
    io_.stop();
    thread_.join();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string redirectURI() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/callback";
  }
  // Returns a copy under the lock, because the io thread appends to targets_ while the test thread
  // reads.
  std::vector<std::string> targets() const {
    const std::lock_guard lock(mutex_);
    return targets_;
  }

private:
  // Loops until io_ stops, giving each connection its own coroutine so a slow client does not hold
  // up the next accept.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
    }
  }

  // Reads one request, records its target, and answers with the configured status. A failed read
  // or write ends only this coroutine, because asio::detached discards its exception.
  asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::use_awaitable);
    {
      const std::lock_guard lock(mutex_);
      targets_.emplace_back(request.target());
    }
    // 11 means HTTP/1.1. A status like 400 or 500 still counts as one callback in targets_.
    http::response<http::string_body> response(static_cast<http::status>(status_), 11);
    // A 204 carries no body.
    if (status_ != 204) response.body() = "Signed in.";
    response.prepare_payload();
    // Connection: close and the shutdown tell the client there is one answer per connection.
    response.set(http::field::connection, "close");
    co_await http::async_write(stream, response, asio::use_awaitable);
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  const unsigned status_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// ---- Requests to the stand-in --------------------------------------------------------------------

boost::urls::url authorizationURL(const std::string& origin, const std::string& redirectURI, const std::string& state,
                                  const std::string& clientID = "corvanta-desktop") {
  // An authorization request with a PKCE S256 challenge made from verifier. The exchange must
  // later send verifier itself, and the state comes back unchanged in the callback.
  boost::urls::url url = boost::urls::parse_absolute_uri(origin + StandIn::authorizationPath()).value();
  url.params().append({"client_id", clientID});
  url.params().append({"redirect_uri", redirectURI});
  url.params().append({"response_type", "code"});
  url.params().append({"scope", "openid"});
  url.params().append({"state", state});
  url.params().append({"code_challenge", StandIn::codeChallenge(verifier)});
  url.params().append({"code_challenge_method", "S256"});
  url.params().append({"prompt", "select_account"});
  return url;
}

// Runs a fresh io_context for one request. The completion handler keeps either the exception or
// the answer; if patience passes with neither, run_for returns and "no answer" is thrown.
platform::net::Response exchange(const platform::net::EphemeralSession& session, platform::net::Request request) {
  asio::io_context io;
  std::optional<platform::net::Response> response;
  std::exception_ptr failure;
  asio::co_spawn(io, session.send(std::move(request)), [&](std::exception_ptr error, platform::net::Response answer) {
    failure = error;
    response = std::move(answer);
  });
  io.run_for(patience);
  if (failure) std::rethrow_exception(failure);
  if (!response) throw std::runtime_error("no answer");
  return *response;
}

// A client of the stand-in as the app is one, trusting the authority it wrote.
class Client {
public:
  Client(std::string origin, const std::filesystem::path& authorityFile)
      : origin_(std::move(origin)), session_([&] {
          auto configuration = platform::net::SessionConfiguration::ephemeral(patience);
          configuration.extraCertificateAuthorities = authorityFile;
          return configuration;
        }()) {}

  platform::net::Response send(const std::string& method, const std::string& path, platform::net::HeaderFields headers,
                               std::string body = {}) const {
    platform::net::Request request;
    request.method = method;
    request.url = boost::urls::parse_absolute_uri(origin_ + path).value();
    request.headers = std::move(headers);
    request.body = platform::bytesOf(body);
    return exchange(session_, std::move(request));
  }

  // Parses the body whatever the status, so callers check fields like success or access_token
  // themselves.
  json::value sendJSON(const std::string& method, const std::string& path, platform::net::HeaderFields headers,
                       std::string body = {}) const {
    const auto response = send(method, path, std::move(headers), std::move(body));
    return platform::foundation::parseJSON(response.body);
  }

private:
  std::string origin_;
  platform::net::EphemeralSession session_;
};

// The body of a sign-hash request: the SHA-256 digest in base64, the one-time code, and a
// description of the calling program.
std::string signHashBody(platform::ByteView digest, const std::string& code) {
  const json::object caller{{"signature_status", "valid"},
                            {"publisher_cn", "Example Publisher"},
                            {"product_name", "Example Tool"},
                            {"image_path", "/usr/bin/example"},
                            {"local_classification", "other"}};
  return json::serialize(json::object{{"usage", "document_signing"},
                                      {"hash_base64", json::string(platform::foundation::base64Encoded(digest))},
                                      {"totp_code", json::string(code)},
                                      {"client_version", "0.0.12-linux-demo"},
                                      {"caller", caller}});
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances cursor as it reads, so a copy is passed. Malformed DER gives a null
// certificate.
Certificate certificateFromDER(const platform::Bytes& der) {
  const unsigned char* cursor = der.data();
  return Certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// Reads the first PEM certificate in the text; text without one gives null.
Certificate certificateFromPEM(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// EVP_PKEY_verify checks the signature against the digest as given, without hashing it again. For
// an EC key it expects a DER-encoded ECDSA signature. Only a return of 1 counts, since 0 means a
// bad signature and a negative value means an error.
bool verifies(X509* certificate, platform::ByteView digest, const platform::Bytes& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(X509_get0_pubkey(certificate), nullptr), EVP_PKEY_CTX_free);
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// ---- The stand-in as a process --------------------------------------------------------------------

// The program on a port the system chooses, its temporary files in a folder of the test's.
class StandInProcess {
public:
  // /usr/bin/env points TMPDIR at a folder of the test's own, so the program's temporary files can
  // be watched. The lambda uses temporaries_ and folder_, which are declared before program_ and
  // so already exist.
  explicit StandInProcess(std::vector<std::string> extraArguments = {})
      : program_([&] {
          std::vector<std::string> command{"/usr/bin/env", "TMPDIR=" + temporaries_.path().string(), STAND_IN_SERVICE,
                                           "--port", "0", "--ca-file", authorityFile().string()};
          command.insert(command.end(), extraArguments.begin(), extraArguments.end());
          return command;
        }()) {
    // Waits for the two lines the program prints once listening and once it has a first code, in
    // that order. origin_ holds the text after the word "listening".
    origin_ = program_.expect("listening", patience);
    code_ = program_.expect("code", patience);
  }

  std::filesystem::path authorityFile() const { return folder_.path() / "authority.pem"; }
  const std::filesystem::path& temporaries() const { return temporaries_.path(); }
  const std::string& origin() const { return origin_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1))); }
  const std::string& code() const { return code_; }
  TestProgram& program() { return program_; }

private:
  TemporaryDirectory folder_;
  TemporaryDirectory temporaries_;
  TestProgram program_;
  std::string origin_;
  std::string code_;
};

// An access token of the demo user, through the browser stand-in and the token endpoint.
std::string signedInBearer(StandInProcess& standIn, const Client& client) {
  LoopbackListener listener;
  const auto url = authorizationURL(standIn.origin(), listener.redirectURI(), "s");
  const auto browser = TestProgram::run({BROWSER_STAND_IN, "--ca-file", standIn.authorityFile().string(),
                                         std::string(url.buffer())}, patience);
  EXPECT_EQ(browser.status, 0) << browser.errors;
  const auto targets = listener.targets();
  if (targets.size() != 1) return {};
  const auto params = boost::urls::parse_origin_form(targets.at(0)).value().params();
  if (!params.contains("code")) return {};
  const auto tokens = client.sendJSON(
      "POST", StandIn::tokenPath(), {{"Content-Type", "application/x-www-form-urlencoded"}},
      platform::foundation::formURLEncoded({{"grant_type", "authorization_code"},
                                            {"code", std::string((*params.find("code")).value)},
                                            {"redirect_uri", listener.redirectURI()},
                                            {"code_verifier", std::string(verifier)},
                                            {"client_id", "corvanta-desktop"}}));
  if (!tokens.as_object().contains("access_token")) return {};
  return "Bearer " + std::string(tokens.at("access_token").as_string());
}

// The buffer is zeroed so the result is terminated; a longer common name is cut to 255 characters.
std::string commonName(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

// The serial in hex text, or an empty string if the conversion fails, so two serials can be
// compared as strings.
std::string serialNumber(X509* certificate) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr),
                                                     BN_free);
  const auto release = [](char* text) { OPENSSL_free(text); };
  std::unique_ptr<char, decltype(release)> hex(number ? BN_bn2hex(number.get()) : nullptr, release);
  return hex ? hex.get() : "";
}

TEST(StandInServiceProgram, ServesACompanyRoleWithACertificateOfItsOwnOnlyWhenAskedTo) {
  struct Case {
    std::vector<std::string> arguments;
    std::size_t roles;
  };
  // The company name carries characters special to HTML and URLs, so the test can see it arrive
  // unchanged in the JSON and in the certificate's subject.
  for (const auto& row : {Case{{}, 1}, Case{{"--company-role", "Example & Co <Ltd>"}, 2}}) {
    SCOPED_TRACE(row.roles);
    StandInProcess standIn(row.arguments);
    const auto authority = certificateFromPEM(readFile(standIn.authorityFile()));
    ASSERT_TRUE(authority);
    const Client client(standIn.origin(), standIn.authorityFile());
    const auto bearer = signedInBearer(standIn, client);
    ASSERT_FALSE(bearer.empty());

    const auto answer = client.sendJSON("GET", std::string(StandIn::rolesPath), {{"Authorization", bearer}});
    const auto& roles = answer.at("data").at("roles").as_array();
    ASSERT_EQ(roles.size(), row.roles) << json::serialize(answer);
    EXPECT_EQ(roles.at(0).at("is_personal"), true);
    // With one role, only the personal role is checked.
    if (row.roles == 1) continue;
    const auto& company = roles.at(1).as_object();
    EXPECT_EQ(company.at("is_personal"), false);
    EXPECT_EQ(company.at("company_name"), "Example & Co <Ltd>");
    EXPECT_EQ(company.at("role_name"), "signer");
    EXPECT_NE(company.at("role_uuid"), roles.at(0).at("role_uuid"));

    // Each role's certificate is the authority's, of the same key, under a holder name and a
    // serial number of its own; the company role answers allowances and signs with it.
    std::vector<Certificate> certificates;
    // The x-role-uuid header chooses which role's certificates and allowances are answered. Each
    // certificate must verify under the authority read from the written file.
    for (const auto& role : roles) {
      const platform::net::HeaderFields forRole{{"Authorization", bearer},
                                                {"x-role-uuid", std::string(role.at("role_uuid").as_string())}};
      const auto listed = client.sendJSON("GET", std::string(StandIn::certificatesPath), forRole);
      const auto der = platform::foundation::base64Decoded(
          listed.at("data").at("certificates").at(0).at("certificate_der_base64").as_string());
      ASSERT_TRUE(der);
      certificates.push_back(certificateFromDER(*der));
      ASSERT_TRUE(certificates.back());
      EXPECT_EQ(X509_verify(certificates.back().get(), X509_get0_pubkey(authority.get())), 1);
      const auto billing = client.sendJSON("GET", std::string(StandIn::billingPath), forRole);
      EXPECT_FALSE(billing.at("data").at("entitlements").as_array().empty());
    }
    // The personal certificate carries the demo user's name, and the company certificate carries
    // that name, a comma and the company.
    EXPECT_EQ(commonName(certificates.at(0).get()), "Alex Tester");
    EXPECT_EQ(commonName(certificates.at(1).get()), "Alex Tester, Example & Co <Ltd>");
    EXPECT_NE(serialNumber(certificates.at(0).get()), serialNumber(certificates.at(1).get()));

    const platform::net::HeaderFields signHeaders{{"Authorization", bearer},
                                                  {"x-role-uuid", std::string(company.at("role_uuid").as_string())},
                                                  {"Content-Type", "application/json"}};
    const auto digest = platform::security::sha256(platform::bytesOf("the company's document"));
    const auto signed_ = client.sendJSON("POST", std::string(StandIn::signHashPath), signHeaders,
                                         signHashBody(digest, standIn.code()));
    ASSERT_EQ(signed_.at("success"), 1) << json::serialize(signed_);
    const auto value = platform::foundation::base64Decoded(signed_.at("data").at("signature_base64").as_string());
    ASSERT_TRUE(value);
    // The company role signs with the personal key, so its own certificate verifies the signature.
    EXPECT_TRUE(verifies(certificates.at(1).get(), digest, *value));
  }
}

// The user's certificate ends as long after the start as asked, a day by default.
TEST(StandInServiceProgram, TheCertificateEndsAfterTheLifetimeGiven) {
  struct Case {
    std::vector<std::string> arguments;
    int seconds;
  };
  for (const auto& row : {Case{{}, 24 * 60 * 60}, Case{{"--certificate-lifetime", "90"}, 90}}) {
    SCOPED_TRACE(row.seconds);
    StandInProcess standIn(row.arguments);
    const Client client(standIn.origin(), standIn.authorityFile());
    const auto bearer = signedInBearer(standIn, client);
    ASSERT_FALSE(bearer.empty());
    const auto roles = client.sendJSON("GET", std::string(StandIn::rolesPath), {{"Authorization", bearer}});
    const platform::net::HeaderFields forRole{
        {"Authorization", bearer},
        {"x-role-uuid", std::string(roles.at("data").at("roles").at(0).at("role_uuid").as_string())}};
    const auto listed = client.sendJSON("GET", std::string(StandIn::certificatesPath), forRole);
    const auto der = platform::foundation::base64Decoded(
        listed.at("data").at("certificates").at(0).at("certificate_der_base64").as_string());
    ASSERT_TRUE(der);
    const auto certificate = certificateFromDER(*der);
    ASSERT_TRUE(certificate);
    int days = 0;
    int seconds = 0;
    // A null first argument measures from now until the certificate's end. With a lifetime of 90
    // seconds and a start 3 seconds ago, left is 87, inside the accepted range of more than 30 and
    // at most 90.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate.get())), 1);
    const int left = days * 24 * 60 * 60 + seconds;
    EXPECT_LE(left, row.seconds);
    // Made at the start, which lies less than a minute back on any machine.
    EXPECT_GT(left, row.seconds - 60);
  }
}

TEST(StandInServiceProgram, SignsInThroughTheBrowserStandInAndAcceptsEachPrintedCodeForOneSignature) {
  StandInProcess standIn;
  EXPECT_TRUE(standIn.origin().starts_with("https://localhost:")) << standIn.origin();
  const auto authority = certificateFromPEM(readFile(standIn.authorityFile()));
  ASSERT_TRUE(authority) << "the file holds no PEM certificate";

  LoopbackListener listener;
  const auto url = authorizationURL(standIn.origin(), listener.redirectURI(), "state-of-this-test");
  const auto browser = TestProgram::run({BROWSER_STAND_IN, "--ca-file", standIn.authorityFile().string(),
                                         std::string(url.buffer())}, patience);
  ASSERT_EQ(browser.status, 0) << browser.errors;
  const auto targets = listener.targets();
  ASSERT_EQ(targets.size(), 1U);
  const auto callback = boost::urls::parse_origin_form(targets.at(0)).value();
  EXPECT_EQ(callback.path(), "/callback");
  const auto params = callback.params();
  // iss names the issuer, so the app can tell which provider sent the callback.
  ASSERT_TRUE(params.contains("code") && params.contains("state") && params.contains("iss")) << targets.at(0);
  EXPECT_EQ((*params.find("state")).value, "state-of-this-test");
  EXPECT_EQ((*params.find("iss")).value, CorvantaEndpoints::issuer());
  const std::string code = (*params.find("code")).value;

  const Client client(standIn.origin(), standIn.authorityFile());
  const auto form = [&](const std::string& codeVerifier) {
    return platform::foundation::formURLEncoded({{"grant_type", "authorization_code"},
                                                 {"code", code},
                                                 {"redirect_uri", listener.redirectURI()},
                                                 {"code_verifier", codeVerifier},
                                                 {"client_id", "corvanta-desktop"}});
  };
  const platform::net::HeaderFields formHeaders{{"Content-Type", "application/x-www-form-urlencoded"}};
  const auto tokens = client.sendJSON("POST", StandIn::tokenPath(), formHeaders, form(std::string(verifier)));
  ASSERT_TRUE(tokens.as_object().contains("access_token")) << json::serialize(tokens);
  const std::string bearer = "Bearer " + std::string(tokens.at("access_token").as_string());
  // The same code and verifier sent again must be refused once the first exchange has succeeded.
  EXPECT_EQ(client.send("POST", StandIn::tokenPath(), formHeaders, form(std::string(verifier))).status, 400)
      << "a code is exchanged once";

  const auto userinfo = client.sendJSON("GET", StandIn::userinfoPath(), {{"Authorization", bearer}});
  EXPECT_TRUE(userinfo.as_object().contains("sub"));
  const auto roles = client.sendJSON("GET", std::string(StandIn::rolesPath), {{"Authorization", bearer}});
  const std::string role(roles.at("data").at("roles").at(0).at("role_uuid").as_string());
  const platform::net::HeaderFields forRole{{"Authorization", bearer}, {"x-role-uuid", role}};
  const auto billing = client.sendJSON("GET", std::string(StandIn::billingPath), forRole);
  EXPECT_FALSE(billing.at("data").at("entitlements").as_array().empty());
  const auto certificates = client.sendJSON("GET", std::string(StandIn::certificatesPath), forRole);
  const auto der = platform::foundation::base64Decoded(
      certificates.at("data").at("certificates").at(0).at("certificate_der_base64").as_string());
  ASSERT_TRUE(der);
  const auto certificate = certificateFromDER(*der);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(authority.get())), 1) << "issued by the written authority";
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())), 256);
  // The certificate has already begun, notBefore being earlier than now, and has not yet ended.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), -1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(certificate.get())), 1);

  auto signHeaders = forRole;
  signHeaders.push_back({"Content-Type", "application/json"});
  const auto digest = platform::security::sha256(platform::bytesOf("the document"));
  std::string current = standIn.code();
  // After each signature the program prints the next code, which the loop reads before trying
  // again.
  for (int signature = 1; signature <= 2; ++signature) {
    const auto signed_ = client.sendJSON("POST", std::string(StandIn::signHashPath), signHeaders, signHashBody(digest, current));
    ASSERT_EQ(signed_.at("success"), 1) << json::serialize(signed_);
    const auto value = platform::foundation::base64Decoded(signed_.at("data").at("signature_base64").as_string());
    ASSERT_TRUE(value);
    EXPECT_TRUE(verifies(certificate.get(), digest, *value)) << "signature " << signature;

    const auto next = standIn.program().expect("code", patience);
    // Two codes can match by chance, and then the check that an old code is refused would reject
    // the next valid one, so it is skipped.
    if (next != current) {
      const auto reused = client.send("POST", std::string(StandIn::signHashPath), signHeaders, signHashBody(digest, current));
      EXPECT_EQ(reused.status, 400) << "a printed code is good for one signature";
    }
    current = next;
  }
}

// What the browser does with pages other than the stand-in's grant: an in-process stand-in answers
// the page as the case says, the listener as the app would.
TEST(BrowserStandIn, ExitsZeroOnlyWhenItFollowedTheRedirectToALoopbackAddressThatAnswered2xx) {
  struct Case {
    const char* name;
    // Empty: the stand-in's own grant.
    std::optional<StandIn::Reply> page = std::nullopt;
    // A redirect in place of the grant, "PORT" standing for the listener's port: each one the
    // listener would answer if the browser followed it.
    std::string redirectTo = {};
    unsigned callbackStatus = 200;
    bool trustsAuthority = true;
    std::string clientID = "corvanta-desktop";
    int status = 1;
    std::size_t callbacks = 0;
  };
  // Every field not named keeps its default, which is status 1 and no callback. Only a grant or a
  // redirect to a listening loopback port that answers 2xx exits with 0.
  const std::vector<Case> cases{
      {.name = "Granted", .status = 0, .callbacks = 1},
      {.name = "CallbackAnswers204", .callbackStatus = 204, .status = 0, .callbacks = 1},
      {.name = "CallbackAnswers400", .callbackStatus = 400, .callbacks = 1},
      {.name = "CallbackAnswers500", .callbackStatus = 500, .callbacks = 1},
      {.name = "PageRefusesTheClient", .clientID = "someone-else"},
      {.name = "AuthorityNotTrusted", .trustsAuthority = false},
      {.name = "PageWithoutRedirect", .page = StandIn::Reply::withStatus(200, "<html></html>", "text/html")},
      {.name = "RedirectWithoutLocation", .page = StandIn::Reply::withStatus(302, "", "")},
      {.name = "RedirectToHTTPS", .redirectTo = "https://127.0.0.1:PORT/callback?code=x"},
      {.name = "RedirectWithAUser", .redirectTo = "http://user@127.0.0.1:PORT/callback?code=x"},
      {.name = "RedirectToAnotherHost", .redirectTo = "http://attacker.example:PORT/callback?code=x"},
      {.name = "RedirectWithoutPort", .redirectTo = "http://127.0.0.1/callback?code=x"},
  };
  StandIn standIn(platform::security::testing::TestKey::ec(platform::security::testing::Curve::p256));
  for (const auto& row : cases) {
    LoopbackListener listener(row.callbackStatus);
    standIn.clearAnswers();
    auto page = row.page;
    if (!row.redirectTo.empty()) {
      auto location = row.redirectTo;
      // Strips the prefix from the redirect URI, leaving "41234/callback", and puts the text
      // before the slash in place of PORT. A location without PORT is left as it is.
      const auto port = listener.redirectURI().substr(std::string_view("http://127.0.0.1:").size());
      if (const auto at = location.find("PORT"); at != std::string::npos) {
        location.replace(at, 4, port.substr(0, port.find('/')));
      }
      page = StandIn::Reply::withStatus(302, "", "");
      page->headers.push_back({"Location", location});
    }
    // Times::always keeps the override for every request to the authorization page within this
    // case.
    if (page) standIn.answer(StandIn::authorizationPath(), *page, StandIn::Times::always);
    const auto url = authorizationURL(standIn.origin(), listener.redirectURI(), "s", row.clientID);
    std::vector<std::string> arguments{BROWSER_STAND_IN};
    if (row.trustsAuthority) {
      arguments.insert(arguments.end(), {"--ca-file", standIn.certificateAuthorityFile().string()});
    }
    arguments.emplace_back(url.buffer());
    const auto outcome = TestProgram::run(arguments, patience);
    EXPECT_EQ(outcome.status, row.status) << row.name << ": " << outcome.errors;
    EXPECT_EQ(listener.targets().size(), row.callbacks) << row.name;
  }
}

TEST(StandInPrograms, AnswerHelpAndRefuseWrongArguments) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const std::vector<Case> cases{
      {{STAND_IN_SERVICE, "--help"}, 0},
      {{STAND_IN_SERVICE}, 2},
      {{STAND_IN_SERVICE, "--port", "0"}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--port", "65536"}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--port", "12x"}, 2},
      {{STAND_IN_SERVICE, "--ca-file"}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--other", "1"}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--company-role"}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--company-role", ""}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--company-role", "A", "--company-role", "B"}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--certificate-lifetime", "0"}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--certificate-lifetime", "-5"}, 2},
      {{STAND_IN_SERVICE, "--ca-file", "/nonexistent/a.pem", "--certificate-lifetime", "20s"}, 2},
      {{BROWSER_STAND_IN, "--help"}, 0},
      {{BROWSER_STAND_IN}, 2},
      {{BROWSER_STAND_IN, "https://a.example/", "https://b.example/"}, 2},
      {{BROWSER_STAND_IN, "--ca-file", "/nonexistent/a.pem"}, 2},
      {{BROWSER_STAND_IN, "not a url"}, 1},
      {{BROWSER_STAND_IN, "http://127.0.0.1:1/plain-http-is-no-authorization-page"}, 1},
  };
  for (const auto& row : cases) {
    const auto outcome = TestProgram::run(row.arguments, patience);
    EXPECT_EQ(outcome.status, row.status) << row.arguments.back() << ": " << outcome.errors;
    // Only --help exits 0, and it prints the usage text.
    if (row.status == 0) {
      EXPECT_TRUE(outcome.output.starts_with("Usage: ")) << outcome.output;
    }
  }
}

// Neither the port, the authority's file nor a temporary file outlasts the program.
TEST(StandInServiceProgram, EndsCleanlyOnEachEndingSignalLeavingNothingBehind) {
  // Each signal gets a fresh process, since the one before has ended.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    StandInProcess standIn;
    ASSERT_TRUE(std::filesystem::exists(standIn.authorityFile()));
    // While the program runs, the TMPDIR folder holds files of its own, so seeing it empty later
    // shows they were cleaned up.
    ASSERT_FALSE(std::filesystem::is_empty(standIn.temporaries())) << "the program keeps its files elsewhere";
    standIn.program().signal(number);
    EXPECT_EQ(standIn.program().reap(), 0) << strsignal(number);
    EXPECT_FALSE(std::filesystem::exists(standIn.authorityFile())) << strsignal(number);
    EXPECT_TRUE(std::filesystem::is_empty(standIn.temporaries())) << strsignal(number);
    // No .partial- temporary is left next to where the authority file was.
    EXPECT_TRUE(std::filesystem::is_empty(standIn.authorityFile().parent_path())) << strsignal(number);

    // A refused connection on the old port shows the listener closed before the process ended.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), standIn.port()}, error);
    EXPECT_EQ(error, asio::error::connection_refused) << strsignal(number);
  }
}

TEST(StandInServiceProgram, FailsToStartOnATakenPortWithoutWritingTheAuthority) {
  asio::io_context io;
  const asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const TemporaryDirectory folder;
  const auto file = folder.path() / "authority.pem";
  const auto outcome = TestProgram::run(
      {STAND_IN_SERVICE, "--port", std::to_string(taken.local_endpoint().port()), "--ca-file", file.string()}, patience);
  // The failure happens before the authority file is written, so nothing reaches standard output
  // and the file never appears.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.errors.find("stand-in-service: "), std::string::npos) << outcome.errors;
  EXPECT_TRUE(outcome.output.empty()) << outcome.output;
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace corvanta
