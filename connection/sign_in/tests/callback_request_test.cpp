/*
 * Checks parseCallbackRequest against a table of raw request heads, each either accepted as a
 * loopback callback URL or refused. Texts and expected URLs are written with a "{port}"
 * placeholder that withPort fills with the build's callback port, so the table holds whatever that
 * port is. Each text goes in as bytes through parsed, which turns the one refusal the parser may
 * give, ConnectionError::invalidCallback, into an empty result. Each case then compares either the
 * rebuilt URL string or nothing, and every case runs even after an earlier one fails.
 */
#include "connection/sign_in/callback_request.hpp"

#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/transport/connection_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta {
namespace {

// The text with every "{port}" replaced by the callback port.
std::string withPort(std::string text) {
  // Converted once, so its length also gives the step past each replacement.
  const auto port = std::to_string(CorvantaEndpoints::callbackPort);
  // Searching again from just after the inserted digits, not from the start, skips text already
  // replaced; with a port of 8080, "a{port}{port}" becomes "a8080{port}" at 1, and the next search
  // begins at 5, the second placeholder.
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}", at + port.size())) {
    // 6 is the length of "{port}", the span that the port's digits replace.
    text.replace(at, 6, port);
  }
  return text;
}

// The iss value is percent-encoded here, and the accepted cases expect it back unchanged, since
// the parser keeps escapes as sent.
constexpr std::string_view target = "/callback?code=C0DE&state=S7ATE&iss=https%3A%2F%2Fid.example";
const std::string requestLine = "GET " + std::string(target) + " HTTP/1.1\r\n";
// An accepted request yields the loopback origin with the target appended verbatim.
const std::string expectedURL = std::string(CorvantaEndpoints::callbackOrigin) + std::string(target);

// The request line above, then the given header lines, then the blank line.
std::string request(const std::string& headers) { return requestLine + headers + "\r\n"; }

// A valid request padded with one more header to exactly `size` bytes.
std::string requestOfSize(std::size_t size) {
  // The port is filled in here, before the length is measured, so the size counts the real digits
  // and the later withPort call on this text finds nothing to replace.
  const std::string head = requestLine + withPort("Host: localhost:{port}\r\nX-Pad: ");
  const std::string end = "\r\n\r\n";
  // The padding makes up the difference; size must be at least the head plus these four closing
  // bytes, because the subtraction is unsigned. With 8192 the text lands exactly on the largest
  // accepted head, and with 8193 one byte over it.
  return head + std::string(size - head.size() - end.size(), 'p') + end;
}

std::optional<std::string> parsed(const std::string& text) {
  try {
    // The URL is compared as its string buffer, so expected values must match byte for byte,
    // escapes included.
    return std::string(parseCallbackRequest(platform::bytesOf(text)).buffer());
  } catch (const ConnectionError& error) {
    // Any other ConnectionError still yields no URL but records a test failure; exceptions of
    // other types are not caught and fail the test outright.
    EXPECT_EQ(error, ConnectionError::invalidCallback) << error.what();
    return std::nullopt;
  }
}

// An empty url means the text must be refused.
struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> url;
};

