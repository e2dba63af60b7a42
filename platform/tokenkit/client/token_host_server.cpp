#include "platform/tokenkit/client/token_host_server.hpp"

#include "platform/foundation/unique_fd.hpp"
#include "platform/tokenkit/client/token_host_protocol.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/sender_check.hpp"
#include "platform/xpc/unix_socket.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace platform::tokenkit {

using foundation::UniqueFd;

TokenHostServerError::TokenHostServerError(Case which, const std::string& what)
    : std::runtime_error(what), case_(which) {}

namespace {

// The host's own answers, for what happens between the client and the service.
const char* const busyText = "The token host is already handling as many signing requests as it can. Try again later.";
const char* const processBusyText =
    "This program already has as many signing requests waiting as the token host takes from one program. Finish "
    "or cancel one of them, then try again.";
const char* const unsendableAnswerText = "The token's answer could not be passed on to the application.";

constexpr std::size_t acceptBatch = 32;
constexpr auto acceptPause = std::chrono::milliseconds(100);

// The name of the client's program for the user: the file name of its executable. The pidfd, opened
// first, says whether the process ended while its executable was read; then another process may
// have its number, and the name would be that one's.
std::string programNameOf(pid_t pid) {
  const std::string fallback = "process " + std::to_string(pid);
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  if (!pidfd && errno == ESRCH) return fallback;
  std::array<char, PATH_MAX> target{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return fallback;
  if (pidfd) {
    pollfd ended{pidfd.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) != 0) return fallback;
  }
  std::string_view path(target.data(), static_cast<std::size_t>(length));
  // The kernel's mark of an executable replaced since the process started.
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted) {
    path.remove_suffix(deleted.size());
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? fallback : std::string(name);
}

// A client process as the host tells them apart: its number, which a later process may get, and
// the start time the kernel gave it, which that later process does not share.
struct ClientProcess {
  pid_t pid = 0;
  std::uint64_t startTime = 0;

  friend auto operator<=>(const ClientProcess&, const ClientProcess&) = default;
};

// Field 22 of the process's stat line; none when the process is gone.
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
  const UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;
  std::array<char, 1024> line{};
  const ssize_t length = ::read(stat.get(), line.data(), line.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= line.size()) return std::nullopt;
  // The command name (field 2) may hold any character: the fields are counted from its last ")".
  const std::string_view text(line.data(), static_cast<std::size_t>(length));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 3; field < 22; ++field) {
    at = text.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto digits = text.substr(at + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end == digits.data()) return std::nullopt;
  return value;
}

struct ClientConnection {
  std::uint64_t id = 0;
  std::string name;
  ClientProcess process;
  // The I/O thread's alone.
  UniqueFd socket;
  Bytes incoming;
  // The process named at connect, still running the program the name is taken from.
  std::optional<xpc::SenderCheck> senders;
  // Its challenge, until the greeting answered it; no request is read before.
  xpc::ChallengeReader challenge;
  bool greeted = false;
  // Under the state's mutex.
  Bytes outgoing;
  std::size_t outgoingSent = 0;
  bool open = true;
  bool overflowed = false;
  std::size_t signsUnderWay = 0;
  // Since the client last sent something or its last signature returned.
  runtime::ContinuousClock::Instant idleSince;
  // Closed to make room for a newcomer, which took its place at once.
  bool placeGiven = false;

  std::size_t outgoingPending() const { return outgoing.size() - outgoingSent; }
};

using Client = std::shared_ptr<ClientConnection>;

struct SignJob {
  Client client;
  std::uint64_t requestID = 0;
  SignDigestRequest request;
};

struct GoneJob {
  Client client;
};

using Job = std::variant<SignJob, GoneJob>;

