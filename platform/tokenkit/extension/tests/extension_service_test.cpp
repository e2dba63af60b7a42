#include "platform/tokenkit/extension/extension_main.hpp"

#include "platform/runtime/testing/run_until.hpp"
#include "platform/tokenkit/extension/extension_message.hpp"
#include "platform/tokenkit/extension/message_channel.hpp"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform::tokenkit {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
namespace request = extension_request;
using platform::runtime::testing::hangLimit;

// What the fake objects saw, in order, the threads each of the driver's calls ran on, and the calls
// that are blocked right now.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::map<std::string, std::set<std::thread::id>> threads;
  std::thread::id reader;
  std::optional<std::string> passwordSeen;
  bool passwordLeftInOperation = false;
  int blocked = 0;
  int mostBlocked = 0;
  bool releaseBlocked = false;

  void note(std::string event) {
    const std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  void ran(const std::string& call) {
    const std::lock_guard lock(mutex);
    threads[call].insert(std::this_thread::get_id());
  }
  // Holds the calling driver call until the test lets every blocked call go.
  void block() {
    std::unique_lock lock(mutex);
    mostBlocked = std::max(mostBlocked, ++blocked);
    changed.notify_all();
    changed.wait(lock, [this] { return releaseBlocked; });
    --blocked;
  }
  std::vector<std::string> snapshot() {
    const std::lock_guard lock(mutex);
    return events;
  }
};

class FakeOperation final : public PasswordAuthOperation {
public:
  explicit FakeOperation(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ~FakeOperation() override {
    {
      const std::lock_guard lock(record_->mutex);
      record_->passwordLeftInOperation = password.has_value();
    }
    record_->ran("operation released");
    record_->note("operation released");
  }
  Result<void> finish() override {
    record_->ran("finish");
    {
      const std::lock_guard lock(record_->mutex);
      record_->passwordSeen = password;
    }
    if (password == "block") record_->block();
    record_->note("finish");
    // Left where it is on purpose: the service must not leave it there.
    return password == "123456" ? Result<void>() : Result<void>(Error(-5, "Refused."s));
  }

private:
  std::shared_ptr<Record> record_;
};

class FakeSession final : public TokenSession {
public:
  FakeSession(std::shared_ptr<Token> token, std::shared_ptr<Record> record)
      : TokenSession(std::move(token)), record_(std::move(record)) {}
  ~FakeSession() override {
    record_->ran("session released");
    record_->note("session released");
  }

