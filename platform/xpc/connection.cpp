#include "platform/xpc/connection_core.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/runtime/once_box.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace platform::xpc {
namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

// Callbacks belong to the caller; one that throws on an I/O thread has no one to catch it, so it
// ends the process at once rather than leave a connection half-handled.
template <typename Function, typename... Arguments>
void call(const Function& function, Arguments&&... arguments) noexcept {
  if (function) function(std::forward<Arguments>(arguments)...);
}

}  // namespace

// Reply ------------------------------------------------------------------------------------------

Reply::Reply(std::weak_ptr<ConnectionCore> connection, std::uint64_t id, std::vector<Kind> kinds)
    : connection_(std::move(connection)), id_(id), kinds_(std::move(kinds)), done_(false) {}

Reply::Reply(Reply&& other) noexcept
    : connection_(std::move(other.connection_)), id_(other.id_), kinds_(std::move(other.kinds_)),
      done_(std::exchange(other.done_, true)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    finish(std::nullopt);
    connection_ = std::move(other.connection_);
    id_ = other.id_;
    kinds_ = std::move(other.kinds_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

Reply::~Reply() { finish(std::nullopt); }

void Reply::operator()(Values values) { finish(std::move(values)); }

void Reply::finish(std::optional<Values> values) {
  if (std::exchange(done_, true)) return;
  const auto connection = connection_.lock();
  if (!connection) return;
  std::optional<Bytes> frame;
  if (values && valuesHaveKinds(*values, kinds_)) {
    frame = encodeFrame(Frame{FrameType::reply, id_, {}, kinds_, std::move(*values)});
  }
  connection->reply(id_, std::move(frame));
}

// Connection ---------------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
Connection::~Connection() { core_->invalidate(); }

std::shared_ptr<Connection> Connection::toService(Context& context, const std::string& serviceName) {
  return std::make_shared<Connection>(
      std::make_shared<ConnectionCore>(context.settings(), context.executor(), ConnectionCore::Origin::service,
                                       serviceSocketPath(context, serviceName), context.launchExecutor()));
}

std::shared_ptr<Connection> Connection::toEndpoint(Context& context, const Endpoint& endpoint) {
  return std::make_shared<Connection>(
      std::make_shared<ConnectionCore>(context.settings(), context.executor(), ConnectionCore::Origin::endpoint,
                                       endpoint.socketPath));
}

bool Connection::setCodeSigningRequirement(std::string_view requirement) { return core_->setRequirement(requirement); }
void Connection::setRemoteInterface(Interface interface) { core_->setRemoteInterface(std::move(interface)); }
void Connection::setExportedInterface(Interface interface) { core_->setExportedInterface(std::move(interface)); }
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  core_->setExportedObject(std::move(object));
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
  core_->setInvalidationHandler(std::move(handler));
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
  core_->setInterruptionHandler(std::move(handler));
}
void Connection::resume() { core_->resume(); }
void Connection::invalidate() { core_->invalidate(); }
void Connection::send(std::string selector, Values arguments, std::function<void(Values)> onReply,
                      std::function<void(Error)> onError) {
  core_->send(std::move(selector), std::move(arguments), std::move(onReply), std::move(onError));
}
std::optional<CallResult> Connection::sendAndWait(std::string selector, Values arguments,
                                                  runtime::ContinuousClock::Duration timeout,
                                                  const runtime::ContinuousClock& clock) {
  return core_->sendAndWait(std::move(selector), std::move(arguments), timeout, clock);
}
std::optional<PeerCredentials> Connection::peerCredentials() const { return core_->peerCredentials(); }
void Connection::setHoldsPeerState(bool holds) { core_->setHoldsPeerState(holds); }
std::optional<runtime::ContinuousClock::Instant> Connection::idleSince() const { return core_->idleSince(); }
bool Connection::closeIfIdle() { return core_->closeIfIdle(); }
std::optional<uid_t> Connection::peerEffectiveUID() const {
  const auto credentials = peerCredentials();
  if (!credentials) return std::nullopt;
  return credentials->effectiveUID;
}
std::optional<pid_t> Connection::peerPID() const {
  const auto credentials = peerCredentials();
  if (!credentials) return std::nullopt;
  return credentials->pid;
}

std::string serviceSocketPath(const Context& context, const std::string& serviceName) {
  return context.settings()->runtimeDirectory + "/" + serviceName;
}

// ConnectionCore -----------------------------------------------------------------------------------

ConnectionCore::ConnectionCore(std::shared_ptr<const ContextSettings> settings, Executor executor, Origin origin,
                               std::string path, std::optional<LaunchExecutor> launchExecutor)
    : settings_(std::move(settings)), strand_(asio::make_strand(executor)), socket_(executor), origin_(origin),
      path_(std::move(path)), launchExecutor_(origin == Origin::service ? launchExecutor : std::nullopt),
      retryTimer_(strand_), idleSince_(settings_->clock->now()), idleTimer_(strand_) {}

ConnectionCore::ConnectionCore(std::shared_ptr<const ContextSettings> settings, Executor executor, UniqueFd socket,
                               PeerCredentials peer, SenderCheck senders)
    : settings_(std::move(settings)), strand_(asio::make_strand(executor)), socket_(executor),
      origin_(Origin::accepted), retryTimer_(strand_), senders_(std::move(senders)), credentials_(peer),
      idleSince_(settings_->clock->now()), idleTimer_(strand_) {
  boost::system::error_code ignored;
  socket_.assign(stream(), socket.release(), ignored);
}

template <typename Function>
void ConnectionCore::onStrand(Function function) {
  posted_.fetch_add(1);
  asio::post(strand_, [self = shared_from_this(), function = std::move(function)]() mutable {
    const Turn turn(*self);
    self->posted_.fetch_sub(1);
    function(*self);
  });
}

ConnectionCore::Turn::Turn(ConnectionCore& core) : core_(&core), held_(true) {
  core_->turnMutex_.lock();
  core_->turnHolder_.store(std::this_thread::get_id());
}

ConnectionCore::Turn::Turn(ConnectionCore& core, std::try_to_lock_t) : core_(&core), held_(core.turnMutex_.try_lock()) {
  if (held_) core_->turnHolder_.store(std::this_thread::get_id());
}

ConnectionCore::Turn::~Turn() {
  if (!held_) return;
  core_->turnHolder_.store(std::thread::id());
  core_->turnMutex_.unlock();
}

bool ConnectionCore::takeTurnInPlace(std::optional<Turn>& turn) {
  // Work on the strand that calls back into the connection holds the turn already; taking it
  // again would deadlock.
  if (turnHolder_.load() != std::this_thread::get_id()) {
    turn.emplace(*this, std::try_to_lock);
    if (!turn->held()) return false;
  }
  return posted_.load() == 0;
}

template <typename Function>
void ConnectionCore::outsideTurn(Function function) {
  turnHolder_.store(std::thread::id());
  turnMutex_.unlock();
  function();
  turnMutex_.lock();
  turnHolder_.store(std::this_thread::get_id());
}

bool ConnectionCore::setRequirement(std::string_view requirement) {
  if (!settings_->verifier || !settings_->verifier->isValidRequirement(requirement)) return false;
  onStrand([text = std::string(requirement)](ConnectionCore& self) { self.requirement_ = text; });
  return true;
}

void ConnectionCore::setRemoteInterface(Interface interface) {
  onStrand([interface = std::move(interface)](ConnectionCore& self) mutable { self.remote_ = std::move(interface); });
}

void ConnectionCore::setExportedInterface(Interface interface) {
  onStrand(
      [interface = std::move(interface)](ConnectionCore& self) mutable { self.exported_ = std::move(interface); });
}

void ConnectionCore::setExportedObject(std::shared_ptr<ExportedObject> object) {
  onStrand([object = std::move(object)](ConnectionCore& self) mutable {
    if (self.state_ != State::invalid) self.exportedObject_ = std::move(object);
  });
}

void ConnectionCore::setInvalidationHandler(std::function<void()> handler) {
  onStrand([handler = std::move(handler)](ConnectionCore& self) mutable {
    if (self.state_ != State::invalid) self.invalidationHandler_ = std::move(handler);
  });
}

void ConnectionCore::setInterruptionHandler(std::function<void()> handler) {
  onStrand([handler = std::move(handler)](ConnectionCore& self) mutable {
    if (self.state_ != State::invalid) self.interruptionHandler_ = std::move(handler);
  });
}

void ConnectionCore::resume() {
  onStrand([](ConnectionCore& self) {
    if (self.state_ != State::idle) return;
    self.resumed_ = true;
    if (self.origin_ == Origin::accepted) {
      // A peer that never sends its challenge is closed for its silence as any other.
      self.state_ = State::greeting;
      self.watchIdleness();
      self.readGreeting();
    } else {
      self.connect();
    }
  });
}

void ConnectionCore::invalidate() {
  onStrand([](ConnectionCore& self) { self.invalidateNow(Error::invalid); });
}

void ConnectionCore::send(std::string selector, Values arguments, std::function<void(Values)> onReply,
                          std::function<void(Error)> onError) {
  // A caller that waits for the reply anyway sends the call itself rather than wake an I/O thread
  // to do it and go back to sleep.
  {
    std::optional<Turn> turn;
    if (takeTurnInPlace(turn) && sendInPlace(selector, arguments, onReply, onError)) return;
  }
  onStrand([selector = std::move(selector), arguments = std::move(arguments), onReply = std::move(onReply),
            onError = std::move(onError)](ConnectionCore& self) mutable {
    if (self.state_ == State::invalid) return call(onError, Error::invalid);
    if (self.state_ == State::interrupted) return call(onError, Error::interrupted);
    const Method* method = self.remote_.method(selector);
    if (!method || !valuesHaveKinds(arguments, method->arguments)) return call(onError, Error::protocol);
    const std::uint64_t id = self.nextID_++;
    auto frame = encodeFrame(Frame{FrameType::call, id, selector, method->arguments, std::move(arguments)});
    if (!frame) return call(onError, Error::protocol);
    if (self.outgoingBytes_ + frame->size() > self.settings_->outgoingBytesLimit) {
      return call(onError, Error::overloaded);
    }
    if (!self.beginCall()) return call(onError, Error::invalid);
    self.pending_.emplace(id, Pending{method->reply, std::move(onReply), std::move(onError)});
    self.enqueue(std::move(*frame));
  });
}

bool ConnectionCore::sendInPlace(std::string& selector, Values& arguments, std::function<void(Values)>& onReply,
                                 std::function<void(Error)>& onError) {
  // Every failure is left to the posted work, whose callback then runs on the strand.
  if (state_ == State::invalid || state_ == State::interrupted) return false;
  const Method* method = remote_.method(selector);
  if (!method || !valuesHaveKinds(arguments, method->arguments)) return false;
  Frame message{FrameType::call, nextID_, selector, method->arguments, std::move(arguments)};
  auto frame = encodeFrame(message);
  if (!frame || outgoingBytes_ + frame->size() > settings_->outgoingBytesLimit || !beginCall()) {
    arguments = std::move(message.values);
    return false;
  }
  pending_.emplace(nextID_++, Pending{method->reply, std::move(onReply), std::move(onError)});
  writeOrEnqueue(std::move(*frame));
  return true;
}

void ConnectionCore::reply(std::uint64_t id, std::optional<Bytes> frame) {
  if (!frame) frame = encodeFrame(Frame{FrameType::noReply, id, {}, {}, {}});
  // Answered on the thread that has the answer, be it the one that read the call.
  {
    std::optional<Turn> turn;
    if (takeTurnInPlace(turn) && replyInPlace(*frame)) return;
  }
  onStrand([frame = std::move(*frame)](ConnectionCore& self) mutable {
    self.endCall();
    if (self.state_ != State::open) return;
    // The peer stopped reading while it keeps calling: it gets no more of this process's memory.
    if (self.outgoingBytes_ + frame.size() > self.settings_->outgoingBytesLimit) {
      return self.invalidateNow(Error::overloaded);
    }
    self.enqueue(std::move(frame));
  });
}

bool ConnectionCore::replyInPlace(Bytes& frame) {
  if (state_ != State::open || outgoingBytes_ + frame.size() > settings_->outgoingBytesLimit) return false;
  // The idle watch may close the connection and run its handler, which only the strand does; a
  // wait under way looks again when it ends, so the strand (and its thread) is left alone then.
  if (countCallEnded() && !idleTimerPending_) onStrand([](ConnectionCore& self) { self.checkIdleness(); });
  writeOrEnqueue(std::move(frame));
  return true;
}

namespace {

void signalWake(const UniqueFd& wake) {
  const std::uint64_t one = 1;
  while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drainWake(int wake) {
  std::uint64_t count = 0;
  while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// Tells a caller that reads in place, and so waits in poll() rather than on its box, that its
// answer came on another thread. Set before the turn that sent the call is let go, read only by
// the thread that answers, which takes the turn after that.
struct AnswerSignal {
  std::shared_ptr<const UniqueFd> wake;
  std::thread::id waiter;

  void answered() const {
    if (wake && std::this_thread::get_id() != waiter) signalWake(*wake);
  }
};

// The longest one poll() waits; the loop around it reads the clock again anyway.
int pollMilliseconds(runtime::ContinuousClock::Duration wait) {
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<std::int64_t>(milliseconds, 1, INT_MAX / 2));
}

}  // namespace

std::optional<CallResult> ConnectionCore::sendAndWait(std::string selector, Values arguments,
                                                      runtime::ContinuousClock::Duration timeout,
                                                      const runtime::ContinuousClock& clock) {
  using Answer = runtime::OnceBox<std::optional<CallResult>>;
  const auto self = shared_from_this();
  const auto deadline = clock.now().advancedBy(timeout);
  const auto answer = Answer::make();
  const auto signal = std::make_shared<AnswerSignal>();
  std::function<void(Values)> onReply = [answer, signal](Values values) {
    if (answer->put(CallResult(std::move(values)))) signal->answered();
  };
  std::function<void(Error)> onError = [answer, signal](Error error) {
    if (answer->put(CallResult(error))) signal->answered();
  };

  bool sent = false;
  std::optional<std::uint64_t> readingFor;
  std::shared_ptr<const UniqueFd> socket;
  {
    // This caller blocks anyway: it waits for the turn, so as not to leave its reply to an I/O
    // thread that held the turn for a moment. Work on the strand that calls this holds it already.
    std::optional<Turn> turn;
    if (turnHolder_.load() != std::this_thread::get_id()) turn.emplace(*this);
    if (posted_.load() == 0) {
      const std::uint64_t id = nextID_;
      sent = sendInPlace(selector, arguments, onReply, onError);
      if (sent && startReadingInPlace()) {
        readingFor = id;
        socket = pollSocket_;
        signal->wake = waiterWake_;
        signal->waiter = std::this_thread::get_id();
      }
    }
  }
  if (!sent) send(std::move(selector), std::move(arguments), std::move(onReply), std::move(onError));
  if (readingFor) {
    waitInPlace(*readingFor, [&answer] { return answer->answered(); }, deadline, clock, socket, signal->wake);
  }

  const auto now = clock.now();
  return answer->settle(now < deadline ? deadline.durationSince(now) : runtime::ContinuousClock::Duration::zero(),
                        clock, std::nullopt);
}

bool ConnectionCore::startReadingInPlace() {
  if (state_ != State::open || readingInPlace_ || heldFrame_) return false;
  if (!waiterWake_) {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return false;
    waiterWake_ = std::make_shared<const UniqueFd>(std::move(wake));
  }
  if (!pollSocket_) {
    UniqueFd copy(::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return false;
    pollSocket_ = std::make_shared<const UniqueFd>(std::move(copy));
  }
  readingInPlace_ = true;
  return true;
}

void ConnectionCore::waitInPlace(std::uint64_t id, const std::function<bool()>& answered,
                                 runtime::ContinuousClock::Instant deadline, const runtime::ContinuousClock& clock,
                                 const std::shared_ptr<const UniqueFd>& socket,
                                 const std::shared_ptr<const UniqueFd>& wake) {
  const auto jumps = clock.observeJumps([wake] { signalWake(*wake); });
  bool reading = true;
  while (!answered()) {
    const auto now = clock.now();
    if (now >= deadline) break;
    pollfd waits[2] = {{wake->get(), POLLIN, 0}, {socket->get(), POLLIN, 0}};
    const int ready = ::poll(waits, reading ? 2 : 1, pollMilliseconds(clock.timerWait(deadline.durationSince(now))));
    // Without poll() the box's own wait takes over.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (waits[0].revents != 0) drainWake(wake->get());
    if (reading && waits[1].revents != 0) {
      const Turn turn(*this);
      reading = readOwnReply(id);
    }
  }
  if (reading) {
    const Turn turn(*this);
    stopReadingInPlace();
  }
}

bool ConnectionCore::readOwnReply(std::uint64_t id) {
  // Work asked of the strand before, and a connection no longer open, are the strand's to handle.
  if (state_ != State::open || posted_.load() > 0) {
    stopReadingInPlace();
    return false;
  }
  auto read = readFrame();
  switch (read.status) {
    case ReadStatus::waiting:
      return true;
    case ReadStatus::peerGone:
      readingInPlace_ = false;
      onStrand([](ConnectionCore& core) {
        if (core.state_ == State::open) core.peerWentAway();
      });
      return false;
    case ReadStatus::broken:
      readingInPlace_ = false;
      onStrand([](ConnectionCore& core) { core.invalidateNow(Error::protocol); });
      return false;
    case ReadStatus::done:
      break;
  }
  const auto found = pending_.find(read.frame->id);
  const bool ownAnswer = read.frame->id == id && found != pending_.end() &&
                         (read.frame->type == FrameType::noReply ||
                          (read.frame->type == FrameType::reply && read.frame->kinds == found->second.replyKinds));
  // Anything else is handled where it would have been, before whatever comes after it.
  if (!ownAnswer) heldFrame_ = std::move(read.frame);
  stopReadingInPlace();
  if (ownAnswer) handle(std::move(*read.frame));
  return false;
}

void ConnectionCore::stopReadingInPlace() {
  readingInPlace_ = false;
  if (state_ != State::open) return;
  // What was read already is not announced by the socket again.
  if (heldFrame_ || readEnd_ > readStart_) return onStrand([](ConnectionCore& core) { core.readFrames(); });
  armReadWait();
}

std::optional<PeerCredentials> ConnectionCore::peerCredentials() const {
  std::lock_guard lock(credentialsMutex_);
  return credentials_;
}

void ConnectionCore::setHoldsPeerState(bool holds) {
  {
    std::lock_guard lock(activityMutex_);
    if (holdsPeerState_ == holds) return;
    holdsPeerState_ = holds;
    // The silence that counts starts when nothing is held any more.
    if (!holds) idleSince_ = settings_->clock->now();
  }
  if (!holds) onStrand([](ConnectionCore& self) { self.checkIdleness(); });
}

std::optional<runtime::ContinuousClock::Instant> ConnectionCore::idleSince() const {
  std::lock_guard lock(activityMutex_);
  if (callsInFlight_ > 0 || holdsPeerState_ || closingAsIdle_) return std::nullopt;
  return idleSince_;
}

bool ConnectionCore::closeIfIdle() {
  {
    std::lock_guard lock(activityMutex_);
    if (callsInFlight_ > 0 || holdsPeerState_ || closingAsIdle_) return false;
    closingAsIdle_ = true;
  }
  invalidate();
  return true;
}

bool ConnectionCore::beginCall() {
  std::lock_guard lock(activityMutex_);
  if (closingAsIdle_) return false;
  ++callsInFlight_;
  return true;
}

void ConnectionCore::endCall() {
  if (countCallEnded()) checkIdleness();
}

bool ConnectionCore::countCallEnded() {
  std::lock_guard lock(activityMutex_);
  if (callsInFlight_ == 0) return false;
  if (--callsInFlight_ > 0) return false;
  idleSince_ = settings_->clock->now();
  return true;
}

void ConnectionCore::heardFromPeer() {
  std::lock_guard lock(activityMutex_);
  idleSince_ = settings_->clock->now();
}

void ConnectionCore::watchIdleness() {
  {
    std::lock_guard lock(activityMutex_);
    idleSince_ = settings_->clock->now();
  }
  // A test clock that is moved wakes the watch; the machine's clock never does.
  clockJumps_ = settings_->clock->observeJumps([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->onStrand([](ConnectionCore& core) { core.checkIdleness(); });
  });
  checkIdleness();
}

// Only an accepted connection is closed for its silence: the other end of a connection a process
// made itself is a service it chose to rely on.
void ConnectionCore::checkIdleness() {
  if (origin_ != Origin::accepted || (state_ != State::open && state_ != State::greeting)) return;
  runtime::ContinuousClock::Instant since;
  {
    std::lock_guard lock(activityMutex_);
    // Busy or holding: the end of its last call, or the release of what it holds, watches again.
    if (callsInFlight_ > 0 || holdsPeerState_) return;
    since = idleSince_;
  }
  const auto& clock = *settings_->clock;
  const auto now = clock.now();
  const auto deadline = since.advancedBy(settings_->idleTimeout);
  if (now >= deadline) return invalidateNow(Error::invalid);
  // Activity only moves the deadline later: a wait under way ends no later than needed and looks
  // again then, so a connection that is busy does not set the machine's timer on every call.
  if (idleTimerPending_) return;
  idleTimerPending_ = true;
  // A clock that answers no time at all must not make the strand spin.
  idleTimer_.expires_after(
      std::max<runtime::ContinuousClock::Duration>(clock.timerWait(deadline.durationSince(now)),
                                                   std::chrono::milliseconds(1)));
  idleTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code) {
    const Turn turn(*self);
    self->idleTimerPending_ = false;
    self->checkIdleness();
  }));
}

