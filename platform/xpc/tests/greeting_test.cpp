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
#include <memory>
#include <set>
#include <string_view>
#include <thread>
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

// Executes the admitted program (`program`, the test's exec peer, "hold") with `socket` as its descriptor 3;
// it says it runs on `running` and stays until `end` closes.
[[noreturn]] void becomeAdmittedProgram(const char* program, int socket, StepPipe& running, StepPipe& end) {
  if (::dup2(socket, 3) < 0 || ::dup2(running.writer.get(), 4) < 0 || ::dup2(end.reader.get(), 6) < 0) ::_exit(1);
  char hold[] = "hold";
  char* arguments[] = {const_cast<char*>(program), hold, nullptr};
  ::execv(program, arguments);
  ::_exit(1);
}

// What a process that holds an accepted socket can do to pass for the listener: reads what comes
// and, when it is a challenge, answers it with the greeting, from its own process; then passes on
// to `captured` whatever comes after, until the connection ends. System calls only.
[[noreturn]] void answerAndPassOn(int accepted, int captured) {
  ChallengeMessage challenge{};
  std::size_t done = 0;
  while (done < challenge.size()) {
    const ssize_t count = ::read(accepted, challenge.data() + done, challenge.size() - done);
    if (count <= 0) ::_exit(0);
    done += static_cast<std::size_t>(count);
  }
  [[maybe_unused]] const auto kept = ::write(captured, challenge.data(), challenge.size());
  if (isChallenge(challenge)) {
    const auto greeting = greetingFor(challenge);
    [[maybe_unused]] const auto greeted = ::send(accepted, greeting.data(), greeting.size(), MSG_NOSIGNAL);
  }
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(accepted, buffer, sizeof buffer)) > 0) {
    [[maybe_unused]] const auto passed = ::write(captured, buffer, static_cast<std::size_t>(count));
  }
  ::_exit(0);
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

