#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/step_pipe.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/sender_check.hpp"
#include "platform/xpc/tests/executable_verifier.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using foundation::UniqueFd;
using foundation::testing::readStep;
using foundation::testing::awaitWritersEnd;
using foundation::testing::StepPipe;

// What should happen at once is given this long before a test calls it a failure.
constexpr auto eventually = 30s;

class Events {
public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  bool waitFor(const std::string& event) { return waitForEither(event, event); }
  bool waitForEither(const std::string& one, const std::string& other) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, eventually, [&] { return has(one) || has(other); });
  }
  bool seen(const std::string& event) {
    std::lock_guard lock(mutex_);
    return has(event);
  }

private:
  bool has(const std::string& event) const { return std::find(events_.begin(), events_.end(), event) != events_.end(); }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

const Interface echoInterface{{{"echo:reply:", {Kind::int64}, {Kind::int64}}}};

class EchoServer : public ExportedObject {
public:
  explicit EchoServer(Events& events) : events_(events) {}
  void invoke(const std::string&, Values arguments, Reply reply) override {
    events_.add("call " + std::to_string(std::get<std::int64_t>(arguments[0])));
    reply({arguments[0]});
  }

private:
  Events& events_;
};

class KeepingDelegate : public ListenerDelegate {
public:
  explicit KeepingDelegate(Events& events) : events_(events) {}
  bool shouldAccept(Listener&, std::shared_ptr<Connection> connection) override {
    connection->setExportedInterface(echoInterface);
    connection->setExportedObject(std::make_shared<EchoServer>(events_));
    // The handler may run after the delegate is gone, as the context ends its connections.
    connection->setInvalidationHandler([&events = events_] { events.add("ended"); });
    connection->resume();
    kept_.push_back(std::move(connection));
    events_.add("accepted");
    return true;
  }

private:
  Events& events_;
  std::vector<std::shared_ptr<Connection>> kept_;
};

// Who writes the call on the connection that a process made and the listener checked.
enum class Writer {
  checkedProcessBeforeItIsAccepted,
  // A challenge first, as the system's programs send, and the message after it at once.
  checkedProcessAfterItsChallengeBeforeItIsAccepted,
  checkedProcess,
  childOfTheCheckedProcess,
  // The attack: a process no requirement admits connects, forks a child that keeps the socket and
  // executes an admitted program before the listener gets to the connection.
  childOfAProcessThatExecutedAnAdmittedProgramBeforeTheCheck,
  // The checked process after it executed a program again: the same file, so that only the image
  // (not the executable) tells it apart.
  checkedProcessAfterItExecutedItsProgramAgain,
};

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

void writeAll(int fd, const Bytes& bytes) {
  [[maybe_unused]] const auto written = ::write(fd, bytes.data(), bytes.size());
}