// Most refused cases differ from an accepted request in a single respect, so each names the one
// rule it exercises; the groups cover the frame of the request, UTF-8 over the whole head, the
// request line and the header lines.
TEST(ParseCallbackRequest, AcceptsOnlyTheStrictFormOfTheRedirectRequest) {
  const std::vector<Case> cases = {
      // Accepted, and the URL is the loopback origin followed by the target as sent.
      {"only a host header", request("Host: localhost:{port}\r\n"), expectedURL},
      {"header name in any letter case, blanks around the value", request("hOST:  \tlocalhost:{port}\t \r\n"),
       expectedURL},
      {"other headers are free",
       request("User-Agent: Browser/1.0\r\nAccept: */*\r\nHost: localhost:{port}\r\nX-Empty:\r\n"), expectedURL},
      {"a header name that is empty is just another header", request(": no name\r\nHost: localhost:{port}\r\n"),
       expectedURL},
      {"a content length of zero", request("Host: localhost:{port}\r\nContent-Length:  0 \r\n"), expectedURL},
      {"a lone LF stays inside its header line", request("X-Note: a\nHost: elsewhere\r\nHost: localhost:{port}\r\n"),
       expectedURL},
      {"valid UTF-8 in a value", request("Host: localhost:{port}\r\nX-Name: Zo\xC3\xAB \xF0\x9F\x94\x91\r\n"),
       expectedURL},
      {"an empty query", "GET /callback? HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
       "http://localhost:{port}/callback?"},
      {"escapes are kept as sent", "GET /callback?code=a%20b+c HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
       "http://localhost:{port}/callback?code=a%20b+c"},
      {"exactly 8192 bytes", requestOfSize(8192), expectedURL},

      // The frame of the request.
      {"nothing at all", "", std::nullopt},
      {"only the blank line", "\r\n\r\n", std::nullopt},
      {"no blank line", requestLine + "Host: localhost:{port}\r\n", std::nullopt},
      {"lines ended by LF alone", "GET " + std::string(target) + " HTTP/1.1\nHost: localhost:{port}\n\n", std::nullopt},
      {"request line ended by LF alone", "GET " + std::string(target) + " HTTP/1.1\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},
      {"blank line of a lone CR", requestLine + "Host: localhost:{port}\r\n\r\r\n", std::nullopt},
      {"a body after the blank line", request("Host: localhost:{port}\r\n") + "x", std::nullopt},
      {"a second request after the first", request("Host: localhost:{port}\r\n") + request("Host: localhost:{port}\r\n"),
       std::nullopt},
      {"8193 bytes", requestOfSize(8193), std::nullopt},

      // Strict UTF-8 over the whole head.
      {"a byte that is never UTF-8", request("Host: localhost:{port}\r\nX-Bad: \xFF\r\n"), std::nullopt},
      {"an overlong form", request("Host: localhost:{port}\r\nX-Bad: \xC0\xAF\r\n"), std::nullopt},
      {"a surrogate", request("Host: localhost:{port}\r\nX-Bad: \xED\xA0\x80\r\n"), std::nullopt},
      {"a truncated sequence", request("Host: localhost:{port}\r\nX-Bad: \xE2\x82\r\n"), std::nullopt},
      {"above U+10FFFF", request("Host: localhost:{port}\r\nX-Bad: \xF4\x90\x80\x80\r\n"), std::nullopt},

      // The request line.
      {"method in lower case", "get " + std::string(target) + " HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},
      {"method POST", "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"method HEAD", "HEAD " + std::string(target) + " HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"version 1.0", "GET " + std::string(target) + " HTTP/1.0\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"version 2", "GET " + std::string(target) + " HTTP/2\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"version in lower case", "GET " + std::string(target) + " http/1.1\r\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},
      {"no version", "GET " + std::string(target) + "\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"two spaces between parts", "GET  " + std::string(target) + " HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},
      {"a space after the version", "GET " + std::string(target) + " HTTP/1.1 \r\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},
      {"a tab between parts", "GET\t" + std::string(target) + " HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},
      {"a target without the question mark", "GET /callback HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"a longer path", "GET /callbacks?code=1 HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"another path", "GET /other?code=1 HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"the path in another letter case", "GET /Callback?code=1 HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},
      {"the absolute form", "GET http://localhost:{port}/callback?code=1 HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},
      {"a fragment", "GET /callback?code=1#top HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"an empty fragment", "GET /callback?code=1# HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"a malformed escape", "GET /callback?code=%zz HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", std::nullopt},
      {"a character a URL cannot hold", "GET /callback?code=<x> HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
       std::nullopt},

      // The header lines.
      {"no header at all", requestLine + "\r\n", std::nullopt},
      {"no host header", request("Accept: */*\r\n"), std::nullopt},
      {"host by address", request("Host: 127.0.0.1:{port}\r\n"), std::nullopt},
      {"host without the port", request("Host: localhost\r\n"), std::nullopt},
      {"host with another port", request("Host: localhost:53683\r\n"), std::nullopt},
      {"host with a leading zero in the port", request("Host: localhost:0{port}\r\n"), std::nullopt},
      {"host value in upper case", request("Host: LOCALHOST:{port}\r\n"), std::nullopt},
      {"host value ending in a lone CR", request("Host: localhost:{port}\r\r\n"), std::nullopt},
      {"a blank before the colon", request("Host : localhost:{port}\r\n"), std::nullopt},
      {"host twice", request("Host: localhost:{port}\r\nHost: localhost:{port}\r\n"), std::nullopt},
      {"host twice in different case", request("Host: localhost:{port}\r\nhost: localhost:{port}\r\n"), std::nullopt},
      {"any other header twice", request("Host: localhost:{port}\r\nAccept: a\r\nACCEPT: b\r\n"), std::nullopt},
      {"a line without a colon", request("Host: localhost:{port}\r\nJust text\r\n"), std::nullopt},
      {"a folded line after a space", request("Host: localhost:{port}\r\nX-A: a\r\n b: c\r\n"), std::nullopt},
      {"a folded line after a tab", request("Host: localhost:{port}\r\nX-A: a\r\n\tb: c\r\n"), std::nullopt},
      {"a transfer encoding", request("Host: localhost:{port}\r\nTransfer-Encoding: chunked\r\n"), std::nullopt},
      {"an empty transfer encoding", request("Host: localhost:{port}\r\ntransfer-encoding:\r\n"), std::nullopt},
      {"a content length other than zero", request("Host: localhost:{port}\r\nContent-Length: 5\r\n"), std::nullopt},
      {"a content length of 00", request("Host: localhost:{port}\r\nContent-Length: 00\r\n"), std::nullopt},
      {"an empty content length", request("Host: localhost:{port}\r\nContent-Length:\r\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are expanded, so an expected URL written with "{port}" matches the port that the
    // text names.
    const auto url = c.url ? std::optional(withPort(*c.url)) : std::nullopt;
    // The case name streamed after the comparison is printed only when it fails, identifying the
    // row; EXPECT_EQ lets the remaining rows still run.
    EXPECT_EQ(parsed(withPort(c.text)), url) << c.name;
  }
}

}  // namespace
}  // namespace corvanta
