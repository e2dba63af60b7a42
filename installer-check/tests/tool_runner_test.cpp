/*
 * Tests PosixToolRunner against shell scripts written into temporary folders. The tests cover
 * arguments passed unchanged, an environment of only PATH and LANG, both streams merged with the
 * status, tools that cannot start, and the output limit. Tools that outlive the time limit must
 * also be killed. Scripts record their own pid and their children's pids in files, and ended reads
 * /proc to confirm that each one is gone or left as a zombie after the kill.
 */
#include "installer-check/installer_error.hpp"
#include "installer-check/tool_runner.hpp"
#include "installer-check/tests/installer_test_support.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

namespace corvanta::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::foundation::testing::TemporaryDirectory;
using testing::readFile;

// Writes the script with mode 0755; without the execute bit the runner throws, as the cannot-run
// test relies on.
fs::path tool(const TemporaryDirectory& folder, const std::string& name, const std::string& body) {
  const auto path = folder.write(name, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
  return path;
}

// A process that is gone, or a zombie that nobody here will reap (its parent was killed).
bool ended(pid_t pid) {
  // A missing stat file means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter comes after the last ")" and a space, so searching from the end is not misled
  // by a command name containing ")".
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ToolRunner, PassesTheArgumentsAsTheyAreAndAnEnvironmentOfExactlyPathAndLanguage) {
  const TemporaryDirectory folder;
  // Prints $0 and each argument in brackets, so an empty argument and spaces are visible.
  const auto arguments = tool(folder, "arguments", "for argument in \"$0\" \"$@\"; do printf '[%s]\\n' \"$argument\"; done\n");
  PosixToolRunner runner;
  // Quotes, an empty string, ${Version}, $HOME and * come back unchanged, which shows that no
  // shell expands them.
  const auto result =
      runner.run(arguments, {"-R=anchor \"x\" and identifier \"y\"", "", "${Version}", "a b", "$HOME", "*"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "[" + arguments.string() +
                               "]\n[-R=anchor \"x\" and identifier \"y\"]\n[]\n[${Version}]\n[a b]\n[$HOME]\n[*]\n");

  ::setenv("CORVANTA_TOOL_RUNNER_TEST", "leaks", 1);
  // A variable set in this process must not reach the tool; env prints exactly the two entries the
  // runner gives.
  const auto environment = runner.run("/usr/bin/env", {});
  ::unsetenv("CORVANTA_TOOL_RUNNER_TEST");
  EXPECT_EQ(environment, (ToolResult{0, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\n"}));
}

TEST(ToolRunner, ReturnsTheStatusAndBothStreamsOfEveryEnding) {
  struct Case {
    std::string name;
    std::string body;
    ToolResult expected;
  };
  // 1048576 bytes; with both streams in one string, the expected output is two mebibytes.
  const std::string mebibyte(1024 * 1024, 'o');
  const std::vector<Case> cases = {
      {"both streams in one", "echo out; echo err >&2; echo out\n", {0, "out\nerr\nout\n"}},
      // More than a pipe holds on each stream: read before the wait, or it would never end.
      {"a mebibyte on each stream", "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' o >&2\n",
       {0, mebibyte + mebibyte}},
      {"a failure", "echo partial; exit 3\n", {3, "partial\n"}},
      {"a signal", "echo before; kill -9 $$\n", {SIGKILL, "before\n"}},
      {"nothing written", "exit 0\n", {0, ""}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const TemporaryDirectory folder;
    PosixToolRunner runner;
    EXPECT_EQ(runner.run(tool(folder, "tool", testCase.body), {}), testCase.expected);
  }
}

TEST(ToolRunner, AToolThatCannotBeRunIsAPlatformError) {
  const TemporaryDirectory folder;
  const auto notExecutable = folder.write("not-executable", "#!/bin/sh\nexit 0\n");
  PosixToolRunner runner;
  // A missing file, a file without the execute bit, and a directory.
  for (const auto& path : {folder.path() / "missing", notExecutable, folder.path()}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(runner.run(path, {}), PlatformError);
  }
  // Not looked up along PATH.
  EXPECT_THROW(runner.run("env", {}), PlatformError);
}

TEST(ToolRunner, AToolThatWritesMoreThanTheLimitIsKilledAndAFailure) {
  const TemporaryDirectory folder;
  // A 1 MiB output limit with 10 seconds of time.
  PosixToolRunner runner(10s, 1024 * 1024);
  // exec makes cat take over the recorded pid, so ended checks the process that flooded.
  const auto flood = tool(folder, "flood", "echo $$ > '" + folder.path().string() + "/pid'; exec cat /dev/zero\n");
  EXPECT_THROW(runner.run(flood, {}), PlatformError);
  EXPECT_TRUE(ended(std::stoi(readFile(folder.path() / "pid"))));
  // Exactly 1048576 bytes still fit: only output beyond the limit is refused.
  EXPECT_EQ(runner.run(tool(folder, "fits", "head -c 1048576 /dev/zero\n"), {}).output.size(), 1024u * 1024u);
}

// Each of these would hold the package manager for ever without a limit. The peer stalls for ten
// minutes; the limit is one second.
TEST(ToolRunner, AToolStillRunningAtTheLimitIsKilledWithItsProcessGroup) {
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the tool hangs with a child", "sleep 600 & echo $! > child; echo $$ > pid; exec sleep 600\n"},
      {"a child keeps the pipe open after the tool ended", "sleep 600 & echo $! > child; echo $$ > pid; exit 0\n"},
      {"the tool closed its output and hangs",
       "sleep 600 >/dev/null 2>&1 & echo $! > child; echo $$ > pid; exec >&- 2>&-; exec sleep 600\n"},
  };
  // Each tool sleeps 600 seconds, so ending near 1 second shows the limit acted.
  constexpr auto limit = 1s;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const TemporaryDirectory folder;
    PosixToolRunner runner(limit);
    // cd into the folder so the pid and child files land where the test reads them.
    const auto hanging = tool(folder, "hanging", "cd '" + folder.path().string() + "'\n" + testCase.body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(runner.run(hanging, {}), PlatformError);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, 60s);
    // The background child must end as well, which shows that the whole group was killed.
    for (const auto* file : {"pid", "child"}) {
      const auto pid = std::stoi(readFile(folder.path() / file));
      EXPECT_TRUE(eventually([&] { return ended(pid); }, 10s)) << file << " " << pid << " still runs";
    }
  }
}

}  // namespace
}  // namespace corvanta::installer
