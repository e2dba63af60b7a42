#pragma once

#include "connection/service/account_profile.hpp"
#include "connection/service/account_role.hpp"
#include "connection/service/certificate_collection.hpp"
#include "connection/service/corvanta_client.hpp"
#include "connection/service/role_allowances.hpp"
#include "connection/sign_in/loopback_receiver.hpp"
#include "connection/sign_in/oauth_session.hpp"
#include "connection/sign_in/sign_in_attempt.hpp"
#include "platform/foundation/uuid.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvanta {

// The parts of the service connection that the app model calls, each as a small interface, so that
// the model's tests can hold every answer back and let the model's other operations run meanwhile.
// The app passes the adapters below, over the one session, client and receiver kind it builds.
// Errors and cancellation are those of the adapted objects, unchanged.

// The sign-in session (the app's one OpenID Connect session).
class SignInSession {
public:
  virtual ~SignInSession() = default;
  virtual boost::asio::awaitable<SignInAttempt> beginSignIn() = 0;
  virtual boost::asio::awaitable<void> completeSignIn(platform::foundation::UUID attemptID,
                                                      boost::urls::url callback) = 0;
  virtual boost::asio::awaitable<bool> canAuthorize() = 0;
  // Never throws.
  virtual boost::asio::awaitable<void> logout() = 0;
};

// The one-shot receiver of the browser's redirect at the end of one sign-in.
class CallbackReceiver {
public:
  virtual ~CallbackReceiver() = default;
  virtual boost::asio::awaitable<void> start() = 0;
  virtual boost::asio::awaitable<boost::urls::url> waitForCallback() = 0;
  // Ends a wait with CancellationError; never throws.
  virtual boost::asio::awaitable<void> cancel() = 0;
};

// Makes the receiver of one sign-in attempt; opens nothing yet.
using CallbackReceiverFactory = std::function<std::shared_ptr<CallbackReceiver>(const SignInAttempt&)>;

// The read side of the service: the signed-in account, its roles, a role's certificates and
// allowances.
class AccountService {
public:
  virtual ~AccountService() = default;
  virtual boost::asio::awaitable<AccountProfile> account() = 0;
  virtual boost::asio::awaitable<std::vector<AccountRole>> roles() = 0;
  virtual boost::asio::awaitable<CertificateCollection> certificates(std::string roleID) = 0;
  virtual boost::asio::awaitable<RoleAllowances> allowances(std::string roleID) = 0;
};

// ---- The adapters over the real objects ----------------------------------------------------------

class OAuthSignInSession final : public SignInSession {
public:
  explicit OAuthSignInSession(std::shared_ptr<OAuthSession> session);

  boost::asio::awaitable<SignInAttempt> beginSignIn() override;
  boost::asio::awaitable<void> completeSignIn(platform::foundation::UUID attemptID,
                                              boost::urls::url callback) override;
  boost::asio::awaitable<bool> canAuthorize() override;
  boost::asio::awaitable<void> logout() override;

private:
  std::shared_ptr<OAuthSession> session_;
};

class LoopbackCallbackReceiver final : public CallbackReceiver {
public:
  explicit LoopbackCallbackReceiver(std::shared_ptr<LoopbackReceiver> receiver);

  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<boost::urls::url> waitForCallback() override;
  boost::asio::awaitable<void> cancel() override;

  const std::shared_ptr<LoopbackReceiver>& receiver() const { return receiver_; }

private:
  std::shared_ptr<LoopbackReceiver> receiver_;
};

// Loopback receivers on the executor with these options (the clock must outlive them).
CallbackReceiverFactory loopbackReceivers(boost::asio::any_io_executor executor, LoopbackReceiverOptions options = {});

class CorvantaAccountService final : public AccountService {
public:
  explicit CorvantaAccountService(CorvantaClient client);

  boost::asio::awaitable<AccountProfile> account() override;
  boost::asio::awaitable<std::vector<AccountRole>> roles() override;
  boost::asio::awaitable<CertificateCollection> certificates(std::string roleID) override;
  boost::asio::awaitable<RoleAllowances> allowances(std::string roleID) override;

private:
  CorvantaClient client_;
};

}  // namespace corvanta