  bool supports(Operation operation, const ObjectID& key, const KeyAlgorithm& algorithm) override {
    record_->ran("supports");
    return operation == Operation::signData && key == ObjectID("key"s) && algorithm.id == "alg";
  }
  Result<Bytes> signData(const Bytes& data, const ObjectID&, const KeyAlgorithm& algorithm) override {
    record_->ran("signData");
    if (algorithm.id == "block") record_->block();
    if (algorithm.id == "throw") throw std::runtime_error("driver failure");
    Bytes signature = data;
    std::reverse(signature.begin(), signature.end());
    return signature;
  }
  Result<std::unique_ptr<AuthOperation>> beginAuth(Operation, const Constraint& constraint) override {
    record_->ran("beginAuth");
    if (constraint == Constraint(true)) return std::unique_ptr<AuthOperation>();
    if (constraint == Constraint(false)) return std::unique_ptr<AuthOperation>(std::make_unique<AuthOperation>());
    return std::unique_ptr<AuthOperation>(std::make_unique<FakeOperation>(record_));
  }

private:
  std::shared_ptr<Record> record_;
};

class FakeToken final : public Token, public std::enable_shared_from_this<FakeToken> {
public:
  FakeToken(std::shared_ptr<TokenDriver> driver, std::string instanceID, std::shared_ptr<Record> record)
      : Token(std::move(driver), std::move(instanceID)), record_(std::move(record)) {}
  ~FakeToken() override { record_->note("token released"); }
  Result<std::shared_ptr<TokenSession>> createSession() override {
    record_->ran("createSession");
    return std::shared_ptr<TokenSession>(std::make_shared<FakeSession>(shared_from_this(), record_));
  }

private:
  std::shared_ptr<Record> record_;
};

// Which calls the driver says may block: every one, as a driver that does not say, or only finishing,
// as the extension's own.
enum class Blocking { everyCall, onlyFinish };

class FakeDriver final : public TokenDriver, public std::enable_shared_from_this<FakeDriver> {
public:
  FakeDriver(std::shared_ptr<Record> record, Blocking blocking) : record_(std::move(record)), blocking_(blocking) {}
  bool mayBlock(DriverCall call) const noexcept override {
    return blocking_ == Blocking::everyCall ? TokenDriver::mayBlock(call) : call == DriverCall::finish;
  }
  Result<std::shared_ptr<Token>> tokenForConfiguration(const TokenConfigurationSnapshot& configuration) override {
    record_->ran("tokenForConfiguration");
    if (!configuration.configurationData) return Error(-8);
    return std::shared_ptr<Token>(std::make_shared<FakeToken>(shared_from_this(), configuration.instanceID, record_));
  }
  void terminateToken(const std::shared_ptr<Token>& token) override {
    record_->ran("terminateToken");
    record_->note("terminate " + token->instanceID());
  }

private:
  std::shared_ptr<Record> record_;
  Blocking blocking_;
};

// The service on one end of a socket pair, run on a thread; the test is the host on the other.
class ExtensionServiceTest : public ::testing::Test {
protected:
  void start(std::size_t concurrentCalls = ExtensionService::defaultConcurrentCalls,
             Blocking blocking = Blocking::everyCall) {
    blocking_ = blocking;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    host_ = ends[0];
    extension_ = ends[1];
    served_ = std::async(std::launch::async, [this, concurrentCalls, blocking] {
      {
        const std::lock_guard lock(record->mutex);
        record->reader = std::this_thread::get_id();
      }
      std::optional<ExtensionService> service;
      service.emplace(extension_, std::make_shared<FakeDriver>(record, blocking), concurrentCalls);
      running_ = &*service;
      const bool closed = service->serve();
      running_ = nullptr;
      service.reset();
      record->note("service ended");
      return closed;
    });
  }

  void TearDown() override {
    if (host_ >= 0) {
      ::shutdown(host_, SHUT_RDWR);
      if (served_.valid()) served_.wait();
      ::close(host_);
    }
    if (extension_ >= 0) ::close(extension_);
  }

  void send(const ExtensionRequest& request) {
    const auto message = encodeExtensionRequest(request);
    ASSERT_TRUE(message);
    ASSERT_TRUE(sendPacket(host_, *message));
  }

  ExtensionReply receive() {
    const auto packet = receivePacket(host_, maximumExtensionMessageSize);
    if (packet.status != ReceivedPacket::Status::message) throw std::runtime_error("no reply");
    auto reply = decodeExtensionReply(packet.bytes);
    if (!reply) throw std::runtime_error("not a reply");
    return std::move(*reply);
  }

  ExtensionReply call(const ExtensionRequest& request) {
    send(request);
    auto reply = receive();
    EXPECT_EQ(reply.id, request.id);
    EXPECT_EQ(reply.call, request.call());
    return reply;
  }

  ExtensionObject object(const ExtensionRequest& request) {
    auto reply = call(request);
    const auto& made = std::get<Result<ExtensionObject>>(reply.body);
    if (!made) throw std::runtime_error("refused");
    return made.value();
  }

  // A call that stays blocked in the driver until the test releases it. Where only finishing may
  // block, its operation is begun here, so that nothing but the call itself is left to send.
  ExtensionRequest blockingCall(std::uint64_t id, ExtensionObject session) {
    if (blocking_ == Blocking::everyCall) return {id, request::SignData{session, Bytes{1}, "key"s, {"block"}}};
    const auto begun =
        std::get<Result<BegunAuth>>(call({id + 1000, request::BeginAuth{session, Operation::signData, Constraint("c"s)}}).body);
    if (!begun) throw std::runtime_error("no operation");
    return {id, request::Finish{begun.value().operation, "block"s}};
  }

