#include "platform/servicemanagement/on_demand_launcher.hpp"

#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/servicemanagement/app_service.hpp"
#include "platform/servicemanagement/tests/agent_test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <string>

namespace platform::servicemanagement {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::processHasEnded;
using testing::waitUntil;

// The start time the kernel gives the process (field 22 of its stat line), as the layer records it.
std::uint64_t startTimeOf(pid_t pid) {
  const auto line = testing::processFileText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
  }
  return std::stoull(field);
}

// A process of the same user that is not the agent, a child of the test; posix_spawn returns once
// it runs its program.
class OtherProcess {
public:
  OtherProcess() {
    char program[] = "/bin/sleep";
    char duration[] = "600";
    char* arguments[] = {program, duration, nullptr};
    char* environment[] = {nullptr};
    if (::posix_spawn(&pid_, program, nullptr, nullptr, arguments, environment) != 0) pid_ = 0;
  }
  ~OtherProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Not ended, nor ended and waiting to be reaped.
  bool alive() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

private:
  pid_t pid_ = 0;
};

class OnDemandLauncherTest : public testing::AgentFixture {
protected:
  OnDemandLauncherTest() {
    options_.clock = clock_;
    options_.throttle = 10s;
  }

  AppService agent() const { return AppService::agent(paths_, "Agent.plist", options_); }
  AgentRegistry registry() const { return AgentRegistry(paths_.stateDirectory, options_); }
  AgentRecord record() const { return *registry().read("Agent.plist"); }
  void rewrite(const AgentRecord& record) const { registry().write("Agent.plist", record); }

  // Registers the agent and kills it, as a crash would, `after` its start.
  void registerAndKill(runtime::ContinuousClock::Duration after) {
    writePropertyList("serve");
    agent().registerService();
    // Once it has logged its start, so that the log counts every agent started.
    ASSERT_TRUE(waitForLogLines(1));
    ASSERT_TRUE(waitForRunningAgents(1));
    const pid_t killed = runningAgents().front();
    ::kill(killed, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return processHasEnded(killed); }));
    clock_.advance(after);
  }

  const std::string& service() const { return testing::serviceNames.front(); }

  runtime::testing::ManualClock clock_;
  AgentOptions options_;
};

TEST_F(OnDemandLauncherTest, TheProgramStartedIsTheBundlesWhateverTheRecordSays) {
  registerAndKill(10s);
  const auto script = temporary_.path() / "not-the-agent";
  const auto ran = temporary_.path() / "script-ran";
  std::ofstream(script) << "#!/bin/sh\necho ran > '" << ran.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto rewritten = record();
  rewritten.definition.program = script;
  rewritten.definition.arguments = {script.string()};
  rewritten.instance.reset();
  rewritten.launchedAt.reset();
  rewrite(rewritten);

  OnDemandLauncher launcher(paths_, options_);
  EXPECT_TRUE(launcher.launch(service()));
  ASSERT_TRUE(waitForLogLines(2)) << "the bundle's agent was not started";
  EXPECT_TRUE(waitUntil([&] { return servicesAnswer(); }));
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the record's program was started";
  EXPECT_EQ(runningAgents().size(), 1u);
  // The record holds the bundle's definition again.
  EXPECT_EQ(record().definition.program, std::filesystem::path(SERVICEMANAGEMENT_TEST_AGENT));
}

TEST_F(OnDemandLauncherTest, ARecordNamingAnotherProcessOfTheUserNeitherCountsItNorSignalsIt) {
  registerAndKill(10s);
  const OtherProcess other;
  ASSERT_GT(other.pid(), 0);
  const AgentInstance foreign{other.pid(), startTimeOf(other.pid())};
  auto rewritten = record();
  rewritten.instance = foreign;
  rewrite(rewritten);

  // Not taken for the agent: the agent is started.
  OnDemandLauncher launcher(paths_, options_);
  EXPECT_TRUE(launcher.launch(service()));
  ASSERT_TRUE(waitForLogLines(2));
  EXPECT_EQ(runningAgents().size(), 1u);
  EXPECT_NE(record().instance, foreign);

  // Not signalled when the agent is unregistered.
  rewritten = record();
  rewritten.instance = foreign;
  rewrite(rewritten);
  std::optional<ServiceManagementError> failure;
  agent().unregister([&](std::optional<ServiceManagementError> error) { failure = std::move(error); });
  EXPECT_FALSE(failure);
  EXPECT_EQ(agent().status(), ServiceStatus::notRegistered);
  EXPECT_TRUE(other.alive()) << "the other process was signalled";
}

