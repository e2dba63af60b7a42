/*
 * Tests the extension's sign path, in which a TokenSessionConnection gets the app's endpoint from
 * a router service, has the verifier check each peer's requirement, sends the encoded request and
 * code to the app, and turns the app's reply into a signature or a TokenFailure; it also tests the
 * reply box such waits use. A Scene serves a fake router and a fake app (FakePeer, each with a
 * PeerRecord) on real sockets of a temporary runtime directory, with a RecordingVerifier and two
 * manual clocks: WatchedClock for call limits and deadlines, and a separate idle clock for both
 * contexts' idle timeouts. SignCall runs one sign on its own thread, so a test can wait until the
 * call blocks on the clock (waitForWaiters) before moving it. PeerRecord's counts and waits let
 * tests assert how many connections and calls each peer saw and that every connection closed
 * afterwards.
 */
#include "token-support/extension/token_session_connection.hpp"

#include "platform/codesign/testing/fake_code_signing.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/uuid.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/context.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/peer_verifier.hpp"
#include "platform/xpc/runtime_directory.hpp"
#include "sign-core/signing_algorithm.hpp"
#include "token-support/wire/token_clock.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/wire/token_protocols.hpp"
#include "token-support/extension/token_session_reply_box.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvanta {
namespace {

using namespace std::chrono_literals;
namespace xpc = platform::xpc;
using platform::Bytes;
using platform::codesign::testing::FakeCodeSigning;
using platform::runtime::ContinuousClock;
using platform::runtime::testing::ManualClock;

// The team every requirement text and the extension's own identity name; the "team in lower case"
// row expects a mismatch in letter case to count as a different team.
constexpr char team[] = "TEAMABCDE1";

// What must happen at once gets the runner's hang limit of real time before a test calls it a
// failure. The tests' clock never moves by itself, so no time limit of the code under test can end
// a wait early.
constexpr auto eventually = platform::runtime::testing::hangLimit;

// The text the connection is expected to ask the verifier about for a peer; tests compare
// RecordingVerifier::asked() against it, so it relies on the code under test building requirements
// through the same function.
std::string requirementFor(std::string_view identifier) { return TokenPeerIdentity::requirement(team, identifier); }

Bytes patterned(std::size_t count) {
  Bytes bytes(count);
  // Byte values cycle 1 through 251 and never hold zero, so comparing against patterned(n) checks
  // content as well as length; for example index 0 gives 1, index 250 gives 251 and index 251
  // gives 1 again.
  for (std::size_t index = 0; index < count; ++index) bytes[index] = static_cast<std::uint8_t>(index % 251 + 1);
  return bytes;
}

// How a sign call ended.
using Outcome = std::variant<Bytes, TokenFailure, std::string>;

// Folds a sign call's return or throw into one comparable Outcome so rows can use EXPECT_EQ;
// TokenFailure is caught first so it keeps its type, and any other std::exception becomes text
// starting "other error: ", which never equals an expected Bytes or TokenFailure, so such a row
// fails and shows the message.
Outcome outcomeOf(const std::function<Bytes()>& call) {
  try {
    return call();
  } catch (const TokenFailure& failure) {
    return failure;
  } catch (const std::exception& error) {
    return std::string("other error: ") + error.what();
  }
}

// Used as the failure message in the reply table; bytes are shown only by their count, e.g. "64
// bytes", since a signature of up to 8192 bytes would flood the log.
std::string describe(const Outcome& outcome) {
  if (const auto* bytes = std::get_if<Bytes>(&outcome)) return std::to_string(bytes->size()) + " bytes";
  if (const auto* failure = std::get_if<TokenFailure>(&outcome)) return failure->what();
  return std::get<std::string>(outcome);
}

// Takes the system's requirement texts and is satisfied by any process unless told to refuse a
// text; records every text a connection asked it about, in order. Both ends of these tests are
// one process, so the pid tells nothing here.
class RecordingVerifier final : public xpc::PeerVerifier {
public:
  // Any text without this prefix is reported invalid.
  bool isValidRequirement(std::string_view text) const override {
    return text.starts_with("anchor apple generic ");
  }
  // The pid is ignored; the text is recorded before the refusal is checked, so a refused check
  // still appears in asked(). The lock is needed because connections ask from the layer's threads.
  bool satisfies(pid_t, std::string_view text) const override {
    const std::lock_guard lock(mutex_);
    asked_.emplace_back(text);
    return !refused_.contains(std::string(text));
  }
  // Affects only checks made after it, so tests call it before starting the sign call.
  void refuse(std::string text) {
    const std::lock_guard lock(mutex_);
    refused_.insert(std::move(text));
  }
  // Returns a copy taken under the lock, so a test can compare it while connections keep asking.
  std::vector<std::string> asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }

private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
  std::set<std::string> refused_;
};

