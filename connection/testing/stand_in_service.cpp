/*
 * Runs an HTTPS identity provider and REST API inside the test process. Each TLS connection
 * carries one request, which Server::serve passes to State::handle. There the request is recorded,
 * then answered either from replies the test injected for its path or by the authorization, token,
 * userinfo, roles, certificates, billing or sign-hash handler. The state is shared through a
 * shared_ptr between the server's coroutines and the test's thread, and one mutex guards it; the
 * public methods that touch state take that mutex. A code issued at the authorization endpoint or
 * through authorize() must be exchanged with the matching PKCE verifier before the other endpoints
 * accept the resulting access token. Signatures use the key given at construction.
 */
#include "connection/testing/stand_in_service.hpp"

#include "platform/foundation/base64.hpp"
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/decoding_error.hpp"
#include "platform/foundation/json_coding.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/net/testing/test_certificate_authority.hpp"
#include "platform/net/testing/test_tls_server.hpp"
#include "platform/security/digest.hpp"
#include "platform/security/key.hpp"
#include "platform/security/key_algorithm.hpp"
#include "platform/security/random.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <iterator>
#include <utility>
#include <variant>

namespace corvanta::testing {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace security = platform::security;
using net::testing::TestTLSServer;

// ---- Forms ---------------------------------------------------------------------------------------

std::optional<std::string> formDecoded(std::string_view text) {
  // Decodes '+' as a space and %XX escapes as single bytes. The bytes are not checked as UTF-8, so
  // any octet can come out.
  std::string result;
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char character = text[index];
    if (character == '+') {
      result += ' ';
    } else if (character == '%') {
      // An escape needs two characters after '%'. A trailing "%4" or a lone '%' at the end makes
      // the whole text undecodable.
      if (index + 2 >= text.size()) return std::nullopt;
      const int high = platform::foundation::hexDigitValue(text[index + 1]);
      const int low = platform::foundation::hexDigitValue(text[index + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // Worked: "%2F" gives 2*16+15 = 47, the '/' character.
      result += static_cast<char>(high * 16 + low);
      // Skips the two hex digits; the loop's own increment then passes the last one.
      index += 2;
    } else {
      result += character;
    }
  }
  return result;
}

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The fields of an "application/x-www-form-urlencoded" body in their order; none when an escape
// is malformed.
std::optional<FormFields> parseForm(std::string_view body) {
  FormFields fields;
  // Splits on '&' and drops empty parts, so "a=1&&b=2" yields two fields.
  while (!body.empty()) {
    const auto end = body.find('&');
    const auto part = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (part.empty()) continue;
    const auto equals = part.find('=');
    auto name = formDecoded(part.substr(0, equals));
    // A part without '=' gets an empty value, so "flag" and "flag=" come out the same.
    auto value = formDecoded(equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

// Returns the first field with that name, or null. Callers that must refuse duplicates call
// hasRepeatedName first. The pointer refers into fields and is valid only as long as fields lives.
const std::string* fieldValue(const FormFields& fields, std::string_view name) {
  const auto found = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; });
  return found == fields.end() ? nullptr : &found->second;
}

bool hasRepeatedName(const FormFields& fields) {
  std::set<std::string_view> names;
  // insert reports false for a name already seen, so the scan stops at the first repeat.
  return std::any_of(fields.begin(), fields.end(), [&](const auto& field) { return !names.insert(field.first).second; });
}

// ---- Answers -------------------------------------------------------------------------------------

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return net::headerNameEquals(a, b); }

// The media type of a Content-Type value, without parameters and surrounding blanks.
std::string_view mediaType(std::string_view value) {
  // Cuts the parameters at ';' first, so " application/json ; charset=utf-8" becomes
  // "application/json" once the blanks are trimmed.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool hasMediaType(const StandInService::RecordedRequest& request, std::string_view type) {
  // A missing Content-Type never matches. The media type is compared without regard to case.
  const auto value = request.header("Content-Type");
  return value && equalsIgnoringCase(mediaType(*value), type);
}

// Supplies only the phrase for the status line; codes not listed get the word "Status".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Frames a normal reply as a complete HTTP/1.1 response: status line, Content-Type only when set,
// Content-Length from the body, the reply's own headers, the fixed headers, and then the body.
std::string framed(const StandInService::Reply& reply) {
  std::string message = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reasonPhrase(reply.status)) + "\r\n";
  if (!reply.contentType.empty()) message += "Content-Type: " + reply.contentType + "\r\n";
  message += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& field : reply.headers) message += field.name + ": " + field.value + "\r\n";
  // Token answers must not be cached; nothing else the service sends may be either.
  message += "Cache-Control: no-store\r\n";
  // A resource server names the scheme it wants in every 401 (RFC 6750).
  if (reply.status == 401) message += "WWW-Authenticate: Bearer\r\n";
  // "Connection: close" matches serve, which closes the connection after its one answer.
  message += "Connection: close\r\n\r\n";
  message += reply.body;
  return message;
}

