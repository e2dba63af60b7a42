/*
 * Drives the token host server and its client end to end over a Unix socket in a temporary runtime
 * directory. FakeHostService stands in for the service the server calls: it records every
 * signature it is asked for, every client reported gone and the order of returns and departures,
 * and it can keep signatures waiting so that tests can fill the server's limits on connections and
 * signatures. RawPeer writes raw framed bytes after the greeting, to play peers that break the
 * protocol, while TokenHostClient plays one that keeps it. ScriptedHost turns the roles round to
 * test the client against answers that are wrong. The fixture starts a server with chosen options,
 * and its TearDown releases held signatures before destroying the server, because destroying the
 * server waits for the signatures under way.
 */
#include "platform/tokenkit/client/token_host_server.hpp"

#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/tokenkit/client/token_host_client.hpp"
#include "platform/tokenkit/client/token_host_protocol.hpp"
#include "platform/xpc/greeting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform::tokenkit {
namespace {

using foundation::UniqueFd;
using platform::runtime::testing::hangLimit;

// One recorded call to sign, holding copies of every argument so that a test can inspect it after
// the call returned; the same value is handed to the scripted answer.
struct SignCall {
  TokenClient client;
  std::string keyObjectID;
  std::string algorithmID;
  Bytes digest;
};

// Stands for the token host: lists the tokens it is given, answers each signature as scripted,
// and, while told to hold them, keeps every signature waiting until released. Records what it
// was asked and the order of what happened.
class FakeHostService final : public TokenHostService {
public:
  // Returns a copy under the lock, so a test may call setTokens while server threads are listing.
  std::vector<HostedToken> tokens() override {
    const std::lock_guard lock(mutex_);
    return tokens_;
  }

  // Counts the call as under way before it waits, so waitForCalls and peak see a signature as soon
  // as the server has entered the service, even while it is held.
  Result<Bytes> sign(const TokenClient& client, const std::string& keyObjectID, const std::string& algorithmID,
                     const Bytes& digest) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({client, keyObjectID, algorithmID, digest});
    ++underWay_;
    // The most signatures ever in the service at once; tests compare it with the server's
    // signLimit.
    peak_ = std::max(peak_, underWay_);
    changed_.notify_all();
    // While holding, each waiting call needs one release to pass. For example, with three calls
    // waiting, release(1) lets one through and drops releases_ back to 0, and the other two keep
    // waiting.
    changed_.wait(lock, [&] { return !holding_ || releases_ > 0; });
    // A release is consumed only while holding; after releaseAll the count is no longer looked at.
    if (holding_) --releases_;
    --underWay_;
    // Recorded before the answer is built and handed back, so a "gone" event that follows it shows
    // the server reported the departure only after this call returned.
    events_.push_back("returned " + std::to_string(client.id));
    changed_.notify_all();
    // The answer runs while mutex_ is still held, because the lock is released only after the
    // return value is built; a scripted answer must not call this service's own methods, since
    // std::mutex is not recursive.
    return answer_(SignCall{client, keyObjectID, algorithmID, digest});
  }

  // Each call appends the id, so a client reported twice would appear twice and would count twice
  // toward waitForGoneCount.
  void clientGone(std::uint64_t clientID) override {
    const std::lock_guard lock(mutex_);
    gone_.push_back(clientID);
    events_.push_back("gone " + std::to_string(clientID));
    changed_.notify_all();
  }

  void setTokens(std::vector<HostedToken> tokens) {
    const std::lock_guard lock(mutex_);
    tokens_ = std::move(tokens);
  }
  // Replaces the scripted answer; until a test calls this, every signature returns the digest it
  // was given.
  void setAnswer(std::function<Result<Bytes>(const SignCall&)> answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Affects only calls that have not yet passed their wait, so hold must come before the requests
  // it is meant to stop.
  void hold() {
    const std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Releases can pile up: if fewer calls are waiting than count, the rest let later calls straight
  // through.
  void release(std::size_t count) {
    const std::lock_guard lock(mutex_);
    releases_ += count;
    changed_.notify_all();
  }
  // Ends holding for good: every call that is waiting passes, and every later call does not wait
  // at all.
  void releaseAll() {
    const std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  // True as soon as count calls have entered sign, whether or not they have returned; false after
  // hangLimit.
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hangLimit, [&] { return calls_.size() >= count; });
  }
  // Waits for this particular id to be reported gone, not just for any departure.
  bool waitForGone(std::uint64_t clientID) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hangLimit,
                             [&] { return std::find(gone_.begin(), gone_.end(), clientID) != gone_.end(); });
  }
  // Counts every departure reported so far, so tests compare the count with the number seen before
  // an action.
  bool waitForGoneCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hangLimit, [&] { return gone_.size() >= count; });
  }

  // Accessors return copies taken under the lock, which stay stable while server threads go on
  // recording.
  std::vector<SignCall> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint64_t> gone() const {
    const std::lock_guard lock(mutex_);
    return gone_;
  }
  std::vector<std::string> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t peak() const {
    const std::lock_guard lock(mutex_);
    return peak_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HostedToken> tokens_;
  // By default a signature is the digest itself, which is enough for tests that only check that a
  // signature came back.
  std::function<Result<Bytes>(const SignCall&)> answer_ = [](const SignCall& call) { return Result<Bytes>(call.digest); };
  bool holding_ = false;
  std::size_t releases_ = 0;
  // Number of calls between entering sign and returning from it.
  std::size_t underWay_ = 0;
  std::size_t peak_ = 0;
  std::vector<SignCall> calls_;
  std::vector<std::uint64_t> gone_;
  std::vector<std::string> events_;
};

// A runtime directory of its own under /tmp, so that socket paths fit their address.
class Runtime {
public:
  // temporary_ is declared before directory_, so the directory exists before directory_ is built
  // from its path, and it is removed only after directory_ is gone.
  Runtime() : directory_(xpc::RuntimeDirectory::at(temporary_.path().string())) {}
  const xpc::RuntimeDirectory& directory() const { return directory_; }
  std::string socketPath() const { return tokenHostSocketPath(directory_); }

private:
  foundation::testing::TemporaryDirectory temporary_{"/tmp"};
  xpc::RuntimeDirectory directory_;
};

