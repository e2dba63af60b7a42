#include "platform/tokenkit/host/extension_proxy.hpp"

#include "platform/foundation/unique_fd.hpp"
#include "platform/security/secret_memory.hpp"
#include "platform/tokenkit/extension/message_channel.hpp"
#include "platform/tokenkit/host/extension_process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

namespace platform::tokenkit {

namespace {

const Error communicationFailure{ErrorCode::communicationError};

// How long a started extension has to greet; one that does not is ended. Generous: a loaded
// machine may take a while to start a program.
constexpr std::chrono::milliseconds greetingLimit{10'000};

}  // namespace

// One run of the extension process: its socket and the calls waiting for their replies. There is
// no thread of its own: a caller blocks until its reply comes anyway, so one of the waiting callers
// reads the socket for all of them, and a call alone on the connection sends and reads on its own
// thread without waking any other.
class ExtensionProxy::Connection {
public:
  Connection(const std::filesystem::path& executable, const IdentityCheck& identityCheck, std::uint64_t run)
      : run_(run) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    socket_.reset(ends[0]);
    const foundation::UniqueFd extensionEnd(ends[1]);
    // Before the extension can send: every packet it sends is then named by the kernel.
    if (!xpc::passSenderCredentials(socket_.get())) {
      throw std::system_error(errno, std::generic_category(), "setsockopt(SO_PASSCRED)");
    }
    process_ = std::make_unique<ExtensionProcess>(executable, extensionEnd.get());
    // The process runs the extension's program once started; only it, and only as long as it runs
    // that program, is heard: not a child it forks, nor what it executes.
    auto image = xpc::ProcessImage::of(process_->pid());
    if (!image) throw std::system_error(ESRCH, std::generic_category(), "extension process");
    // Checked as every peer is, by its signed identity: a program a manifest names may be a relay
    // in front of the extension.
    if (identityCheck && (!identityCheck(process_->pid()) || !image->unchanged())) {
      throw std::system_error(EPERM, std::generic_category(), "not the driver's extension");
    }
    senders_.emplace(process_->pid(), ::getuid(), std::move(image));
    // Nothing but the challenge goes out before the extension answered it from its own connection
    // (see greetHost); the socket it was started with is closed then, with whatever may still hold
    // a copy of it.
    auto channel = exchangeExtensionGreeting(socket_.get(), *senders_, greetingLimit);
    if (!channel) throw std::system_error(EPROTO, std::generic_category(), "the extension did not greet");
    socket_ = std::move(channel);
    // The extension end closes here, so that the extension's death is the socket's end.
  }