  // Whether the service ended and says how: true for a close, false for a refused message.
  std::optional<bool> ended() {
    if (served_.wait_for(hangLimit) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

  std::shared_ptr<Record> record = std::make_shared<Record>();
  int host_ = -1;
  int extension_ = -1;
  std::future<bool> served_;
  // The service while it serves, for asking it what it counts.
  std::atomic<ExtensionService*> running_ = nullptr;
  Blocking blocking_ = Blocking::everyCall;
};

const TokenConfigurationSnapshot configuration{"a1", bytesOf("{}"), {}};

TEST_F(ExtensionServiceTest, ServesTheDriversObjectsByHandle) {
  start();
  const auto token = object({1, request::TokenForConfiguration{configuration}});
  const auto session = object({2, request::CreateSession{token}});

  EXPECT_EQ(std::get<Result<bool>>(call({3, request::Supports{session, Operation::signData, "key"s, {"alg"}}}).body).value(), true);
  EXPECT_EQ(std::get<Result<bool>>(call({4, request::Supports{session, Operation::signData, Bytes{1}, {"alg"}}}).body).value(), false);
  EXPECT_EQ(std::get<Result<Bytes>>(call({5, request::SignData{session, Bytes{1, 2, 3}, "key"s, {"alg"}}}).body).value(),
            (Bytes{3, 2, 1}));

  const auto none = std::get<Result<BegunAuth>>(call({6, request::BeginAuth{session, Operation::signData, Constraint(true)}}).body);
  EXPECT_EQ(none.value().kind, AuthOperationKind::none);
  const auto plain = std::get<Result<BegunAuth>>(call({7, request::BeginAuth{session, Operation::signData, Constraint(false)}}).body);
  EXPECT_EQ(plain.value().kind, AuthOperationKind::plain);
  EXPECT_TRUE(std::get<Result<void>>(call({8, request::Finish{plain.value().operation, std::nullopt}}).body));
  const auto password = std::get<Result<BegunAuth>>(call({9, request::BeginAuth{session, Operation::signData, Constraint("c"s)}}).body);
  ASSERT_EQ(password.value().kind, AuthOperationKind::password);
  EXPECT_NE(password.value().operation, plain.value().operation);

  // The password reaches the operation, and is gone from it once it finished.
  const auto refused = std::get<Result<void>>(call({10, request::Finish{password.value().operation, "654321"s}}).body);
  EXPECT_EQ(refused.error(), Error(-5, "Refused."s));
  const auto finished = std::get<Result<void>>(call({11, request::Finish{password.value().operation, "123456"s}}).body);
  EXPECT_TRUE(finished);
  EXPECT_EQ(record->passwordSeen, std::optional<std::string>("123456"));

  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({12, request::ReleaseOperation{password.value().operation}}).body));
  EXPECT_FALSE(record->passwordLeftInOperation);
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({13, request::ReleaseSession{session}}).body));
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({14, request::TerminateToken{token}}).body));
  EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"finish", "finish", "operation released", "session released",
                                                           "terminate a1", "token released"}));
}

TEST_F(ExtensionServiceTest, HandlesThatNameNothingAreRefusedNotTrusted) {
  start();
  const auto token = object({1, request::TokenForConfiguration{configuration}});
  const auto session = object({2, request::CreateSession{token}});
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({3, request::ReleaseSession{session}}).body));

  // A released session, a token handle used as a session, a handle never given.
  EXPECT_EQ(std::get<Result<Bytes>>(call({4, request::SignData{session, {}, "key"s, {"alg"}}}).body).error().code, -2);
  EXPECT_EQ(std::get<Result<bool>>(call({5, request::Supports{token, Operation::signData, "key"s, {"alg"}}}).body).error().code, -2);
  EXPECT_EQ(std::get<Result<ExtensionObject>>(call({6, request::CreateSession{99}}).body).error().code, -7);
  EXPECT_EQ(std::get<Result<void>>(call({7, request::Finish{99, "123456"s}}).body).error().code, -2);
  EXPECT_EQ(std::get<Result<BegunAuth>>(call({8, request::BeginAuth{99, Operation::signData, Constraint(true)}}).body).error().code, -2);
  // Releasing twice, or what never was, changes nothing.
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({9, request::ReleaseSession{session}}).body));
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({10, request::TerminateToken{99}}).body));
  // A driver's refusal and a driver that throws each fail only their call.
  EXPECT_EQ(std::get<Result<ExtensionObject>>(call({11, request::TokenForConfiguration{{"b2", std::nullopt, {}}}}).body).error(),
            Error(-8));
  const auto again = object({12, request::CreateSession{token}});
  EXPECT_EQ(std::get<Result<Bytes>>(call({13, request::SignData{again, {}, "key"s, {"throw"}}}).body).error().code, -2);
  EXPECT_TRUE(std::get<Result<Bytes>>(call({14, request::SignData{again, {}, "key"s, {"alg"}}}).body));
}