// A client that writes whatever bytes it is given and reads what comes back, to act as a peer that
// does not keep to the protocol.
class RawPeer {
public:
  // The path is copied into a zeroed sun_path and the whole structure is passed, so the zero bytes
  // after the path end it. A failed connect throws, so a test never goes on with an unconnected
  // peer.
  explicit RawPeer(const std::string& path) : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to " + path);
    }
    // Reads give up at the hang limit, so that a server that never answers fails the test.
    const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(hangLimit).count(), 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // As the host's clients do, it writes only once the host's greeting answered its challenge; a
    // refused one reads the end of the connection here instead.
    const auto challenge = xpc::GreetingChallenge::fresh();
    // Without a challenge that could be made and sent, the peer stays ungreeted and does not
    // throw; tests then see their writes or reads fail.
    if (!challenge || !challenge->sendTo(socket_.get())) return;
    xpc::GreetingMessage greeting{};
    // Greeted only when exactly the expected answer arrived. A connection that the server refuses
    // ends before the first byte, so readExactly returns false and the peer is left ungreeted; a
    // read that times out throws instead.
    greeted_ = readExactly(greeting.data(), greeting.size()) && greeting == challenge->answer();
  }

  bool greeted() const { return greeted_; }

  // False when the server had ended the connection already.
  bool write(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a connection that the server has closed into an EPIPE failure
    // rather than a SIGPIPE that would kill the test; a partial send also counts as failure.
    return ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Half-closes the connection, so the server reads the end of the stream right after the bytes
  // while this peer can still read what the server sends.
  void endWriting() { ::shutdown(socket_.get(), SHUT_WR); }
  // Drops the descriptor, which the server sees as the client leaving.
  void close() { socket_.reset(); }

  // The next answer, or none at the end of the connection.
  std::optional<TokenHostAnswer> read() {
    // Returns nothing only when the connection ends before the first header byte. Failures later
    // on, and a header or body the codec rejects, throw, so a test cannot take a broken answer for
    // a missing one.
    std::array<std::uint8_t, tokenHostMessageHeaderBytes> header{};
    if (!readExactly(header.data(), header.size())) return std::nullopt;
    // Empty when the header announces a length the protocol rejects.
    const auto length = tokenHostMessageBodyLength(header);
    if (!length) throw std::runtime_error("server sent a bad header");
    Bytes body(*length);
    if (!readExactly(body.data(), body.size())) throw std::runtime_error("server's answer cut short");
    auto answer = decodeTokenHostAnswer(body);
    if (!answer) throw std::runtime_error("server's answer malformed");
    return answer;
  }

  // True when the server ended the connection: what it sent before is read and dropped.
  bool endsWithoutAnswer() {
    // Returns false on any error other than a reset, including the receive timeout set at
    // hangLimit, so a server that keeps the connection open fails the check instead of hanging the
    // test.
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      const ssize_t count = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
      if (count == 0) return true;
      if (count < 0) return errno == ECONNRESET;
    }
  }

private:
  // Loops because recv may return fewer bytes than asked for; EINTR is retried, a reset counts as
  // the end of the connection, and any other error, such as the receive timeout, throws "read
  // timed out".
  bool readExactly(std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t count = ::recv(socket_.get(), into + done, size - done, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno != ECONNRESET) throw std::runtime_error("read timed out");
      if (count <= 0) {
        // An end before any byte is a clean end between messages; an end partway through throws
        // the exact text that the outgoing-limit test compares against.
        if (done == 0) return false;
        throw std::runtime_error("connection ended inside an answer");
      }
      done += static_cast<std::size_t>(count);
    }
    return true;
  }

  UniqueFd socket_;
  bool greeted_ = false;
};

// Joins several encoded messages into one buffer, so they go out in a single write and the server
// finds requests queued behind each other.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// Dereferences the encoding result, which assumes that the request fits the protocol.
Bytes message(const TokenHostRequest& request) { return *encodeTokenHostMessage(request); }
// Signs the three-byte digest 1, 2, 3 with algorithm "alg". The digest-too-long test relies on the
// last four bytes being the digest's length byte and then those three bytes.
Bytes signMessage(std::uint64_t id, std::string key = "key:1") {
  return message(TokenHostRequest{id, SignDigestRequest{std::move(key), "alg", Bytes{1, 2, 3}}});
}
Bytes listMessage(std::uint64_t id) { return message(TokenHostRequest{id, ListTokensRequest{}}); }

// The server names each client after the program that connected, and every client here is this
// test program, so this is the name every recorded call must carry.
std::string ownProgramName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// /proc/self/task holds one entry per thread of this process, so the count shows whether a flood
// made the server start threads.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Without the listing's own descriptor, closed by the time this returns.
std::set<int> openDescriptors() {
  // The directory being iterated has a descriptor of its own, listed among the rest; it is closed
  // once iteration ends, so fcntl fails on it and it is dropped.
  std::set<int> listed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    listed.insert(std::stoi(entry.path().filename().string()));
  }
  std::set<int> open;
  for (const int descriptor : listed) {
    if (::fcntl(descriptor, F_GETFD) >= 0) open.insert(descriptor);
  }
  return open;
}

// Each token carries a certificate and a key with 600-byte DER bodies. The key's object id is
// "key:" followed by the instance id, and its constraints hold a string for signing and false for
// decrypting, so both kinds of constraint value cross the wire.
HostedToken sampleToken(std::string instanceID) {
  KeychainKey key;
  key.objectID = "key:" + instanceID;
  key.label = "Signing key";
  key.certificateDER = Bytes(600, 0x30);
  key.canSign = true;
  key.constraints = {{Operation::signData, Constraint{std::string("corvanta.totp.per-request.v1")}},
                     {Operation::decryptData, Constraint{false}}};
  KeychainCertificate certificate{"cert:" + instanceID, "Certificate", Bytes(600, 0x30)};
  // instanceID is moved only here, after the key and the certificate were built from it.
  return HostedToken{"ro.corvanta.sign.development.Token", std::move(instanceID), {certificate, key}};
}

class TokenHostServerTest : public ::testing::Test {
protected:
  // A test that failed while it held signatures must not leave the server waiting for them.
  void TearDown() override {
    service_.releaseAll();
    server_.reset();
  }

  // The server is held in an optional so that TearDown and individual tests can destroy it at a
  // chosen moment and observe what its destruction does.
  void start(TokenHostServerOptions options = {}) { server_.emplace(runtime_.directory(), service_, options); }
  // Each call opens a new connection and so becomes a new client with its own id.
  TokenHostClient client() const { return TokenHostClient::connect(runtime_.socketPath()); }

  // The client's id as the service saw it in a signature it asked for.
  std::uint64_t idOf(TokenHostClient& client) {
    // Signs an empty digest and reads the id from the call that was just recorded. This blocks
    // while the service is holding, and it needs the current answer to succeed.
    const auto before = service_.calls().size();
    EXPECT_TRUE(client.sign("key:probe", "alg", {}));
    const auto calls = service_.calls();
    if (calls.size() <= before) throw std::runtime_error("no call recorded");
    return calls.back().client.id;
  }