// Calls withStatus with two arguments, so every JSON reply takes its default content type.
StandInService::Reply jsonReply(int status, const json::value& value) {
  return StandInService::Reply::withStatus(status, json::serialize(value));
}

// Service errors have the shape {"success":0,"error":[code]}, and serviceData wraps results as
// {"success":1,"data":...}.
StandInService::Reply serviceError(int status, std::string_view code) {
  return jsonReply(status, json::object{{"success", 0}, {"error", json::array{json::string(code)}}});
}

StandInService::Reply serviceData(json::value data) {
  return jsonReply(200, json::object{{"success", 1}, {"data", std::move(data)}});
}

// OAuth errors are always status 400 with a body of {"error":code}.
StandInService::Reply oauthError(std::string_view code) { return jsonReply(400, json::object{{"error", json::string(code)}}); }

// Leaves absent optional fields out of the JSON rather than writing them as null.
void setIfPresent(json::object& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[key] = json::string(*value);
}

json::object roleObject(const StandInService::Role& role) {
  json::object object;
  object["role_uuid"] = json::string(role.roleUuid);
  setIfPresent(object, "role_name", role.roleName);
  setIfPresent(object, "role_code", role.roleCode);
  setIfPresent(object, "company_name", role.companyName);
  object["is_personal"] = role.isPersonal;
  return object;
}

json::object certificatesData(const StandInService::Role& role) {
  json::array certificates;
  for (const auto& certificate : role.certificates) {
    json::object object;
    object["certificate_uuid"] = json::string(certificate.certificateUuid);
    object["usage"] = json::string(certificate.usage);
    object["status"] = json::string(certificate.status);
    // The DER bytes go out in standard base64, not base64URL.
    object["certificate_der_base64"] = json::string(platform::foundation::base64Encoded(certificate.der));
    setIfPresent(object, "certificate_chain_pem", certificate.chainPEM);
    certificates.push_back(std::move(object));
  }
  return json::object{{"dual_cert_mode", json::string(role.dualCertMode)}, {"certificates", std::move(certificates)}};
}

json::object billingData(const StandInService::Role& role) {
  json::array entitlements;
  for (const auto& entitlement : role.entitlements) {
    json::object object{{"code", json::string(entitlement.code)}};
    // "remaining" is left out for an entitlement without a count, and "spendable_across_roles"
    // appears only when the role has it.
    if (entitlement.remaining) object["remaining"] = *entitlement.remaining;
    entitlements.push_back(std::move(object));
  }
  json::object data{{"entitlements", std::move(entitlements)}};
  if (role.spendableAcrossRoles) {
    json::object pools;
    for (const auto& [code, pool] : *role.spendableAcrossRoles) {
      pools[code] = json::object{{"other_roles", pool.otherRoles}, {"total", pool.total}};
    }
    data["spendable_across_roles"] = std::move(pools);
  }
  return data;
}

// ---- Authorization -------------------------------------------------------------------------------

// A loopback http URL the browser may be sent back to: nothing else is ever redirected to.
bool isLoopbackRedirect(const std::string& text) {
  // Only absolute URIs qualify. The host is compared as its exact encoded text, the port must be
  // present and nonzero, and userinfo and fragments are refused; the path is not checked.
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const auto& url = *parsed;
  const std::string host(url.encoded_host_address());
  return url.scheme() == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]") &&
         url.has_port() && url.port_number() != 0 && !url.has_userinfo() && !url.has_fragment();
}