TEST_F(OnDemandLauncherTest, TheRecordedAgentIsStillTheAgentAfterItsProgramWasReplaced) {
  // What an update does to a running agent: a new file at the program's path.
  const auto program = temporary_.path() / "agent-program";
  std::filesystem::copy_file(SERVICEMANAGEMENT_TEST_AGENT, program);
  writePropertyList("serve", program);
  agent().registerService();
  ASSERT_TRUE(waitForLogLines(1));
  const auto running = record().instance;
  ASSERT_TRUE(running);
  std::filesystem::remove(program);
  std::filesystem::copy_file(SERVICEMANAGEMENT_TEST_AGENT, program);
  EXPECT_TRUE(runsProgram(*running, program));

  clock_.advance(1h);
  OnDemandLauncher launcher(paths_, options_);
  EXPECT_TRUE(launcher.launch(service()));
  EXPECT_EQ(record().instance, running) << "started a second agent";
  EXPECT_EQ(runningAgents().size(), 1u);
  std::optional<ServiceManagementError> failure;
  agent().unregister([&](std::optional<ServiceManagementError> error) { failure = std::move(error); });
  EXPECT_FALSE(failure);
  EXPECT_TRUE(runningAgents().empty()) << "the replaced agent was not stopped";
}

// A demand within the throttle, on the test's clock: waits while the caller's time allows.
TEST_F(OnDemandLauncherTest, ADemandWithinTheThrottleStartsTheAgentWhenTheThrottleEnds) {
  registerAndKill(2s);
  OnDemandLauncher launcher(paths_, options_);
  auto demand = std::async(std::launch::async, [&] {
    return launcher.launchWithin(service(), std::chrono::steady_clock::now() + eventually);
  });
  clock_.advance(7s);
  EXPECT_EQ(demand.wait_for(200ms), std::future_status::timeout) << "did not wait for the throttle";
  EXPECT_TRUE(runningAgents().empty());
  clock_.advance(1s);
  ASSERT_EQ(demand.wait_for(eventually), std::future_status::ready);
  EXPECT_TRUE(demand.get());
  EXPECT_EQ(runningAgents().size(), 1u);
  EXPECT_TRUE(waitForLogLines(2));
}

TEST_F(OnDemandLauncherTest, ADemandWithinTheThrottleFailsAtOnceWhenItsCallerCannotWaitThatLongOrItIsUnregistered) {
  registerAndKill(2s);
  OnDemandLauncher launcher(paths_, options_);
  const auto started = std::chrono::steady_clock::now();
  // 8 s of throttle left, 5 s of the caller's.
  EXPECT_FALSE(launcher.launchWithin(service(), started + 5s));
  EXPECT_FALSE(launcher.launch(service()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(runningAgents().empty());

  auto demand = std::async(std::launch::async, [&] {
    return launcher.launchWithin(service(), std::chrono::steady_clock::now() + eventually);
  });
  // The wait holds no lock: the agent can be unregistered meanwhile, and is not started after it.
  std::optional<ServiceManagementError> failure;
  agent().unregister([&](std::optional<ServiceManagementError> error) { failure = std::move(error); });
  EXPECT_FALSE(failure);
  clock_.advance(10s);
  ASSERT_EQ(demand.wait_for(eventually), std::future_status::ready);
  EXPECT_FALSE(demand.get());
  EXPECT_TRUE(runningAgents().empty());
  EXPECT_EQ(logLines().size(), 1u);
}

// The same on the machine's clock: the wait lasts at least what was left of the throttle and ends
// long before the caller would have given up.
TEST_F(OnDemandLauncherTest, ADemandWithinTheThrottleOnTheMachinesClockWaitsOnlyForTheThrottle) {
  options_.clock = runtime::ContinuousClock::system();
  options_.throttle = 2s;
  registerAndKill(0s);
  const auto launchedAt = *record().launchedAt;
  OnDemandLauncher launcher(paths_, options_);
  const auto asked = std::chrono::steady_clock::now();
  const auto left = options_.throttle - runtime::ContinuousClock::system().now().durationSince(launchedAt);
  ASSERT_GT(left, 0s) << "the machine took the whole throttle to kill the agent";
  const bool started = launcher.launchWithin(service(), asked + eventually);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(started);
  EXPECT_GE(waited, left);
  EXPECT_LT(waited, eventually / 3);
  EXPECT_TRUE(waitUntil([&] { return servicesAnswer(); }));
  EXPECT_EQ(logLines().size(), 2u);
}

}  // namespace
}  // namespace platform::servicemanagement