Bytes encodedAnswer(std::uint64_t requestID, std::variant<TokensAnswer, SignatureAnswer, Error> content) {
  if (auto bytes = encodeTokenHostMessage(TokenHostAnswer{requestID, std::move(content)})) return std::move(*bytes);
  // A signature or a list of tokens too long for a message, or a text that is not UTF-8; this
  // error always encodes.
  return *encodeTokenHostMessage(
      TokenHostAnswer{requestID, Error(ErrorCode::communicationError, std::string(unsendableAnswerText))});
}

}  // namespace

class TokenHostServer::State {
public:
  State(const xpc::RuntimeDirectory& directory, TokenHostService& service, TokenHostServerOptions options)
      : service_(service),
        options_(options),
        ownEffectiveUID_(options.ownEffectiveUID.value_or(::geteuid())),
        path_(tokenHostSocketPath(directory)) {
    listen();
    wake_ = std::make_shared<const UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*wake_) {
      unlinkOwnSocket();
      throw TokenHostServerError(TokenHostServerError::Case::system, "cannot make an event descriptor");
    }
    // A test clock that is moved wakes the I/O thread to look at the idle clients again. The wake
    // holds the descriptor, so that one arriving as the server goes writes to nothing of it.
    clockJumps_ = clock_.observeJumps([wake = wake_] { signal(*wake); });
    readBuffer_.resize(maxTokenHostMessageBytes);
    try {
      // One thread more than signatures may be under way, so that telling the service of a client
      // that went never waits for a signature.
      for (std::size_t i = 0; i < options_.signLimit + 1; ++i) workers_.emplace_back([this] { runWorker(); });
      io_ = std::thread([this] { runIO(); });
    } catch (...) {
      stopWorkers();
      unlinkOwnSocket();
      throw;
    }
  }

  ~State() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeIO();
    io_.join();
    stopWorkers();
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const std::string& path() const { return path_; }

