// Gives arbitrary bytes to the remote signer as the service's sign-hash answer. The first byte
// picks the status ('0' to '8': 200, 401, 429, 400, 403, 500, 503, 302, 201), the rest is the
// body. Every call must end in a signature that verified or in one of the signer's documented
// errors; anything else that escapes, a crash or a sanitizer report is a fault.
#include "connection/service/remote_signature.hpp"
#include "connection/service/remote_signer.hpp"
#include "connection/service/remote_signing_error.hpp"
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/sign_in/oauth_session.hpp"
#include "connection/sign_in/sign_in_attempt.hpp"
#include "connection/transport/connection_error.hpp"
#include "connection/transport/http_result.hpp"
#include "connection/transport/http_transport.hpp"
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/form_encoding.hpp"
#include "platform/net/request.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/security/testing/test_key.hpp"
#include "sign-core/signing_algorithm.hpp"
#include "sign-core/signing_context.hpp"
#include "sign-core/signing_session.hpp"
#include "sign-core/verification_key.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvanta::ConnectionError;
using corvanta::HTTPResult;
using corvanta::RemoteSigner;
using corvanta::RemoteSigningError;

// The first input byte picks from this table by (byte - '0') wrapped to 8 bits, modulo 9. For
// example, '3' gives 3, so 400. 'A' gives 17 % 9 = 8, so 201. '/' wraps to 255, and 255 % 9 = 3,
// so 400.
constexpr std::array<std::int64_t, 9> statuses{200, 401, 429, 400, 403, 500, 503, 302, 201};

// Answers the token endpoint with a fresh sign-in and the sign-hash endpoint with the input.
class ScriptTransport final : public corvanta::HTTPTransport {
public:
  // Set by run before each input, and served for every request that is not for the token URL.
  HTTPResult signHashAnswer;

  asio::awaitable<HTTPResult> send(platform::net::Request request) override {
    // Token requests always succeed with a fixed sign-in, so only the sign-hash answer varies.
    if (request.url == corvanta::CorvantaEndpoints::tokenURL()) {
      return answer(HTTPResult{
          200, platform::bytesOf(R"({"access_token":"a","expires_in":3600,"refresh_token":"r","token_type":"Bearer"})")});
    }
    return answer(signHashAnswer);
  }

private:
  // Wraps a ready result so that send can return it as an awaitable.
  static asio::awaitable<HTTPResult> answer(HTTPResult result) { co_return result; }
};

class Harness {
public:
  // Fields are built in declaration order, so io_ and transport_ exist before oauth_ uses them,
  // and key_ exists before context_. Reordering the fields would break this.
  Harness()
      : key_(platform::security::testing::TestKey::ec(platform::security::testing::Curve::p256)),
        oauth_(std::make_shared<corvanta::OAuthSession>(io_.get_executor(), transport_)),
        context_(std::string(RemoteSigner::serviceAPIOrigin()), "account", "role", "credential",
                 platform::Bytes(32, 0x5A), corvanta::VerificationKey(key_.publicKey())) {}

  void run(const std::uint8_t* data, std::size_t size) {
    // With no byte there is no status to pick, so the input is ignored.
    if (size == 0) return;
    transport_->signHashAnswer =
        HTTPResult{statuses[static_cast<std::uint8_t>(data[0] - '0') % statuses.size()], platform::Bytes(data + 1, data + size)};
    // The session outlives inputs, so sign-in runs on the first input and again only when an
    // earlier answer left it unable to authorize.
    if (!complete(oauth_->canAuthorize())) signIn();

    // A signer per input: a lockout or a recorded request must not decide the next input.
    const auto signer = std::make_shared<RemoteSigner>(io_.get_executor(), oauth_, transport_, clock_);
    corvanta::SigningSession session;
    session.activate(context_);
    // A 32-byte digest that is valid for 60 seconds from the manual clock's current time.
    const auto request =
        session.prepare(corvanta::SigningAlgorithm::ecdsaSHA256, platform::Bytes(32, 0xA5), 60s, clock_.now());
    try {
      const auto signature = complete(signer->sign(request, "123456"));
      // abort is what the fuzzer reports as a fault: an accepted signature must be non-empty and
      // no longer than the signer's maximum.
      if (signature.bytes.empty() || signature.bytes.size() > RemoteSigner::maximumSignatureByteCount) std::abort();
    } catch (const RemoteSigningError& error) {
      // A lockout must name between 1 minute and the signer's maximum. Other signing error cases
      // are all accepted.
      if (error.errorCase() == RemoteSigningError::Case::locked &&
          (error.minutes() < 1 || error.minutes() > RemoteSigner::maximumLockoutMinutes)) {
        std::abort();
      }
    } catch (const ConnectionError& error) {
      // Only the not-signed-in connection error is expected. Any other one, or any other exception
      // type that escapes, counts as a fault.
      if (error != ConnectionError::notSignedIn) std::abort();
    }
  }

private:
  template <typename T>
  T complete(asio::awaitable<T> operation) {
    // Drives the shared io_ until the operation completes, so each step runs synchronously on this
    // thread.
    return platform::runtime::testing::runToCompletion(io_, std::move(operation));
  }

  void signIn() {
    const auto attempt = complete(oauth_->beginSignIn());
    // The redirect carries the attempt's own state and the percent-encoded issuer, and these must
    // match for completeSignIn to accept it.
    const std::string callback =
        std::string(corvanta::CorvantaEndpoints::redirect) + "?state=" + attempt.state() +
        "&iss=" + platform::foundation::percentEncodedUnreserved(corvanta::CorvantaEndpoints::issuer()) + "&code=c";
    // value() throws if the built callback does not parse as a URI.
    complete(oauth_->completeSignIn(attempt.id(), boost::urls::url(boost::urls::parse_uri(callback).value())));
    const auto authorization = complete(oauth_->authorization());
    // Binds the authorized session to the same account name that context_ was built with.
    complete(oauth_->bindAccount("account", authorization));
  }

  platform::runtime::testing::ManualClock clock_;
  asio::io_context io_;
  platform::security::testing::TestKey key_;
  std::shared_ptr<ScriptTransport> transport_ = std::make_shared<ScriptTransport>();
  std::shared_ptr<corvanta::OAuthSession> oauth_;
  corvanta::SigningContext context_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One harness serves every input, so the OAuth session and io_ persist across inputs, while each
  // input gets a fresh signer.
  static Harness harness;
  harness.run(data, size);
  return 0;
}
