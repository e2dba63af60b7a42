#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/listener.hpp"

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
#include <mutex>
#include <string>
#include <vector>

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using foundation::UniqueFd;

// What should happen at once is given this long before a test calls it a failure.
constexpr auto eventually = 30s;

// Takes "exe PATH": satisfied by a process whose executable is at PATH, the way a program's
// identity belongs to its executable file.
class ExecutableVerifier : public PeerVerifier {
public:
  bool isValidRequirement(std::string_view text) const override { return text.starts_with("exe /"); }
  bool satisfies(pid_t pid, std::string_view text) const override {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && text == "exe " + executable.string();
  }
};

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

// What the system's programs do before they write: read the listener's greeting.
bool readGreeting(int fd) {
  char greeting[8];
  for (std::size_t done = 0; done < sizeof greeting;) {
    const auto count = ::read(fd, greeting + done, sizeof greeting - done);
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

void waitForEnd(int fd) {
  char byte = 0;
  while (::read(fd, &byte, 1) > 0) {
  }
}

bool readByte(int fd) {
  pollfd entry{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(eventually).count())) == 1 &&
         ::read(fd, &byte, 1) == 1;
}

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("no pipe");
    reader.reset(ends[0]);
    writer.reset(ends[1]);
  }
  UniqueFd reader;
  UniqueFd writer;
};

// Runs in a process of its own that forks while the listener's thread runs: system calls only,
// everything prepared before the fork.
[[noreturn]] void connectAndWrite(Writer writer, const sockaddr_un& address, const Bytes& call, const char* peer,
                                  const char* callHex, Pipe& running, Pipe& go, Pipe& end) {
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
      waitForEnd(end.reader.get());
      ::_exit(0);
    }
  };
  switch (writer) {
    case Writer::checkedProcessBeforeItIsAccepted:
      writeAll(socket, call);
      writeAll(running.writer.get(), {1});
      break;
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
  waitForEnd(end.reader.get());
  ::_exit(0);
}

class XPCSenders : public ::testing::Test {
protected:
  void SetUp() override {
    const auto lookup = foundation::testing::unprivilegedUser();
    if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
    user_ = *lookup.user;
    foundation::testing::handOver(temporary_.path(), user_);
  }

  foundation::testing::UnprivilegedUser user_;
  foundation::testing::TemporaryDirectory temporary_{"/tmp"};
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
      // program's own: it cannot be told from what a program wrote before it executed that one.
      {Writer::checkedProcessBeforeItIsAccepted, false, false},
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
                      ContextOptions{std::make_shared<ExecutableVerifier>()});
      const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
      const auto delegate = std::make_shared<KeepingDelegate>(events);
      auto listener = Listener::forService(context, "svc");
      listener->setConnectionCodeSigningRequirement("exe " + (row.requirePeerProgram ? std::string(XPC_EXEC_PEER) : self));
      listener->setDelegate(delegate);

      const auto path = listener->endpoint().socketPath;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      const auto call = *encodeFrame(Frame{FrameType::call, 1, "echo:reply:", {Kind::int64}, {std::int64_t{42}}});
      const auto callHex = hex(call);
      Pipe running, go, end;
      const pid_t connecting = ::fork();
      if (connecting == 0) connectAndWrite(row.writer, address, call, XPC_EXEC_PEER, callHex.c_str(), running, go, end);
      running.writer.reset();
      go.reader.reset();
      end.reader.reset();

      std::string report;
      if (!readByte(running.reader.get())) report = "the connecting side did not get ready";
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

}  // namespace
}  // namespace platform::xpc