private:
  void listen() {
    if (!xpc::fitsSocketAddress(path_)) {
      throw TokenHostServerError(TokenHostServerError::Case::system, "socket path too long: " + path_);
    }
    struct stat existing {};
    // What a host that died leaves behind; a live one keeps its socket.
    if (::lstat(path_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode) && !xpc::somethingAnswersAt(path_)) {
      ::unlink(path_.c_str());
    }
    listener_ = xpc::newStreamSocket();
    if (!listener_) throw TokenHostServerError(TokenHostServerError::Case::system, "cannot make a socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // Whatever is at the path keeps the socket from it; only a socket can be another host's.
      if (errno == EADDRINUSE && ::lstat(path_.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
        const char* const what = S_ISLNK(existing.st_mode)  ? " is a symbolic link"
                                 : S_ISDIR(existing.st_mode) ? " is a directory"
                                                             : " is a file";
        throw TokenHostServerError(TokenHostServerError::Case::system,
                                   path_ + what + ", not a token host's socket; remove it, then start the host again");
      }
      if (errno == EADDRINUSE) {
        throw TokenHostServerError(TokenHostServerError::Case::inUse, "a token host answers at " + path_);
      }
      throw TokenHostServerError(TokenHostServerError::Case::system,
                                 "cannot bind " + path_ + ": " + std::strerror(errno));
    }
    const int backlog = static_cast<int>(std::clamp<std::size_t>(options_.connectionLimit, 1, 128));
    // Before listen: a client may send as soon as it has connected, long before it is accepted.
    if (::lstat(path_.c_str(), &socketFile_) != 0 || !xpc::passSenderCredentials(listener_.get()) ||
        ::listen(listener_.get(), backlog) != 0) {
      ::unlink(path_.c_str());
      throw TokenHostServerError(TokenHostServerError::Case::system, "cannot listen on " + path_);
    }
  }

  // Only the file this server made: a later host may have taken the path since.
  void unlinkOwnSocket() {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && status.st_ino == socketFile_.st_ino &&
        status.st_dev == socketFile_.st_dev) {
      ::unlink(path_.c_str());
    }
  }

  // Once the I/O thread is done no job comes but those the workers make themselves.
  void stopWorkers() {
    {
      const std::lock_guard lock(mutex_);
      ioDone_ = true;
    }
    jobsChanged_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  static void signal(const UniqueFd& wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
  }

  void wakeIO() { signal(*wake_); }

  // ---- the I/O thread: accepts, reads requests, writes answers; never waits on the service's
  // signatures ----

  void runIO() {
    std::vector<pollfd> descriptors;
    std::vector<Client> polled;
    for (;;) {
      descriptors.clear();
      polled.clear();
      std::vector<Client> closing;
      const auto now = std::chrono::steady_clock::now();
      const auto instant = clock_.now();
      std::optional<runtime::ContinuousClock::Duration> nextIdleEnd;
      const bool acceptPaused = acceptPausedUntil_ && now < *acceptPausedUntil_;
      descriptors.push_back({wake_->get(), POLLIN, 0});
      // A negative descriptor is one that poll skips.
      descriptors.push_back({acceptPaused ? -1 : listener_.get(), POLLIN, 0});
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) break;
        for (const auto& [id, client] : open_) {
          if (client->overflowed) {
            closing.push_back(client);
            continue;
          }
          if (client->signsUnderWay == 0) {
            const auto idleEnd = client->idleSince.advancedBy(options_.idleTimeout);
            if (instant >= idleEnd) {
              closing.push_back(client);
              continue;
            }
            const auto left = idleEnd.durationSince(instant);
            if (!nextIdleEnd || left < *nextIdleEnd) nextIdleEnd = left;
          }
          const short events = client->outgoingPending() > 0 ? POLLIN | POLLOUT : POLLIN;
          descriptors.push_back({client->socket.get(), events, 0});
          polled.push_back(client);
        }
      }
      if (!closing.empty()) {
        for (const auto& client : closing) closeClient(client);
        continue;
      }
      std::optional<std::chrono::milliseconds> wait;
      if (acceptPaused) wait = std::chrono::ceil<std::chrono::milliseconds>(*acceptPausedUntil_ - now);
      if (nextIdleEnd) {
        // The clock says how long the machine's timers may be trusted with the rest; at least a
        // millisecond, so that a clock that answers no time at all does not make the thread spin.
        const auto idleWait = std::max(std::chrono::ceil<std::chrono::milliseconds>(clock_.timerWait(*nextIdleEnd)),
                                       std::chrono::milliseconds(1));
        wait = wait ? std::min(*wait, idleWait) : idleWait;
      }
      const int timeout = wait ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait->count(), INT_MAX)) : -1;
      if (::poll(descriptors.data(), descriptors.size(), timeout) < 0) continue;  // EINTR
      if (descriptors[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto drained = ::read(wake_->get(), &count, sizeof count);
      }
      if ((descriptors[1].revents & POLLIN) != 0) acceptWaiting();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        const short events = descriptors[i + 2].revents;
        const auto& client = polled[i];
        if ((events & POLLOUT) != 0) flush(client);
        if (client->socket && (events & (POLLIN | POLLHUP | POLLERR)) != 0) readFrom(client);
      }
    }
    std::vector<Client> remaining;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [id, client] : open_) remaining.push_back(client);
    }
    for (const auto& client : remaining) closeClient(client);
    listener_.reset();
    unlinkOwnSocket();
  }

  void acceptWaiting() {
    // A bounded batch, so that a flood of connections cannot keep the clients' requests waiting.
    for (std::size_t i = 0; i < acceptBatch; ++i) {
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
        // Out of descriptors or memory: the listener stays readable, so try again later, not in a spin.
        acceptPausedUntil_ = std::chrono::steady_clock::now() + acceptPause;
        return;
      }
      acceptPausedUntil_.reset();
      admit(std::move(peer));
    }
  }

  // A peer of another user, or one past the limit while no client is idle, is closed before a
  // byte of it is read.
  void admit(UniqueFd peer) {
    const auto credentials = xpc::peerCredentialsOf(peer.get());
    if (!credentials || credentials->effectiveUID != ownEffectiveUID_ || !xpc::passesSenderCredentials(peer.get())) {
      return;
    }
    // Held from before the name is read, so that the name the user is shown is that of the program
    // that sends the requests.
    auto image = xpc::ProcessImage::of(credentials->pid);
    if (!image) return;
    // Read while the image is held: its check below says it was this process's.
    const auto startTime = startTimeOf(credentials->pid);
    if (!startTime) return;
    auto client = std::make_shared<ClientConnection>();
    Client evicted;
    {
      const std::lock_guard lock(mutex_);
      if (clients_ >= options_.connectionLimit) {
        evicted = idleLongest();
        if (!evicted) return;
        // Its place is the newcomer's at once; the service hears of it as of any client that went.
        // Places given so are bounded too, so that a flood cannot outrun the news of them.
        evicted->placeGiven = true;
        --clients_;
        ++placesGiven_;
      }
      ++clients_;
      client->id = nextClientID_++;
      client->idleSince = clock_.now();
    }
    if (evicted) closeClient(evicted);
    client->name = programNameOf(credentials->pid);
    if (!image->unchanged()) {
      const std::lock_guard lock(mutex_);
      --clients_;
      return;
    }
    // Its challenge is read and answered with the greeting when it comes (see readFrom).
    client->process = ClientProcess{credentials->pid, *startTime};
    client->senders.emplace(credentials->pid, ownEffectiveUID_, std::move(image));
    client->socket = std::move(peer);
    const std::lock_guard lock(mutex_);
    open_.emplace(client->id, std::move(client));
  }

  // The open client with no signature under way that has been silent longest; none when each
  // waits for one, or when the places given to newcomers have not been released yet. Under the
  // mutex.
  Client idleLongest() const {
    if (placesGiven_ >= options_.connectionLimit) return nullptr;
    Client found;
    for (const auto& [id, client] : open_) {
      if (client->signsUnderWay > 0) continue;
      if (!found || client->idleSince < found->idleSince) found = client;
    }
    return found;
  }

  void readFrom(const Client& client) {
    if (!client->greeted) return readChallenge(client);
    const auto piece = xpc::receiveWithSender(client->socket.get(), readBuffer_, MSG_DONTWAIT);
    if (piece.status == xpc::ReceivedPiece::Status::wouldBlock) return;
    // Bytes from any other process (a child that inherited the socket) or from the client after it
    // executed another program end the connection before they are looked at.
    if (piece.status != xpc::ReceivedPiece::Status::data || !client->senders->accepts(piece.sender)) {
      return closeClient(client);
    }
    const auto count = static_cast<std::ptrdiff_t>(piece.size);
    {
      const std::lock_guard lock(mutex_);
      client->idleSince = clock_.now();
    }
    auto& incoming = client->incoming;
    incoming.insert(incoming.end(), readBuffer_.begin(), readBuffer_.begin() + count);
    std::size_t consumed = 0;
    while (incoming.size() - consumed >= tokenHostMessageHeaderBytes) {
      std::array<std::uint8_t, tokenHostMessageHeaderBytes> header{};
      std::copy_n(incoming.begin() + static_cast<std::ptrdiff_t>(consumed), header.size(), header.begin());
      // An oversized message ends the connection at its header, before its body is held.
      const auto length = tokenHostMessageBodyLength(header);
      if (!length) return closeClient(client);
      if (incoming.size() - consumed - header.size() < *length) break;
      const auto request =
          decodeTokenHostRequest(ByteView(incoming).subspan(consumed + header.size(), *length));
      if (!request) return closeClient(client);
      consumed += header.size() + *length;
      if (!handle(client, *request)) return;
    }
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(consumed));
  }

  // Its requests must come after the greeting, which answers its challenge: bytes that came
  // before may have been written by the program it ran before the one whose name the user would be
  // shown. The challenge itself is only read, and only from the client's process.
  void readChallenge(const Client& client) {
    const int socket = client->socket.get();
    switch (client->challenge.readFrom(socket, *client->senders, MSG_DONTWAIT)) {
      case xpc::ChallengeReader::Status::waiting:
        return;
      case xpc::ChallengeReader::Status::challenged:
        if (!xpc::answerChallenge(socket, client->challenge.challenge())) return closeClient(client);
        client->greeted = true;
        return;
      case xpc::ChallengeReader::Status::refused:
      case xpc::ChallengeReader::Status::closed:
        return closeClient(client);
    }
  }

  // False when the client's connection ended on the way.
  bool handle(const Client& client, const TokenHostRequest& request) {
    if (const auto* sign = std::get_if<SignDigestRequest>(&request.content)) {
      const char* refusal = busyText;
      {
        const std::lock_guard lock(mutex_);
        auto& ofProcess = signsByProcess_[client->process];
        if (ofProcess >= options_.signLimitPerProcess) {
          refusal = processBusyText;
        } else if (signsUnderWay_ < options_.signLimit) {
          ++signsUnderWay_;
          ++ofProcess;
          ++client->signsUnderWay;
          jobs_.emplace_back(SignJob{client, request.requestID, *sign});
          jobsChanged_.notify_one();
          return true;
        }
        if (ofProcess == 0) signsByProcess_.erase(client->process);
      }
      return queueFromIO(client,
                         encodedAnswer(request.requestID, Error(ErrorCode::communicationError, std::string(refusal))));
    }
    std::variant<TokensAnswer, SignatureAnswer, Error> content;
    try {
      content = TokensAnswer{service_.tokens()};
    } catch (...) {
      content = Error(ErrorCode::communicationError);
    }
    return queueFromIO(client, encodedAnswer(request.requestID, std::move(content)));
  }

  // Written at once as far as the client takes it, so that a client that reads its answers never
  // comes near the limit.
  bool queueFromIO(const Client& client, const Bytes& answer) {
    {
      const std::lock_guard lock(mutex_);
      client->outgoing.insert(client->outgoing.end(), answer.begin(), answer.end());
      if (sendPending(*client) && client->outgoingPending() <= options_.outgoingBytesLimit) return true;
    }
    closeClient(client);
    return false;
  }

  void flush(const Client& client) {
    bool sent = false;
    {
      const std::lock_guard lock(mutex_);
      sent = sendPending(*client);
    }
    if (!sent) closeClient(client);
  }

  // Sends what the socket takes without waiting; false when the connection failed. Under the mutex.
  static bool sendPending(ClientConnection& client) {
    while (client.outgoingPending() > 0) {
      const ssize_t sent = ::send(client.socket.get(), client.outgoing.data() + client.outgoingSent,
                                  client.outgoingPending(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        client.outgoingSent += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // What was sent goes, so that a client that reads slowly but never stops does not make
        // the buffer grow.
        if (client.outgoingSent >= maxTokenHostMessageBytes) {
          client.outgoing.erase(client.outgoing.begin(),
                                client.outgoing.begin() + static_cast<std::ptrdiff_t>(client.outgoingSent));
          client.outgoingSent = 0;
        }
        return true;
      } else {
        return false;
      }
    }
    client.outgoing.clear();
    client.outgoingSent = 0;
    return true;
  }

  // The service hears of the client once the last signature it asked for has returned.
  void closeClient(const Client& client) {
    if (!client->socket) return;
    {
      const std::lock_guard lock(mutex_);
      client->open = false;
      client->outgoing.clear();
      client->outgoingSent = 0;
      open_.erase(client->id);
      if (client->signsUnderWay == 0) {
        jobs_.emplace_back(GoneJob{client});
        jobsChanged_.notify_one();
      }
    }
    client->socket.reset();
    client->incoming.clear();
  }

  // ---- the workers: the service's signatures and the news of clients that went ----

  void runWorker() {
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex_);
        jobsChanged_.wait(lock, [&] { return !jobs_.empty() || ioDone_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (auto* sign = std::get_if<SignJob>(&*job)) {
        runSign(*sign);
      } else {
        tellGone(std::get<GoneJob>(*job).client);
      }
    }
  }

  void runSign(const SignJob& job) {
    const auto& client = job.client;
    bool open = false;
    {
      const std::lock_guard lock(mutex_);
      open = client->open;
    }
    std::optional<Bytes> answer;
    // A client that went before its turn came asks for nothing more.
    if (open) {
      std::variant<TokensAnswer, SignatureAnswer, Error> content;
      try {
        auto result = service_.sign(TokenClient{client->id, client->name}, job.request.keyObjectID,
                                    job.request.algorithmID, job.request.digest);
        if (result) {
          content = SignatureAnswer{std::move(result).value()};
        } else {
          content = result.error();
        }
      } catch (...) {
        content = Error(ErrorCode::communicationError);
      }
      answer = encodedAnswer(job.requestID, std::move(content));
    }
    bool last = false;
    {
      // The answer goes out with the signature's place already free, so that a client that has its
      // answer may at once ask for the next one.
      const std::lock_guard lock(mutex_);
      --signsUnderWay_;
      if (const auto ofProcess = signsByProcess_.find(client->process); --ofProcess->second == 0) {
        signsByProcess_.erase(ofProcess);
      }
      last = --client->signsUnderWay == 0 && !client->open;
      // The client's silence counts from its last answer.
      if (client->signsUnderWay == 0) client->idleSince = clock_.now();
      if (answer && client->open) {
        client->outgoing.insert(client->outgoing.end(), answer->begin(), answer->end());
        // Only the I/O thread closes descriptors; it ends this connection at its next turn.
        if (client->outgoingPending() > options_.outgoingBytesLimit) client->overflowed = true;
      }
    }
    if (answer) wakeIO();
    if (last) tellGone(client);
  }

  // The client's place is free before the service hears of it: the clients the service is still
  // releasing are at most one per worker.
  void tellGone(const Client& client) {
    {
      const std::lock_guard lock(mutex_);
      if (client->placeGiven) {
        --placesGiven_;
      } else {
        --clients_;
      }
    }
    try {
      service_.clientGone(client->id);
    } catch (...) {
      // The client is gone all the same.
    }
  }

  TokenHostService& service_;
  const TokenHostServerOptions options_;
  const runtime::ContinuousClock& clock_ = options_.clock != nullptr ? *options_.clock : runtime::ContinuousClock::system();
  const uid_t ownEffectiveUID_;
  const std::string path_;
  UniqueFd listener_;
  struct stat socketFile_ {};
  std::shared_ptr<const UniqueFd> wake_;
  runtime::ContinuousClock::Observation clockJumps_;

  // The I/O thread's alone.
  Bytes readBuffer_;
  std::optional<std::chrono::steady_clock::time_point> acceptPausedUntil_;

  std::mutex mutex_;
  std::condition_variable jobsChanged_;
  std::map<std::uint64_t, Client> open_;
  std::deque<Job> jobs_;
  std::size_t clients_ = 0;
  std::size_t placesGiven_ = 0;
  std::size_t signsUnderWay_ = 0;
  // Only processes with a signature under way have an entry.
  std::map<ClientProcess, std::size_t> signsByProcess_;
  std::uint64_t nextClientID_ = 1;
  bool stopping_ = false;
  bool ioDone_ = false;

  std::vector<std::thread> workers_;
  std::thread io_;
};

TokenHostServer::TokenHostServer(const xpc::RuntimeDirectory& directory, TokenHostService& service,
                                 TokenHostServerOptions options)
    : state_(std::make_unique<State>(directory, service, options)) {}

TokenHostServer::~TokenHostServer() = default;

const std::string& TokenHostServer::socketPath() const { return state_->path(); }

void serveTokenHost(const xpc::RuntimeDirectory& directory, TokenHostService& service, std::stop_token stop,
                    TokenHostServerOptions options) {
  const TokenHostServer server(directory, service, options);
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait(lock, stop, [] { return false; });
}

}  // namespace platform::tokenkit