// The largest message is served; whatever is not a request ends the connection and the service,
// and the host's end sees it closed.
TEST_F(ExtensionServiceTest, AMessageOfTheLimitIsServed) {
  start();
  const auto token = object({1, request::TokenForConfiguration{configuration}});
  const auto session = object({2, request::CreateSession{token}});
  const auto empty = encodeExtensionRequest({3, request::SignData{session, {}, "key"s, {"alg"}}});
  const Bytes data(maximumExtensionMessageSize - empty->size(), 7);
  ASSERT_EQ(encodeExtensionRequest({3, request::SignData{session, data, "key"s, {"alg"}}})->size(), maximumExtensionMessageSize);
  // The reply carries the data back, so this is also the largest reply.
  EXPECT_EQ(std::get<Result<Bytes>>(call({3, request::SignData{session, data, "key"s, {"alg"}}}).body).value(), data);
}

struct BrokenPacket {
  std::string name;
  std::function<void(int socket)> send;
};

TEST_F(ExtensionServiceTest, WhatIsNotARequestEndsTheConnection) {
  const auto sign = *encodeExtensionRequest({1, request::SignData{1, Bytes{1}, "key"s, {"alg"}}});
  const std::vector<BrokenPacket> cases = {
      {"garbage", [](int socket) { sendPacket(socket, Bytes{0xff, 0xff}); }},
      {"a request cut short", [&](int socket) { sendPacket(socket, Bytes(sign.begin(), sign.end() - 1)); }},
      {"a reply", [](int socket) { sendPacket(socket, *encodeExtensionReply({1, ExtensionCall::terminateToken, Acknowledged{}})); }},
      {"one byte over the limit", [](int socket) { sendPacket(socket, Bytes(maximumExtensionMessageSize + 1, 1)); }},
      {"a request with a descriptor", [&](int socket) { sendPacketWithDescriptor(socket, sign, socket); }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    record = std::make_shared<Record>();
    start();
    testCase.send(host_);
    EXPECT_EQ(ended(), std::optional<bool>(false));
    EXPECT_EQ(receivePacket(host_, maximumExtensionMessageSize).status, ReceivedPacket::Status::closed);
    TearDown();
    host_ = extension_ = -1;
  }
}

// When the host closes, the service ends and lets go of what the host still held: operations
// before sessions before tokens.
TEST_F(ExtensionServiceTest, TheHostClosingReleasesEverythingInOrder) {
  start();
  const auto token = object({1, request::TokenForConfiguration{configuration}});
  const auto session = object({2, request::CreateSession{token}});
  call({3, request::BeginAuth{session, Operation::signData, Constraint("c"s)}});
  ::shutdown(host_, SHUT_RDWR);
  EXPECT_EQ(ended(), std::optional<bool>(true));
  EXPECT_EQ(record->snapshot(),
            (std::vector<std::string>{"operation released", "session released", "token released", "service ended"}));
}

// Calls run side by side, up to the limit and no further: with room for two, three blocking calls
// never run three at once, and every one is answered once the first ones end. A call that cannot
// block, arriving while the limit is full, waits its turn as well, although the reading thread
// would answer it in a moment. This holds whether the calls that cannot block run on workers or on
// the reading thread.
TEST_F(ExtensionServiceTest, CallsRunSideBySideUpToTheLimit) {
  for (const auto blocking : {Blocking::everyCall, Blocking::onlyFinish}) {
    SCOPED_TRACE(blocking == Blocking::everyCall ? "every call may block" : "only finishing may block");
    record = std::make_shared<Record>();
    start(2, blocking);
    const auto token = object({1, request::TokenForConfiguration{configuration}});
    const auto session = object({2, request::CreateSession{token}});
    std::vector<ExtensionRequest> blocked;
    for (std::uint64_t id = 10; id < 13; ++id) blocked.push_back(blockingCall(id, session));
    send(blocked[0]);
    send(blocked[1]);
    {
      std::unique_lock lock(record->mutex);
      ASSERT_TRUE(record->changed.wait_for(lock, hangLimit, [this] { return record->blocked == 2; }));
    }
    // The limit is full: the service reads nothing more until a slot is free, so this is not
    // answered. Time for it to be answered if it were; not a wait for anything.
    send({20, request::SignData{session, Bytes{2}, "key"s, {"alg"}}});
    std::this_thread::sleep_for(100ms);
    std::uint8_t byte = 0;
    EXPECT_EQ(::recv(host_, &byte, 1, MSG_DONTWAIT | MSG_PEEK), -1) << "a call was answered past the limit";
    send(blocked[2]);
    // Time for a third blocking call to start if the limit let it; it must not.
    std::this_thread::sleep_for(200ms);
    {
      const std::lock_guard lock(record->mutex);
      EXPECT_EQ(record->mostBlocked, 2);
      record->releaseBlocked = true;
      record->changed.notify_all();
    }
    std::vector<std::uint64_t> answered;
    for (int i = 0; i < 4; ++i) answered.push_back(receive().id);
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::uint64_t>{10, 11, 12, 20}));
    EXPECT_EQ(record->mostBlocked, 2);
    TearDown();
    host_ = extension_ = -1;
  }
}

