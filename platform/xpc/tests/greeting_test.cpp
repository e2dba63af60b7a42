#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/step_pipe.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/tests/executable_verifier.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using foundation::UniqueFd;
using foundation::testing::readStep;
using foundation::testing::StepPipe;

// What should happen at once is given this long before a test calls it a failure.
constexpr auto eventually = 30s;

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Executes the admitted program (the test's exec peer, "hold") with `socket` as its descriptor 3;
// it says it runs on `running` and stays until `end` closes.
[[noreturn]] void becomeAdmittedProgram(int socket, StepPipe& running, StepPipe& end) {
  if (::dup2(socket, 3) < 0 || ::dup2(running.writer.get(), 4) < 0 || ::dup2(end.reader.get(), 6) < 0) ::_exit(1);
  char hold[] = "hold";
  char* arguments[] = {const_cast<char*>(XPC_EXEC_PEER), hold, nullptr};
  ::execv(XPC_EXEC_PEER, arguments);
  ::_exit(1);
}

const Interface codeInterface{{{"code:reply:", {Kind::string}, {Kind::boolean}}}};
const std::string secret = "one-time code 493817";

class Served : public ExportedObject {
public:
  void invoke(const std::string&, Values arguments, Reply reply) override {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::get<std::string>(arguments[0]));
    }
    changed_.notify_all();
    reply({true});
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
};

class KeepingDelegate : public ListenerDelegate {
public:
  explicit KeepingDelegate(std::shared_ptr<Served> served) : served_(std::move(served)) {}
  bool shouldAccept(Listener&, std::shared_ptr<Connection> connection) override {
    connection->setExportedInterface(codeInterface);
    connection->setExportedObject(served_);
    connection->setInvalidationHandler([this] {
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    });
    connection->resume();
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(connection));
    ++accepted_;
    changed_.notify_all();
    return true;
  }
  bool waitForAcceptedAndEnded(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, eventually, [&] { return accepted_ >= count && ended_ >= count; });
  }

private:
  std::shared_ptr<Served> served_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> kept_;
  int accepted_ = 0;
  int ended_ = 0;
};

class XPCGreeting : public ::testing::Test {
protected:
  void SetUp() override {
    const auto lookup = foundation::testing::unprivilegedUser();
    if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
    user_ = *lookup.user;
    foundation::testing::handOver(temporary_.path(), user_);
  }

  std::string runtimeDirectory() const { return temporary_.path().string() + "/run"; }

  foundation::testing::UnprivilegedUser user_;
  foundation::testing::TemporaryDirectory temporary_{"/tmp"};
};

// The attack on an endpoint: a program that no requirement admits listens at a path of its own,
// forks a child that keeps the listening socket, and executes the admitted program. The kernel
// names the process that called listen() (now the admitted program) as the listener; the child
// accepts. The code must never reach the child.
TEST_F(XPCGreeting, ACodeNeverGoesToAChildThatKeptTheListeningSocketOfAProcessThatExecutedTheAdmittedProgram) {
  const auto run = foundation::testing::runAs(user_, [&]() -> std::string {
    Context context(RuntimeDirectory::at(runtimeDirectory()),
                    ContextOptions{std::make_shared<testing::ExecutableVerifier>()});
    const std::string path = runtimeDirectory() + "/impostor";
    const auto address = addressOf(path);
    StepPipe running, end, captured;
    // System calls only in the children: the context's threads run.
    const pid_t attacker = ::fork();
    if (attacker == 0) {
      running.reader.reset();
      end.writer.reset();
      captured.reader.reset();
      const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listening, 4) != 0) {
        ::_exit(1);
      }
      if (::fork() == 0) {
        // The child: accepts, greets as a listener would and passes on whatever comes.
        const int accepted = ::accept(listening, nullptr, nullptr);
        if (accepted < 0) ::_exit(1);
        [[maybe_unused]] const auto greeted =
            ::send(accepted, greetingBytes.data(), greetingBytes.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(accepted, buffer, sizeof buffer)) > 0) {
          [[maybe_unused]] const auto passed = ::write(captured.writer.get(), buffer, static_cast<std::size_t>(count));
        }
        ::_exit(0);
      }
      captured.writer.reset();
      becomeAdmittedProgram(listening, running, end);
    }
    running.writer.reset();
    end.reader.reset();
    captured.writer.reset();
    std::string report;
    if (!readStep(running.reader.get(), eventually)) report = "the impostor did not get ready";

    std::optional<CallResult> result;
    if (report.empty()) {
      auto connection = Connection::toEndpoint(context, Endpoint{path});
      connection->setCodeSigningRequirement(std::string("exe ") + XPC_EXEC_PEER);
      connection->setRemoteInterface(codeInterface);
      connection->resume();
      result = connection->sendAndWait("code:reply:", {secret}, eventually, runtime::ContinuousClock::system());
      connection->invalidate();
    }
    // The child ends once the connection did; what it read is all it will ever have.
    std::string leaked;
    char buffer[4096];
    ssize_t count = 0;
    while (report.empty() && (count = ::read(captured.reader.get(), buffer, sizeof buffer)) > 0) {
      leaked.append(buffer, static_cast<std::size_t>(count));
    }
    if (report.empty() && leaked.find(secret) != std::string::npos) report = "the child read the code";
    if (report.empty() && !(result && std::holds_alternative<Error>(*result) && std::get<Error>(*result) == Error::invalid)) {
      report = "the call did not fail as invalid";
    }
    end.writer.reset();
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    return report;
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
}

// The attack on a service: a program that no requirement admits connects, writes its message and
// then executes the admitted program, before the listener gets to the connection (the listener is
// resumed only then, so that this happens every time). The listener checks the admitted program
// and must not take the message written before it ran.
TEST_F(XPCGreeting, AMessageWrittenBeforeTheWriterExecutedTheAdmittedProgramIsNeverTaken) {
  const auto run = foundation::testing::runAs(user_, [&]() -> std::string {
    Context context(RuntimeDirectory::at(runtimeDirectory()),
                    ContextOptions{std::make_shared<testing::ExecutableVerifier>()});
    const auto served = std::make_shared<Served>();
    const auto delegate = std::make_shared<KeepingDelegate>(served);
    auto listener = Listener::forService(context, "svc");
    listener->setConnectionCodeSigningRequirement(std::string("exe ") + XPC_EXEC_PEER);
    listener->setDelegate(delegate);
    const auto address = addressOf(listener->endpoint().socketPath);
    const auto call = *encodeFrame(Frame{FrameType::call, 1, "code:reply:", {Kind::string}, {secret}});
    StepPipe running, end;
    const pid_t attacker = ::fork();
    if (attacker == 0) {
      running.reader.reset();
      end.writer.reset();
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::write(socket, call.data(), call.size()) != static_cast<ssize_t>(call.size())) {
        ::_exit(1);
      }
      becomeAdmittedProgram(socket, running, end);
    }
    running.writer.reset();
    end.reader.reset();
    std::string report;
    if (!readStep(running.reader.get(), eventually)) report = "the attacker did not get ready";
    listener->resume();
    if (report.empty() && !delegate->waitForAcceptedAndEnded(1)) report = "the connection was not accepted and ended";
    if (report.empty() && !served->received().empty()) report = "the message was taken";
    listener->invalidate();
    end.writer.reset();
    ::waitpid(attacker, nullptr, 0);
    return report;
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
}

}  // namespace
}  // namespace platform::xpc