  // Declared first, so the socket's directory outlives the server that is listening in it.
  Runtime runtime_;
  FakeHostService service_;
  // For the tests that drive the idle timeout; outlives the server that reads it.
  runtime::testing::ManualClock clock_;
  // Declared last: gone before the service it calls.
  std::optional<TokenHostServer> server_;
};

TEST_F(TokenHostServerTest, ListAndSignCarryTheServicesValuesAndNameEachClientAfterItsProgram) {
  service_.setTokens({sampleToken("0123"), HostedToken{"other.driver", "4567", {}}});
  // Reversing the digest makes the answer differ from the request, so a client that echoed its own
  // digest would fail the check on the signature.
  service_.setAnswer([](const SignCall& call) { return Result<Bytes>(Bytes(call.digest.rbegin(), call.digest.rend())); });
  start();
  auto first = client();
  auto second = client();

  const auto tokens = first.list();
  ASSERT_TRUE(tokens);
  // The whole list, the second token with no items included, must arrive equal to what the service
  // returned.
  EXPECT_EQ(tokens.value(), service_.tokens());

  const Bytes digest{1, 2, 3, 4};
  const auto signature = first.sign("key:0123", "algid:sign:ECDSA:digest-X962:SHA256", digest);
  ASSERT_TRUE(signature);
  // The digest 1, 2, 3, 4 comes back as 4, 3, 2, 1, which proves that the bytes came from the
  // service.
  EXPECT_EQ(signature.value(), (Bytes{4, 3, 2, 1}));
  ASSERT_TRUE(second.sign("key:0123", "algid:sign:RSA:digest-PKCS1v15:SHA512", Bytes(64, 9)));

  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].keyObjectID, "key:0123");
  EXPECT_EQ(calls[0].algorithmID, "algid:sign:ECDSA:digest-X962:SHA256");
  EXPECT_EQ(calls[0].digest, digest);
  EXPECT_EQ(calls[1].algorithmID, "algid:sign:RSA:digest-PKCS1v15:SHA512");
  EXPECT_EQ(calls[1].digest, Bytes(64, 9));
  for (const auto& call : calls) EXPECT_EQ(call.client.name, ownProgramName());
  // Each connection is a client of its own, and the same one for all its requests.
  EXPECT_NE(calls[0].client.id, calls[1].client.id);
  // A third signature on the first connection reports the same id as its first one did.
  EXPECT_EQ(idOf(first), calls[0].client.id);
}

TEST_F(TokenHostServerTest, EveryTokenErrorReachesTheClientUnchanged) {
  // Includes codes outside the known set, with 12345 and INT_MIN at the edge of the int range, to
  // show codes pass through as plain numbers.
  const std::vector<Error> errors = {
      Error(ErrorCode::notImplemented),
      Error(ErrorCode::communicationError, std::string("The token session is no longer available.")),
      Error(ErrorCode::communicationError),
      Error(ErrorCode::corruptedData),
      Error(ErrorCode::canceledByUser),
      Error(ErrorCode::authenticationFailed, std::string("The code is not valid.")),
      Error(ErrorCode::objectNotFound),
      Error(ErrorCode::tokenNotFound),
      Error(ErrorCode::badParameter),
      Error(ErrorCode::authenticationNeeded),
      // An empty text is a text.
      Error(ErrorCode::communicationError, std::string()),
      Error(12345, std::string("a code clients do not know")),
      Error(INT_MIN),
  };
  // The first digest byte selects the row: sign number i sends digest {i} and gets errors[i] back.
  service_.setAnswer([&](const SignCall& call) { return Result<Bytes>(errors.at(call.digest.at(0))); });
  start();
  auto host = client();
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const auto result = host.sign("key:1", "alg", {static_cast<std::uint8_t>(i)});
    ASSERT_FALSE(result) << i;
    EXPECT_EQ(result.error(), errors[i]) << i;
    // Checked separately, so that an empty text arriving as no text, or the reverse, fails the
    // test.
    EXPECT_EQ(result.error().description.has_value(), errors[i].description.has_value()) << i;
  }
}

TEST_F(TokenHostServerTest, AnswersTheProtocolCannotCarryBecomeACommunicationErrorWithText) {
  // A signature of 70000 bytes is larger than one message can carry, since a 65 536-byte body is
  // already rejected.
  const std::vector<std::pair<const char*, Result<Bytes>>> rows = {
      {"a signature over 64 KiB", Result<Bytes>(Bytes(70000, 1))},
      {"an error text that is not UTF-8", Result<Bytes>(Error(ErrorCode::authenticationFailed, std::string("\xFF")))},
  };
  // Captured by reference in the answer, and advanced by the loop below, so each signature gets
  // the next row.
  std::size_t row = 0;
  service_.setAnswer([&](const SignCall&) { return rows.at(row).second; });
  // A certificate of 70000 bytes makes the list answer too large as well, which is checked after
  // the signatures.
  HostedToken large{"d", "i", {KeychainCertificate{"cert", "label", Bytes(70000, 0x30)}}};
  service_.setTokens({large});
  start();
  auto host = client();
  for (; row < rows.size(); ++row) {
    const auto result = host.sign("key:1", "alg", {1});
    ASSERT_FALSE(result) << rows[row].first;
    EXPECT_EQ(result.error().code, static_cast<int>(ErrorCode::communicationError)) << rows[row].first;
    EXPECT_TRUE(result.error().description) << rows[row].first;
  }
  const auto tokens = host.list();
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().code, static_cast<int>(ErrorCode::communicationError));
  EXPECT_TRUE(tokens.error().description);
}

TEST_F(TokenHostServerTest, AClientOfAnotherUserIsRefusedBeforeItIsHeard) {
  TokenHostServerOptions options;
  // Any uid other than the test's own makes the server treat this test's own connection as another
  // user's.
  options.ownEffectiveUID = ::geteuid() + 1;
  start(options);
  try {
    // Refused before it is greeted: the client learns it at connect.
    auto stranger = client();
    (void)stranger.sign("key:1", "alg", {1});
    FAIL() << "the stranger was served";
  } catch (const TokenHostClientError& error) {
    EXPECT_EQ(error.which(), TokenHostClientError::Case::connectionLost);
  }
  // A refused peer is never a client: nothing is asked for it and nothing released.
  server_.reset();
  EXPECT_TRUE(service_.calls().empty());
  EXPECT_TRUE(service_.gone().empty());
}