// What the system's programs do before they write: send a fresh challenge and read the greeting
// that answers it.
bool readGreeting(int fd) {
  const auto challenge = GreetingChallenge::fresh();
  if (!challenge || !challenge->sendTo(fd)) return false;
  GreetingMessage greeting{};
  for (std::size_t done = 0; done < greeting.size();) {
    const auto count = ::read(fd, greeting.data() + done, greeting.size() - done);
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return greeting == challenge->answer();
}

// Runs in a process of its own that forks while the listener's thread runs: system calls only,
// everything prepared before the fork.
[[noreturn]] void connectAndWrite(Writer writer, const sockaddr_un& address, const Bytes& call, const char* peer,
                                  const char* callHex, StepPipe& running, StepPipe& go, StepPipe& end) {
  running.reader.reset();
  go.writer.reset();
  end.writer.reset();
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
  const auto becomePeer = [&](const char* action, const char* argument) {
    if (::dup2(socket, 3) < 0 || ::dup2(running.writer.get(), 4) < 0 || ::dup2(go.reader.get(), 5) < 0 ||
        ::dup2(end.reader.get(), 6) < 0) {
      ::_exit(1);
    }
    char* arguments[] = {const_cast<char*>(peer), const_cast<char*>(action), const_cast<char*>(argument), nullptr};
    ::execv(peer, arguments);
    ::_exit(1);
  };
  const auto childWritesOnGo = [&] {
    if (::fork() == 0) {
      char word = 0;
      if (::read(go.reader.get(), &word, 1) == 1 && readGreeting(socket)) writeAll(socket, call);
      awaitWritersEnd(end.reader.get());
      ::_exit(0);
    }
  };
  switch (writer) {
    case Writer::checkedProcessBeforeItIsAccepted:
      writeAll(socket, call);
      writeAll(running.writer.get(), {1});
      break;
    case Writer::checkedProcessAfterItsChallengeBeforeItIsAccepted: {
      const auto challenge = GreetingChallenge::fresh();
      if (challenge) challenge->sendTo(socket);
      writeAll(socket, call);
      writeAll(running.writer.get(), {1});
      break;
    }
    case Writer::checkedProcess: {
      writeAll(running.writer.get(), {1});
      char word = 0;
      if (::read(go.reader.get(), &word, 1) == 1 && readGreeting(socket)) writeAll(socket, call);
      break;
    }
    case Writer::childOfTheCheckedProcess:
      childWritesOnGo();
      writeAll(running.writer.get(), {1});
      break;
    case Writer::childOfAProcessThatExecutedAnAdmittedProgramBeforeTheCheck:
      childWritesOnGo();
      becomePeer("hold", "");
      break;
    case Writer::checkedProcessAfterItExecutedItsProgramAgain:
      becomePeer("reexec", callHex);
      break;
  }
  awaitWritersEnd(end.reader.get());
  ::_exit(0);
}

class XPCSenders : public ::testing::Test {
protected:
  void SetUp() override {
    const auto lookup = foundation::testing::unprivilegedUser();
    if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
    user_ = *lookup.user;
    foundation::testing::handOver(temporary_.path(), user_);
    programs_.emplace(user_, std::vector<std::filesystem::path>{XPC_EXEC_PEER});
  }

  // The exec peer as the user runs it.
  const std::string& execPeer() const { return (*programs_)(XPC_EXEC_PEER); }

  foundation::testing::UnprivilegedUser user_;
  foundation::testing::TemporaryDirectory temporary_{"/tmp"};
  std::optional<foundation::testing::ProgramsForUser> programs_;
};

// The listener checks the process that connected; every message must then come from that process,
// still running the program it ran at the check. The listener is resumed only once the connecting
// side is ready (its child forked, its program executed), so what the attack needs a slow
// listener for happens every time.
TEST_F(XPCSenders, EveryMessageComesFromTheProcessCheckedAtConnectRunningTheProgramItRanThen) {
  struct Row {
    Writer writer;
    bool requirePeerProgram;  // else the test's own program
    bool served;
  };
  const Row rows[] = {
      // What arrives before the listener's greeting went out is refused, be it the checked
      // program's own, and even after a challenge: it cannot be told from what a program wrote
      // before it executed that one.
      {Writer::checkedProcessBeforeItIsAccepted, false, false},
      {Writer::checkedProcessAfterItsChallengeBeforeItIsAccepted, false, false},
      {Writer::checkedProcess, false, true},
      {Writer::childOfTheCheckedProcess, false, false},
      {Writer::childOfAProcessThatExecutedAnAdmittedProgramBeforeTheCheck, true, false},
      {Writer::checkedProcessAfterItExecutedItsProgramAgain, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.writer));
    const auto run = foundation::testing::runAs(user_, [&]() -> std::string {
      Events events;
      Context context(RuntimeDirectory::at(temporary_.path().string() + "/run"),
                      ContextOptions{std::make_shared<testing::ExecutableVerifier>()});
      const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
      const auto delegate = std::make_shared<KeepingDelegate>(events);
      auto listener = Listener::forService(context, "svc");
      listener->setConnectionCodeSigningRequirement("exe " + (row.requirePeerProgram ? execPeer() : self));
      listener->setDelegate(delegate);

      const auto path = listener->endpoint().socketPath;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      const auto call = *encodeFrame(Frame{FrameType::call, 1, "echo:reply:", {Kind::int64}, {std::int64_t{42}}});
      const auto callHex = hex(call);
      StepPipe running, go, end;
      const pid_t connecting = ::fork();
      if (connecting == 0) connectAndWrite(row.writer, address, call, execPeer().c_str(), callHex.c_str(), running, go, end);
      running.writer.reset();
      go.reader.reset();
      end.reader.reset();

      std::string report;
      if (!readStep(running.reader.get(), eventually)) report = "the connecting side did not get ready";
      listener->resume();
      if (report.empty() && !events.waitFor("accepted")) report = "the connecting process was not accepted";
      writeAll(go.writer.get(), {1});
      if (report.empty()) {
        if (row.served && !events.waitFor("call 42")) report = "the call was not served";
        if (!row.served && !events.waitForEither("ended", "call 42")) report = "the connection was not ended";
        if (!row.served && events.seen("call 42")) report = "the call was served";
      }
      listener->invalidate();
      end.writer.reset();
      int status = 0;
      ::waitpid(connecting, &status, 0);
      return report;
    });
    EXPECT_TRUE(run.completed);
    EXPECT_EQ(run.report, "");
  }
}