namespace {

// What a connect finds where no listener is: no socket file, or one that nobody accepts on.
bool nothingListens(const boost::system::error_code& result) {
  return result == boost::system::errc::no_such_file_or_directory ||
         result == boost::system::errc::connection_refused;
}

}  // namespace

void ConnectionCore::connect() {
  state_ = State::connecting;
  connectOnce();
}

void ConnectionCore::connectOnce() {
  UniqueFd fd = newStreamSocket();
  boost::system::error_code error;
  // A path that would not fit a socket address fails here rather than be cut short at bind. The
  // server's first message may come as soon as it accepts, so its sender is named from before.
  if (!fd || !isSocketPathIn(path_, settings_->runtimeDirectory) || !passSenderCredentials(fd.get())) {
    return invalidateNow(Error::invalid);
  }
  socket_.close(error);
  socket_.assign(stream(), fd.release(), error);
  if (error) return invalidateNow(Error::invalid);
  socket_.async_connect(stream::endpoint(path_),
                        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code result) {
                          const Turn turn(*self);
                          if (self->state_ != State::connecting) return;
                          if (!result) return self->connected();
                          if (self->launchExecutor_ && nothingListens(result)) return self->askLauncher();
                          self->invalidateNow(Error::invalid);
                        }));
}

void ConnectionCore::askLauncher() {
  const auto name = path_.substr(path_.rfind('/') + 1);
  // The launch wait counts from the first ask, so that a launcher that waits before it may start
  // the program spends the connection's time, not time of its own.
  if (!launchDeadline_) launchDeadline_ = std::chrono::steady_clock::now() + settings_->launchWait;
  asio::post(*launchExecutor_, [self = shared_from_this(), name, deadline = *launchDeadline_] {
    const bool running = self->settings_->launcher->launchWithin(name, deadline);
    asio::post(self->strand_, [self, running] {
      const Turn turn(*self);
      self->launched(running);
    });
  });
}

