#pragma once

#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/sender_check.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace platform::xpc {

// The state of one connection. Everything but the credentials is touched only in a turn: a piece
// of work on the strand, or a call's or reply's work that a thread does in the strand's place
// (see takeTurnInPlace). The public operations post to the strand, so their order is kept and
// none blocks.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
  enum class Origin { service, endpoint, accepted };

  using Executor = boost::asio::io_context::executor_type;
  using LaunchExecutor = boost::asio::thread_pool::executor_type;

  // A connection that will connect to the path on resume. A service connection with a launch
  // executor asks the context's launcher there when nothing listens at the path.
  ConnectionCore(std::shared_ptr<const ContextSettings> settings, Executor executor, Origin origin, std::string path,
                 std::optional<LaunchExecutor> launchExecutor = std::nullopt);
  // A connection a listener accepted: already connected, the peer already checked; every message
  // must come from whom the check names.
  ConnectionCore(std::shared_ptr<const ContextSettings> settings, Executor executor, UniqueFd socket,
                 PeerCredentials peer, SenderCheck senders);

  bool setRequirement(std::string_view requirement);
  void setRemoteInterface(Interface interface);
  void setExportedInterface(Interface interface);
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);
  void resume();
  void invalidate();
  void send(std::string selector, Values arguments, std::function<void(Values)> onReply,
            std::function<void(Error)> onError);
  std::optional<CallResult> sendAndWait(std::string selector, Values arguments,
                                        runtime::ContinuousClock::Duration timeout,
                                        const runtime::ContinuousClock& clock);
  void reply(std::uint64_t id, std::optional<Bytes> frame);
  std::optional<PeerCredentials> peerCredentials() const;
  void setHoldsPeerState(bool holds);
  std::optional<runtime::ContinuousClock::Instant> idleSince() const;
  bool closeIfIdle();