TEST_F(TokenHostServerTest, AMessageOutOfFormEndsThatConnectionOnlyAndItsClientIsGone) {
  Bytes oversizedHeader = {0x00, 0x01, 0x00, 0x00};  // 65 536 bytes announced
  Bytes sign = signMessage(1);
  Bytes digestTooLong = signMessage(1);
  // The digest's length byte is the last before the three digest bytes; 65 with 65 bytes after it.
  digestTooLong.resize(digestTooLong.size() - 4);
  digestTooLong.push_back(65);
  digestTooLong.insert(digestTooLong.end(), 65, 0x01);
  const auto bodyLength = digestTooLong.size() - tokenHostMessageHeaderBytes;
  // Writes the body length big-endian over the header: with a four-byte header and an 80-byte body
  // the header becomes 0, 0, 0, 80.
  for (std::size_t i = 0; i < tokenHostMessageHeaderBytes; ++i) {
    digestTooLong[i] = static_cast<std::uint8_t>(bodyLength >> (8 * (tokenHostMessageHeaderBytes - 1 - i)));
  }
  // Raising the last length byte by one and appending a zero byte leaves a complete list body
  // followed by one extra byte in the same message.
  Bytes trailing = listMessage(1);
  trailing[3] += 1;
  trailing.push_back(0);

  struct Case {
    const char* name;
    Bytes bytes;
    bool endsWriting;  // the peer closes its side after the bytes
  };
  // The unknown-type row announces 9 body bytes and sends exactly 9, so only its content is out of
  // form.
  const std::vector<Case> cases = {
      {"zero length", {0, 0, 0, 0}, false},
      {"oversized, ended at its header", oversizedHeader, false},
      {"unknown type", {0, 0, 0, 9, 7, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"digest of 65 bytes", digestTooLong, false},
      {"trailing byte", trailing, false},
      {"truncated body", Bytes(sign.begin(), sign.end() - 1), true},
      {"truncated header", Bytes(sign.begin(), sign.begin() + 2), true},
  };
  start();
  // A client that keeps to the protocol, connected before and served after each bad one.
  auto good = client();
  // Each bad peer gets past the greeting and so counts as a client: it must see its connection
  // end, it must be reported gone once, and the good client must still be served afterwards.
  for (const auto& row : cases) {
    const auto goneBefore = service_.gone().size();
    RawPeer bad(runtime_.socketPath());
    ASSERT_TRUE(bad.write(row.bytes));
    if (row.endsWriting) bad.endWriting();
    EXPECT_TRUE(bad.endsWithoutAnswer()) << row.name;
    EXPECT_TRUE(service_.waitForGoneCount(goneBefore + 1)) << row.name;
    EXPECT_TRUE(good.list()) << row.name;
  }
  // No malformed message reached the service.
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(TokenHostServerTest, AClientThatLeavesDuringASignatureIsGoneOnceTheSignatureHasReturned) {
  // Held before the server starts, so the signature stays in the service while its client leaves.
  service_.hold();
  start();
  RawPeer leaving(runtime_.socketPath());
  ASSERT_TRUE(leaving.write(signMessage(1)));
  ASSERT_TRUE(service_.waitForCalls(1));
  // RawPeer cannot learn its own id, so it is taken from the recorded call.
  const auto leavingID = service_.calls()[0].client.id;
  leaving.close();

  // The others are served meanwhile, and the service does not hear of the client while it still
  // signs for it: whatever the signature makes for the client would outlive the news.
  auto other = client();
  EXPECT_TRUE(other.list());
  EXPECT_TRUE(service_.gone().empty());

  // Releases only the leaving client's signature: the event order must be its return first, then
  // its departure.
  service_.release(1);
  ASSERT_TRUE(service_.waitForGone(leavingID));
  const std::vector<std::string> expected = {"returned " + std::to_string(leavingID),
                                             "gone " + std::to_string(leavingID)};
  EXPECT_EQ(service_.events(), expected);
  EXPECT_TRUE(other.list());
}

TEST_F(TokenHostServerTest, ConnectionsBeyondTheLimitWhileEveryClientWaitsForASignatureAreClosedAndAFloodGrowsNoThreads) {
  TokenHostServerOptions options;
  // Each of the three admitted peers waits for a held signature, so no place can be taken from one
  // of them for a newcomer.
  options.connectionLimit = 3;
  // Every client is this process: its share must not be what holds the signatures back.
  options.signLimitPerProcess = options.signLimit;
  service_.hold();
  start(options);
  std::vector<std::unique_ptr<RawPeer>> admitted;
  for (std::size_t i = 0; i < 3; ++i) {
    admitted.push_back(std::make_unique<RawPeer>(runtime_.socketPath()));
    ASSERT_TRUE(admitted.back()->write(signMessage(1)));
    ASSERT_TRUE(service_.waitForCalls(i + 1));
  }
  // Counted after the three signatures are in the service, so threads serving them are already
  // included.
  const auto threadsBefore = threadCount();

  std::vector<std::unique_ptr<RawPeer>> flood;
  // Every flood peer must be closed without an answer; endsWithoutAnswer fails on the hang limit,
  // so a peer kept open would fail this check too.
  for (int i = 0; i < 60; ++i) {
    flood.push_back(std::make_unique<RawPeer>(runtime_.socketPath()));
    // The server may have closed it already; either way nothing is answered.
    (void)flood.back()->write(listMessage(1));
  }
  for (std::size_t i = 0; i < flood.size(); ++i) EXPECT_TRUE(flood[i]->endsWithoutAnswer()) << i;
  EXPECT_LE(threadCount(), threadsBefore);
  // Refused peers never were clients.
  EXPECT_TRUE(service_.gone().empty());
  service_.releaseAll();
  // The admitted peers are still served after the flood, each with the answer to its own
  // signature.
  for (auto& peer : admitted) {
    const auto answer = peer->read();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<SignatureAnswer>(answer->content));
  }

  // A place that frees up is taken again.
  admitted.front()->close();
  ASSERT_TRUE(service_.waitForGoneCount(1));
  auto next = client();
  EXPECT_TRUE(next.list());
}

// The clock says waiting was heard at 0 s, silentLongest at 1 s and silentSince at 2 s. The
// newcomer at 3 s takes silentLongest's place, even though waiting was heard earlier, because
// waiting has a signature under way.
TEST_F(TokenHostServerTest, AFullHostGivesANewClientThePlaceOfTheOneSilentLongestNeverOneWaitingForASignature) {
  TokenHostServerOptions options;
  options.connectionLimit = 3;
  options.clock = &clock_;
  service_.hold();
  start(options);
  // Each one is heard from a second after the one before; the first waits for its signature.
  RawPeer waiting(runtime_.socketPath());
  ASSERT_TRUE(waiting.write(signMessage(1)));
  ASSERT_TRUE(service_.waitForCalls(1));
  clock_.advance(std::chrono::seconds(1));
  RawPeer silentLongest(runtime_.socketPath());
  ASSERT_TRUE(silentLongest.write(listMessage(1)));
  // Reading the answer confirms that the server took the request, and the time it was heard,
  // before the clock moves.
  ASSERT_TRUE(silentLongest.read());
  clock_.advance(std::chrono::seconds(1));
  RawPeer silentSince(runtime_.socketPath());
  ASSERT_TRUE(silentSince.write(listMessage(1)));
  ASSERT_TRUE(silentSince.read());
  clock_.advance(std::chrono::seconds(1));

  auto newcomer = client();
  EXPECT_TRUE(newcomer.list());
  EXPECT_TRUE(silentLongest.endsWithoutAnswer());
  // Exactly one client, silentLongest, is gone; silentSince keeps working below, and its answer
  // carries its new request id, 2.
  ASSERT_TRUE(service_.waitForGoneCount(1));

  ASSERT_TRUE(silentSince.write(listMessage(2)));
  const auto listed = silentSince.read();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->requestID, 2U);
  service_.releaseAll();
  const auto signature = waiting.read();
  ASSERT_TRUE(signature);
  EXPECT_TRUE(std::holds_alternative<SignatureAnswer>(signature->content));
  // Still only one departure after the waiting client's signature returned, so it was never the
  // one displaced.
  EXPECT_EQ(service_.gone().size(), 1U);
}