// The program may take a moment between being started and listening; its socket is tried again
// until the launch wait is over, and the launcher is asked each time, so that a program that
// ended meanwhile fails the connection at once.
void ConnectionCore::launched(bool running) {
  if (state_ != State::connecting) return;
  const auto now = std::chrono::steady_clock::now();
  if (!launchDeadline_) launchDeadline_ = now + settings_->launchWait;
  if (!running || now >= *launchDeadline_) return invalidateNow(Error::invalid);
  retryTimer_.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                          *launchDeadline_ - now));
  retryTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error) {
    const Turn turn(*self);
    if (error || self->state_ != State::connecting) return;
    self->connectOnce();
  }));
}

void ConnectionCore::connected() {
  settings_->connectsMade->fetch_add(1);
  const auto server = peerCredentialsOf(socket_.native_handle());
  if (!server) return invalidateNow(Error::invalid);
  {
    std::lock_guard lock(credentialsMutex_);
    credentials_ = server;
  }
  state_ = State::greeting;
  if (!requirement_) return checkedListener(*server, true, std::nullopt);
  // The first message may carry a secret: the server proves who it is before anything goes out.
  // Its image is held from before the check, so that what was checked is the program that greets.
  // The check may hash a large program, so it runs where no other peer waits for it.
  asio::post(*settings_->checkExecutor, [self = shared_from_this(), server = *server, requirement = *requirement_] {
    auto image = ProcessImage::of(server.pid);
    const bool admitted = image && self->settings_->verifier &&
                          self->settings_->verifier->satisfies(server.pid, requirement) && image->unchanged();
    asio::post(self->strand_, [self, server, admitted, image = std::move(image)]() mutable {
      const Turn turn(*self);
      self->checkedListener(server, admitted, std::move(image));
    });
  });
}

