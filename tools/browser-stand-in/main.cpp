// A browser that does what the user's would in a sign-in against the local service stand-in:
// opens the authorization URL and follows its one redirect back to the app's loopback address.
// Called as xdg-open is, with the URL as its argument.
#include "platform/net/ephemeral_session.hpp"
#include "platform/net/header_field.hpp"
#include "platform/net/network_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Each of the two requests; the page answers at once and the app's listener too.
constexpr auto timeLimit = 30s;
// The parser enforces this 1 MiB limit, so a larger loopback response body makes the read fail.
constexpr std::size_t bodyLimit = 1'048'576;

// Printed to standard error with status 2 when the arguments are wrong, and to standard output
// with status 0 for --help.
constexpr std::string_view usage = R"(Usage: browser-stand-in [--ca-file PATH] URL

Opens an https authorization URL as a browser would for a sign-in that needs no input: fetches
it, and follows the redirect it answers with to the app's loopback address (an http URL of
localhost, 127.0.0.1 or [::1] with a port). Takes the URL as xdg-open does, so it can stand in
for it.

  --ca-file PATH  also trust the certificate authorities in this PEM file (without it: the
                  system's certificate store, and the trust anchor of a demo build)
  --help          this text

Status 0 only when the loopback address answered with a 2xx status; 1 when the page could
not be fetched, did not redirect, redirected anywhere else, or the loopback address refused or
answered otherwise; 2: wrong arguments. Each request may take 30 seconds.
)";

// main prints its message and exits with status 1, the same as for any other failure.
class Refusal : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::optional<std::filesystem::path> authorities;
  std::string url;
  bool help = false;
};

// Accepts --help as the first argument (anything after it is ignored), or an optional leading
// "--ca-file PATH" followed by exactly one non-empty URL. For example, "--ca-file ca.pem URL"
// parses, while "URL --ca-file ca.pem" does not.
std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  int index = 1;
  if (index < argc && std::string_view(argv[index]) == "--help") {
    arguments.help = true;
    return arguments;
  }
  if (index + 1 < argc && std::string_view(argv[index]) == "--ca-file") {
    arguments.authorities = std::filesystem::path(argv[index + 1]);
    index += 2;
  }
  // After any options, exactly one argument must remain.
  if (index + 1 != argc || std::string_view(argv[index]).empty()) return std::nullopt;
  arguments.url = argv[index];
  return arguments;
}

// signIn reads the status and Location header of this very response, so the redirect must arrive
// as the response rather than being followed.
asio::awaitable<platform::net::Response> fetch(const platform::net::EphemeralSession& session, boost::urls::url url) {
  platform::net::Request request;
  request.url = std::move(url);
  request.headers = {{"Accept", "text/html"}};
  co_return co_await session.send(std::move(request));
}

// The redirect target when it is the app's loopback address; nothing else is ever followed.
boost::urls::url loopbackTarget(const std::string& location) {
  const auto parsed = boost::urls::parse_absolute_uri(location);
  if (!parsed) throw Refusal("the page redirected to something that is not an absolute URL: " + location);
  const std::string host(parsed->encoded_host_address());
  if (parsed->scheme() != "http" || (host != "localhost" && host != "127.0.0.1" && host != "[::1]") ||
      !parsed->has_port() || parsed->has_userinfo()) {
    throw Refusal("the page redirected elsewhere than a loopback address: " + location);
  }
  return boost::urls::url(*parsed);
}

// Uses plain TCP without TLS, since the target is always an http loopback address.
asio::awaitable<unsigned> visitLoopback(boost::urls::url target) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  std::string host(target.encoded_host_address());
  // The resolver expects the IPv6 address without its brackets.
  if (host == "[::1]") host = "::1";
  const auto endpoints = co_await resolver.async_resolve(host, std::string(target.port()), asio::use_awaitable);
  beast::tcp_stream stream(executor);
  // The expiry is set once, before connecting, so the 30 seconds cover connect, write and read
  // together.
  stream.expires_after(timeLimit);
  co_await stream.async_connect(endpoints, asio::use_awaitable);

  // An empty resource becomes "/", and the request is HTTP/1.1.
  http::request<http::empty_body> request(http::verb::get, target.encoded_resource().empty() ? "/" : std::string(target.encoded_resource()), 11);
  request.set(http::field::host, std::string(target.encoded_host_and_port()));
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(bodyLimit);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  // Shutdown errors are ignored because the response has already been read in full.
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // Only the status is returned, and the body is discarded.
  co_return parser.get().result_int();
}

asio::awaitable<void> signIn(const Arguments& arguments) {
  const auto parsed = boost::urls::parse_absolute_uri(arguments.url);
  if (!parsed) throw Refusal("not an absolute URL: " + arguments.url);
  // The extra certificate authorities are added only when --ca-file was given.
  auto configuration = platform::net::SessionConfiguration::ephemeral(timeLimit);
  if (arguments.authorities) configuration.extraCertificateAuthorities = *arguments.authorities;
  const platform::net::EphemeralSession session(configuration);

  const auto page = co_await fetch(session, boost::urls::url(*parsed));
  const auto location = platform::net::headerValue(page.headers, "Location");
  // Both a 3xx status and a Location header are required: a 302 with Location is followed, while a
  // 200 is refused.
  if (page.status < 300 || page.status > 399 || !location) {
    throw Refusal("the page answered HTTP " + std::to_string(page.status) + " without a redirect");
  }
  const auto status = co_await visitLoopback(loopbackTarget(*location));
  // Only a 2xx status counts as success.
  if (status < 200 || status > 299) throw Refusal("the loopback address answered HTTP " + std::to_string(status));
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::cerr << usage;
    return 2;
  }
  if (arguments->help) {
    std::cout << usage;
    return 0;
  }
  asio::io_context io;
  std::exception_ptr failure;
  // The completion handler receives a null pointer on success and the thrown exception otherwise.
  asio::co_spawn(io, signIn(*arguments), [&](std::exception_ptr error) { failure = error; });
  // run returns once signIn has finished, because it is the only work queued.
  io.run();
  if (!failure) return 0;
  // Rethrowing recovers the message. A failure that is not a std::exception still exits with 1,
  // but without printing a message.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::cerr << "browser-stand-in: " << error.what() << "\n";
  }
  return 1;
}