// A test clock that knows when a reply box waits on it, so a test moves it only once the caller
// has fixed the end of its wait.
class WatchedClock final : public ContinuousClock {
public:
  // Both reads go to the ManualClock, so time moves only when a test calls advance.
  Instant now() const override { return clock_.now(); }
  Duration timerWait(Duration remaining) const override { return clock_.timerWait(remaining); }
  // The inner observation is kept in a shared_ptr that the returned Observation's closing callback
  // releases before lowering the count, so once the count drops that box has stopped observing.
  // The callback captures this, so this clock must outlive every observation it hands out.
  Observation observeJumps(std::function<void()> wake) const override {
    auto observation = std::make_shared<Observation>(clock_.observeJumps(std::move(wake)));
    changeWaiters(+1);
    return Observation([this, observation]() mutable {
      observation.reset();
      changeWaiters(-1);
    });
  }

  void advance(Duration duration) { clock_.advance(duration); }

  // Waits for an exact count, not at least one, and gives false after hangLimit of real time;
  // tests call it with 1 once the peer has seen the call, so the box has fixed the end of its wait
  // before the clock moves.
  bool waitForWaiters(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, eventually, [&] { return waiters_ == count; });
  }

private:
  // Notifies after the lock is released so a woken waitForWaiters does not at once block on
  // mutex_.
  void changeWaiters(int change) const {
    {
      const std::lock_guard lock(mutex_);
      waiters_ += change;
    }
    changed_.notify_all();
  }

  ManualClock clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_; mutable because observeJumps, the only place it changes, is const.
  mutable int waiters_ = 0;
};

// How a fake peer answers every call.
struct Answer {
  // reply sends values at once, hold keeps the reply until answerHeld, drop lets it go unsent.
  enum class Kind { reply, hold, drop };
  Kind kind = Kind::reply;
  xpc::Values values;

  static Answer with(xpc::Values values) { return {Kind::reply, std::move(values)}; }
  // Two values in this order, signature then status; the signature is a Value so a row can pass an
  // empty monostate instead of bytes.
  static Answer signature(xpc::Value signature, std::int64_t status) { return with({std::move(signature), status}); }
  static Answer held() { return {Kind::hold, {}}; }
  static Answer dropped() { return {Kind::drop, {}}; }
};

// What one fake peer saw. Shared with the handlers and exported objects of its connections, which
// run on the layer's threads and may outlive the peer.
class PeerRecord {
public:
  // None once the peer was forgotten: a connection it would hold then would outlive the test.
  std::optional<int> accept(std::shared_ptr<xpc::Connection> connection) {
    // After forget every new connection is refused here, and shouldAccept returns false for it.
    const std::lock_guard lock(mutex_);
    if (forgotten_) return std::nullopt;
    // Ids start at 0 and are never reused; accepted_ counts every connection ever accepted, so it
    // does not fall when one closes.
    const int id = accepted_++;
    open_.emplace(id, std::move(connection));
    return id;
  }

  // The connection is moved into a local and let go only when the function returns, after the lock
  // is released, so whatever its destruction runs does not run under mutex_. An unknown id changes
  // nothing but still notifies.
  void close(int id) {
    std::shared_ptr<xpc::Connection> closed;
    {
      const std::lock_guard lock(mutex_);
      if (const auto found = open_.find(id); found != open_.end()) {
        closed = std::move(found->second);
        open_.erase(found);
      }
    }
    changed_.notify_all();
  }

  // Every call's arguments are recorded whatever the answer kind; a reply is sent only after the
  // lock is released and waiters are notified.
  void call(xpc::Values arguments, xpc::Reply reply, const Answer& answer) {
    {
      const std::lock_guard lock(mutex_);
      calls_.push_back(std::move(arguments));
      if (answer.kind == Answer::Kind::hold) held_.push_back(std::move(reply));
    }
    changed_.notify_all();
    if (answer.kind == Answer::Kind::reply) reply(answer.values);
    // A dropped reply goes out of scope unsent: the caller hears that it was dropped.
  }

