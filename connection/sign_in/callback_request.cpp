/*
 * Reads the raw request head that a browser sends to the loopback port and turns it into the
 * callback URL, refusing anything not of one strict form. parseCallbackRequest checks the size and
 * UTF-8 first, then requires that the head end at the first CR LF CR LF. requestTarget checks the
 * request line, and the header lines are checked using split, asciiLowercased and trimmedBlanks.
 * The target is then appended to the callback origin and parsed. Every refusal goes through
 * refuse, which throws ConnectionError::invalidCallback.
 */
#include "connection/sign_in/callback_request.hpp"

#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/transport/connection_error.hpp"
#include "platform/foundation/unicode.hpp"

#include <boost/url/parse.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {
namespace {

constexpr std::string_view headEnd = "\r\n\r\n";
constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view callbackOrigin = CorvantaEndpoints::callbackOrigin;
constexpr std::string_view expectedHost = CorvantaEndpoints::callbackHost;

[[noreturn]] void refuse() { throw ConnectionError::invalidCallback; }

// Always returns at least one part, and adjacent separators give empty parts: "GET  /x" split on "
// " gives "GET", "", "/x", so a doubled space changes the count of parts.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// Header names are ASCII tokens; folding only ASCII letters is enough to tell "Host" from
// "host" and leaves every other byte as it was.
std::string asciiLowercased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view requestTarget(std::string_view requestLine) {
  const auto parts = split(requestLine, " ");
  // A request line with extra, doubled or missing spaces gives other than three parts and is
  // refused.
  if (parts.size() != 3) refuse();
  if (parts[0] != "GET" || parts[2] != "HTTP/1.1") refuse();
  const auto target = parts[1];
  if (!target.starts_with("/callback?") || target.find('#') != std::string_view::npos) refuse();
  return target;
}

}  // namespace

boost::urls::url parseCallbackRequest(platform::ByteView request) {
  if (request.size() > maximumCallbackRequestByteCount) refuse();
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  if (!platform::foundation::unicode::isValidUTF8(text)) refuse();

  // Nothing may follow the head: a body or a second request behind it could be read differently
  // by whatever else sits between the browser and this port.
  const auto end = text.find(headEnd);
  // The first blank line must be the text's last four bytes: with the head ending at offset 36,
  // only a text of exactly 40 bytes passes.
  if (end == std::string_view::npos || end + headEnd.size() != text.size()) refuse();

  const auto lines = split(text.substr(0, end), lineEnd);
  // front() always exists because split never returns an empty vector.
  const auto target = requestTarget(lines.front());

  std::set<std::string> names;
  std::string_view host;
  bool hasHost = false;
  // Index 0 is the request line; an empty header line has no colon and is refused below.
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const auto line = lines[index];
    // A leading space or tab marks a folded continuation line, which is refused rather than
    // joined.
    if (!line.empty() && isBlank(line.front())) refuse();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) refuse();
    auto name = asciiLowercased(line.substr(0, colon));
    const auto value = trimmedBlanks(line.substr(colon + 1));
    if (name == "transfer-encoding") refuse();
    if (name == "content-length" && value != "0") refuse();
    if (name == "host") {
      host = value;
      hasHost = true;
    }
    // Names are lowercased before insertion, so "Host" and "host" count as the same header given
    // twice.
    if (!names.insert(std::move(name)).second) refuse();
  }
  // hasHost is tracked separately so that a request with no Host header is refused whatever
  // callbackHost holds.
  if (!hasHost || host != expectedHost) refuse();

  std::string callback(callbackOrigin);
  callback += target;
  const auto parsed = boost::urls::parse_uri(callback);
  if (!parsed) refuse();
  return boost::urls::url(*parsed);
}

}  // namespace corvanta
