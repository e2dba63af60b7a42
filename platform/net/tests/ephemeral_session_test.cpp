#include "platform/net/ephemeral_session.hpp"
#include "platform/net/network_error.hpp"
#include "platform/net/trust_anchor.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/net/testing/test_certificate_authority.hpp"
#include "platform/net/testing/test_tls_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace platform::net {

void PrintTo(const NetworkError& error, std::ostream* out) { *out << "NetworkError " << error.what(); }

namespace {

namespace asio = boost::asio;
namespace support = platform::net::testing;
using namespace std::chrono_literals;
using Code = NetworkError::Code;
using Connection = support::TestTLSServer::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::size_t mebibyte = 1'048'576;

// ---- What the client sees ------------------------------------------------------------------

struct Outcome {
  std::optional<Response> response;
  std::optional<NetworkError> error;
};

std::string describe(const Outcome& outcome) {
  if (outcome.error) {
    return std::string("NetworkError ") + outcome.error->what();
  }
  return outcome.response ? "HTTP " + std::to_string(outcome.response->status) : "nothing";
}

enum class CancelledCallerMode {
  // The caller keeps asio's default: a cancelled coroutine throws out of its next co_await.
  throwsWhenCancelled,
  // The caller runs as the system's coroutines do, observing cancellation where it chooses.
  observesCancellation,
};

void PrintTo(CancelledCallerMode mode, std::ostream* out) {
  *out << (mode == CancelledCallerMode::throwsWhenCancelled ? "throws when cancelled" : "observes cancellation");
}

struct CallOptions {
  CancelledCallerMode mode = CancelledCallerMode::throwsWhenCancelled;
  // The caller first waits until it is cancelled and only then sends.
  bool sendAfterCancellation = false;
};

asio::awaitable<Response> callSend(std::shared_ptr<const EphemeralSession> session, Request request,
                                   CallOptions options) {
  if (options.mode == CancelledCallerMode::observesCancellation) {
    co_await asio::this_coro::throw_if_cancelled(false);
  }
  if (options.sendAfterCancellation) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer untilCancelled(executor, 10s);
    boost::system::error_code ignored;
    co_await untilCancelled.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  auto response = co_await session->send(std::move(request));
  co_return response;
}

// One call of `send` on an io_context of the test thread, cancellable from any thread.
class Call {
public:
  Call(std::shared_ptr<const EphemeralSession> session, Request request, CallOptions options = {}) {
    asio::co_spawn(io_, callSend(std::move(session), std::move(request), options),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr failure, Response response) {
                     if (!failure) {
                       outcome_.response = std::move(response);
                       return;
                     }
                     try {
                       std::rethrow_exception(failure);
                     } catch (const NetworkError& error) {
                       outcome_.error = error;
                     } catch (const std::exception& other) {
                       ADD_FAILURE() << "send threw something else: " << other.what();
                     }
                   }));
  }

  void cancel() {
    asio::post(io_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }

  // Only a guard against a hung exchange: far beyond every time limit the tests give the session
  // and their upper bounds, so that it never decides an outcome.
  static constexpr auto hangGuard = 60s;

  Outcome run() {
    io_.run_for(hangGuard);
    EXPECT_TRUE(io_.stopped()) << "the exchange did not end";
    return outcome_;
  }

private:
  asio::io_context io_;
  asio::cancellation_signal signal_;
  Outcome outcome_;
};

// ---- What the server does ------------------------------------------------------------------

std::string head(int status, const std::string& reason, const std::vector<std::string>& lines) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& line : lines) {
    text += line + "\r\n";
  }
  return text + "\r\n";
}

std::string framed(int status, const std::string& reason, std::vector<std::string> lines, const std::string& body) {
  lines.push_back("Content-Length: " + std::to_string(body.size()));
  return head(status, reason, lines) + body;
}

std::string chunked(const std::string& body) {
  std::string text = head(200, "OK", {"Transfer-Encoding: chunked"});
  constexpr std::size_t piece = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    text += size + part + "\r\n";
  }
  return text + "0\r\n\r\n";
}

// Answers one request with the bytes given, then closes the TLS session.
asio::awaitable<void> answer(Connection& connection, std::string response) {
  const auto request = co_await connection.receiveRequest();
  if (!request) {
    co_return;
  }
  const auto written = co_await connection.write(response);
  if (written) {
    co_await connection.closeTLS();
  }
}

support::TestTLSServer::Script answering(std::string response) {
  return [response](Connection& connection) { return answer(connection, response); };
}

// ---- The fixture: a trusted authority written where the session can read it ----------------

class EphemeralSessionTest : public ::testing::Test {
protected:
  EphemeralSessionTest() : authorityFile_(directory_.write("authority.pem", authority_.certificatePEM())) {}

  support::CertifiedKey localhostIdentity() const { return authority_.issue({{"localhost"}, {}}); }