private:
  // A connection is `greeting` until the greeting is through (see greeting.hpp): one this process
  // made from its connect until the listener's greeting answered its challenge, one it accepted
  // from its resumption until it answered the peer's challenge. Nothing of the protocol is written
  // meanwhile.
  enum class State { idle, connecting, greeting, open, interrupted, invalid };

  // What a read off the socket came to: all that was asked, nothing more yet, the peer's end, or
  // bytes that end the connection.
  enum class ReadStatus { done, waiting, peerGone, broken };
  struct FrameRead {
    ReadStatus status;
    std::optional<Frame> frame;
  };

  struct Pending {
    std::vector<Kind> replyKinds;
    std::function<void(Values)> onReply;
    std::function<void(Error)> onError;
  };

  // The connection's turn, held by one thread at a time: by each piece of work on the strand, so
  // that a thread that does work in the strand's place never overlaps one.
  class Turn {
  public:
    explicit Turn(ConnectionCore& core);
    Turn(ConnectionCore& core, std::try_to_lock_t);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool held() const { return held_; }

  private:
    ConnectionCore* core_;
    bool held_;
  };

  template <typename Function>
  void onStrand(Function function);
  // Whether this thread may do work in the strand's place now: nothing posted to the strand is
  // waiting (work must not overtake what was asked before it), and either this thread holds the
  // turn already or it was free (it is then held in `turn`). Never waits.
  bool takeTurnInPlace(std::optional<Turn>& turn);
  // Runs a callback of a call with the turn let go, so that a caller it wakes can do its next
  // call's work at once rather than find the turn taken.
  template <typename Function>
  void outsideTurn(Function function);
  // A call or a reply done in place, only where it has the outcome the posted work would have and
  // runs no callback; false, with nothing changed and nothing taken, where it does not.
  bool sendInPlace(std::string& selector, Values& arguments, std::function<void(Values)>& onReply,
                   std::function<void(Error)>& onError);
  bool replyInPlace(Bytes& frame);

  void connect();
  void connectOnce();
  void askLauncher();
  void launched(bool running);
  void connected();
  void checkedListener(const PeerCredentials& listener, bool admitted, std::optional<ProcessImage> image);
  // The greeting of either side: reads the listener's greeting, or the peer's challenge and
  // answers it; opens the connection once it is through.
  void readGreeting();
  void open();
  void readFrames();
  void armReadWait();
  bool leaveReadingInPlace();
  FrameRead readFrame();
  ReadStatus receiveMore(std::size_t wanted);
  // A caller of sendAndWait reading its own reply in place. Each step runs with the turn held;
  // false once the caller stopped reading and the strand reads again.
  bool startReadingInPlace();
  void waitInPlace(std::uint64_t id, const std::function<bool()>& answered, runtime::ContinuousClock::Instant deadline,
                   const runtime::ContinuousClock& clock, const std::shared_ptr<const UniqueFd>& socket,
                   const std::shared_ptr<const UniqueFd>& wake);
  bool readOwnReply(std::uint64_t id);
  void stopReadingInPlace();
  void handle(Frame frame);
  void handleCall(Frame frame);
  void handleReply(Frame frame);
  void handleNoReply(const Frame& frame);
  void enqueue(Bytes frame);
  void writeOrEnqueue(Bytes frame);
  void writeNext();
  void peerWentAway();
  void invalidateNow(Error pendingError);
  void failPending(Error error);
  void closeSocket();
  // A call in flight begins (false when the connection is being closed as idle) or ends.
  bool beginCall();
  void endCall();
  // The counting part of endCall; true when the connection became idle and should be watched.
  bool countCallEnded();
  void heardFromPeer();
  void watchIdleness();
  void checkIdleness();

  std::shared_ptr<const ContextSettings> settings_;
  std::mutex turnMutex_;
  std::atomic<std::thread::id> turnHolder_;
  // Work posted through onStrand that has not begun yet.
  std::atomic<std::size_t> posted_ = 0;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::local::stream_protocol::socket socket_;
  Origin origin_;
  std::string path_;
  std::optional<LaunchExecutor> launchExecutor_;
  boost::asio::steady_timer retryTimer_;
  std::optional<std::chrono::steady_clock::time_point> launchDeadline_;
  State state_ = State::idle;
  bool resumed_ = false;

  std::optional<std::string> requirement_;
  Interface remote_;
  Interface exported_;
  std::shared_ptr<ExportedObject> exportedObject_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;

  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t nextID_ = 1;
  std::deque<Bytes> outgoing_;
  std::size_t outgoingBytes_ = 0;
  Bytes inFlight_;
  bool writing_ = false;

  // The read side: a wait for the socket to become readable is armed at most once; while a caller
  // of sendAndWait reads in place, the strand does not read, and a frame that caller read but
  // that is not its reply waits here for the strand, ahead of everything after it.
  // The three are written with the turn held; the wait's completion reads them without it, so that
  // an I/O thread woken along with a caller reading in place leaves it the turn.
  std::atomic<bool> readWaitArmed_ = false;
  std::atomic<std::uint64_t> socketGeneration_ = 0;
  std::atomic<bool> readingInPlace_ = false;
  std::optional<Frame> heldFrame_;
  // What a caller reading in place waits on outside the turn: a duplicate of the socket, which a
  // close on the strand cannot hand to another file (the shutdown before the close wakes it), and
  // the signal that its answer came some other way or the clock jumped.
  std::shared_ptr<const UniqueFd> pollSocket_;
  std::shared_ptr<const UniqueFd> waiterWake_;

  // Bytes read and not yet taken as frames: [readStart_, readEnd_) of the buffer.
  Bytes readBuffer_;
  std::size_t readStart_ = 0;
  std::size_t readEnd_ = 0;
  std::optional<SenderCheck> senders_;
  // The connecting side's reading of the greeting, from the challenge it sent on; the accepting
  // side's reading of the challenge.
  std::optional<GreetingReader> greeting_;
  ChallengeReader challenge_;

  mutable std::mutex credentialsMutex_;
  std::optional<PeerCredentials> credentials_;

  // What makes the connection idle or not; read by a listener's delegate off the strand.
  mutable std::mutex activityMutex_;
  std::size_t callsInFlight_ = 0;  // received and not yet answered, or sent and not yet answered
  bool holdsPeerState_ = false;
  bool closingAsIdle_ = false;
  runtime::ContinuousClock::Instant idleSince_;

  // The idle timeout of an accepted connection: at most one wait at a time, which looks again when
  // it ends (closed, cancelled or not).
  boost::asio::steady_timer idleTimer_;
  bool idleTimerPending_ = false;
  runtime::ContinuousClock::Observation clockJumps_;
};

}  // namespace platform::xpc