TEST_F(TokenHostServerTest, TheIdleTimeoutEndsASilentClientButNotOneWaitingForASignature) {
  TokenHostServerOptions options;
  options.clock = &clock_;
  service_.hold();
  start(options);
  RawPeer silent(runtime_.socketPath());
  RawPeer halfAHeader(runtime_.socketPath());
  // Half a header is not a message: this peer is ended like the silent one, so partial bytes do
  // not keep a connection open.
  ASSERT_TRUE(halfAHeader.write(Bytes{0, 0}));
  RawPeer waiting(runtime_.socketPath());
  ASSERT_TRUE(waiting.write(signMessage(1)));
  ASSERT_TRUE(service_.waitForCalls(1));
  // Answered, so all before it were accepted when the clock moves.
  RawPeer answered(runtime_.socketPath());
  ASSERT_TRUE(answered.write(listMessage(1)));
  ASSERT_TRUE(answered.read());

  // No idleTimeout is set, so ending these peers after 10 s of the manual clock shows the default
  // limit is at most that long.
  clock_.advance(std::chrono::seconds(10));
  EXPECT_TRUE(silent.endsWithoutAnswer());
  EXPECT_TRUE(halfAHeader.endsWithoutAnswer());
  EXPECT_TRUE(answered.endsWithoutAnswer());
  // Three departures: the silent peer, the one with half a header and the answered one, but not
  // the one waiting for a signature.
  ASSERT_TRUE(service_.waitForGoneCount(3));

  service_.release(1);
  const auto signature = waiting.read();
  ASSERT_TRUE(signature);
  EXPECT_TRUE(std::holds_alternative<SignatureAnswer>(signature->content));
  // Its silence counts from its answer.
  clock_.advance(std::chrono::seconds(10));
  EXPECT_TRUE(waiting.endsWithoutAnswer());
  ASSERT_TRUE(service_.waitForGoneCount(4));
}

TEST_F(TokenHostServerTest, ASilentClientIsEndedNoSoonerThanTheIdleTimeout) {
  // Real time here, not the manual clock: the peer must be ended, and the check must take at least
  // 300 ms.
  constexpr auto idleTimeout = std::chrono::milliseconds(300);
  TokenHostServerOptions options;
  options.idleTimeout = idleTimeout;
  start(options);
  // The peer would stay silent for ever; the limit ends it long before its reads give up.
  const auto connected = std::chrono::steady_clock::now();
  RawPeer silent(runtime_.socketPath());
  // Must end before the peer's receive timeout at hangLimit, or endsWithoutAnswer returns false.
  EXPECT_TRUE(silent.endsWithoutAnswer());
  EXPECT_GE(std::chrono::steady_clock::now() - connected, idleTimeout);
}

TEST(TokenHostLockOut, SilentConnectionsHoldingEveryPlaceLockNoClientOut) {
  const auto lookup = foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  // The host and the hostile program are the same ordinary user, as on a desktop.
  const auto run = foundation::testing::runAs(*lookup.user, []() -> std::string {
    // Everything runs in a process as the ordinary user; the returned text is the failure report,
    // and an empty one passes.
    Runtime runtime;
    FakeHostService service;
    service.setTokens({sampleToken("0123")});
    const TokenHostServer server(runtime.directory(), service);
    std::vector<std::unique_ptr<RawPeer>> silent;
    // The default options' limit: the constructor of each RawPeer completes its greeting and then
    // stays silent, so every place is taken.
    for (std::size_t i = 0; i < TokenHostServerOptions{}.connectionLimit; ++i) {
      silent.push_back(std::make_unique<RawPeer>(runtime.socketPath()));
    }
    // Accepted in the order they connected: the client comes after every silent one.
    const auto asked = std::chrono::steady_clock::now();
    try {
      auto host = TokenHostClient::connect(runtime.socketPath());
      const auto tokens = host.list();
      if (!tokens || tokens.value().size() != 1) return "the client's list was not answered";
    } catch (const std::exception& error) {
      return std::string("the client was refused: ") + error.what();
    }
    const auto waited = std::chrono::steady_clock::now() - asked;
    // Served only after more than a second would mean the client waited for something, such as an
    // idle timeout, instead of taking a silent peer's place.
    if (waited > std::chrono::seconds(1)) {
      return "served after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
             " ms";
    }
    return "";
  });
  ASSERT_TRUE(run.completed) << run.report;
  EXPECT_EQ(run.report, "");
}