  // Ordinary exchanges get limits that a busy machine cannot reach, and the hang guard lies beyond.
  std::shared_ptr<const EphemeralSession> session(std::chrono::nanoseconds timeout = 30s) const {
    auto configuration = SessionConfiguration::ephemeral(timeout);
    configuration.extraCertificateAuthorities = authorityFile_;
    return std::make_shared<const EphemeralSession>(configuration);
  }

  static Request get(const std::string& url) {
    Request request;
    auto parsed = boost::urls::parse_uri_reference(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    request.url = *parsed;
    return request;
  }

  static std::string at(const support::TestTLSServer& server, const std::string& path = "/") {
    return "https://localhost:" + std::to_string(server.port()) + path;
  }

  Outcome perform(Request request, std::chrono::nanoseconds timeout = 30s) const {
    Call call(session(timeout), std::move(request));
    return call.run();
  }

  support::TestCertificateAuthority authority_;
  platform::foundation::testing::TemporaryDirectory directory_;
  std::filesystem::path authorityFile_;
};

// ---- An ordinary exchange ------------------------------------------------------------------

TEST_F(EphemeralSessionTest, ReturnsTheAnswerAndSendsOnlyWhatBelongsToTheRequest) {
  support::TestTLSServer server(localhostIdentity(),
                                answering(framed(200, "OK", {"X-First: one", "Set-Cookie: id=1", "X-Second: two"},
                                                 "hello")));
  Request request = get(at(server, "/path/to?q=1&r=a%20b#fragment"));
  request.method = "POST";
  request.headers = {{"Content-Type", "text/plain"}, {"X-Tab", "a\tb"}, {"Content-Length", "99"},
                     {"Transfer-Encoding", "chunked"}};
  request.body = bytesOf("payload");

  const auto outcome = perform(request);

  ASSERT_TRUE(outcome.response) << describe(outcome);
  EXPECT_EQ(outcome.response->status, 200);
  EXPECT_EQ(outcome.response->headers,
            (HeaderFields{{"X-First", "one"}, {"Set-Cookie", "id=1"}, {"X-Second", "two"}, {"Content-Length", "5"}}));
  EXPECT_EQ(outcome.response->body, bytesOf("hello"));

  ASSERT_EQ(server.requests().size(), 1U);
  const auto received = server.requests().front();
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/path/to?q=1&r=a%20b");
  EXPECT_EQ(received.body, "payload");
  EXPECT_EQ(headerValue(received.headers, "Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(headerValue(received.headers, "Content-Type"), "text/plain");
  EXPECT_EQ(headerValue(received.headers, "X-Tab"), "a\tb");
  EXPECT_EQ(headerValue(received.headers, "Content-Length"), "7");
  EXPECT_EQ(headerValue(received.headers, "Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(headerValue(received.headers, "Connection"), "close");
  EXPECT_EQ(headerValue(received.headers, "User-Agent").value_or("").rfind("CorvantaSign/", 0), 0U);
  EXPECT_EQ(headerValue(received.headers, "Accept-Encoding"), std::nullopt);
  EXPECT_EQ(server.serverNames(), std::vector<std::string>{"localhost"});
}

TEST_F(EphemeralSessionTest, KeepsNoCookieAndNoConnectionBetweenRequests) {
  support::TestTLSServer server(localhostIdentity(), answering(framed(200, "OK", {"Set-Cookie: id=1; Path=/"}, "")));
  const auto shared = session();
  for (int round = 0; round < 2; ++round) {
    Call call(shared, get(at(server)));
    const auto outcome = call.run();
    ASSERT_TRUE(outcome.response) << describe(outcome);
  }
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(headerValue(server.requests()[1].headers, "Cookie"), std::nullopt);
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(EphemeralSessionTest, SendsTheCallersOwnUserAgent) {
  support::TestTLSServer server(localhostIdentity(), answering(framed(200, "OK", {}, "")));
  Request request = get(at(server));
  request.headers = {{"user-agent", "Custom/1"}};
  ASSERT_TRUE(perform(request).response);
  const auto received = server.requests().at(0).headers;
  EXPECT_EQ(std::ranges::count_if(received, [](const auto& field) { return headerNameEquals(field.name, "User-Agent"); }),
            1);
  EXPECT_EQ(headerValue(received, "User-Agent"), "Custom/1");
}

TEST_F(EphemeralSessionTest, ChecksAnAddressAgainstTheCertificateAndSendsItNoServerName) {
  support::TestTLSServer server(authority_.issue({{}, {"127.0.0.1"}}), answering(framed(204, "No Content", {}, "")));
  const auto outcome = perform(get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));

  ASSERT_TRUE(outcome.response) << describe(outcome);
  EXPECT_EQ(outcome.response->status, 204);
  EXPECT_TRUE(outcome.response->body.empty());
  EXPECT_EQ(server.serverNames(), std::vector<std::string>{""});
  EXPECT_EQ(headerValue(server.requests().at(0).headers, "Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(EphemeralSessionTest, ReadsNoBodyAfterAHeadRequest) {
  support::TestTLSServer server(localhostIdentity(), answering(head(200, "OK", {"Content-Length: 100"})));
  Request request = get(at(server));
  request.method = "HEAD";
  const auto outcome = perform(request);

  ASSERT_TRUE(outcome.response) << describe(outcome);
  EXPECT_EQ(headerValue(outcome.response->headers, "Content-Length"), "100");
  EXPECT_TRUE(outcome.response->body.empty());
}

TEST_F(EphemeralSessionTest, ReturnsARedirectWithoutFollowingIt) {
  support::TestTLSServer server(localhostIdentity(), answering(framed(200, "OK", {}, "elsewhere")));
  support::TestTLSServer redirecting(
      localhostIdentity(), answering(framed(302, "Found", {"Location: " + at(server, "/elsewhere")}, "moved")));
  const auto outcome = perform(get(at(redirecting, "/start")));

  ASSERT_TRUE(outcome.response) << describe(outcome);
  EXPECT_EQ(outcome.response->status, 302);
  EXPECT_EQ(outcome.response->body, bytesOf("moved"));
  EXPECT_EQ(headerValue(outcome.response->headers, "Location"), at(server, "/elsewhere"));
  EXPECT_EQ(redirecting.connectionsAccepted(), 1);
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST_F(EphemeralSessionTest, SessionMayGoAwayWhileItsExchangeRuns) {
  support::TestTLSServer server(localhostIdentity(), answering(framed(200, "OK", {}, "still here")));
  auto owned = session();
  Call call(owned, get(at(server)));
  owned.reset();
  const auto outcome = call.run();
  ASSERT_TRUE(outcome.response) << describe(outcome);
  EXPECT_EQ(outcome.response->body, bytesOf("still here"));
}

// The sockets of this process connected to 127.0.0.1:`port`: the client's ends of the connections
// to a local server.
struct ClientSockets {
  int found = 0;
  int closeOnExec = 0;
};

ClientSockets socketsConnectedTo(std::uint16_t port) {
  ClientSockets sockets;
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return sockets;
  while (const dirent* entry = ::readdir(directory)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK) continue;
    ++sockets.found;
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) ++sockets.closeOnExec;
  }
  ::closedir(directory);
  return sockets;
}

// Looks around once the request has arrived, then answers it.
asio::awaitable<void> lookThenAnswer(Connection& connection, std::function<void()> look, std::string response) {
  const auto request = co_await connection.receiveRequest();
  if (!request) {
    co_return;
  }
  look();
  const auto written = co_await connection.write(response);
  if (written) {
    co_await connection.closeTLS();
  }
}

TEST_F(EphemeralSessionTest, KeepsItsConnectionFromProgramsThisProcessStarts) {
  // A program started while the exchange runs (the browser, opened for a sign-in) must not inherit
  // the connection and hold it open after this process has closed it.
  std::atomic<int> found{-1};
  std::atomic<int> closeOnExec{-1};
  std::unique_ptr<support::TestTLSServer> server;
  server = std::make_unique<support::TestTLSServer>(localhostIdentity(), [&](Connection& connection) {
    const auto look = [&] {
      const auto sockets = socketsConnectedTo(server->port());
      found = sockets.found;
      closeOnExec = sockets.closeOnExec;
    };
    return lookThenAnswer(connection, look, framed(200, "OK", {}, ""));
  });
  const auto outcome = perform(get(at(*server)));

  ASSERT_TRUE(outcome.response) << describe(outcome);
  ASSERT_TRUE(server->waitUntilIdle(10s));
  EXPECT_EQ(found.load(), 1);
  EXPECT_EQ(closeOnExec.load(), found.load());
}

// ---- Interim answers -------------------------------------------------------------------------

struct InterimCase {
  const char* name;
  friend void PrintTo(const InterimCase& c, std::ostream* out) { *out << c.name; }
  std::string interim;
};

class InterimAnswers : public EphemeralSessionTest, public ::testing::WithParamInterface<InterimCase> {};

TEST_P(InterimAnswers, AreSkippedForTheFinalOne) {
  support::TestTLSServer server(localhostIdentity(),
                                answering(GetParam().interim + framed(201, "Created", {"X-Final: yes"}, "done")));
  const auto outcome = perform(get(at(server)));

  ASSERT_TRUE(outcome.response) << describe(outcome);
  EXPECT_EQ(outcome.response->status, 201);
  EXPECT_EQ(outcome.response->headers, (HeaderFields{{"X-Final", "yes"}, {"Content-Length", "4"}}));
  EXPECT_EQ(outcome.response->body, bytesOf("done"));
}

INSTANTIATE_TEST_SUITE_P(
    EphemeralSession, InterimAnswers,
    ::testing::Values(InterimCase{"EarlyHints", head(103, "Early Hints", {"Link: </style.css>; rel=preload"})},
                      InterimCase{"Continue", head(100, "Continue", {})},
                      InterimCase{"SeveralInARow", head(102, "Processing", {}) +
                                                       head(103, "Early Hints", {"Link: </a.js>; rel=preload"}) +
                                                       head(103, "Early Hints", {"Link: </b.js>; rel=preload"})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Trust -----------------------------------------------------------------------------------

struct TrustCase {
  const char* name;
  friend void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }
  std::function<support::CertifiedKey(const support::TestCertificateAuthority&)> identity;
  // The name the client connects by.
  std::string host = "localhost";
};

class UntrustedServers : public EphemeralSessionTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(UntrustedServers, AreRefusedBeforeAnythingIsSent) {
  support::TestTLSServer server(GetParam().identity(authority_), answering(framed(200, "OK", {}, "secret")));
  const auto outcome = perform(get("https://" + GetParam().host + ":" + std::to_string(server.port()) + "/"));

  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(*outcome.error, NetworkError(Code::serverCertificateUntrusted));
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    EphemeralSession, UntrustedServers,
    ::testing::Values(
        TrustCase{"SelfSigned",
                  [](const auto&) { return support::TestCertificateAuthority::selfSigned({{"localhost"}, {}}); }},
        TrustCase{"UnknownAuthority",
                  [](const auto&) { return support::TestCertificateAuthority("Other Root").issue({{"localhost"}, {}}); }},
        TrustCase{"OtherHostName", [](const auto& authority) { return authority.issue({{"other.test"}, {}}); }},
        TrustCase{"AddressOnlyForAName", [](const auto& authority) { return authority.issue({{}, {"127.0.0.1"}}); }},
        TrustCase{"WildcardOfAParent", [](const auto& authority) { return authority.issue({{"*.localhost"}, {}}); }},
        // Only the subject alternative names name the server: a common name alone, or beside
        // alternative names of addresses only, proves nothing about a host name.
        TrustCase{"NameOnlyInTheCommonName",
                  [](const auto& authority) { return authority.issue({{}, {}, "localhost"}); }},
        TrustCase{"AddressOnlyWithTheNameInTheCommonName",
                  [](const auto& authority) { return authority.issue({{}, {"127.0.0.1"}, "localhost"}); }},
        // OpenSSL sees a wildcard only in a name of three labels or more, so the host is one that
        // needs no name server: the resolver reads "127.0.1" as the short form of 127.0.0.1.
        TrustCase{"PartialWildcard", [](const auto& authority) { return authority.issue({{"1*.0.1"}, {}}); },
                  "127.0.1"},
        TrustCase{"Expired",
                  [](const auto& authority) {
                    return authority.issue({{"localhost"}, {}}, support::Validity::expired);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EphemeralSessionTest, RefusesAServerBelowTLS12) {
  support::TestTLSServer server(localhostIdentity(), answering(framed(200, "OK", {}, "")),
                                support::ServerOptions{.maxProtocolVersion = TLS1_1_VERSION});
  const auto outcome = perform(get(at(server)));
  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(*outcome.error, NetworkError(Code::secureConnectionFailed));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EphemeralSessionTest, RefusesAnUnreadableAuthorityFile) {
  auto configuration = SessionConfiguration::ephemeral(45s);
  configuration.extraCertificateAuthorities = directory_.write("empty.pem", "");
  EXPECT_THROW(EphemeralSession{configuration}, std::invalid_argument);
  configuration.extraCertificateAuthorities = directory_.path() / "missing.pem";
  EXPECT_THROW(EphemeralSession{configuration}, std::invalid_argument);
}

// A production build trusts the system's store alone, whatever authority files lie around.
TEST_F(EphemeralSessionTest, WithoutABuildTrustAnchorRefusesAServerOfALocalAuthority) {
  if (platform::net::buildTrustAnchor()) {
    GTEST_SKIP() << "this build trusts " << platform::net::buildTrustAnchor()->string();
  }
  EXPECT_FALSE(SessionConfiguration::ephemeral(45s).extraCertificateAuthorities);
  support::TestTLSServer server(localhostIdentity(), answering(framed(200, "OK", {}, "secret")));
  const auto untrusting = std::make_shared<const EphemeralSession>(SessionConfiguration::ephemeral(30s));
  const auto refused = Call(untrusting, get(at(server))).run();
  ASSERT_TRUE(refused.error) << describe(refused);
  EXPECT_EQ(*refused.error, NetworkError(Code::serverCertificateUntrusted));
  EXPECT_TRUE(server.requests().empty());

  const auto trusted = perform(get(at(server)));
  ASSERT_TRUE(trusted.response) << describe(trusted);
  EXPECT_EQ(trusted.response->status, 200);
}

TEST(SessionConfiguration, WaitsForDataAtMostThirtySeconds) {
  EXPECT_EQ(SessionConfiguration::ephemeral(45s).resourceTimeout, 45s);
  EXPECT_EQ(SessionConfiguration::ephemeral(45s).idleTimeout, 30s);
  EXPECT_EQ(SessionConfiguration::ephemeral(75s).idleTimeout, 30s);
  EXPECT_EQ(SessionConfiguration::ephemeral(10s).idleTimeout, 10s);
  EXPECT_EQ(SessionConfiguration::ephemeral(45s).bodyLimit, mebibyte);
}

// ---- The body limit --------------------------------------------------------------------------

enum class Framing { contentLength, chunked, untilClose };

void PrintTo(Framing framing, std::ostream* out) {
  *out << (framing == Framing::chunked ? "chunked" : framing == Framing::untilClose ? "until close" : "sized");
}

struct BodyCase {
  const char* name;
  friend void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }
  Framing framing;
  std::size_t size;
  bool accepted;
};

class BodyLimit : public EphemeralSessionTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyLimit, AcceptsExactlyOneMebibyte) {
  const auto& param = GetParam();
  const std::string body(param.size, 'b');
  std::string response;
  switch (param.framing) {
    case Framing::contentLength: response = framed(200, "OK", {}, body); break;
    case Framing::chunked: response = chunked(body); break;
    case Framing::untilClose: response = head(200, "OK", {}) + body; break;
  }
  support::TestTLSServer server(localhostIdentity(), answering(response));
  const auto outcome = perform(get(at(server)));

  if (param.accepted) {
    ASSERT_TRUE(outcome.response) << describe(outcome);
    EXPECT_EQ(outcome.response->body.size(), param.size);
  } else {
    ASSERT_TRUE(outcome.error) << describe(outcome);
    EXPECT_EQ(*outcome.error, NetworkError(Code::bodyTooLarge));
  }
}

INSTANTIATE_TEST_SUITE_P(EphemeralSession, BodyLimit,
                         ::testing::Values(BodyCase{"Empty", Framing::contentLength, 0, true},
                                           BodyCase{"SizedAtTheLimit", Framing::contentLength, mebibyte, true},
                                           BodyCase{"SizedOneOver", Framing::contentLength, mebibyte + 1, false},
                                           BodyCase{"ChunkedAtTheLimit", Framing::chunked, mebibyte, true},
                                           BodyCase{"ChunkedOneOver", Framing::chunked, mebibyte + 1, false},
                                           BodyCase{"UntilCloseAtTheLimit", Framing::untilClose, mebibyte, true},
                                           BodyCase{"UntilCloseOneOver", Framing::untilClose, mebibyte + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Flood {
  std::atomic<std::uint64_t> bodyBytesWritten{0};
  std::atomic<bool> refused{false};
};

// Claims or streams 100 MiB and writes until the client stops taking them.
asio::awaitable<void> flood(Connection& connection, Framing framing, Flood& counters) {
  constexpr std::uint64_t total = 100 * mebibyte;
  const auto request = co_await connection.receiveRequest();
  if (!request) {
    co_return;
  }
  const std::string start = framing == Framing::chunked
                                ? head(200, "OK", {"Transfer-Encoding: chunked"})
                                : head(200, "OK", {"Content-Length: " + std::to_string(total)});
  const auto started = co_await connection.write(start);
  if (!started) {
    counters.refused = true;
    co_return;
  }
  const std::string piece(64 * 1024, 'f');
  const std::string chunk = framing == Framing::chunked ? "10000\r\n" + piece + "\r\n" : piece;
  while (counters.bodyBytesWritten < total) {
    const auto written = co_await connection.write(chunk);
    if (!written) {
      counters.refused = true;
      co_return;
    }
    counters.bodyBytesWritten += piece.size();
  }
}

class Flooding : public EphemeralSessionTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(Flooding, IsCutOffAtTheLimit) {
  Flood counters;
  const Framing framing = GetParam();
  support::TestTLSServer server(localhostIdentity(),
                                [&counters, framing](Connection& connection) { return flood(connection, framing, counters); });
  const auto outcome = perform(get(at(server)));

  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(*outcome.error, NetworkError(Code::bodyTooLarge));
  // The client closed the connection instead of draining it: the server's writes fail once the
  // socket buffers between them are full (a few MiB here; at most the kernel's largest send and
  // receive buffers anywhere), long before the 100 MiB are out.
  ASSERT_TRUE(server.waitUntilIdle(10s));
  EXPECT_TRUE(counters.refused.load());
  EXPECT_LT(counters.bodyBytesWritten.load(), 40 * mebibyte);
}

INSTANTIATE_TEST_SUITE_P(EphemeralSession, Flooding, ::testing::Values(Framing::chunked, Framing::contentLength),
                         [](const auto& info) {
                           return std::string(info.param == Framing::chunked ? "Chunked" : "Sized");
                         });

// ---- Broken answers --------------------------------------------------------------------------

struct BrokenCase {
  const char* name;
  friend void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }
  std::string response;
  bool dropInsteadOfClosing;
  std::optional<Code> failure;  // none: answered with 200
};

// Writes the bytes and either ends the TLS session or lets the connection fall.
asio::awaitable<void> answerThenEnd(Connection& connection, std::string response, bool drop) {
  const auto request = co_await connection.receiveRequest();
  if (!request) {
    co_return;
  }
  co_await connection.write(response);
  if (drop) {
    connection.drop();
  } else {
    co_await connection.closeTLS();
  }
}

class BrokenAnswers : public EphemeralSessionTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenAnswers, AreReportedAsSuch) {
  const auto param = GetParam();
  support::TestTLSServer server(localhostIdentity(), [param](Connection& connection) {
    return answerThenEnd(connection, param.response, param.dropInsteadOfClosing);
  });
  const auto outcome = perform(get(at(server)));

  if (param.failure) {
    ASSERT_TRUE(outcome.error) << describe(outcome);
    EXPECT_EQ(*outcome.error, NetworkError(*param.failure));
  } else {
    ASSERT_TRUE(outcome.response) << describe(outcome);
    EXPECT_EQ(outcome.response->status, 200);
  }
}

const std::string longValue(60 * 1024, 'h');
const std::string tooLongValue(65 * 1024, 'h');

INSTANTIATE_TEST_SUITE_P(
    EphemeralSession, BrokenAnswers,
    ::testing::Values(
        BrokenCase{"NotHTTP", "garbage\r\n\r\n", false, Code::badServerResponse},
        BrokenCase{"TwoLengths", head(200, "OK", {"Content-Length: 2", "Content-Length: 3"}) + "abc", false,
                   Code::badServerResponse},
        BrokenCase{"BadChunk", head(200, "OK", {"Transfer-Encoding: chunked"}) + "zz\r\nab\r\n0\r\n\r\n", false,
                   Code::badServerResponse},
        BrokenCase{"HeaderBlockOverTheLimit", framed(200, "OK", {"X-Long: " + tooLongValue}, "x"), false,
                   Code::badServerResponse},
        BrokenCase{"LongHeaderBlockWithinTheLimit", framed(200, "OK", {"X-Long: " + longValue}, "x"), false,
                   std::nullopt},
        BrokenCase{"NothingBeforeTheClose", "", false, Code::networkConnectionLost},
        BrokenCase{"DroppedBeforeAnswering", "", true, Code::networkConnectionLost},
        BrokenCase{"DroppedInsideASizedBody", head(200, "OK", {"Content-Length: 10"}) + "abc", true,
                   Code::networkConnectionLost},
        BrokenCase{"DroppedInsideAnUnsizedBody", head(200, "OK", {}) + "abc", true, Code::networkConnectionLost},
        BrokenCase{"UnsizedBodyEndedByTLSClose", head(200, "OK", {}) + "abc", false, std::nullopt},
        BrokenCase{"DroppedAfterASizedBody", framed(200, "OK", {}, "abc"), true, std::nullopt},
        BrokenCase{"DroppedAfterAChunkedBody", chunked("abc"), true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EphemeralSessionTest, ReportsAPortWhereNobodyListens) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  const auto outcome = perform(get("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(*outcome.error, NetworkError(Code::cannotConnectToHost));
}

// ---- Refused before connecting ---------------------------------------------------------------

struct RefusalCase {
  const char* name;
  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
  std::function<void(Request&, std::uint16_t port)> spoil;
  Code failure;
};

class RefusedRequests : public EphemeralSessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedRequests, NeverReachTheServer) {
  support::TestTLSServer server(localhostIdentity(), answering(framed(200, "OK", {}, "")));
  Request spoiled = get(at(server));
  GetParam().spoil(spoiled, server.port());
  const auto refused = perform(spoiled);
  ASSERT_TRUE(refused.error) << describe(refused);
  EXPECT_EQ(*refused.error, NetworkError(GetParam().failure));

  // Connections are accepted in order, so had the refused request connected, this one would be
  // the second.
  const auto outcome = perform(get(at(server)));
  ASSERT_TRUE(outcome.response) << describe(outcome);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

std::function<void(Request&, std::uint16_t)> withHeader(std::string name, std::string value) {
  return [name, value](Request& request, std::uint16_t) { request.headers.push_back({name, value}); };
}

std::function<void(Request&, std::uint16_t)> withURL(std::string prefix, std::string suffix = "") {
  return [prefix, suffix](Request& request, std::uint16_t port) {
    const auto text = prefix + (suffix.empty() ? "" : std::to_string(port) + suffix);
    request.url = *boost::urls::parse_uri_reference(text);
  };
}

INSTANTIATE_TEST_SUITE_P(
    EphemeralSession, RefusedRequests,
    ::testing::Values(
        RefusalCase{"ValueWithCRLF", withHeader("X-Role", "a\r\nInjected: 1"), Code::badURL},
        RefusalCase{"ValueWithLF", withHeader("X-Role", "a\nb"), Code::badURL},
        RefusalCase{"ValueWithCR", withHeader("X-Role", "a\rb"), Code::badURL},
        RefusalCase{"ValueWithNUL", withHeader("X-Role", std::string("a\0b", 3)), Code::badURL},
        RefusalCase{"ValueWithOtherControl", withHeader("Authorization", "Bearer \x01"), Code::badURL},
        RefusalCase{"ValueWithDelete", withHeader("Authorization", "Bearer \x7f"), Code::badURL},
        RefusalCase{"NameWithSpace", withHeader("X Role", "a"), Code::badURL},
        RefusalCase{"NameWithColon", withHeader("X-Role:", "a"), Code::badURL},
        RefusalCase{"EmptyName", withHeader("", "a"), Code::badURL},
        RefusalCase{"MethodWithSpace", [](Request& request, std::uint16_t) { request.method = "GET /x"; },
                    Code::badURL},
        RefusalCase{"EmptyMethod", [](Request& request, std::uint16_t) { request.method.clear(); }, Code::badURL},
        RefusalCase{"PlainHTTP", withURL("http://localhost:", "/"), Code::unsupportedURL},
        RefusalCase{"OtherScheme", withURL("ftp://localhost:", "/"), Code::unsupportedURL},
        RefusalCase{"NoScheme", withURL("/relative/path"), Code::unsupportedURL},
        RefusalCase{"NoHost", withURL("https:///path"), Code::badURL},
        RefusalCase{"Credentials", withURL("https://user:secret@localhost:", "/"), Code::badURL},
        RefusalCase{"HostWithEncodedNUL", withURL("https://local%00host:", "/"), Code::badURL},
        RefusalCase{"PortOutOfRange", withURL("https://localhost:99999/"), Code::badURL}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Time limits and cancellation ------------------------------------------------------------

enum class Stall { beforeHandshake, beforeAnswering, insideTheHead, insideTheBody, tricklingForever };

asio::awaitable<void> stall(Connection& connection, Stall where) {
  if (where != Stall::beforeHandshake) {
    const auto request = co_await connection.receiveRequest();
    if (!request) {
      co_return;
    }
  }
  // Built before any co_await: GCC 12 miscompiles temporaries (such as initializer lists) inside one.
  const std::string partialHead = "HTTP/1.1 200 OK\r\nContent-Len";
  const std::string partialBody = head(200, "OK", {"Content-Length: 10"}) + "abc";
  const std::string endlessHead = head(200, "OK", {"Content-Length: 1000"});
  const std::string byte = "t";
  if (where == Stall::insideTheHead) {
    co_await connection.write(partialHead);
  }
  if (where == Stall::insideTheBody) {
    co_await connection.write(partialBody);
  }
  if (where == Stall::tricklingForever) {
    co_await connection.write(endlessHead);
    for (;;) {
      const bool written = co_await connection.write(byte);
      if (!written) {
        co_return;
      }
      co_await connection.pause(50ms);
    }
  }
  co_await connection.waitForClose();
}

struct StallCase {
  const char* name;
  friend void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }
  Stall where;
  std::chrono::milliseconds sessionTimeout;
  std::chrono::milliseconds requestTimeout;
  std::chrono::milliseconds expectedLimit;
};

class Stalls : public EphemeralSessionTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, EndInATimeOut) {
  const auto param = GetParam();
  support::TestTLSServer server(localhostIdentity(),
                                [where = param.where](Connection& connection) { return stall(connection, where); });
  Request request = get(at(server));
  request.timeout = param.requestTimeout;

  const auto started = Clock::now();
  const auto outcome = perform(request, param.sessionTimeout);
  const auto elapsed = Clock::now() - started;

  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(*outcome.error, NetworkError(Code::timedOut));
  // The peer never lets the exchange end; only the limit can have ended it. The upper bound leaves
  // seconds for a busy machine and stays far below every other limit and the hang guard.
  EXPECT_GE(elapsed, param.expectedLimit);
  EXPECT_LT(elapsed, param.expectedLimit + 10s);
  EXPECT_TRUE(server.waitUntilIdle(10s)) << "the connection stayed open";
}

INSTANTIATE_TEST_SUITE_P(
    EphemeralSession, Stalls,
    ::testing::Values(
        // The session's own limits: idle = whole = 1 s.
        StallCase{"BeforeTheHandshake", Stall::beforeHandshake, 1'000ms, 60'000ms, 1'000ms},
        StallCase{"InsideTheBody", Stall::insideTheBody, 1'000ms, 60'000ms, 1'000ms},
        // A request's shorter time-out governs the wait for data, long before the whole limit.
        StallCase{"BeforeAnsweringWithAShortRequestTimeout", Stall::beforeAnswering, 60'000ms, 1'000ms, 1'000ms},
        StallCase{"InsideTheHeadWithAShortRequestTimeout", Stall::insideTheHead, 60'000ms, 1'000ms, 1'000ms},
        // Data keeps coming, each byte well within the idle limit: the whole exchange still ends on
        // time.
        StallCase{"TricklingPastTheWholeLimit", Stall::tricklingForever, 3'000ms, 1'500ms, 3'000ms}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Trickled { head, body };

void PrintTo(Trickled part, std::ostream* out) { *out << (part == Trickled::head ? "head" : "body"); }

// Answers with a framed response whose last bytes of `part` come one at a time, half a second
// apart: ten of them, 5 s in all, well past the idle limit of the test and well within its whole
// limit.
asio::awaitable<void> trickle(Connection& connection, Trickled part) {
  constexpr std::size_t trickledBytes = 10;
  const std::string body = "trickled in";
  const std::string response = framed(200, "OK", {}, body);
  const std::size_t headEnd = response.size() - body.size();
  const std::size_t trickleEnd = part == Trickled::head ? headEnd : response.size();
  const std::string before = response.substr(0, trickleEnd - trickledBytes);
  const std::string after = response.substr(trickleEnd);
  const auto request = co_await connection.receiveRequest();
  if (!request) {
    co_return;
  }
  bool written = co_await connection.write(before);
  for (std::size_t at = trickleEnd - trickledBytes; written && at < trickleEnd; ++at) {
    co_await connection.pause(500ms);
    const std::string_view byte(&response[at], 1);
    written = co_await connection.write(byte);
  }
  if (written) {
    written = co_await connection.write(after);
  }
  if (written) {
    co_await connection.closeTLS();
  }
}

class Trickles : public EphemeralSessionTest, public ::testing::WithParamInterface<Trickled> {};

TEST_P(Trickles, RenewTheIdleLimitWithEveryByte) {
  const Trickled part = GetParam();
  support::TestTLSServer server(localhostIdentity(),
                                [part](Connection& connection) { return trickle(connection, part); });
  Request request = get(at(server));
  request.timeout = 2s;
  const auto outcome = perform(request, 20s);

  ASSERT_TRUE(outcome.response) << describe(outcome);
  EXPECT_EQ(outcome.response->status, 200);
  EXPECT_EQ(outcome.response->body, bytesOf("trickled in"));
}

INSTANTIATE_TEST_SUITE_P(EphemeralSession, Trickles, ::testing::Values(Trickled::head, Trickled::body),
                         [](const auto& info) { return std::string(info.param == Trickled::head ? "Head" : "Body"); });

// Tells the test that the request arrived, then says nothing more.
asio::awaitable<void> announceThenStall(Connection& connection, std::function<void()> announce) {
  const auto request = co_await connection.receiveRequest();
  if (!request) {
    co_return;
  }
  announce();
  co_await connection.waitForClose();
}

class Cancellation : public EphemeralSessionTest, public ::testing::WithParamInterface<CancelledCallerMode> {};

TEST_P(Cancellation, DuringTheExchangeEndsItAndClosesTheConnection) {
  // The server stalls until the client closes, so the exchange ends by the cancellation or, many
  // seconds later, by a time limit: the outcome tells which, and no clock need be read.
  std::unique_ptr<Call> call;
  support::TestTLSServer server(localhostIdentity(), [&call](Connection& connection) {
    return announceThenStall(connection, [&call] { call->cancel(); });
  });
  call = std::make_unique<Call>(session(), get(at(server)), CallOptions{.mode = GetParam()});
  const auto outcome = call->run();

  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(*outcome.error, NetworkError(Code::cancelled));
  EXPECT_TRUE(server.waitUntilIdle(10s)) << "the server never saw the connection close";
}

INSTANTIATE_TEST_SUITE_P(EphemeralSession, Cancellation,
                         ::testing::Values(CancelledCallerMode::throwsWhenCancelled,
                                           CancelledCallerMode::observesCancellation),
                         [](const auto& info) {
                           return std::string(info.param == CancelledCallerMode::throwsWhenCancelled
                                                  ? "CallerThrowsWhenCancelled"
                                                  : "CallerObservesCancellation");
                         });

TEST_F(EphemeralSessionTest, ACallerCancelledBeforeSendingNeverConnects) {
  support::TestTLSServer server(localhostIdentity(), answering(framed(200, "OK", {}, "")));
  Call call(session(), get(at(server)),
            CallOptions{.mode = CancelledCallerMode::observesCancellation, .sendAfterCancellation = true});
  call.cancel();
  const auto outcome = call.run();

  ASSERT_TRUE(outcome.error) << describe(outcome);
  EXPECT_EQ(*outcome.error, NetworkError(Code::cancelled));
  ASSERT_TRUE(perform(get(at(server))).response);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

}  // namespace
}  // namespace platform::net