void ConnectionCore::checkedListener(const PeerCredentials& listener, bool admitted,
                                     std::optional<ProcessImage> image) {
  if (state_ != State::greeting) return;
  if (!admitted) return invalidateNow(Error::invalid);
  senders_.emplace(listener.pid, listener.effectiveUID, std::move(image));
  // Made only now, so that a greeting written before the check cannot answer it.
  const auto challenge = GreetingChallenge::fresh();
  if (!challenge) return invalidateNow(Error::invalid);
  // A fresh connection always takes it: one that does not was ended by the listener.
  if (!challenge->sendTo(socket_.native_handle())) return peerWentAway();
  greeting_.emplace(*challenge);
  readGreeting();
}

// The listener that SO_PEERCRED names is the process that called listen(); another that shares
// the listening socket (a child it forked before it executed the checked program), or the checked
// program that inherited a connection another program accepted, may hold this end. Only the
// greeting that answers this side's challenge, sent by the process checked, says that the checked
// program holds it. The accepting side answers a challenge only when nothing else came first.
void ConnectionCore::readGreeting() {
  const int socket = socket_.native_handle();
  if (origin_ == Origin::accepted) {
    switch (challenge_.readFrom(socket, *senders_, MSG_DONTWAIT)) {
      case ChallengeReader::Status::challenged:
        if (!answerChallenge(socket, challenge_.challenge())) return invalidateNow(Error::invalid);
        return open();
      case ChallengeReader::Status::closed: return peerWentAway();
      case ChallengeReader::Status::refused: return invalidateNow(Error::invalid);
      case ChallengeReader::Status::waiting: break;
    }
  } else {
    switch (greeting_->readFrom(socket, *senders_, MSG_DONTWAIT)) {
      case GreetingReader::Status::greeted: return open();
      case GreetingReader::Status::closed: return peerWentAway();
      case GreetingReader::Status::refused: return invalidateNow(Error::invalid);
      case GreetingReader::Status::waiting: break;
    }
  }
  socket_.async_wait(stream::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this(), generation = socketGeneration_.load()](
                                                      boost::system::error_code error) {
                       const Turn turn(*self);
                       if (generation != self->socketGeneration_ || self->state_ != State::greeting) return;
                       if (error) return self->peerWentAway();
                       self->readGreeting();
                     }));
}

