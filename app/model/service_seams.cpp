/*
 * Adapts the real sign-in session, loopback receiver and service client to the model's small
 * interfaces by forwarding every call to the wrapped object. None of these adapter functions is
 * itself a coroutine: each returns the wrapped object's awaitable as it is. Nothing runs until the
 * model awaits it, and every result, error and cancellation is the wrapped object's own.
 */
#include "app/model/service_seams.hpp"

#include <utility>

namespace corvanta {

namespace asio = boost::asio;

OAuthSignInSession::OAuthSignInSession(std::shared_ptr<OAuthSession> session) : session_(std::move(session)) {}

asio::awaitable<SignInAttempt> OAuthSignInSession::beginSignIn() { return session_->beginSignIn(); }

asio::awaitable<void> OAuthSignInSession::completeSignIn(platform::foundation::UUID attemptID,
                                                         boost::urls::url callback) {
  // The callback address is moved into the wrapped call; the adapter keeps no copy of it.
  return session_->completeSignIn(attemptID, std::move(callback));
}

asio::awaitable<bool> OAuthSignInSession::canAuthorize() { return session_->canAuthorize(); }

asio::awaitable<void> OAuthSignInSession::logout() { return session_->logout(); }

LoopbackCallbackReceiver::LoopbackCallbackReceiver(std::shared_ptr<LoopbackReceiver> receiver)
    : receiver_(std::move(receiver)) {}

asio::awaitable<void> LoopbackCallbackReceiver::start() { return receiver_->start(); }

asio::awaitable<boost::urls::url> LoopbackCallbackReceiver::waitForCallback() { return receiver_->waitForCallback(); }

asio::awaitable<void> LoopbackCallbackReceiver::cancel() { return receiver_->cancel(); }

// The factory copies the executor and options into itself, so each later call builds a fresh
// LoopbackReceiver for that attempt with the same settings, wrapped in its adapter; one factory
// serves every sign-in.
CallbackReceiverFactory loopbackReceivers(asio::any_io_executor executor, LoopbackReceiverOptions options) {
  return [executor = std::move(executor), options](const SignInAttempt& attempt) -> std::shared_ptr<CallbackReceiver> {
    return std::make_shared<LoopbackCallbackReceiver>(std::make_shared<LoopbackReceiver>(executor, attempt, options));
  };
}

CorvantaAccountService::CorvantaAccountService(CorvantaClient client) : client_(std::move(client)) {}

asio::awaitable<AccountProfile> CorvantaAccountService::account() { return client_.account(); }

asio::awaitable<std::vector<AccountRole>> CorvantaAccountService::roles() { return client_.roles(); }

asio::awaitable<CertificateCollection> CorvantaAccountService::certificates(std::string roleID) {
  return client_.certificates(std::move(roleID));
}

asio::awaitable<RoleAllowances> CorvantaAccountService::allowances(std::string roleID) {
  return client_.allowances(std::move(roleID));
}

}  // namespace corvanta
