// Built with this program's own copy of the trust anchor: the build of the demo, which trusts the
// local stand-in service's authority through a file named when it was built.
#include "platform/net/ephemeral_session.hpp"
#include "platform/net/network_error.hpp"
#include "platform/net/trust_anchor.hpp"
#include "platform/net/testing/test_certificate_authority.hpp"
#include "platform/net/testing/test_tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace platform::net {
namespace {

namespace asio = boost::asio;
namespace support = platform::net::testing;
using namespace std::chrono_literals;

#ifndef CORVANTA_EXTRA_TRUST_ANCHOR
#error "this test is built with a trust anchor"
#endif

const std::filesystem::path anchorFile = CORVANTA_EXTRA_TRUST_ANCHOR;

// The anchor's folder exists only while a test writes it; it lies in the build folder because the
// build fixed its path.
class AnchorFolder {
public:
  AnchorFolder() { std::filesystem::create_directories(anchorFile.parent_path()); }
  ~AnchorFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(anchorFile.parent_path(), ignored);
  }
  AnchorFolder(const AnchorFolder&) = delete;
  AnchorFolder& operator=(const AnchorFolder&) = delete;

  static void write(const std::string& pem) {
    std::ofstream out(anchorFile, std::ios::binary | std::ios::trunc);
    out << pem;
    ASSERT_TRUE(out.good());
  }
};

// Named results rather than co_await inside conditions, which GCC 12 miscompiles.
asio::awaitable<void> answerOK(support::TestTLSServer::Connection& connection) {
  const auto request = co_await connection.receiveRequest();
  if (!request) co_return;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const bool written = co_await connection.write(answer);
  if (written) co_await connection.closeTLS();
}

struct Outcome {
  std::optional<Response> response;
  std::optional<NetworkError> error;
};

// One GET of the server's root with a session configured as the programs configure theirs.
Outcome getFrom(const support::TestTLSServer& server) {
  Request request;
  request.url = boost::urls::url(
      boost::urls::parse_absolute_uri("https://localhost:" + std::to_string(server.port()) + "/").value());
  const EphemeralSession session(SessionConfiguration::ephemeral(30s));
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, session.send(request), [&](std::exception_ptr failure, Response response) {
    if (!failure) {
      outcome.response = std::move(response);
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const NetworkError& error) {
      outcome.error = error;
    }
  });
  io.run_for(60s);
  EXPECT_TRUE(io.stopped()) << "the exchange did not end";
  return outcome;
}

// One test, in steps, because every step uses the one file the build named.
TEST(BuildTrustAnchor, TrustsTheNamedAuthorityOnceItsFileExistsAndNoOtherUnknownAuthority) {
  ASSERT_EQ(buildTrustAnchor(), anchorFile);
  const AnchorFolder folder;
  const support::TestCertificateAuthority anchored("Stand-in Root");
  const support::TestCertificateAuthority stranger("Unknown Root");
  const support::TestTLSServer standIn(anchored.issue({{"localhost"}, {"127.0.0.1"}}), answerOK);
  const support::TestTLSServer other(stranger.issue({{"localhost"}, {"127.0.0.1"}}), answerOK);

  // Before the stand-in wrote its authority: the system's store alone, and no failure to start.
  EXPECT_FALSE(SessionConfiguration::ephemeral(30s).extraCertificateAuthorities);
  const auto early = getFrom(standIn);
  ASSERT_TRUE(early.error);
  EXPECT_EQ(*early.error, NetworkError(NetworkError::Code::serverCertificateUntrusted));

  AnchorFolder::write(anchored.certificatePEM());
  EXPECT_EQ(SessionConfiguration::ephemeral(30s).extraCertificateAuthorities, anchorFile);
  const auto accepted = getFrom(standIn);
  ASSERT_TRUE(accepted.response) << (accepted.error ? accepted.error->what() : "nothing");
  EXPECT_EQ(accepted.response->status, 200);

  const auto refused = getFrom(other);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, NetworkError(NetworkError::Code::serverCertificateUntrusted));
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace platform::net