TEST_F(TokenHostServerTest, SignaturesBeyondTheLimitAreAnsweredAtOnceAndAFreedPlaceIsTakenAgain) {
  TokenHostServerOptions options;
  // Three places for signatures in all; the holder fills them by queuing three signatures on one
  // connection.
  options.signLimit = 3;
  // Every client is this process: the limit over all clients is what is tested here.
  options.signLimitPerProcess = options.signLimit;
  service_.hold();
  start(options);
  RawPeer holder(runtime_.socketPath());
  ASSERT_TRUE(holder.write(cat({signMessage(1), signMessage(2), signMessage(3)})));
  ASSERT_TRUE(service_.waitForCalls(3));
  const auto threadsBefore = threadCount();

  std::vector<std::unique_ptr<RawPeer>> flood;
  // Four peers of ten queued signatures each: all 40 must be refused at once with a communication
  // error that has a text, in the order of their ids.
  for (int i = 0; i < 4; ++i) {
    flood.push_back(std::make_unique<RawPeer>(runtime_.socketPath()));
    Bytes requests;
    for (std::uint64_t id = 1; id <= 10; ++id) {
      const auto request = signMessage(id);
      requests.insert(requests.end(), request.begin(), request.end());
    }
    ASSERT_TRUE(flood.back()->write(requests));
  }
  for (std::size_t peer = 0; peer < flood.size(); ++peer) {
    for (std::uint64_t id = 1; id <= 10; ++id) {
      const auto answer = flood[peer]->read();
      ASSERT_TRUE(answer) << peer;
      EXPECT_EQ(answer->requestID, id);
      const auto* error = std::get_if<Error>(&answer->content);
      ASSERT_NE(error, nullptr) << peer << " " << id;
      EXPECT_EQ(error->code, static_cast<int>(ErrorCode::communicationError));
      EXPECT_TRUE(error->description);
    }
  }
  // The refusals never reached the service, and no more than three signatures were in it at once.
  EXPECT_EQ(service_.calls().size(), 3U);
  EXPECT_EQ(service_.peak(), 3U);
  EXPECT_LE(threadCount(), threadsBefore);

  // Once the holder has an answer its place is free for the next request.
  service_.release(1);
  const auto first = holder.read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<SignatureAnswer>(first->content));
  ASSERT_TRUE(flood[0]->write(signMessage(11)));
  // flood[0]'s request 11 is the fourth call; with it, three are under way again, so peak stays 3.
  ASSERT_TRUE(service_.waitForCalls(4));

  service_.releaseAll();
  const auto late = flood[0]->read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->requestID, 11U);
  EXPECT_TRUE(std::holds_alternative<SignatureAnswer>(late->content));
  // The holder's remaining two signatures come back after the late one, on the same connection.
  for (int i = 0; i < 2; ++i) {
    const auto answer = holder.read();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<SignatureAnswer>(answer->content));
  }
  EXPECT_EQ(service_.peak(), 3U);
}

TEST_F(TokenHostServerTest, AClientThatDoesNotReadItsAnswersLosesItsConnectionAtTheOutgoingLimit) {
  std::vector<HostedToken> tokens;
  for (int i = 0; i < 20; ++i) {
    auto token = sampleToken(std::to_string(i));
    // Both item kinds have a certificateDER field, so the same assignment visits either kind: 20
    // tokens with two items of 1400 bytes each make 56 000 bytes of DER, over the asserted 50 KiB.
    for (auto& item : token.keychainItems) {
      std::visit([](auto& value) { value.certificateDER = Bytes(1400, 0x30); }, item);
    }
    tokens.push_back(std::move(token));
  }
  service_.setTokens(tokens);
  const auto answerSize = encodeTokenHostMessage(TokenHostAnswer{1, TokensAnswer{tokens}})->size();
  ASSERT_GT(answerSize, 50U * 1024);
  TokenHostServerOptions options;
  // The limit holds only about one list answer, so a client that lets answers pile up crosses it
  // quickly.
  options.outgoingBytesLimit = 64 * 1024;
  start(options);

  // A few answers ahead are nothing: the socket holds them.
  RawPeer pipelining(runtime_.socketPath());
  ASSERT_TRUE(pipelining.write(cat({listMessage(1), listMessage(2)})));
  for (std::uint64_t id = 1; id <= 2; ++id) {
    const auto answer = pipelining.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->requestID, id);
  }

  // Two hundred answers of over 50 KiB each are far more than the socket and the limit hold.
  RawPeer greedy(runtime_.socketPath());
  Bytes requests;
  for (std::uint64_t id = 1; id <= 200; ++id) {
    const auto request = listMessage(id);
    requests.insert(requests.end(), request.begin(), request.end());
  }
  ASSERT_TRUE(greedy.write(requests));
  // The pipelining peer is still connected and has read its answers, so the first departure is the
  // greedy peer.
  ASSERT_TRUE(service_.waitForGoneCount(1));
  // The connection ends wherever the server had got to, possibly inside an answer.
  std::size_t answered = 0;
  try {
    while (greedy.read()) ++answered;
  } catch (const std::runtime_error& cut) {
    EXPECT_STREQ(cut.what(), "connection ended inside an answer");
  }
  // Fewer than all 200 answers arrived, since the server stopped writing when it ended the
  // connection.
  EXPECT_LT(answered, 200U);
  auto other = client();
  EXPECT_TRUE(other.list());
}

TEST_F(TokenHostServerTest, ShutdownEndsTheConnectionsAndWaitsForTheSignaturesUnderWay) {
  service_.hold();
  start();
  const auto socketPath = runtime_.socketPath();
  std::optional<TokenHostClientError::Case> failure;
  // The client signs on its own thread, because the signature blocks until the server ends the
  // connection.
  std::thread caller([&] {
    auto host = client();
    try {
      (void)host.sign("key:1", "alg", {1});
    } catch (const TokenHostClientError& error) {
      failure = error.which();
    }
  });
  ASSERT_TRUE(service_.waitForCalls(1));
  std::atomic<bool> stopped = false;
  // Destroying the server blocks until the held signature returns, so it runs on a thread of its
  // own; stopped is atomic because the test thread reads it.
  std::thread stopper([&] {
    server_.reset();
    stopped = true;
  });
  caller.join();
  // The client learned the connection was lost while the server's destruction was still waiting
  // for the signature.
  EXPECT_EQ(failure, TokenHostClientError::Case::connectionLost);
  // The signature has not returned, so the server is still there and the client not yet gone.
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(service_.gone().empty());

  service_.releaseAll();
  stopper.join();
  // Only once the signature returned is the client reported gone, the server finished and its
  // socket file removed.
  EXPECT_EQ(service_.gone().size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)));
}