void ConnectionCore::open() {
  state_ = State::open;
  writeNext();
  readFrames();
}

namespace {

// Frames handled in one turn of the strand before it lets other work in, so that a peer that keeps
// sending cannot hold it.
constexpr int framesPerTurn = 16;

}  // namespace

void ConnectionCore::readFrames() {
  for (int handled = 0; handled < framesPerTurn; ++handled) {
    // A caller of sendAndWait that reads in place arms the wait again when it stops.
    if (state_ != State::open || readingInPlace_) return;
    auto frame = std::exchange(heldFrame_, std::nullopt);
    if (!frame) {
      auto read = readFrame();
      switch (read.status) {
        case ReadStatus::waiting: return armReadWait();
        case ReadStatus::peerGone: return peerWentAway();
        case ReadStatus::broken: return invalidateNow(Error::protocol);
        case ReadStatus::done: break;
      }
      frame = std::move(read.frame);
    }
    handle(std::move(*frame));
  }
  asio::post(strand_, [self = shared_from_this()] {
    const Turn turn(*self);
    self->readFrames();
  });
}

void ConnectionCore::armReadWait() {
  if (readWaitArmed_.exchange(true)) return;
  socket_.async_wait(stream::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this(), generation = socketGeneration_.load()](
                                                      boost::system::error_code error) {
                       if (!error && generation == self->socketGeneration_ && self->leaveReadingInPlace()) return;
                       const Turn turn(*self);
                       // A wait on a socket closed since belongs to it; the new one has its own.
                       if (generation != self->socketGeneration_) return;
                       self->readWaitArmed_ = false;
                       if (self->state_ != State::open) return;
                       if (error) return self->peerWentAway();
                       self->readFrames();
                     }));
}