  // Counts calls ever made, at least count of them, with the hangLimit of real time.
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, eventually, [&] { return calls_.size() >= count; });
  }

  // Every connection this peer accepted has gone.
  bool waitUntilAllClosed() {
    // Also true at once when nothing was ever accepted.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, eventually, [&] { return open_.empty(); });
  }

  int accepted() const {
    const std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<xpc::Values> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  // The peer ends its connections, as an app that quits does.
  void closeAll() {
    // A copy is taken under the lock and invalidated outside it, because invalidating may run the
    // handler set in shouldAccept, which calls close() and takes mutex_.
    std::map<int, std::shared_ptr<xpc::Connection>> open;
    {
      const std::lock_guard lock(mutex_);
      open = open_;
    }
    for (const auto& [id, connection] : open) connection->invalidate();
  }

  // Each held reply is taken out and cleared under the lock, so it is answered at most once, and
  // is sent after the lock is released.
  void answerHeld(const xpc::Values& values) {
    std::vector<xpc::Reply> held;
    {
      const std::lock_guard lock(mutex_);
      held = std::exchange(held_, {});
    }
    for (auto& reply : held) reply(values);
  }

  // Lets go of every connection and held reply. The handlers of the connections hold this record,
  // so a connection it kept would keep itself alive through them.
  void forget() {
    // The locals are declared before the lock_guard, so the guard is destroyed first and the
    // moved-out connections and replies are released after mutex_ is unlocked.
    closeAll();
    std::map<int, std::shared_ptr<xpc::Connection>> open;
    std::vector<xpc::Reply> held;
    const std::lock_guard lock(mutex_);
    forgotten_ = true;
    open = std::exchange(open_, {});
    held = std::exchange(held_, {});
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int accepted_ = 0;
  bool forgotten_ = false;
  std::map<int, std::shared_ptr<xpc::Connection>> open_;
  std::vector<xpc::Values> calls_;
  std::vector<xpc::Reply> held_;
};

class Responder final : public xpc::ExportedObject {
public:
  Responder(std::shared_ptr<PeerRecord> record, Answer answer) : record_(std::move(record)), answer_(std::move(answer)) {}
  // The method name is ignored: every call on this connection is handled by the one Answer.
  void invoke(const std::string&, xpc::Values arguments, xpc::Reply reply) override {
    record_->call(std::move(arguments), std::move(reply), answer_);
  }

private:
  std::shared_ptr<PeerRecord> record_;
  Answer answer_;
};

// A stand-in for the router's directory service or the app's anonymous listener: accepts every
// connection the layer lets through and answers each call as told.
class FakePeer final : public xpc::ListenerDelegate {
public:
  FakePeer(xpc::Interface exported, Answer answer) : exported_(std::move(exported)), answer_(std::move(answer)) {}

  // Each accepted connection gets its own Responder, but all share record_; the connection is
  // fully configured before resume so no call can reach it unhandled.
  bool shouldAccept(xpc::Listener&, std::shared_ptr<xpc::Connection> connection) override {
    const auto id = record_->accept(connection);
    if (!id) return false;
    connection->setExportedInterface(exported_);
    connection->setExportedObject(std::make_shared<Responder>(record_, answer_));
    // The handler holds its own copy of the record pointer, so it can still run after the FakePeer
    // is gone.
    connection->setInvalidationHandler([record = record_, id = *id] { record->close(id); });
    connection->resume();
    return true;
  }

  PeerRecord& record() { return *record_; }

private:
  xpc::Interface exported_;
  Answer answer_;
  // Shared because handlers and responders keep it alive past the FakePeer.
  std::shared_ptr<PeerRecord> record_ = std::make_shared<PeerRecord>();
};

// answersOwnerEndpoint replies with the app listener's endpoint, answersNone with an empty value,
// holds never replies, drops lets the reply go unsent, absent starts no router at all.
enum class Router { answersOwnerEndpoint, answersNone, holds, drops, absent };

// The router and the app, served in this process on real sockets of a temporary runtime
// directory, and the extension's side with its own context on the same directory.
class Scene {
public:
  // Both contexts use the same runtime directory, so the extension reaches the router by its
  // service name; the default app answer is a 64-byte signature with status 0.
  explicit Scene(Router router = Router::answersOwnerEndpoint,
                 Answer owner = Answer::signature(patterned(64), 0),
                 ContinuousClock::Duration idleTimeout = xpc::ContextOptions{}.idleTimeout)
      : servers_(xpc::RuntimeDirectory::at(temporary_.path() / "run"), contextOptions(idleTimeout)),
        extension_(xpc::RuntimeDirectory::at(temporary_.path() / "run"), contextOptions(idleTimeout)) {
    // The identity the proper calls need; RefusesBeforeOpeningAnyConnection overwrites it per row.
    codeSigning_.setSelf(FakeCodeSigning::signedAs(std::string(TokenPeerIdentity::driverID), team));
    owner_ = std::make_shared<FakePeer>(TokenSessionOwnerProtocol::interface(), std::move(owner));
    // Anonymous, so the app is reachable only through the endpoint the router hands out.
    ownerListener_ = xpc::Listener::anonymous(servers_);
    ownerListener_->setDelegate(owner_);
    ownerListener_->resume();
    // With no router, router_ stays null and router() must not be called.
    if (router == Router::absent) return;
    // Built here because the app's endpoint exists only once its listener has been created.
    const std::map<Router, Answer> answers{
        {Router::answersOwnerEndpoint, Answer::with({ownerListener_->endpoint()})},
        {Router::answersNone, Answer::with({std::monostate{}})},
        {Router::holds, Answer::held()},
        {Router::drops, Answer::dropped()},
    };
    router_ = std::make_shared<FakePeer>(TokenEndpointDirectoryProtocol::interface(), answers.at(router));
    routerListener_ = xpc::Listener::forService(servers_, TokenPeerIdentity::directoryServiceName(team));
    routerListener_->setDelegate(router_);
    routerListener_->resume();
  }

  // Listeners stop first so no new connection arrives; forget then closes the existing ones and
  // refuses late ones, breaking the loop of connection, handler and record.
  ~Scene() {
    if (routerListener_) routerListener_->invalidate();
    ownerListener_->invalidate();
    if (router_) router_->record().forget();
    owner_->record().forget();
  }

  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Each call makes a fresh connection with nothing kept; tests of kept connections call it once
  // and reuse the result.
  TokenSessionConnection connection() { return TokenSessionConnection(extension_, codeSigning_, ticks_, clock_); }

  // A well-formed request whose deadline lies `secondsLeft` ahead of the clock.
  TokenSignRequest request(double secondsLeft = 90.0) const {
    TokenSignRequest request;
    request.requestID = platform::foundation::UUID::random();
    request.activationID = platform::foundation::UUID::random();
    request.certificateFingerprint = Bytes(TokenSignRequest::certificateFingerprintByteCount, 0xA5);
    request.keyObjectID = "key:" + std::string(64, 'c');
    request.algorithmName = std::string(SigningAlgorithm::ecdsaSHA256.rawValue());
    request.digest = Bytes(32, 0x5A);
    // Both ticks come from the WatchedClock, so moving it brings the deadline nearer; with
    // secondsLeft 3.0 the deadline lies 3 seconds after createdTicks, which the lookup test
    // expects to end the wait at 3000ms instead of 5000ms.
    request.createdTicks = TokenClock::now(ticks_);
    request.deadlineTicks = TokenClock::deadline(secondsLeft, request.createdTicks, ticks_);
    return request;
  }

  WatchedClock& clock() { return clock_; }
  // The clock of both contexts' idle timeouts; it never moves by itself.
  ManualClock& idleClock() { return idleClock_; }
  const TickSource& ticks() const { return ticks_; }
  FakeCodeSigning& codeSigning() { return codeSigning_; }
  RecordingVerifier& verifier() { return *verifier_; }
  PeerRecord& router() { return router_->record(); }
  PeerRecord& owner() { return owner_->record(); }

private:
  // Both contexts share the verifier and the idle clock, so one advance of idleClock_ reaches
  // connections at both ends.
  xpc::ContextOptions contextOptions(ContinuousClock::Duration idleTimeout) {
    xpc::ContextOptions options{verifier_};
    options.idleTimeout = idleTimeout;
    options.clock = &idleClock_;
    return options;
  }

  // Declaration order matters: temporary_, verifier_ and idleClock_ come before the two contexts,
  // whose initializers use them, and clock_ comes before ticks_.
  platform::foundation::testing::TemporaryDirectory temporary_{"/tmp"};
  std::shared_ptr<RecordingVerifier> verifier_ = std::make_shared<RecordingVerifier>();
  ManualClock idleClock_;
  xpc::Context servers_;
  xpc::Context extension_;
  FakeCodeSigning codeSigning_;
  WatchedClock clock_;
  ContinuousClockTicks ticks_{clock_};
  std::shared_ptr<FakePeer> owner_;
  std::shared_ptr<xpc::Listener> ownerListener_;
  std::shared_ptr<FakePeer> router_;
  std::shared_ptr<xpc::Listener> routerListener_;
};

// One sign call on a thread of its own, so that the test can move the clock while it blocks.
class SignCall {
public:
  // The connection is moved into the thread's lambda, so it lives and ends with that call; clock_
  // is a reference, so the Scene must outlive the SignCall.
  SignCall(Scene& scene, TokenSignRequest request, std::chrono::nanoseconds timeout, std::string code = "042137")
      : clock_(scene.clock()),
        result_(std::async(std::launch::async, [connection = scene.connection(), request = std::move(request),
                                                code = std::move(code), timeout]() mutable {
          return outcomeOf([&] { return connection.sign(request, code, timeout); });
        })) {}

  ~SignCall() {
    // A future from std::async blocks in its destructor, so a call still running is released first
    // instead of hanging the test.
    if (result_.valid() && !endsWithin(0s)) release();
  }

  SignCall(const SignCall&) = delete;
  SignCall& operator=(const SignCall&) = delete;

  // Waits in real time; the test clock does not move here.
  bool endsWithin(std::chrono::milliseconds limit) const {
    return result_.wait_for(limit) == std::future_status::ready;
  }

  Outcome outcome() {
    if (!endsWithin(eventually)) {
      ADD_FAILURE() << "the call did not end";
      release();
    }
    // get may be called only once; afterwards valid() is false and the destructor skips release.
    return result_.get();
  }

private:
  // Moves the clock past every limit, so that a call that failed to end does not hold the test.
  void release() {
    // One hour is past every limit used here: timeouts of at most 60 seconds, deadlines of at most
    // 90 and the 5-second lookup.
    clock_.advance(1h);
    result_.wait();
  }

  WatchedClock& clock_;
  std::future<Outcome> result_;
};

// -------------------------------------------------------------------------------------------------
// The reply box

// Stands still; its one observation ends by delivering a reply, which is the moment after the
// box's wait has given up and before the caller stores its timeout.
class ClockThatDeliversAsTheWaitEnds final : public ContinuousClock {
public:
  // Reports a fixed instant and an hour of timer wait whatever is asked; the jump callback is
  // ignored, and the returned Observation runs deliver when it ends.
  explicit ClockThatDeliversAsTheWaitEnds(std::function<void()> deliver) : deliver_(std::move(deliver)) {}
  Instant now() const override { return Instant::fromNanoseconds(1'000'000'000); }
  Duration timerWait(Duration) const override { return 1h; }
  Observation observeJumps(std::function<void()>) const override { return Observation(deliver_); }

private:
  std::function<void()> deliver_;
};

TEST(TokenSessionReplyBox, TheFirstAnswerIsTheOutcome) {
  const ManualClock clock;
  const EndpointReplyBox box;
  // Only the first finish counts; the second returns false, and wait returns the first answer even
  // though the clock never moves.
  EXPECT_TRUE(box.finish(xpc::Endpoint{"/tmp/first"}));
  EXPECT_FALSE(box.finish(std::nullopt));
  EXPECT_EQ(box.wait(1h, clock), xpc::Endpoint{"/tmp/first"});
}

TEST(TokenSessionReplyBox, AnAnswerAfterTheTimeoutIsDroppedWhole) {
  const ManualClock clock;
  const EndpointReplyBox endpoint;
  // A zero wait on an empty box gives up at once; after that the box takes no answer, and a later
  // wait still finds none.
  EXPECT_FALSE(endpoint.wait(0s, clock).has_value());
  EXPECT_FALSE(endpoint.finish(xpc::Endpoint{"/tmp/late"}));
  EXPECT_FALSE(endpoint.wait(0s, clock).has_value());
}

TEST(TokenSessionReplyBox, AnAnswerLandingAsTheWaitGivesUpIsTakenNotReportedAsATimeout) {
  const EndpointReplyBox box;
  // The lambda holds a copy of the box, which the test expects to reach the same answer as the
  // original.
  const ClockThatDeliversAsTheWaitEnds clock([box] { box.finish(xpc::Endpoint{"/tmp/landing"}); });
  // The zero wait gives up, its observation ends and delivers, and the expected result is that
  // endpoint rather than a timeout.
  EXPECT_EQ(box.wait(0s, clock), xpc::Endpoint{"/tmp/landing"});
  EXPECT_FALSE(box.finish(std::nullopt));
}

// -------------------------------------------------------------------------------------------------
// The session connection

TEST(TokenSessionConnection, RefusesBeforeOpeningAnyConnection) {
  Scene scene;
  const auto valid = FakeCodeSigning::signedAs(std::string(TokenPeerIdentity::driverID), team);
  const struct {
    const char* name;
    std::function<void(TokenSignRequest&)> change;
    std::chrono::nanoseconds timeout;
    std::optional<platform::codesign::CodeIdentity> self;
    TokenFailure expected;
  } rows[] = {
      {"zero timeout", {}, 0s, valid, TokenFailure::expired},
      {"negative timeout", {}, -1ns, valid, TokenFailure::expired},
      {"31-byte fingerprint, checked before the timeout",
       [](TokenSignRequest& request) { request.certificateFingerprint.pop_back(); }, 0s, valid,
       TokenFailure::invalidInput},
      {"algorithm name in other letter case",
       [](TokenSignRequest& request) { request.algorithmName = "ECDSASHA256"; }, 10s, valid,
       TokenFailure::invalidInput},
      {"own identity unreadable", {}, 10s, std::nullopt, TokenFailure::signingSetupRequired},
      {"unsigned", {}, 10s, platform::codesign::CodeIdentity{}, TokenFailure::signingSetupRequired},
      {"team in lower case", {}, 10s, FakeCodeSigning::signedAs(std::string(TokenPeerIdentity::driverID), "teamabcde1"),
       TokenFailure::signingSetupRequired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one scene; nullopt stands for an identity that cannot be read.
    scene.codeSigning().setSelf(row.self);
    auto request = scene.request();
    if (row.change) row.change(request);
    // The call ends before the loop moves on, so each row's SignCall is gone before the next row
    // starts.
    SignCall call(scene, request, row.timeout);
    EXPECT_EQ(call.outcome(), Outcome(row.expected));
  }

  // The same router takes the next proper call: had any of those connected, it would have seen it
  // before this one.
  scene.codeSigning().setSelf(valid);
  SignCall proper(scene, scene.request(), 10s);
  EXPECT_EQ(proper.outcome(), Outcome(patterned(64)));
  // One accept each proves the refused rows opened no connection to either peer.
  EXPECT_EQ(scene.router().accepted(), 1);
  EXPECT_EQ(scene.owner().accepted(), 1);
}

TEST(TokenSessionConnection, WithoutAnEndpointFromTheRouterItEndsAtOnce) {
  // The clock never moves, so neither the 5-second lookup limit nor the deadline ends these.
  const struct {
    const char* name;
    Router router;
    bool refuseRouter;
    bool routerClosesMidWait;
  } rows[] = {
      {"no router listening", Router::absent, false, false},
      {"router has nothing registered", Router::answersNone, false, false},
      {"router drops the reply", Router::drops, false, false},
      {"router closes the connection while asked", Router::holds, false, true},
      {"router is not the router process", Router::answersOwnerEndpoint, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene(row.router);
    if (row.refuseRouter) scene.verifier().refuse(requirementFor(TokenPeerIdentity::routerID));
    SignCall call(scene, scene.request(), 60s);
    if (row.routerClosesMidWait) {
      // Waiting for the router to hold the call makes the close land while the connection waits on
      // it.
      ASSERT_TRUE(scene.router().waitForCalls(1));
      scene.router().closeAll();
    }
    // The clock never moves, so this ends only if the connection gives up on its own; outcome
    // waits just the hangLimit of real time.
    EXPECT_EQ(call.outcome(), Outcome(TokenFailure::endpointUnavailable));
    EXPECT_EQ(scene.owner().accepted(), 0);
    // An absent router has no record, and router() would dereference a null router_.
    if (row.router == Router::absent) continue;
    if (row.refuseRouter) {
      // A refused router must not receive the lookup at all.
      EXPECT_TRUE(scene.router().calls().empty());
    }
    EXPECT_TRUE(scene.router().waitUntilAllClosed());
  }
}

TEST(TokenSessionConnection, TheLookupWaitsAtMostFiveSecondsAndNeverPastTheDeadline) {
  const struct {
    double secondsLeft;
    std::chrono::milliseconds limit;
  } rows[] = {{3.0, 3000ms}, {90.0, 5000ms}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.secondsLeft);
    Scene scene(Router::holds);  // the router never answers on its own
    SignCall call(scene, scene.request(row.secondsLeft), 60s);
    ASSERT_TRUE(scene.router().waitForCalls(1));
    // Without this the box could fix its wait end after the advance and wait the full limit again.
    ASSERT_TRUE(scene.clock().waitForWaiters(1));

    // 100ms short of the limit the call must still be running after 200ms of real time; the next
    // 100ms reaches it exactly, e.g. 4900ms plus 100ms is 5000ms for the 90-second row.
    scene.clock().advance(row.limit - 100ms);
    EXPECT_FALSE(call.endsWithin(200ms)) << "ended before its limit";
    scene.clock().advance(100ms);
    EXPECT_EQ(call.outcome(), Outcome(TokenFailure::endpointUnavailable));
    EXPECT_EQ(scene.owner().accepted(), 0);
    EXPECT_TRUE(scene.router().waitUntilAllClosed());
  }
}

TEST(TokenSessionConnection, TheOwnersReplyBecomesTheSignatureOrTheFailureItsStatusStandsFor) {
  const auto none = xpc::Value(std::monostate{});
  const struct {
    const char* name;
    Answer answer;
    Outcome expected;
  } rows[] = {
      {"1-byte signature", Answer::signature(patterned(1), 0), patterned(1)},
      {"8192-byte signature", Answer::signature(patterned(8192), 0), patterned(8192)},
      {"empty signature", Answer::signature(Bytes{}, 0), TokenFailure::uncertainOutcome},
      {"no signature", Answer::signature(none, 0), TokenFailure::uncertainOutcome},
      {"8193-byte signature", Answer::signature(patterned(8193), 0), TokenFailure::uncertainOutcome},
      {"status 1", Answer::signature(none, 1), TokenFailure::invalidCode},
      {"status 2", Answer::signature(none, 2), TokenFailure::canceled},
      {"status 3", Answer::signature(none, 3), TokenFailure::uncertainOutcome},
      {"status 4", Answer::signature(none, 4), TokenFailure::notAuthenticated},
      {"status 5", Answer::signature(none, 5), TokenFailure::requestChanged},
      {"status 6", Answer::signature(none, 6), TokenFailure::expired},
      {"status 7", Answer::signature(none, 7), TokenFailure::unavailable},
      {"status 8", Answer::signature(none, 8), TokenFailure::uncertainOutcome},
      {"status -1", Answer::signature(none, -1), TokenFailure::uncertainOutcome},
      {"a signature with a failure status", Answer::signature(patterned(64), 1), TokenFailure::invalidCode},
      {"the owner drops the reply", Answer::dropped(), TokenFailure::ownerReplyUnavailable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene(Router::answersOwnerEndpoint, row.answer);
    const auto request = scene.request();
    // The code has leading zeros; the recorded arguments show it is sent as the same string.
    SignCall call(scene, request, 60s, "004217");
    const auto outcome = call.outcome();
    EXPECT_EQ(outcome, row.expected) << describe(outcome);

    const auto calls = scene.owner().calls();
    ASSERT_EQ(calls.size(), 1u);
    // The app receives exactly two arguments: the request's JSON encoding, then the code.
    EXPECT_EQ(calls[0], (xpc::Values{request.encodedJSON(), std::string("004217")}));
    EXPECT_TRUE(scene.owner().waitUntilAllClosed());
    EXPECT_TRUE(scene.router().waitUntilAllClosed());
  }
}

TEST(TokenSessionConnection, TheAppQuittingDuringTheWaitIsOwnerUnavailableBeforeTheTimeout) {
  Scene scene(Router::answersOwnerEndpoint, Answer::held());
  SignCall call(scene, scene.request(), 60s);
  ASSERT_TRUE(scene.owner().waitForCalls(1));
  // The app ends its connection while it holds the reply; the clock never moves, so the failure
  // cannot come from the timeout.
  scene.owner().closeAll();
  EXPECT_EQ(call.outcome(), Outcome(TokenFailure::ownerUnavailable));
  EXPECT_TRUE(scene.router().waitUntilAllClosed());
}

TEST(TokenSessionConnection, NoReplyInTimeIsUncertainAndALateReplyChangesNothing) {
  const struct {
    std::chrono::nanoseconds timeout;
    double secondsLeft;
    std::chrono::milliseconds limit;
  } rows[] = {{2s, 80.0, 2000ms}, {60s, 3.0, 3000ms}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit.count());
    Scene scene(Router::answersOwnerEndpoint, Answer::held());
    SignCall call(scene, scene.request(row.secondsLeft), row.timeout);
    ASSERT_TRUE(scene.owner().waitForCalls(1));
    ASSERT_TRUE(scene.clock().waitForWaiters(1));

    scene.clock().advance(row.limit - 100ms);
    EXPECT_FALSE(call.endsWithin(200ms)) << "ended before its limit";
    scene.clock().advance(100ms);
    EXPECT_EQ(call.outcome(), Outcome(TokenFailure::uncertainOutcome));

    // The app answers after the caller gave up: the call is over and both of its connections with
    // it, so the reply reaches nobody.
    scene.owner().answerHeld({patterned(64), std::int64_t{0}});
    EXPECT_TRUE(scene.owner().waitUntilAllClosed());
    EXPECT_TRUE(scene.router().waitUntilAllClosed());
  }
}

TEST(TokenSessionConnection, ADeadlineThatIsOverOrTooFarAheadEndsTheCallAfterTheLookupStarted) {
  const struct {
    const char* name;
    std::function<void(TokenSignRequest&)> change;
    TokenFailure expected;
  } rows[] = {
      {"deadline reached", [](TokenSignRequest& request) { request.deadlineTicks = request.createdTicks; },
       TokenFailure::expired},
      {"deadline 91 seconds ahead",
       [](TokenSignRequest& request) { request.deadlineTicks = request.createdTicks + 91'000'000'000; },
       TokenFailure::invalidInput},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    auto request = scene.request();
    row.change(request);
    SignCall call(scene, request, 60s);
    EXPECT_EQ(call.outcome(), Outcome(row.expected));
    // The app is never contacted in either row.
    EXPECT_EQ(scene.owner().accepted(), 0);
    EXPECT_TRUE(scene.router().waitUntilAllClosed());
  }
}

TEST(TokenSessionConnection, EachHopRequiresItsOwnProcessOfTheOwnTeam) {
  {
    Scene scene;
    SignCall call(scene, scene.request(), 60s);
    EXPECT_EQ(call.outcome(), Outcome(patterned(64)));
    // One check per hop, the router first, then the app.
    EXPECT_EQ(scene.verifier().asked(), (std::vector<std::string>{requirementFor(TokenPeerIdentity::routerID),
                                                                   requirementFor(TokenPeerIdentity::ownerID)}));
  }
  {
    // An endpoint that leads to a process that is not the app gets nothing: not the request, not
    // the code.
    Scene scene;
    // Refusing only the app's requirement lets the lookup succeed, so the failure comes from the
    // second hop.
    scene.verifier().refuse(requirementFor(TokenPeerIdentity::ownerID));
    SignCall call(scene, scene.request(), 60s);
    EXPECT_EQ(call.outcome(), Outcome(TokenFailure::ownerUnavailable));
    EXPECT_TRUE(scene.owner().calls().empty());
    EXPECT_TRUE(scene.owner().waitUntilAllClosed());
    EXPECT_TRUE(scene.router().waitUntilAllClosed());
  }
}

TEST(TokenSessionConnection, SignaturesAfterTheFirstOpenNoConnectionAndCheckNoPeer) {
  Scene scene;
  auto connection = scene.connection();
  for (int signature = 0; signature < 3; ++signature) {
    SCOPED_TRACE(signature);
    EXPECT_EQ(outcomeOf([&] { return connection.sign(scene.request(), "042137", 60s); }), Outcome(patterned(64)));
    // Two kept connections, one to the router and one to the app.
    EXPECT_EQ(connection.keptConnectionCount(), 2u);
  }
  EXPECT_EQ(scene.router().accepted(), 1);
  EXPECT_EQ(scene.owner().accepted(), 1);
  // The endpoint from the first lookup is reused, and the verifier is asked only on the first
  // sign.
  EXPECT_EQ(scene.router().calls().size(), 1u) << "the endpoint was looked up again";
  EXPECT_EQ(scene.owner().calls().size(), 3u);
  EXPECT_EQ(scene.verifier().asked(), (std::vector<std::string>{requirementFor(TokenPeerIdentity::routerID),
                                                                 requirementFor(TokenPeerIdentity::ownerID)}));
}

TEST(TokenSessionConnection, AnAnswerOfTheAppKeepsItsConnectionAndNoAnswerDropsIt) {
  const auto none = xpc::Value(std::monostate{});
  const struct {
    const char* name;
    Answer answer;
    TokenFailure expected;
    // A status reply keeps the app connection, so two signs use one; a dropped reply makes the
    // second sign reconnect, yet the router is still contacted only once.
    int ownerConnectionsForTwo;
  } rows[] = {
      {"the app refuses the code", Answer::signature(none, 1), TokenFailure::invalidCode, 1},
      {"the request changed", Answer::signature(none, 5), TokenFailure::requestChanged, 1},
      {"the app drops the reply", Answer::dropped(), TokenFailure::ownerReplyUnavailable, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene(Router::answersOwnerEndpoint, row.answer);
    auto connection = scene.connection();
    for (int signature = 0; signature < 2; ++signature) {
      EXPECT_EQ(outcomeOf([&] { return connection.sign(scene.request(), "042137", 60s); }), Outcome(row.expected));
    }
    EXPECT_EQ(scene.owner().accepted(), row.ownerConnectionsForTwo);
    EXPECT_EQ(scene.router().accepted(), 1);
  }
}

TEST(TokenSessionConnection, AConnectionSilentForTheIdleTimeoutCostsAReconnectNeverASignature) {
  constexpr auto idleTimeout = 2s;
  const struct {
    const char* name;
    ContinuousClock::Duration silence;
    bool peersCloseFirst;
  } rows[] = {
      {"both services closed theirs", idleTimeout, true},
      // The services would close theirs any moment: a call must not race that close.
      {"half the timeout", idleTimeout / 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene(Router::answersOwnerEndpoint, Answer::signature(patterned(64), 0), idleTimeout);
    auto connection = scene.connection();
    ASSERT_EQ(outcomeOf([&] { return connection.sign(scene.request(), "042137", 60s); }), Outcome(patterned(64)));

    // The idle clock is shared by both contexts, so this silence reaches the extension and both
    // services alike.
    scene.idleClock().advance(row.silence);
    if (row.peersCloseFirst) {
      ASSERT_TRUE(scene.owner().waitUntilAllClosed());
      ASSERT_TRUE(scene.router().waitUntilAllClosed());
    }
    EXPECT_EQ(outcomeOf([&] { return connection.sign(scene.request(), "042137", 60s); }), Outcome(patterned(64)));
    // In both rows the second sign opens new connections to router and app, including the
    // half-timeout row where the services had not closed theirs yet.
    EXPECT_EQ(scene.router().accepted(), 2);
    EXPECT_EQ(scene.owner().accepted(), 2);
    EXPECT_EQ(scene.owner().calls().size(), 2u);
    EXPECT_EQ(connection.keptConnectionCount(), 2u);
  }
}

TEST(TokenSessionConnection, TheAppQuittingBetweenSignaturesMakesTheNextLookItUpAgain) {
  Scene scene;
  auto connection = scene.connection();
  ASSERT_EQ(outcomeOf([&] { return connection.sign(scene.request(), "042137", 60s); }), Outcome(patterned(64)));
  // The app ends its connection; the kept router connection stays, so the count falls from 2 to 1.
  scene.owner().closeAll();
  ASSERT_TRUE(platform::foundation::testing::eventually([&] { return connection.keptConnectionCount() == 1; },
                                                        eventually));

  EXPECT_EQ(outcomeOf([&] { return connection.sign(scene.request(), "042137", 60s); }), Outcome(patterned(64)));
  EXPECT_EQ(scene.owner().accepted(), 2);
  EXPECT_EQ(scene.router().accepted(), 1);
  // The next sign asks the same router connection for the endpoint again, giving a second call but
  // no second accept.
  EXPECT_EQ(scene.router().calls().size(), 2u);
}

}  // namespace
}  // namespace corvanta
