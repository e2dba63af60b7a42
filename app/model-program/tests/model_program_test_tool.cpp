// corvanta-sign-model of a build whose service addresses are not the stand-in's (the tests'
// builds): `model_program_test_tool ORIGIN AUTHORITY BROWSER OPTIONS...` runs the program with its
// OPTIONS, every request of the model moved from the build's service addresses onto the stand-in
// service at ORIGIN ("https://localhost:PORT"), whose authority (a PEM file) it trusts, and the
// sign-in address opened, moved the same way, by the browser stand-in BROWSER told that
// authority; with ORIGIN "ORIGIN>SERVICE" the program's own requests go to SERVICE instead (a
// server that never answers, say); with BROWSER "opener:PROGRAM", the program's own opener starts PROGRAM with that
// address instead. Whoever sends still builds and checks the build's own addresses, as with the
// in-process stand-in's transport; only the wire goes to 127.0.0.1.
#include "app/model-program/model_program.hpp"
#include "connection/transport/ephemeral_http_transport.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/net/ephemeral_session.hpp"
#include "platform/workspace/url_opener.hpp"

#include <boost/url/parse.hpp>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

boost::urls::url onStandIn(boost::urls::url url, const boost::urls::url& origin) {
  url.set_scheme(origin.scheme());
  url.set_encoded_host(origin.encoded_host());
  url.set_port(origin.port());
  return url;
}

class RedirectedTransport final : public corvanta::HTTPTransport {
public:
  RedirectedTransport(boost::urls::url origin, const std::filesystem::path& authority, std::chrono::seconds timeLimit)
      : origin_(std::move(origin)), transport_([&] {
          auto configuration = platform::net::SessionConfiguration::ephemeral(timeLimit);
          configuration.extraCertificateAuthorities = authority;
          return configuration;
        }()) {}

  boost::asio::awaitable<corvanta::HTTPResult> send(platform::net::Request request) override {
    request.url = onStandIn(std::move(request.url), origin_);
    return transport_.send(std::move(request));
  }

private:
  boost::urls::url origin_;
  corvanta::EphemeralHTTPTransport transport_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  // "ORIGIN>SERVICE": the browser goes to ORIGIN, the program's own requests to SERVICE.
  const std::string_view origins = argv[1];
  const auto split = origins.find('>');
  const auto parsedOrigin = boost::urls::parse_absolute_uri(origins.substr(0, split));
  const auto parsedService =
      boost::urls::parse_absolute_uri(split == std::string_view::npos ? origins : origins.substr(split + 1));
  if (!parsedOrigin || !parsedOrigin->has_port() || !parsedService || !parsedService->has_port()) return 2;
  const boost::urls::url origin(*parsedOrigin);
  const boost::urls::url service(*parsedService);
  const std::filesystem::path authority = argv[2];
  const std::string browser = argv[3];

  corvanta::ModelProgramSeams seams;
  seams.makeTransport = [service, authority](std::chrono::seconds timeLimit) {
    return std::make_shared<RedirectedTransport>(service, authority, timeLimit);
  };
  constexpr std::string_view throughOpener = "opener:";
  if (browser.starts_with(throughOpener)) {
    // The program's own opener over PROGRAM, given the address moved onto the stand-in: PROGRAM
    // plays the desktop's opener and the browser it starts.
    auto opener = std::make_shared<platform::workspace::XdgURLOpener>(platform::workspace::XdgURLOpener::Options{
        browser.substr(throughOpener.size()), {}, platform::workspace::XdgURLOpener::defaultStartLimit});
    seams.openURL = [opener, origin](const boost::urls::url& url) {
      return opener->open(onStandIn(url, origin).buffer());
    };
    seams.stopOpening = [opener] { opener->close(); };
  } else {
    seams.openURL = [origin, authority, browser](const boost::urls::url& url) {
      const auto outcome = platform::foundation::testing::TestProgram::run(
          {browser, "--ca-file", authority.string(), onStandIn(url, origin).buffer()}, 60s);
      return outcome.status == 0;
    };
  }
  std::vector<char*> arguments{argv[0]};
  arguments.insert(arguments.end(), argv + 4, argv + argc);
  return corvanta::runModelProgram(std::span<char* const>(arguments), STDIN_FILENO, std::cout, std::cerr,
                                   std::move(seams));
}