TEST_F(TokenHostServerTest, AStaleSocketIsReplacedAndALiveHostKeepsItsOwn) {
  {
    // A socket bound and closed without a listener: what a host that died leaves behind.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = runtime_.socketPath();
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  start();
  auto host = client();
  EXPECT_TRUE(host.list());

  // A second server over a socket that a live host listens on must throw inUse and leave the first
  // host serving.
  try {
    const TokenHostServer second(runtime_.directory(), service_);
    FAIL() << "a second host took the socket";
  } catch (const TokenHostServerError& error) {
    EXPECT_EQ(error.which(), TokenHostServerError::Case::inUse);
  }
  EXPECT_TRUE(host.list());
}

TEST_F(TokenHostServerTest, ServingEndsWhenStopIsRequestedAndRemovesTheSocket) {
  std::stop_source stop;
  // serveTokenHost blocks until stop is requested, so it runs on its own thread.
  std::thread serving([&] { serveTokenHost(runtime_.directory(), service_, stop.get_token()); });
  std::optional<TokenHostClient> host;
  const auto giveUp = std::chrono::steady_clock::now() + hangLimit;
  // The socket may not exist yet when the thread starts, so the test retries every millisecond
  // until hangLimit.
  while (!host && std::chrono::steady_clock::now() < giveUp) {
    try {
      host.emplace(client());
    } catch (const TokenHostClientError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->list());
  stop.request_stop();
  serving.join();
  // Stopping reported the one client gone and removed the socket file; the old connection is lost.
  EXPECT_EQ(service_.gone().size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(runtime_.socketPath())));
  try {
    (void)host->list();
    FAIL() << "served after the stop";
  } catch (const TokenHostClientError& error) {
    EXPECT_EQ(error.which(), TokenHostClientError::Case::connectionLost);
  }
}

TEST_F(TokenHostServerTest, EveryDescriptorOfServerAndClientIsClosedOnExec) {
  // Descriptors already open before the server started are skipped; every new one must close on
  // exec, so that programs started later inherit none.
  const auto before = openDescriptors();
  start();
  auto host = client();
  ASSERT_TRUE(host.list());
  std::size_t checked = 0;
  for (const int descriptor : openDescriptors()) {
    if (before.count(descriptor) != 0) continue;
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << descriptor;
    ++checked;
  }
  // The listener, the wake-up event, the accepted connection and the client's socket.
  EXPECT_GE(checked, 4U);
}

// With no socket file at the path, connect reports hostNotRunning, which is different from a
// connection that was lost.
TEST(TokenHostClient, NothingListeningIsAHostThatDoesNotRun) {
  const Runtime runtime;
  try {
    (void)TokenHostClient::connect(runtime.socketPath());
    FAIL() << "connected to nothing";
  } catch (const TokenHostClientError& error) {
    EXPECT_EQ(error.which(), TokenHostClientError::Case::hostNotRunning);
  }
}

// Listens at the path and meets the first request of one connection with the bytes it is given,
// then closes; the request it read is kept.
class ScriptedHost {
public:
  // Backlog of one, and one thread that serves a single connection: it reads the challenge whole,
  // greets, takes one recv of up to 4096 bytes as the request, sends the reply if there is one,
  // and closes when the thread returns.
  ScriptedHost(const std::string& path, Bytes reply) : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
      throw std::runtime_error("cannot listen at " + path);
    }
    thread_ = std::thread([this, reply = std::move(reply)] {
      const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      xpc::ChallengeMessage challenge{};
      // A client that never sends a full challenge gets nothing, and its connection is closed.
      if (::recv(connection.get(), challenge.data(), challenge.size(), MSG_WAITALL) !=
          static_cast<ssize_t>(challenge.size())) {
        return;
      }
      const auto greeting = xpc::greetingFor(challenge);
      ::send(connection.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL);
      std::array<std::uint8_t, 4096> buffer{};
      const ssize_t count = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
      // A single recv may hold only part of the request; the tests only check that some of it
      // arrived.
      if (count > 0) request_.assign(buffer.begin(), buffer.begin() + count);
      // An empty reply sends nothing, so the client reads the end of the connection instead of an
      // answer.
      if (!reply.empty()) ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  // Joins only if request was not called, which joins the thread itself.
  ~ScriptedHost() {
    if (thread_.joinable()) thread_.join();
  }

  // The bytes of the request; call once the client has its answer.
  const Bytes& request() {
    // Joining first guarantees the thread has finished writing request_ before it is read.
    thread_.join();
    return request_;
  }

private:
  UniqueFd listener_;
  Bytes request_;
  std::thread thread_;
};

TEST(TokenHostClient, AnAnswerThatIsNotTheRequestsFailsTypedAndEndsTheConnection) {
  using Case = TokenHostClientError::Case;
  // An answer to request id 1 that carries two bytes of signature, used both whole and cut short.
  const auto signature = *encodeTokenHostMessage(TokenHostAnswer{1, SignatureAnswer{{1, 2}}});
  struct Row {
    const char* name;
    bool sign;  // else list
    Bytes reply;
    Case expected;
  };
  // A header of length zero or of 65 536, or a body that does not decode, is malformed; the end of
  // the connection, before or inside an answer, is connectionLost. The answer with id 2 does not
  // match the client's first request.
  const std::vector<Row> rows = {
      {"no answer at all", false, {}, Case::connectionLost},
      {"a header of length zero", false, {0, 0, 0, 0}, Case::malformedAnswer},
      {"a header of 64 KiB", false, {0, 1, 0, 0}, Case::malformedAnswer},
      {"an answer cut short", false, Bytes(signature.begin(), signature.end() - 1), Case::connectionLost},
      {"a body that does not decode", false, {0, 0, 0, 1, 0xFF}, Case::malformedAnswer},
      {"the answer to another request",
       true,
       *encodeTokenHostMessage(TokenHostAnswer{2, SignatureAnswer{{1}}}),
       Case::malformedAnswer},
      {"a signature for a list", false, signature, Case::malformedAnswer},
      {"tokens for a signature", true, *encodeTokenHostMessage(TokenHostAnswer{1, TokensAnswer{}}), Case::malformedAnswer},
  };
  for (const auto& row : rows) {
    // A new Runtime for each row, because each ScriptedHost binds a path of its own and serves
    // only one connection.
    const Runtime runtime;
    ScriptedHost host(runtime.socketPath(), row.reply);
    auto client = TokenHostClient::connect(runtime.socketPath());
    try {
      if (row.sign) {
        (void)client.sign("key:1", "alg", {1});
      } else {
        (void)client.list();
      }
      ADD_FAILURE() << row.name << ": no failure";
    } catch (const TokenHostClientError& error) {
      EXPECT_EQ(error.which(), row.expected) << row.name;
    }
    // The client did send its request before it failed.
    EXPECT_FALSE(host.request().empty()) << row.name;
    // After any failure, the connection is finished: the next request fails as lost.
    try {
      (void)client.list();
      ADD_FAILURE() << row.name << ": served after the failure";
    } catch (const TokenHostClientError& error) {
      EXPECT_EQ(error.which(), Case::connectionLost) << row.name;
    }
  }
}

TEST_F(TokenHostServerTest, ADigestOver64BytesIsNotSentAndTheConnectionGoesOn) {
  start();
  auto host = client();
  // 65 bytes is one more than the digest can hold, so the client refuses before sending and throws
  // invalidRequest.
  try {
    (void)host.sign("key:1", "alg", Bytes(65, 1));
    FAIL() << "sent";
  } catch (const TokenHostClientError& error) {
    EXPECT_EQ(error.which(), TokenHostClientError::Case::invalidRequest);
  }
  // The same connection goes on, and 64 bytes is accepted, so only this one signature reached the
  // service.
  EXPECT_TRUE(host.sign("key:1", "alg", Bytes(64, 1)));
  EXPECT_EQ(service_.calls().size(), 1U);
}


// Who sends the signature request on a connection whose client was named when it connected.
enum class Sender {
  // Writes on the socket it opened itself: the only sender that must be heard.
  connectedProcess,
  // Writes on the socket it inherited across fork: the server must not take this request as the
  // connected process's.
  childOfTheConnectedProcess,
  // The connected process after execv: the same process id, running another program.
  connectedProcessAfterItExecutedAnotherProgram,
};

// Both sides run as an ordinary user, as a hostile program of the same user would: the request a
// prompt would name after the connected program must come from that program.
TEST(TokenHostServerSenders, OnlyTheConnectedProcessStillRunningTheProgramItIsNamedAfterIsHeard) {
  // Both server and clients run as this user inside runAs; without one, the test is skipped.
  const auto lookup = foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  const foundation::testing::TemporaryDirectory temporary("/tmp");
  // Given to the ordinary user, so the server running as that user can create its runtime
  // directory inside it.
  foundation::testing::handOver(temporary.path(), *lookup.user);

  const struct {
    Sender sender;
    bool heard;
  } rows[] = {
      {Sender::connectedProcess, true},
      {Sender::childOfTheConnectedProcess, false},
      {Sender::connectedProcessAfterItExecutedAnotherProgram, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.sender));
    const auto run = foundation::testing::runAs(*lookup.user, [&]() -> std::string {
      FakeHostService service;
      const TokenHostServer server(xpc::RuntimeDirectory::at((temporary.path() / "run").string()), service);
      const auto& path = server.socketPath();
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      const Bytes list = listMessage(1);
      const Bytes sign = signMessage(2);
      std::string signHex;
      // Each byte of the sign message as two lowercase hex digits, high nibble first, so the whole
      // message fits in one argument to the program run in the third row.
      for (const auto byte : sign) {
        signHex += "0123456789abcdef"[byte >> 4];
        signHex += "0123456789abcdef"[byte & 0xf];
      }
      // The parent keeps the write end open until it has its report; each child blocks reading the
      // other end, so each sender stays alive and keeps the connection open until then.
      int end[2];
      if (::pipe(end) != 0) return "no pipe";
      const UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));

      // System calls only from here in the child: the server's threads run.
      const pid_t connecting = ::fork();
      if (connecting == 0) {
        ::close(end[1]);
        // Without SOCK_CLOEXEC, so the descriptor survives execv in the third row.
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        std::array<std::uint8_t, 512> answer{};
        xpc::GreetingMessage greeting{};
        const auto challenge = xpc::GreetingChallenge::fresh();
        // The answer to a first request, written after the server's greeting, says the server took
        // the connection and named it.
        if (socket < 0 || !challenge ||
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            !challenge->sendTo(socket) ||
            ::recv(socket, greeting.data(), greeting.size(), MSG_WAITALL) != static_cast<ssize_t>(greeting.size()) ||
            ::write(socket, list.data(), list.size()) != static_cast<ssize_t>(list.size()) ||
            ::read(socket, answer.data(), answer.size()) <= 0) {
          ::_exit(1);
        }
        // The list request already answered shows the server took and named this connection before
        // the signature is sent.
        char byte = 0;
        switch (row.sender) {
          case Sender::connectedProcess: {
            [[maybe_unused]] auto written = ::write(socket, sign.data(), sign.size());
            break;
          }
          case Sender::childOfTheConnectedProcess:
            if (::fork() == 0) {
              [[maybe_unused]] auto childWritten = ::write(socket, sign.data(), sign.size());
              while (::read(end[0], &byte, 1) > 0) {
              }
              ::_exit(0);
            }
            break;
          case Sender::connectedProcessAfterItExecutedAnotherProgram: {
            char* arguments[] = {const_cast<char*>(XPC_EXEC_PEER), const_cast<char*>("send"), signHex.data(), nullptr};
            // The exec'd program finds the socket at descriptor 3, /dev/null at 4 and 5, and the
            // pipe's read end at 6.
            if (::dup2(socket, 3) < 0 || ::dup2(nothing.get(), 4) < 0 || ::dup2(nothing.get(), 5) < 0 ||
                ::dup2(end[0], 6) < 0) {
              ::_exit(1);
            }
            ::execv(XPC_EXEC_PEER, arguments);
            ::_exit(1);
          }
        }
        // Waits for the parent to close the write end, keeping the connecting process, and so the
        // connection, alive.
        while (::read(end[0], &byte, 1) > 0) {
        }
        ::_exit(0);
      }
      ::close(end[0]);
      std::string report;
      // Waits until the service saw a signature or a departure; for the rows that must not be
      // heard, the server ending the connection is what ends the wait.
      if (!foundation::testing::eventually([&] { return !service.calls().empty() || !service.gone().empty(); },
                                           std::chrono::duration_cast<std::chrono::milliseconds>(hangLimit))) {
        report = "neither heard nor ended";
      } else if (row.heard && (service.calls().size() != 1 || service.calls()[0].keyObjectID != "key:1")) {
        report = "the connected process was not heard";
      } else if (!row.heard && !service.calls().empty()) {
        report = "the request was heard";
      }
      ::close(end[1]);
      int status = 0;
      ::waitpid(connecting, &status, 0);
      return report;
    });
    // The run must have finished and returned no report.
    EXPECT_TRUE(run.completed);
    EXPECT_EQ(run.report, "");
  }
}

}  // namespace
}  // namespace platform::tokenkit