// A call whose reply is made counts as answered, also while the reply is still being sent: a host
// that has every reply may close at once, and an extension that then counted a call as still held
// up in the driver would quit without releasing what the host held. Here the reply is held in a
// socket that takes no more, the host reading nothing.
TEST_F(ExtensionServiceTest, ACallWhoseReplyIsBeingSentCountsAsAnswered) {
  start(ExtensionService::defaultConcurrentCalls, Blocking::onlyFinish);
  const auto token = object({1, request::TokenForConfiguration{configuration}});
  const auto session = object({2, request::CreateSession{token}});
  const auto finish = blockingCall(3, session);
  // The smallest buffer the kernel gives, which a few replies fill.
  const int smallest = 1;
  ASSERT_EQ(::setsockopt(extension_, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
  int buffer = 0;
  socklen_t length = sizeof buffer;
  ASSERT_EQ(::getsockopt(extension_, SOL_SOCKET, SO_SNDBUF, &buffer, &length), 0);
  send(finish);
  {
    std::unique_lock lock(record->mutex);
    ASSERT_TRUE(record->changed.wait_for(lock, hangLimit, [this] { return record->blocked == 1; }));
  }
  ASSERT_NE(running_.load(), nullptr);
  EXPECT_TRUE(running_.load()->callsInFlight());

  // Replies the host leaves unread, far more than the buffer holds: the service's side of the socket
  // fills, and every send from it waits, the reading thread's first.
  constexpr std::uint64_t fillers = 32;
  for (std::uint64_t id = 10; id < 10 + fillers; ++id) send({id, request::SignData{session, Bytes(512, 1), "key"s, {"alg"}}});
  const auto full = [&] {
    int queued = 0;
    return ::ioctl(extension_, SIOCOUTQ, &queued) == 0 && queued >= buffer;
  };
  const auto giveUp = std::chrono::steady_clock::now() + hangLimit;
  while (!full() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(full());

  // The finish ends in the driver; its reply waits for room that only the host's reading makes.
  {
    const std::lock_guard lock(record->mutex);
    record->releaseBlocked = true;
    record->changed.notify_all();
  }
  while (running_.load()->callsInFlight() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(running_.load()->callsInFlight()) << "a call whose reply is being sent counts as unanswered";

  // Every reply arrives once the host reads, the finish's among them.
  std::set<std::uint64_t> answered;
  for (std::uint64_t i = 0; i < fillers + 1; ++i) {
    const auto reply = receive();
    answered.insert(reply.id);
    if (reply.id == 3) {
      EXPECT_EQ(std::get<Result<void>>(reply.body).error(), Error(-5, "Refused."s));
    }
  }
  EXPECT_EQ(answered.size(), fillers + 1);
  EXPECT_EQ(answered.count(3), 1u);
}

TEST_F(ExtensionServiceTest, ABurstAfterQuietCallsStillRunsSideBySide) {
  start(4);
  const auto token = object({1, request::TokenForConfiguration{configuration}});
  const auto session = object({2, request::CreateSession{token}});
  // Calls that ended leave their threads waiting for the next; a burst must not queue up behind
  // those few.
  for (std::uint64_t id = 3; id < 6; ++id) {
    send({id, request::SignData{session, Bytes{2}, "key"s, {"alg"}}});
    EXPECT_EQ(receive().id, id);
  }
  for (std::uint64_t id = 10; id < 13; ++id) send({id, request::SignData{session, Bytes{1}, "key"s, {"block"}}});
  {
    std::unique_lock lock(record->mutex);
    const bool sideBySide = record->changed.wait_for(lock, hangLimit, [this] { return record->blocked == 3; });
    record->releaseBlocked = true;
    record->changed.notify_all();
    ASSERT_TRUE(sideBySide) << record->blocked << " of 3 calls ran at once";
  }
  std::vector<std::uint64_t> answered;
  for (int i = 0; i < 3; ++i) answered.push_back(receive().id);
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{10, 11, 12}));
}

// With a driver that says only finishing may block, every other call is run by the thread that read
// it, and a finish that waits holds up neither those calls nor another finish.
TEST_F(ExtensionServiceTest, CallsThatCannotBlockRunOnTheReadingThread) {
  start(ExtensionService::defaultConcurrentCalls, Blocking::onlyFinish);
  const auto token = object({1, request::TokenForConfiguration{configuration}});
  const auto session = object({2, request::CreateSession{token}});
  EXPECT_TRUE(std::get<Result<bool>>(call({3, request::Supports{session, Operation::signData, "key"s, {"alg"}}}).body).value());
  const auto waiting =
      std::get<Result<BegunAuth>>(call({4, request::BeginAuth{session, Operation::signData, Constraint("c"s)}}).body);
  ASSERT_TRUE(waiting);
  send({5, request::Finish{waiting.value().operation, "block"s}});
  {
    std::unique_lock lock(record->mutex);
    ASSERT_TRUE(record->changed.wait_for(lock, hangLimit, [this] { return record->blocked == 1; }));
  }

  EXPECT_EQ(std::get<Result<Bytes>>(call({6, request::SignData{session, Bytes{1, 2}, "key"s, {"alg"}}}).body).value(),
            (Bytes{2, 1}));
  const auto other =
      std::get<Result<BegunAuth>>(call({7, request::BeginAuth{session, Operation::signData, Constraint("c"s)}}).body);
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::get<Result<void>>(call({8, request::Finish{other.value().operation, "123456"s}}).body));
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({9, request::ReleaseOperation{other.value().operation}}).body));
  {
    const std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->blocked, 1);
    record->releaseBlocked = true;
    record->changed.notify_all();
  }
  const auto released = receive();
  EXPECT_EQ(released.id, 5u);
  EXPECT_EQ(std::get<Result<void>>(released.body).error(), Error(-5, "Refused."s));
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({10, request::ReleaseOperation{waiting.value().operation}}).body));
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({11, request::ReleaseSession{session}}).body));
  EXPECT_TRUE(std::holds_alternative<Acknowledged>(call({12, request::TerminateToken{token}}).body));

  const std::lock_guard lock(record->mutex);
  for (const auto* ranThere : {"tokenForConfiguration", "createSession", "supports", "beginAuth", "signData",
                               "operation released", "session released", "terminateToken"}) {
    EXPECT_EQ(record->threads[ranThere], std::set<std::thread::id>{record->reader}) << ranThere;
  }
  // Two finishes at once: each on a thread of its own, neither the reader.
  const auto& finishes = record->threads["finish"];
  EXPECT_EQ(finishes.size(), 2u);
  EXPECT_EQ(finishes.count(record->reader), 0u);
}

}  // namespace
}  // namespace platform::tokenkit