// The socket became readable while a caller of sendAndWait may be reading it: it is left to that
// caller, which arms the wait again when it stops, and the turn is not asked for. The order of the
// steps (on both sides, see stopReadingInPlace) makes sure that one of the two always arms it.
bool ConnectionCore::leaveReadingInPlace() {
  if (!readingInPlace_) return false;
  readWaitArmed_ = false;
  if (readingInPlace_) return true;
  // The caller stopped meanwhile; if it found the wait still armed, this completion reads.
  return readWaitArmed_.exchange(true);
}

ConnectionCore::FrameRead ConnectionCore::readFrame() {
  while (true) {
    const std::size_t buffered = readEnd_ - readStart_;
    std::size_t wanted = frameHeaderBytes;
    if (buffered >= frameHeaderBytes) {
      std::array<std::uint8_t, frameHeaderBytes> header{};
      std::copy_n(readBuffer_.begin() + static_cast<std::ptrdiff_t>(readStart_), frameHeaderBytes, header.begin());
      const auto length = frameBodyLength(header);
      if (!length) return {ReadStatus::broken, std::nullopt};
      wanted = frameHeaderBytes + *length;
      if (buffered >= wanted) {
        auto frame = decodeFrameBody(ByteView(readBuffer_.data() + readStart_ + frameHeaderBytes, *length),
                                     settings_->runtimeDirectory);
        readStart_ += wanted;
        if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;
        if (!frame) return {ReadStatus::broken, std::nullopt};
        heardFromPeer();
        return {ReadStatus::done, std::move(frame)};
      }
    }
    if (const auto status = receiveMore(wanted); status != ReadStatus::done) return {status, std::nullopt};
  }
}