  // No call is in flight. An extension the host closed gets a moment to end by itself; one that
  // died or broke the protocol was ended when that was seen.
  ~Connection() {
    bool ended = false;
    {
      const std::lock_guard lock(mutex_);
      ended = std::exchange(ended_, true);
    }
    ::shutdown(socket_.get(), SHUT_RDWR);
    if (!ended) process_->end(closingGrace);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t run() const { return run_; }

  // Whether the connection ended. While no call waits nothing may arrive, so a socket that is
  // readable then holds the extension's end or what no one asked for: either ends the connection
  // here (the extension is ended and reaped), as a reader would have ended it during a call.
  bool ended() {
    std::unique_lock lock(mutex_);
    if (ended_) return true;
    if (reading_ || !pending_.empty()) return false;
    pollfd socket{socket_.get(), POLLIN, 0};
    if (::poll(&socket, 1, 0) <= 0) return false;
    end(lock);
    return true;
  }

  // The reply to the request, or communicationError when the connection ends first; badParameter
  // when the request does not fit a message.
  // Takes the request by reference so that a password in it is never copied by a move; it is wiped
  // here once encoded.
  Result<ExtensionReplyBody> call(ExtensionRequest& request) {
    Waiting waiting;
    waiting.call = request.call();
    {
      const std::lock_guard lock(mutex_);
      if (ended_) {
        wipePassword(request);
        return communicationFailure;
      }
      request.id = ++lastRequest_;
    }
    const auto id = request.id;
    auto message = encodeExtensionRequest(request);
    wipePassword(request);
    if (!message) return Error(ErrorCode::badParameter);

    std::unique_lock lock(mutex_);
    if (ended_) {
      wipeMessage(*message);
      return communicationFailure;
    }
    pending_.emplace(id, &waiting);
    lock.unlock();
    const bool sent = sendPacket(socket_.get(), *message);
    wipeMessage(*message);
    // Whoever reads next sees the end and answers every call waiting, this one included.
    if (!sent) ::shutdown(socket_.get(), SHUT_RDWR);
    lock.lock();
    awaitReply(lock, waiting);
    pending_.erase(id);
    if (!waiting.reply) return communicationFailure;
    return std::move(*waiting.reply);
  }

  // For requests that carry no secret.
  Result<ExtensionReplyBody> callWith(ExtensionRequestBody body) {
    ExtensionRequest request{0, std::move(body)};
    return call(request);
  }

private:
  // A call waiting for its reply, on its caller's stack while it waits.
  struct Waiting {
    ExtensionCall call = ExtensionCall::terminateToken;
    bool answered = false;
    std::optional<ExtensionReplyBody> reply;  // none: the connection ended first
    std::condition_variable wake;
  };

  static void wipePassword(ExtensionRequest& request) {
    if (auto* finish = std::get_if<extension_request::Finish>(&request.body); finish && finish->password) {
      security::wipeSecret(*finish->password);
      finish->password.reset();
    }
  }

  // Waits until the call is answered, reading the socket while no other caller does. A reply for
  // another call goes to that call; once the reader's own reply is in, it hands the reading on to
  // a call still waiting.
  void awaitReply(std::unique_lock<std::mutex>& lock, Waiting& waiting) {
    while (!waiting.answered) {
      if (reading_) {
        waiting.wake.wait(lock);
        continue;
      }
      reading_ = true;
      lock.unlock();
      auto packet = receivePacket(socket_.get(), maximumExtensionMessageSize, &*senders_);
      std::optional<ExtensionReply> reply;
      if (packet.status == ReceivedPacket::Status::message) reply = decodeExtensionReply(packet.bytes);
      lock.lock();
      reading_ = false;
      const auto found = reply ? pending_.find(reply->id) : pending_.end();
      // A reply to nothing asked, to a call answered already, or of another call's shape is as
      // false as a broken message.
      if (found == pending_.end() || found->second->answered || found->second->call != reply->call) {
        end(lock);
        break;
      }
      auto& answered = *found->second;
      answered.reply = std::move(reply->body);
      answered.answered = true;
      if (&answered != &waiting) answered.wake.notify_one();
    }
    if (reading_) return;
    for (auto& [id, other] : pending_) {
      if (!other->answered) {
        other->wake.notify_one();
        return;
      }
    }
  }

  // Ends the connection: every call waiting answers communicationError, and the extension is
  // ended and reaped at once.
  void end(std::unique_lock<std::mutex>& lock) {
    if (ended_) return;
    ended_ = true;
    for (auto& [id, waiting] : pending_) {
      if (waiting->answered) continue;
      waiting->answered = true;
      waiting->wake.notify_one();
    }
    lock.unlock();
    ::shutdown(socket_.get(), SHUT_RDWR);
    process_->end(std::chrono::milliseconds(0));
    lock.lock();
  }

  const std::uint64_t run_;
  foundation::UniqueFd socket_;
  std::unique_ptr<ExtensionProcess> process_;
  std::optional<xpc::SenderCheck> senders_;

  std::mutex mutex_;
  bool ended_ = false;
  bool reading_ = false;  // a caller is reading the socket
  std::uint64_t lastRequest_ = 0;
  std::map<std::uint64_t, Waiting*> pending_;
};

ExtensionProxy::ExtensionProxy(std::filesystem::path executable, IdentityCheck identityCheck)
    : executable_(std::move(executable)), identityCheck_(std::move(identityCheck)) {}

ExtensionProxy::~ExtensionProxy() {
  std::shared_ptr<Connection> connection;
  {
    const std::lock_guard lock(mutex_);
    connection = std::move(current_);
  }
}

bool ExtensionProxy::isLive(const ExtensionHandle& handle) const { return liveConnection(handle) != nullptr; }

std::shared_ptr<ExtensionProxy::Connection> ExtensionProxy::liveConnection(const ExtensionHandle& handle) const {
  const std::lock_guard lock(mutex_);
  if (!current_ || current_->run() != handle.run || current_->ended()) return nullptr;
  return current_;
}

Result<std::shared_ptr<ExtensionProxy::Connection>> ExtensionProxy::runningConnection() {
  std::shared_ptr<Connection> ended;
  const std::lock_guard lock(mutex_);
  if (current_ && !current_->ended()) return current_;
  // The ended run goes once the lock is released (its reader has stopped or is stopping).
  ended = std::move(current_);
  try {
    current_ = std::make_shared<Connection>(executable_, identityCheck_, ++lastRun_);
  } catch (const std::system_error&) {
    return communicationFailure;
  }
  return current_;
}

Result<ExtensionHandle> ExtensionProxy::tokenForConfiguration(const TokenConfigurationSnapshot& configuration) {
  auto connection = runningConnection();
  if (!connection) return connection.error();
  auto reply = connection.value()->callWith(extension_request::TokenForConfiguration{configuration});
  if (!reply) return reply.error();
  auto& made = std::get<Result<ExtensionObject>>(reply.value());
  if (!made) return made.error();
  return ExtensionHandle{connection.value()->run(), made.value()};
}

void ExtensionProxy::terminateToken(const ExtensionHandle& token) {
  if (auto connection = liveConnection(token)) connection->callWith(extension_request::TerminateToken{token.object});
}

Result<ExtensionHandle> ExtensionProxy::createSession(const ExtensionHandle& token) {
  const auto connection = liveConnection(token);
  if (!connection) return communicationFailure;
  auto reply = connection->callWith(extension_request::CreateSession{token.object});
  if (!reply) return reply.error();
  auto& made = std::get<Result<ExtensionObject>>(reply.value());
  if (!made) return made.error();
  return ExtensionHandle{connection->run(), made.value()};
}

void ExtensionProxy::releaseSession(const ExtensionHandle& session) {
  if (auto connection = liveConnection(session)) connection->callWith(extension_request::ReleaseSession{session.object});
}

Result<bool> ExtensionProxy::supports(const ExtensionHandle& session, Operation operation, const ObjectID& key,
                                      const KeyAlgorithm& algorithm) {
  const auto connection = liveConnection(session);
  if (!connection) return communicationFailure;
  auto reply = connection->callWith(extension_request::Supports{session.object, operation, key, algorithm});
  if (!reply) return reply.error();
  return std::get<Result<bool>>(std::move(reply.value()));
}

Result<Bytes> ExtensionProxy::signData(const ExtensionHandle& session, const Bytes& data, const ObjectID& key,
                                       const KeyAlgorithm& algorithm) {
  const auto connection = liveConnection(session);
  if (!connection) return communicationFailure;
  auto reply = connection->callWith(extension_request::SignData{session.object, data, key, algorithm});
  if (!reply) return reply.error();
  return std::get<Result<Bytes>>(std::move(reply.value()));
}

Result<BegunAuthOperation> ExtensionProxy::beginAuth(const ExtensionHandle& session, Operation operation,
                                                     const Constraint& constraint) {
  const auto connection = liveConnection(session);
  if (!connection) return communicationFailure;
  auto reply = connection->callWith(extension_request::BeginAuth{session.object, operation, constraint});
  if (!reply) return reply.error();
  const auto& begun = std::get<Result<BegunAuth>>(reply.value());
  if (!begun) return begun.error();
  return BegunAuthOperation{begun.value().kind, ExtensionHandle{connection->run(), begun.value().operation}};
}

Result<void> ExtensionProxy::finish(const ExtensionHandle& operation, std::optional<std::string> password) {
  ExtensionRequest request{0, extension_request::Finish{operation.object, std::nullopt}};
  auto& finish = std::get<extension_request::Finish>(request.body);
  finish.password = std::move(password);
  // A short text is copied by the move and stays behind in the parameter.
  if (password) security::wipeSecret(*password);
  const auto connection = liveConnection(operation);
  if (!connection) {
    if (finish.password) security::wipeSecret(*finish.password);
    return communicationFailure;
  }
  auto reply = connection->call(request);
  if (!reply) return reply.error();
  return std::get<Result<void>>(std::move(reply.value()));
}

void ExtensionProxy::releaseOperation(const ExtensionHandle& operation) {
  if (auto connection = liveConnection(operation)) {
    connection->callWith(extension_request::ReleaseOperation{operation.object});
  }
}

}  // namespace platform::tokenkit