// Checks the length first, 43 for an S256 challenge, then the URL-safe alphabet without padding.
bool isBase64URLText(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Scopes are space-separated words matched whole, so "openidx" does not count as "openid".
bool hasScope(std::string_view scopes, std::string_view wanted) {
  while (!scopes.empty()) {
    const auto end = scopes.find(' ');
    if (scopes.substr(0, end) == wanted) return true;
    scopes = end == std::string_view::npos ? std::string_view() : scopes.substr(end + 1);
  }
  return false;
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // A failing system source throws rather than returning partly filled bytes.
  if (!security::copyRandomBytes(bytes)) throw std::runtime_error("the secure random source failed");
  return bytes;
}

// Uniform over 000000 to 999999: draws past the last whole million of 32-bit values are drawn again.
std::string newSixDigitCode() {
  constexpr std::uint32_t codes = 1'000'000;
  // Worked: UINT32_MAX is 4294967295, whose remainder by a million is 967295, so limit is
  // 4294000000. Values below it hit each of the million codes exactly 4294 times.
  constexpr std::uint32_t limit = UINT32_MAX - UINT32_MAX % codes;
  for (;;) {
    const auto bytes = randomBytes(4);
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (value >= limit) continue;
    std::string code = std::to_string(value % codes);
    // Pads with zeros on the left, so a value of 42 gives "000042".
    return std::string(6 - code.size(), '0') + code;
  }
}

// ---- Signing -------------------------------------------------------------------------------------

enum class KeyKind { rsa, ellipticCurve };

KeyKind kindOf(const security::testing::TestKey& key) {
  // Reads the public key's type. Any key other than RSA or elliptic curve throws, which stops the
  // State from being built.
  const auto attributes = security::copyAttributes(key.publicKey());
  if (attributes && attributes->keyType == security::KeyType::rsa) return KeyKind::rsa;
  if (attributes && attributes->keyType == security::KeyType::ecSECPrimeRandom) return KeyKind::ellipticCurve;
  throw std::invalid_argument("the stand-in signs only with an RSA or elliptic-curve key");
}

// The scheme the service signs with: the key's kind decides RSA or ECDSA, the digest's length the
// hash; any other length names no hash.
std::optional<security::KeyAlgorithm> signingAlgorithm(KeyKind kind, std::size_t digestLength) {
  namespace id = security::keyAlgorithm;
  const bool rsa = kind == KeyKind::rsa;
  // Worked: a 48-byte digest with an elliptic-curve key picks ECDSA X9.62 with SHA-384. A 20-byte
  // digest picks nothing, and signHash then answers hash_invalid.
  switch (digestLength) {
    case 32: return rsa ? id::rsaSignatureDigestPKCS1v15SHA256 : id::ecdsaSignatureDigestX962SHA256;
    case 48: return rsa ? id::rsaSignatureDigestPKCS1v15SHA384 : id::ecdsaSignatureDigestX962SHA384;
    case 64: return rsa ? id::rsaSignatureDigestPKCS1v15SHA512 : id::ecdsaSignatureDigestX962SHA512;
    default: return std::nullopt;
  }
}

bool isStringMember(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr && member->is_string();
}

std::string_view stringMember(const json::object& object, std::string_view key) {
  // The caller must have checked isStringMember first, because at() and as_string() throw
  // otherwise.
  const auto& text = object.at(key).as_string();
  return std::string_view(text.data(), text.size());
}

bool hasExactlyMembers(const json::object& object, const std::vector<std::string_view>& keys, bool stringsOnly) {
  // Equal sizes plus every key present means there are no extra members. With stringsOnly, each
  // member must also be a string.
  if (object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) {
    return stringsOnly ? isStringMember(object, key) : object.contains(key);
  });
}

bool isPKCEVerifier(std::string_view verifier) {
  // Accepts 43 to 128 characters drawn from letters, digits, '-', '.', '_' and '~'.
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  return std::all_of(verifier.begin(), verifier.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

// The default account has one personal role that holds the service's own certificate and two
// entitlements with counts.
StandInService::Account defaultAccount(const platform::Bytes& certificateDER) {
  StandInService::Role role;
  role.roleUuid = "3f1d9c2e-7b4a-4e8f-9a6d-5c2b1e0f4a73";
  role.isPersonal = true;
  role.certificates = {{"8a4e2f61-0c3b-4d7a-b5e9-1f6c2d8a3b90", "document_signing", "valid", certificateDER, std::nullopt}};
  role.entitlements = {{"one_sided_documents", 25}, {"authentication_rights", 10}};
  return {"b7e3c1a0-5d2f-4a86-9e14-6f0b8d3c2a57", "Alex Tester", "alex.tester", {std::move(role)}};
}

}  // namespace

// ---- Replies -------------------------------------------------------------------------------------

StandInService::Reply StandInService::Reply::withStatus(int status, std::string body, std::string contentType) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentType = std::move(contentType);
  return reply;
}

// Uses the service's error shape with status 401; framed adds the WWW-Authenticate header.
StandInService::Reply StandInService::Reply::unauthorized() { return serviceError(401, "unauthorized"); }

StandInService::Reply StandInService::Reply::tooManyRequests(std::optional<std::int64_t> retryAfterMinutes) {
  json::object body{{"success", 0}, {"error", json::array{"totp_locked"}}};
  // retry_after_minutes is sent only when the caller gives it.
  if (retryAfterMinutes) body["data"] = json::object{{"retry_after_minutes", *retryAfterMinutes}};
  return jsonReply(429, body);
}

StandInService::Reply StandInService::Reply::garbage() {
  Reply reply;
  reply.kind = Kind::garbage;
  // Embedded NUL bytes are kept, because the length comes from sizeof minus the terminator, not
  // from strlen. serve sends garbage bodies as they are, without framing.
  static constexpr char bytes[] = "\x00\x13\x37 not a status line \xff\xfe\r\n\r\n";
  reply.body = std::string(bytes, sizeof bytes - 1);
  return reply;
}

StandInService::Reply StandInService::Reply::oversized() {
  const std::string head = R"({"success":1,"data":")";
  const std::string tail = R"("})";
  Reply reply;
  reply.kind = Kind::oversized;
  // The filler is sized so the whole body is exactly overBodyLimit bytes and is still valid JSON.
  reply.body = head + std::string(overBodyLimit - head.size() - tail.size(), 'x') + tail;
  return reply;
}