namespace {

// A read asks for at least this much, so that a frame and its header usually come in one.
constexpr std::size_t minimumReadRoom = 4096;

}  // namespace

// Done once some bytes more are buffered, with room for `wanted` bytes of the frame begun.
ConnectionCore::ReadStatus ConnectionCore::receiveMore(std::size_t wanted) {
  if (readStart_ > 0) {
    std::copy(readBuffer_.begin() + static_cast<std::ptrdiff_t>(readStart_),
              readBuffer_.begin() + static_cast<std::ptrdiff_t>(readEnd_), readBuffer_.begin());
    readEnd_ -= readStart_;
    readStart_ = 0;
  }
  readBuffer_.resize(std::max({readBuffer_.size(), wanted, minimumReadRoom}));
  const auto piece =
      receiveWithSender(socket_.native_handle(), std::span(readBuffer_).subspan(readEnd_), MSG_DONTWAIT);
  switch (piece.status) {
    case ReceivedPiece::Status::data:
      break;
    case ReceivedPiece::Status::wouldBlock:
      return ReadStatus::waiting;
    case ReceivedPiece::Status::closed:
    case ReceivedPiece::Status::failed:
      return ReadStatus::peerGone;
    case ReceivedPiece::Status::refused:
      return ReadStatus::broken;
  }
  // A piece from another process than the one checked (a child that inherited the socket, one
  // that took a number it had), or from the checked one after it executed another program, ends
  // the connection before any of it is acted on.
  if (!senders_ || !senders_->accepts(piece.sender)) return ReadStatus::broken;
  readEnd_ += piece.size;
  return ReadStatus::done;
}