// Descriptors that come along a message: taken only where the reader has room for them, and
// never left open in the reader when the message is refused.
struct DescriptorRow {
  const char* name;
  int passed;
  std::size_t room;
  bool taken;
};

TEST(XPCSenderDescriptors, AlongAMessageAreTakenOnlyWhereThereIsRoomAndNeverLeftOpen) {
  const DescriptorRow rows[] = {
      {"none with no room", 0, 0, true},
      {"one with no room", 1, 0, false},
      {"one with room for one", 1, 1, true},
      {"two with room for one", 2, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd reader(pair[0]);
    const UniqueFd writer(pair[1]);
    ASSERT_TRUE(passSenderCredentials(reader.get()));
    std::vector<StepPipe> pipes(static_cast<std::size_t>(row.passed));

    std::uint8_t byte = 0x2A;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)]{};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    if (row.passed > 0) {
      header.msg_control = control;
      header.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(row.passed));
      auto* rights = CMSG_FIRSTHDR(&header);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(row.passed));
      for (int i = 0; i < row.passed; ++i) {
        const int descriptor = pipes[static_cast<std::size_t>(i)].writer.get();
        std::memcpy(CMSG_DATA(rights) + static_cast<std::size_t>(i) * sizeof(int), &descriptor, sizeof descriptor);
      }
    }
    ASSERT_EQ(::sendmsg(writer.get(), &header, MSG_NOSIGNAL), 1);
    // Only the copies that travelled keep the pipes' writing ends open now.
    for (auto& pipe : pipes) pipe.writer.reset();

    std::array<std::uint8_t, 4> buffer{};
    auto received = receiveWithSenderAndDescriptors(reader.get(), buffer, MSG_DONTWAIT, row.room);
    if (row.taken) {
      ASSERT_EQ(received.piece.status, ReceivedPiece::Status::data);
      EXPECT_EQ(received.piece.size, 1U);
      EXPECT_EQ(received.piece.sender.pid, ::getpid());
      ASSERT_EQ(received.descriptors.size(), static_cast<std::size_t>(row.passed));
      for (const auto& descriptor : received.descriptors) {
        EXPECT_NE(::fcntl(descriptor.get(), F_GETFD) & FD_CLOEXEC, 0) << "not close-on-exec from its arrival";
      }
      received.descriptors.clear();
    } else {
      EXPECT_EQ(received.piece.status, ReceivedPiece::Status::refused);
      EXPECT_TRUE(received.descriptors.empty());
    }
    // With every copy closed, each pipe's reader sees its end at once.
    for (auto& pipe : pipes) {
      pollfd end{pipe.reader.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&end, 1, 0), 1) << "a passed descriptor was left open";
      EXPECT_NE(end.revents & POLLHUP, 0);
    }
  }
}

}  // namespace
}  // namespace platform::xpc