StandInService::Reply StandInService::Reply::stall() {
  Reply reply;
  // A stall reply has no body; serve writes nothing for it and waits for the client to close.
  reply.kind = Kind::stall;
  return reply;
}

// ---- Recorded requests ---------------------------------------------------------------------------

std::string StandInService::RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> StandInService::RecordedRequest::header(std::string_view name) const {
  return net::headerValue(headers, name);
}

// Parses the body as a form on every call. A malformed escape and a missing field both give
// nullopt; with duplicates, the first field wins.
std::optional<std::string> StandInService::RecordedRequest::formValue(std::string_view name) const {
  const auto fields = parseForm(body);
  if (!fields) return std::nullopt;
  const auto* value = fieldValue(*fields, name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// ---- Paths ---------------------------------------------------------------------------------------

std::string StandInService::issuerPath() {
  // Takes the path of the configured issuer, which prefixes each OpenID Connect path here. value()
  // throws if the issuer is not an absolute URI.
  const auto issuer = boost::urls::parse_absolute_uri(CorvantaEndpoints::issuer()).value();
  return std::string(issuer.encoded_path());
}

std::string StandInService::authorizationPath() { return issuerPath() + "/protocol/openid-connect/auth"; }

std::string StandInService::tokenPath() { return issuerPath() + "/protocol/openid-connect/token"; }

std::string StandInService::userinfoPath() { return issuerPath() + "/protocol/openid-connect/userinfo"; }

std::string StandInService::codeChallenge(std::string_view verifier) {
  // Computes the same value as an S256 challenge: the SHA-256 of the verifier's bytes in
  // base64URL.
  return platform::foundation::base64URLEncoded(security::sha256(platform::bytesOf(verifier)));
}

// ---- The service's state and its answers ---------------------------------------------------------

struct StandInService::State {
  // keyKind and certificateDER read signingKey, and account reads certificateDER. This works
  // because the members are declared, and so initialized, in that order.
  explicit State(security::testing::TestKey key)
      : signingKey(std::move(key)),
        keyKind(kindOf(signingKey)),
        certificateDER(signingKey.selfSignedCertificate(
            {.commonName = "Corvanta Stand-in Holder", .digitalSignature = true})),
        account(defaultAccount(certificateDER)),
        authorizationPath(StandInService::authorizationPath()),
        tokenPath(StandInService::tokenPath()),
        userinfoPath(StandInService::userinfoPath()) {}

  // Records the request and decides its answer.
  Reply handle(const RecordedRequest& request) {
    // The lock is held for the whole answer, including signing and building the JSON, so requests
    // are handled one at a time.
    const std::lock_guard lock(mutex);
    // Recorded before anything else, so injected replies and refused requests also show up in
    // requests().
    requests.push_back(request);
    // Wakes waitForRequests, which reads the count under the same mutex.
    arrived.notify_all();
    const auto path = request.path();
    if (auto injected = takeInjected(path)) return std::move(*injected);
    return route(request, path);
  }

  std::optional<Reply> takeInjected(const std::string& path) {
    // A path's once-queue is used first. When it is empty, the path's always-reply answers if one
    // is set; otherwise the request is routed.
    if (const auto queued = onceReplies.find(path); queued != onceReplies.end() && !queued->second.empty()) {
      auto reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    if (const auto always = alwaysReplies.find(path); always != alwaysReplies.end()) return always->second;
    return std::nullopt;
  }

  Reply route(const RecordedRequest& request, const std::string& path) {
    const auto expect = [&](std::string_view method, auto&& answer) {
      // A known path called with the wrong method gets 405 and never reaches its handler.
      return request.method == method ? answer() : serviceError(405, "method_not_allowed");
    };
    if (path == authorizationPath) return expect("GET", [&] { return authorization(request); });
    if (path == tokenPath) return expect("POST", [&] { return token(request); });
    if (path == userinfoPath) return expect("GET", [&] { return userinfo(request); });
    if (path == rolesPath) return expect("GET", [&] { return roles(request); });
    if (path == certificatesPath) return expect("GET", [&] { return forRole(request, certificatesData); });
    if (path == billingPath) return expect("GET", [&] { return forRole(request, billingData); });
    if (path == signHashPath) return expect("POST", [&] { return signHash(request); });
    return serviceError(404, "not_found");
  }

  // -- Identity provider

  Reply authorization(const RecordedRequest& request) {
    const auto target = boost::urls::parse_origin_form(request.target);
    if (!target) return oauthError("invalid_request");
    FormFields query;
    // Query items come decoded from the URL library; an item without a value counts as empty.
    for (const auto& param : target->params()) query.emplace_back(param.key, param.has_value ? param.value : "");
    // Duplicate items are refused with a plain error, not a redirect.
    if (hasRepeatedName(query)) return oauthError("invalid_request");
    const auto* clientID = fieldValue(query, "client_id");
    // Client and redirect errors come back as a JSON 400 and never as a redirect, so no browser is
    // sent to an unchecked URI.
    if (clientID == nullptr || *clientID != CorvantaEndpoints::clientID) return oauthError("invalid_client");
    const auto* redirectURI = fieldValue(query, "redirect_uri");
    if (redirectURI == nullptr || !isLoopbackRedirect(*redirectURI)) return oauthError("invalid_request");

    const auto* state = fieldValue(query, "state");
    // Builds the 302 back to the checked redirect: the given items, then the state echoed as
    // received, then iss. Later errors therefore reach the client as callback parameters.
    const auto back = [&](std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
      boost::urls::url location = boost::urls::parse_absolute_uri(*redirectURI).value();
      for (const auto& [name, value] : items) location.params().append({name, value});
      if (state != nullptr) location.params().append({"state", *state});
      location.params().append({"iss", CorvantaEndpoints::issuer()});
      auto reply = Reply::withStatus(302, "", "");
      reply.headers.push_back({"Location", std::string(location.buffer())});
      return reply;
    };
    const auto* responseType = fieldValue(query, "response_type");
    if (responseType == nullptr || *responseType != "code") return back({{"error", "unsupported_response_type"}});
    const auto* scope = fieldValue(query, "scope");
    if (scope == nullptr || !hasScope(*scope, "openid")) return back({{"error", "invalid_scope"}});
    const auto* method = fieldValue(query, "code_challenge_method");
    const auto* challenge = fieldValue(query, "code_challenge");
    // A missing or empty state, a method other than S256, or a challenge that is not 43 base64URL
    // characters each give invalid_request.
    if (state == nullptr || state->empty() || method == nullptr || *method != "S256" || challenge == nullptr ||
        !isBase64URLText(*challenge, 43)) {
      return back({{"error", "invalid_request"}});
    }
    // The code is 32 random bytes in base64URL. It is stored with its challenge and redirect for
    // the later exchange.
    auto code = platform::foundation::base64URLEncoded(randomBytes(32));
    authorizations.push_back({code, *challenge, *redirectURI});
    return back({{"code", code}});
  }

  Reply token(const RecordedRequest& request) {
    // Content-Type must be the form type; parameters such as charset are ignored.
    if (!hasMediaType(request, "application/x-www-form-urlencoded")) return oauthError("invalid_request");
    const auto fields = parseForm(request.body);
    // A malformed escape or a repeated field refuses the whole request.
    if (!fields || hasRepeatedName(*fields)) return oauthError("invalid_request");
    const auto* clientID = fieldValue(*fields, "client_id");
    if (clientID == nullptr || *clientID != CorvantaEndpoints::clientID) return oauthError("invalid_client");
    const auto* grantType = fieldValue(*fields, "grant_type");
    if (grantType == nullptr) return oauthError("invalid_request");
    if (*grantType == "authorization_code") return exchangeCode(*fields);
    if (*grantType == "refresh_token") return refresh(*fields);
    return oauthError("unsupported_grant_type");
  }

  Reply exchangeCode(const FormFields& fields) {
    const auto* code = fieldValue(fields, "code");
    const auto* redirectURI = fieldValue(fields, "redirect_uri");
    const auto* verifier = fieldValue(fields, "code_verifier");
    if (code == nullptr || redirectURI == nullptr || verifier == nullptr) return oauthError("invalid_request");
    const auto found = std::find_if(authorizations.begin(), authorizations.end(),
                                    [&](const Authorization& authorization) { return authorization.code == *code; });
    if (found == authorizations.end()) return oauthError("invalid_grant");
    // The authorization is removed as soon as its code is found, before the remaining checks. A
    // code can therefore be tried only once, even when the redirect or verifier is wrong.
    const Authorization authorization = *found;
    authorizations.erase(found);
    // The redirect must equal exactly the one sent to the authorization endpoint, and the
    // verifier's challenge must equal the stored challenge.
    if (authorization.redirectURI != *redirectURI || !isPKCEVerifier(*verifier) ||
        StandInService::codeChallenge(*verifier) != authorization.codeChallenge) {
      return oauthError("invalid_grant");
    }
    return issueTokens();
  }

  Reply refresh(const FormFields& fields) {
    const auto* refreshToken = fieldValue(fields, "refresh_token");
    if (refreshToken == nullptr) return oauthError("invalid_request");
    // A refresh token stays in the set after use, so it can be exchanged any number of times.
    if (!refreshTokens.contains(*refreshToken)) return oauthError("invalid_grant");
    return issueTokens();
  }

  Reply issueTokens() {
    json::object answer;
    // Worked: starting from a zero counter, the first answer carries access token "-1" and refresh
    // token "-2". Both numbers come from tokensIssued, and the access token is drawn first.
    answer["access_token"] = json::string(newAccessToken());
    answer["token_type"] = json::string(tokenPolicy.tokenType);
    answer["expires_in"] = tokenPolicy.expiresIn;
    if (tokenPolicy.issueRefreshToken) {
      auto refreshToken = "stand-in-refresh-" + std::to_string(++tokensIssued);
      refreshTokens.insert(refreshToken);
      answer["refresh_token"] = json::string(refreshToken);
    }
    return jsonReply(200, answer);
  }

  std::string newAccessToken() {
    auto accessToken = "stand-in-access-" + std::to_string(++tokensIssued);
    // Access tokens are never removed, so each one stays accepted for the life of the service.
    accessTokens.insert(accessToken);
    return accessToken;
  }

  Reply userinfo(const RecordedRequest& request) {
    // This refusal uses the OAuth error shape, not the service's error shape.
    if (!bearerAccepted(request)) return jsonReply(401, json::object{{"error", "invalid_token"}});
    json::object profile{{"sub", json::string(account.sub)}};
    setIfPresent(profile, "name", account.name);
    setIfPresent(profile, "preferred_username", account.preferredUsername);
    return jsonReply(200, profile);
  }

  bool bearerAccepted(const RecordedRequest& request) const {
    constexpr std::string_view scheme = "Bearer ";
    const auto value = request.header("Authorization");
    // The scheme matches without regard to case, and at least one character must follow "Bearer ".
    // The token itself is compared exactly.
    if (!value || value->size() <= scheme.size() || !equalsIgnoringCase(value->substr(0, scheme.size()), scheme)) {
      return false;
    }
    return accessTokens.contains(value->substr(scheme.size()));
  }

  // -- REST API

  Reply roles(const RecordedRequest& request) const {
    if (!bearerAccepted(request)) return Reply::unauthorized();
    json::array roles;
    for (const auto& role : account.roles) roles.push_back(roleObject(role));
    return serviceData(json::object{{"roles", std::move(roles)}});
  }

  // The role the request names in "x-role-uuid", or the refusal.
  std::variant<const Role*, Reply> namedRole(const RecordedRequest& request) const {
    // The checks run in this order: bearer token (401), then the header's presence (400), then
    // whether the role is known (403).
    if (!bearerAccepted(request)) return Reply::unauthorized();
    const auto roleUUID = request.header("x-role-uuid");
    if (!roleUUID) return serviceError(400, "role_uuid_missing");
    const auto found = std::find_if(account.roles.begin(), account.roles.end(),
                                    [&](const Role& role) { return role.roleUuid == *roleUUID; });
    if (found == account.roles.end()) return serviceError(403, "role_not_found");
    // The pointer refers into account.roles, so it is valid only while the lock is held and the
    // account is not replaced.
    return &*found;
  }

  // certificatesData and billingData share the same refusals by going through this function.
  Reply forRole(const RecordedRequest& request, json::object (*data)(const Role&)) const {
    auto role = namedRole(request);
    if (auto* refusal = std::get_if<Reply>(&role)) return std::move(*refusal);
    return serviceData(data(*std::get<const Role*>(role)));
  }

  Reply signHash(const RecordedRequest& request) {
    auto role = namedRole(request);
    if (auto* refusal = std::get_if<Reply>(&role)) return std::move(*refusal);
    // Checks run in this order: media type, JSON parse, exactly five members, and a string
    // totp_code. Each later field then gets its own error code.
    if (!hasMediaType(request, "application/json")) return serviceError(400, "request_invalid");
    json::value document;
    try {
      document = platform::foundation::parseJSON(request.body);
    } catch (const platform::foundation::DecodingError&) {
      return serviceError(400, "request_invalid");
    }
    const auto* body = document.if_object();
    if (body == nullptr || !hasExactlyMembers(*body, {"usage", "hash_base64", "totp_code", "client_version", "caller"}, false) ||
        !isStringMember(*body, "totp_code")) {
      return serviceError(400, "request_invalid");
    }
    // A usage that is not a string becomes empty and so fails with usage_invalid.
    const auto usage = isStringMember(*body, "usage") ? stringMember(*body, "usage") : std::string_view();
    if (usage != "document_signing" && usage != "client_authentication") return serviceError(400, "usage_invalid");
    const auto digest = isStringMember(*body, "hash_base64")
                            ? platform::foundation::base64Decoded(stringMember(*body, "hash_base64"))
                            : std::nullopt;
    // Undecodable base64 and a digest length other than 32, 48 or 64 both give hash_invalid.
    const auto algorithm = digest ? signingAlgorithm(keyKind, digest->size()) : std::nullopt;
    if (!algorithm) return serviceError(400, "hash_invalid");
    if (!isStringMember(*body, "client_version") || stringMember(*body, "client_version").empty()) {
      return serviceError(400, "client_version_invalid");
    }
    const auto* caller = body->at("caller").if_object();
    if (caller == nullptr ||
        !hasExactlyMembers(
            *caller, {"signature_status", "publisher_cn", "product_name", "image_path", "local_classification"}, true)) {
      return serviceError(400, "caller_invalid");
    }
    // The one-time code is checked last, so an earlier error leaves it unspent. While no code is
    // armed, every request fails here.
    if (!oneTimeCode || stringMember(*body, "totp_code") != *oneTimeCode) return serviceError(400, "totp_code_invalid");
    // A correct code is spent at once. A new one is drawn and announced only when a listener was
    // set; otherwise the test must arm the next code through acceptOneTimeCode.
    oneTimeCode.reset();
    if (announce) {
      oneTimeCode = newSixDigitCode();
      announce(*oneTimeCode);
    }
    // Signs the decoded digest as it is, without hashing it again.
    json::object data{{"signature_base64", json::string(platform::foundation::base64Encoded(signingKey.sign(*algorithm, *digest)))}};
    // When billed is unset the field is left out; true and false are sent as 1 and 0.
    if (billed) data["billed"] = *billed ? 1 : 0;
    return serviceData(std::move(data));
  }

  // Guards every field below; arrived is always waited on and notified together with it.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;

  const security::testing::TestKey signingKey;
  const KeyKind keyKind;
  const platform::Bytes certificateDER;
  Account account;
  const std::string authorizationPath;
  const std::string tokenPath;
  const std::string userinfoPath;

  // Codes waiting to be exchanged, whether from the authorization endpoint or from authorize().
  std::vector<Authorization> authorizations;
  TokenPolicy tokenPolicy;
  // One counter serves both access and refresh tokens, so no number is used twice across the two.
  std::uint64_t tokensIssued = 0;
  std::set<std::string, std::less<>> accessTokens;
  std::set<std::string, std::less<>> refreshTokens;

  // The code that signHash accepts next, if any; announce is told each newly drawn one.
  std::optional<std::string> oneTimeCode;
  std::function<void(const std::string&)> announce;
  std::optional<bool> billed = true;

  // Keyed by the path as request.path() gives it, without the query.
  std::map<std::string, std::deque<Reply>, std::less<>> onceReplies;
  std::map<std::string, Reply, std::less<>> alwaysReplies;
  std::vector<RecordedRequest> requests;
};

// ---- The HTTPS server ----------------------------------------------------------------------------

struct StandInService::Server {
  // The issued server certificate covers localhost and 127.0.0.1. authority is initialized before
  // authorityFile because of declaration order.
  Server(const std::shared_ptr<State>& state, std::uint16_t port)
      : authorityFile(directory.write("stand-in-authority.pem", authority.certificatePEM())),
        tls(authority.issue({{"localhost"}, {"127.0.0.1"}}),
            [state](TestTLSServer::Connection& connection) { return serve(state, connection); },
            {.port = port}) {}

  // One connection, one request: the answer, then the TLS close.
  static asio::awaitable<void> serve(std::shared_ptr<State> state, TestTLSServer::Connection& connection) {
    // A connection that brings no complete request ends with neither an answer nor a record.
    auto received = co_await connection.receiveRequest();
    if (!received) co_return;
    const RecordedRequest request{std::move(received->method), std::move(received->target),
                                  std::move(received->headers), std::move(received->body)};
    const auto reply = state->handle(request);
    if (reply.kind == Reply::Kind::stall) {
      // Nothing is written; the coroutine keeps the connection open until the client gives up and
      // closes it.
      co_await connection.waitForClose();
      co_return;
    }
    // Garbage bytes go out as they are; every other kind, oversized included, is framed with
    // headers.
    const std::string bytes = reply.kind == Reply::Kind::garbage ? reply.body : framed(reply);
    const bool written = co_await connection.write(bytes);
    // After a full write the TLS session is closed properly; a failed write drops the connection
    // instead.
    if (written) {
      co_await connection.closeTLS();
    } else {
      connection.drop();
    }
  }

  // Declared in this order so the directory exists before the authority file is written into it,
  // and the TLS server is built last.
  platform::foundation::testing::TemporaryDirectory directory;
  net::testing::TestCertificateAuthority authority{"Corvanta Stand-in Root"};
  std::filesystem::path authorityFile;
  TestTLSServer tls;
};

// ---- The public face -----------------------------------------------------------------------------

StandInService::StandInService(security::testing::TestKey signingKey)
    : StandInService(std::move(signingKey), Options{}) {}

// The State is built first, and it throws for a key that is neither RSA nor elliptic curve. Only
// then does the server start on options.port.
StandInService::StandInService(security::testing::TestKey signingKey, Options options)
    : state_(std::make_shared<State>(std::move(signingKey))), server_(std::make_unique<Server>(state_, options.port)) {}

StandInService::~StandInService() = default;

std::uint16_t StandInService::port() const { return server_->tls.port(); }

// Uses the name localhost, which the issued certificate covers.
std::string StandInService::origin() const { return "https://localhost:" + std::to_string(port()); }

// The live origin plus the configured issuer's path, so endpoint paths stay the same as in the
// configured issuer.
std::string StandInService::issuer() const { return origin() + issuerPath(); }

boost::urls::url StandInService::url(std::string_view pathAndQuery) const {
  // Requires a leading '/'; value() throws when the result does not parse.
  if (!pathAndQuery.starts_with('/')) throw std::invalid_argument("a stand-in path starts with '/'");
  return boost::urls::url(boost::urls::parse_absolute_uri(origin() + std::string(pathAndQuery)).value());
}

boost::urls::url StandInService::localURL(boost::urls::url_view serviceURL) const {
  // Keeps the encoded path and query and drops scheme, host, port and fragment. For example, path
  // /a/b with query c=1 becomes origin plus "/a/b?c=1", and an empty path becomes "/".
  std::string pathAndQuery(serviceURL.encoded_path());
  if (pathAndQuery.empty()) pathAndQuery = "/";
  if (serviceURL.has_query()) pathAndQuery += "?" + std::string(serviceURL.encoded_query());
  return url(pathAndQuery);
}

const std::string& StandInService::certificateAuthorityPEM() const { return server_->authority.certificatePEM(); }

const std::filesystem::path& StandInService::certificateAuthorityFile() const { return server_->authorityFile; }

net::SessionConfiguration StandInService::sessionConfiguration(std::chrono::nanoseconds timeout) const {
  // Adds the authority file to an ephemeral configuration, so a client built from it accepts this
  // server's certificate.
  auto configuration = net::SessionConfiguration::ephemeral(timeout);
  configuration.extraCertificateAuthorities = server_->authorityFile;
  return configuration;
}

StandInService::Account StandInService::account() const {
  // Returns a copy taken under the lock.
  const std::lock_guard lock(state_->mutex);
  return state_->account;
}

void StandInService::setAccount(Account account) {
  const std::lock_guard lock(state_->mutex);
  state_->account = std::move(account);
}

const security::testing::TestKey& StandInService::signingKey() const { return state_->signingKey; }

const platform::Bytes& StandInService::certificateDER() const { return state_->certificateDER; }

platform::Bytes StandInService::holderCertificateFromAuthority(const std::string& commonName,
                                                               std::chrono::seconds validFor) const {
  // Issued by this server's test authority for the state's signing key.
  return server_->authority.issueHolderCertificate(state_->signingKey.subjectPublicKeyInfo(), commonName, validFor);
}

void StandInService::announceOneTimeCodes(std::function<void(const std::string&)> announce) {
  const std::lock_guard lock(state_->mutex);
  state_->announce = std::move(announce);
  // Arms a code at once and announces it. The callback runs with the state mutex held, so it must
  // not call back into this service.
  state_->oneTimeCode = newSixDigitCode();
  state_->announce(*state_->oneTimeCode);
}

void StandInService::authorize(Authorization authorization) {
  const std::lock_guard lock(state_->mutex);
  // The client can exchange this code without visiting the authorization endpoint, as long as it
  // sends the verifier whose challenge was given here.
  state_->authorizations.push_back(std::move(authorization));
}

void StandInService::setTokenPolicy(TokenPolicy policy) {
  const std::lock_guard lock(state_->mutex);
  state_->tokenPolicy = std::move(policy);
}

std::string StandInService::issueAccessToken() {
  const std::lock_guard lock(state_->mutex);
  // Gives an access token that the API accepts without any sign-in.
  return state_->newAccessToken();
}

void StandInService::acceptOneTimeCode(std::string code) {
  const std::lock_guard lock(state_->mutex);
  // Arms a code chosen by the test; it is spent on its first successful use.
  state_->oneTimeCode = std::move(code);
}

void StandInService::setBilled(std::optional<bool> billed) {
  const std::lock_guard lock(state_->mutex);
  state_->billed = billed;
}

void StandInService::answer(std::string_view path, Reply reply, Times times) {
  const std::lock_guard lock(state_->mutex);
  // Once-replies queue per path and answer in order. An always-reply replaces any earlier one for
  // the same path.
  if (times == Times::once) {
    state_->onceReplies[std::string(path)].push_back(std::move(reply));
  } else {
    state_->alwaysReplies.insert_or_assign(std::string(path), std::move(reply));
  }
}

void StandInService::clearAnswers() {
  const std::lock_guard lock(state_->mutex);
  // Only the injected replies are cleared; recorded requests stay.
  state_->onceReplies.clear();
  state_->alwaysReplies.clear();
}

std::vector<StandInService::RecordedRequest> StandInService::requests() const {
  const std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can read it without holding the lock.
  return state_->requests;
}

std::vector<StandInService::RecordedRequest> StandInService::requests(std::string_view path) const {
  const std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> matching;
  // Compares against the path without its query.
  std::copy_if(state_->requests.begin(), state_->requests.end(), std::back_inserter(matching),
               [&](const RecordedRequest& request) { return request.path() == path; });
  return matching;
}

bool StandInService::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Returns true once at least count requests have been recorded in total, counting those recorded
  // before the call, and false if the limit passes first.
  return state_->arrived.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

}  // namespace corvanta::testing