void ConnectionCore::handle(Frame frame) {
  switch (frame.type) {
    case FrameType::call: return handleCall(std::move(frame));
    case FrameType::reply: return handleReply(std::move(frame));
    case FrameType::noReply: return handleNoReply(frame);
  }
}

void ConnectionCore::handleCall(Frame frame) {
  const Method* method = exported_.method(frame.selector);
  if (!method || !exportedObject_ || frame.kinds != method->arguments) return invalidateNow(Error::protocol);
  // Closed as idle a moment ago: the call is not handled, as if it had come after the close.
  if (!beginCall()) return;
  Reply reply(weak_from_this(), frame.id, method->reply);
  const auto object = exportedObject_;
  object->invoke(frame.selector, std::move(frame.values), std::move(reply));
}

void ConnectionCore::handleReply(Frame frame) {
  const auto found = pending_.find(frame.id);
  if (found == pending_.end() || frame.kinds != found->second.replyKinds) return invalidateNow(Error::protocol);
  const Pending pending = std::move(found->second);
  pending_.erase(found);
  endCall();
  outsideTurn([&] { call(pending.onReply, std::move(frame.values)); });
}

void ConnectionCore::handleNoReply(const Frame& frame) {
  const auto found = pending_.find(frame.id);
  if (found == pending_.end()) return invalidateNow(Error::protocol);
  const Pending pending = std::move(found->second);
  pending_.erase(found);
  endCall();
  outsideTurn([&] { call(pending.onError, Error::replyDropped); });
}

// Written at once when nothing is queued or being written before it; what the socket does not take
// now goes out the queue's way.
void ConnectionCore::writeOrEnqueue(Bytes frame) {
  if (state_ == State::open && !writing_ && outgoing_.empty()) {
    const ssize_t sent = ::send(socket_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(frame.size())) return;
    if (sent > 0) frame.erase(frame.begin(), frame.begin() + sent);
  }
  enqueue(std::move(frame));
}

void ConnectionCore::enqueue(Bytes frame) {
  outgoingBytes_ += frame.size();
  outgoing_.push_back(std::move(frame));
  writeNext();
}

void ConnectionCore::writeNext() {
  if (writing_ || outgoing_.empty() || state_ != State::open) return;
  writing_ = true;
  // Held apart from the queue, which a break clears while the kernel may still be reading this.
  inFlight_ = std::move(outgoing_.front());
  outgoing_.pop_front();
  asio::async_write(socket_, asio::buffer(inFlight_),
                    asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error,
                                                                             std::size_t) {
                      const Turn turn(*self);
                      self->writing_ = false;
                      if (self->state_ != State::open) return;
                      if (error) return self->peerWentAway();
                      self->outgoingBytes_ -= self->inFlight_.size();
                      self->writeNext();
                    }));
}

void ConnectionCore::peerWentAway() {
  if (origin_ != Origin::service) return invalidateNow(Error::invalid);
  state_ = State::interrupted;
  closeSocket();
  exportedObject_.reset();
  const auto handler = interruptionHandler_;
  call(handler);
  failPending(Error::interrupted);
}

void ConnectionCore::invalidateNow(Error pendingError) {
  if (state_ == State::invalid) return;
  state_ = State::invalid;
  closeSocket();
  exportedObject_.reset();
  interruptionHandler_ = nullptr;
  // Taken out first: the handler may drop the last handle of this connection or set handlers anew.
  const auto handler = std::exchange(invalidationHandler_, nullptr);
  if (resumed_) call(handler);
  failPending(pendingError);
}

void ConnectionCore::failPending(Error error) {
  auto pending = std::exchange(pending_, {});
  {
    std::lock_guard lock(activityMutex_);
    callsInFlight_ -= std::min(callsInFlight_, pending.size());
  }
  outgoing_.clear();
  outgoingBytes_ = 0;
  for (auto& [id, message] : pending) call(message.onError, error);
}

void ConnectionCore::closeSocket() {
  readWaitArmed_ = false;
  ++socketGeneration_;
  pollSocket_.reset();
  retryTimer_.cancel();
  idleTimer_.cancel();
  clockJumps_ = {};
  boost::system::error_code ignored;
  socket_.shutdown(stream::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace platform::xpc