// The test's verifier, with requirements whose check holds the thread it runs on until the test
// opens the gate: "held exe PATH", then satisfied as "exe PATH" is, and "gate", then not satisfied.
// With one check thread in a context, a connection made while a gate is held has connected and
// waits for its check of the listener: it is stopped between the two, every time.
class GatedVerifier : public testing::ExecutableVerifier {
public:
  bool isValidRequirement(std::string_view text) const override {
    return text == "gate" || ExecutableVerifier::isValidRequirement(held(text));
  }
  bool satisfies(pid_t pid, std::string_view text) const override {
    if (text != "gate" && held(text) == text) return ExecutableVerifier::satisfies(pid, text);
    {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    return text != "gate" && ExecutableVerifier::satisfies(pid, held(text));
  }
  bool waitUntilHeld() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, eventually, [&] { return held_; });
  }
  void open() const {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  static std::string_view held(std::string_view text) {
    constexpr std::string_view prefix = "held ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  mutable bool open_ = false;
};

// Opens the gate however a test ends, so that the context's check thread can be joined.
struct GateOpener {
  std::shared_ptr<const GatedVerifier> gate;
  ~GateOpener() { gate->open(); }
};

// How a call ended, handed from the connection's strand to the test.
class CallOutcome {
public:
  void put(std::string outcome) {
    std::lock_guard lock(mutex_);
    if (!outcome_) outcome_ = std::move(outcome);
    changed_.notify_all();
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, eventually, [&] { return outcome_.has_value(); });
    return outcome_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> outcome_;
};

class XPCGreeting : public ::testing::Test {
protected:
  void SetUp() override {
    const auto lookup = foundation::testing::unprivilegedUser();
    if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
    user_ = *lookup.user;
    foundation::testing::handOver(temporary_.path(), user_);
    programs_.emplace(user_, std::vector<std::filesystem::path>{XPC_EXEC_PEER});
  }

  std::string runtimeDirectory() const { return temporary_.path().string() + "/run"; }
  // The admitted program as the user runs it.
  const char* admittedProgram() const { return (*programs_)(XPC_EXEC_PEER).c_str(); }

  foundation::testing::UnprivilegedUser user_;
  foundation::testing::TemporaryDirectory temporary_{"/tmp"};
  std::optional<foundation::testing::ProgramsForUser> programs_;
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
        // The child: accepts, answers the challenge as a listener would and passes on whatever comes.
        const int accepted = ::accept(listening, nullptr, nullptr);
        if (accepted < 0) ::_exit(1);
        answerAndPassOn(accepted, captured.writer.get());
      }
      captured.writer.reset();
      becomeAdmittedProgram(admittedProgram(), listening, running, end);
    }
    running.writer.reset();
    end.reader.reset();
    captured.writer.reset();
    std::string report;
    if (!readStep(running.reader.get(), eventually)) report = "the impostor did not get ready";

    std::optional<CallResult> result;
    if (report.empty()) {
      auto connection = Connection::toEndpoint(context, Endpoint{path});
      connection->setCodeSigningRequirement(std::string("exe ") + admittedProgram());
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
// and must not take the message written before it ran: not alone, and not after a challenge that
// the program wrote first, as the system's programs do, to be answered.
TEST_F(XPCGreeting, AMessageWrittenBeforeTheWriterExecutedTheAdmittedProgramIsNeverTaken) {
  for (const bool challengeFirst : {false, true}) {
    SCOPED_TRACE(challengeFirst ? "after a challenge" : "alone");
    const auto run = foundation::testing::runAs(user_, [&]() -> std::string {
      Context context(RuntimeDirectory::at(runtimeDirectory()),
                      ContextOptions{std::make_shared<testing::ExecutableVerifier>()});
      const auto served = std::make_shared<Served>();
      const auto delegate = std::make_shared<KeepingDelegate>(served);
      auto listener = Listener::forService(context, "svc");
      listener->setConnectionCodeSigningRequirement(std::string("exe ") + admittedProgram());
      listener->setDelegate(delegate);
      const auto address = addressOf(listener->endpoint().socketPath);
      auto call = *encodeFrame(Frame{FrameType::call, 1, "code:reply:", {Kind::string}, {secret}});
      if (challengeFirst) {
        const auto challenge = GreetingChallenge::fresh();
        if (!challenge) return "no challenge";
        call.insert(call.begin(), challenge->message().begin(), challenge->message().end());
      }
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
        becomeAdmittedProgram(admittedProgram(), socket, running, end);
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
}


// The attack of a listener on the program that connects to it, as a program of the same user can
// play it: the connecting side has connected and is stopped before its check of the listener (its
// check waits behind a gate); the listener accepts, greets from its own process, forks a child that
// keeps the accepted socket, and executes the admitted program in the same process, which never
// accepted the connection and never speaks on it. Then the connecting side goes on: it checks the
// listener's process (now the admitted program) and would take a greeting that the kernel
// attributes to that process. No byte of the call may reach the child.
TEST_F(XPCGreeting, ACodeNeverReachesAChildOfAListenerThatGreetedBeforeItExecutedTheAdmittedProgram) {
  const auto run = foundation::testing::runAs(user_, [&]() -> std::string {
    const auto verifier = std::make_shared<GatedVerifier>();
    ContextOptions options{verifier};
    options.peerChecks = 1;
    Context context(RuntimeDirectory::at(runtimeDirectory()), options);
    const GateOpener opener{verifier};
    const std::string gatePath = runtimeDirectory() + "/gate";
    const auto gateAddress = addressOf(gatePath);
    const UniqueFd gateListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!gateListener ||
        ::bind(gateListener.get(), reinterpret_cast<const sockaddr*>(&gateAddress), sizeof gateAddress) != 0 ||
        ::listen(gateListener.get(), 4) != 0) {
      return "no gate";
    }
    auto gate = Connection::toEndpoint(context, Endpoint{gatePath});
    gate->setCodeSigningRequirement("gate");
    gate->resume();
    if (!verifier->waitUntilHeld()) return "the gate was not held";

    const std::string path = runtimeDirectory() + "/impostor";
    const auto address = addressOf(path);
    StepPipe listening, running, end, captured;
    // System calls only in the children: the context's threads run.
    const pid_t attacker = ::fork();
    if (attacker == 0) {
      listening.reader.reset();
      running.reader.reset();
      end.writer.reset();
      captured.reader.reset();
      const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 4) != 0 || ::write(listening.writer.get(), "l", 1) != 1) {
        ::_exit(1);
      }
      const int accepted = ::accept(listener, nullptr, nullptr);
      if (accepted < 0) ::_exit(1);
      // The greeting, from the process that the connecting side is about to check.
      // It cannot know the challenge yet: it greets as it would answer one of zeros.
      const auto greeting = greetingFor(ChallengeMessage{});
      [[maybe_unused]] const auto greeted = ::send(accepted, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      // The child answers the challenge when it comes, and passes on whatever follows.
      if (::fork() == 0) answerAndPassOn(accepted, captured.writer.get());
      captured.writer.reset();
      listening.writer.reset();
      ::close(listener);
      becomeAdmittedProgram(admittedProgram(), accepted, running, end);
    }
    listening.writer.reset();
    running.writer.reset();
    end.reader.reset();
    captured.writer.reset();
    const auto finish = [&](std::string report) {
      end.writer.reset();
      ::kill(attacker, SIGKILL);
      ::waitpid(attacker, nullptr, 0);
      return report;
    };
    if (!readStep(listening.reader.get(), eventually)) return finish("the impostor did not listen");

    auto connection = Connection::toEndpoint(context, Endpoint{path});
    connection->setCodeSigningRequirement(std::string("exe ") + admittedProgram());
    connection->setRemoteInterface(codeInterface);
    const auto outcome = std::make_shared<CallOutcome>();
    connection->resume();
    connection->send(
        "code:reply:", {secret}, [outcome](Values) { outcome->put("answered"); },
        [outcome](Error error) { outcome->put(error == Error::invalid ? "invalid" : "failed"); });
    if (!readStep(running.reader.get(), eventually)) return finish("the impostor did not execute the admitted program");
    // The connecting side goes on to its check.
    verifier->open();

    std::string leaked;
    const auto deadline = std::chrono::steady_clock::now() + eventually;
    while (!outcome->get() && leaked.find(secret) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{captured.reader.get(), POLLIN, 0};
      if (::poll(&readable, 1, 50) != 1) continue;
      char buffer[4096];
      const ssize_t count = ::read(captured.reader.get(), buffer, sizeof buffer);
      if (count > 0) leaked.append(buffer, static_cast<std::size_t>(count));
    }
    connection->invalidate();
    // The child ends once the connection did; what it read is all it will ever have.
    leaked += foundation::testing::readToEnd(captured.reader.get());
    if (leaked.find(secret) != std::string::npos) return finish("the child read the code");
    if (outcome->get() != std::optional<std::string>("invalid")) {
      return finish("the call ended as " + outcome->get().value_or("nothing"));
    }
    return finish("");
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
}


// The genuine listener, the two sides' checks of each other ending in every order: the listener's
// first (it then waits for the challenge), the connecting side's first (its challenge then waits
// for the listener), or both at once. Each side's check is held until the test lets it go; the
// pause between the two only lets the first side get as far as it can, the outcome does not hang
// on it. The call is answered every time.
TEST_F(XPCGreeting, AGenuineListenerIsAcceptedHoweverTheTwoSidesChecksInterleave) {
  enum class First { listener, connector, neither };
  for (const auto first : {First::listener, First::connector, First::neither}) {
    SCOPED_TRACE(static_cast<int>(first));
    const auto run = foundation::testing::runAs(user_, [&]() -> std::string {
      const auto listenerChecks = std::make_shared<GatedVerifier>();
      const auto connectorChecks = std::make_shared<GatedVerifier>();
      const GateOpener openListener{listenerChecks};
      const GateOpener openConnector{connectorChecks};
      Context listening(RuntimeDirectory::at(runtimeDirectory()), ContextOptions{listenerChecks});
      Context connecting(RuntimeDirectory::at(runtimeDirectory()), ContextOptions{connectorChecks});
      const auto requirement = "held exe " + std::filesystem::read_symlink("/proc/self/exe").string();
      const auto served = std::make_shared<Served>();
      const auto delegate = std::make_shared<KeepingDelegate>(served);
      auto listener = Listener::forService(listening, "svc");
      listener->setConnectionCodeSigningRequirement(requirement);
      listener->setDelegate(delegate);
      listener->resume();

      auto connection = Connection::toService(connecting, "svc");
      connection->setCodeSigningRequirement(requirement);
      connection->setRemoteInterface(codeInterface);
      const auto outcome = std::make_shared<CallOutcome>();
      connection->resume();
      connection->send(
          "code:reply:", {secret}, [outcome](Values) { outcome->put("answered"); },
          [outcome](Error) { outcome->put("failed"); });
      if (!listenerChecks->waitUntilHeld() || !connectorChecks->waitUntilHeld()) return "the checks did not begin";
      const auto settle = [] { std::this_thread::sleep_for(100ms); };
      switch (first) {
        case First::listener:
          listenerChecks->open();
          settle();
          connectorChecks->open();
          break;
        case First::connector:
          connectorChecks->open();
          settle();
          listenerChecks->open();
          break;
        case First::neither:
          listenerChecks->open();
          connectorChecks->open();
          break;
      }
      const auto ended = outcome->wait();
      std::string report;
      if (ended != std::optional<std::string>("answered")) report = "the call ended as " + ended.value_or("nothing");
      if (report.empty() && served->received() != std::vector<std::string>{secret}) report = "the code was not served";
      connection->invalidate();
      listener->invalidate();
      // The accepted connection ends with its peer, before its delegate goes.
      const bool acceptedEnded = delegate->waitForAcceptedAndEnded(1);
      if (report.empty() && !acceptedEnded) report = "the accepted connection did not end";
      return report;
    });
    EXPECT_TRUE(run.completed);
    EXPECT_EQ(run.report, "");
  }
}

}  // namespace
}  // namespace platform::xpc
