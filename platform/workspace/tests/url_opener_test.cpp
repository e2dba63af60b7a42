/*
 * Tests XdgURLOpener by running a shell script written into a temporary folder as its program. The
 * script records its argument count, its arguments and its environment in files beside it, then
 * runs a given last line. The tests check that the exit status decides the result, that the URL
 * arrives as one untouched argument, that refused URLs start nothing, that the start limit and
 * close() end the wait, and which variables reach the program.
 */
#include "platform/workspace/url_opener.hpp"

#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::workspace {
namespace {

namespace fs = std::filesystem;

// A missing file yields empty text, which the StalledOpener destructor relies on: atoi then gives
// 0 and nothing is killed.
std::string contentsOf(const fs::path& file) {
  std::ifstream stream(file);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

// A stand-in for the desktop's opener: it writes down its arguments and environment and ends as
// told. Nothing is opened.
class OpenerStandIn {
public:
  // printf writes "$#" and then each argument on its own line, so a single URL gives "1\n<url>\n".
  // owner_all makes the script executable.
  explicit OpenerStandIn(const std::string& ending) {
    const auto script = directory.write(
        "opener", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + (directory.path() / "arguments").string() +
                      "'\nenv > '" + (directory.path() / "environment").string() + "'\n" + ending + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  // The environment defaults to empty, so the program gets only what childEnvironment adds.
  bool open(const std::string& url, std::vector<std::string> environment = {}) {
    XdgURLOpener opener({directory.path() / "opener", std::move(environment), XdgURLOpener::defaultStartLimit});
    return opener.open(url);
  }
  std::filesystem::path program() const { return directory.path() / "opener"; }
  // The arguments file is written first by the script, so it exists only if the program actually
  // started.
  bool ran() const { return fs::exists(directory.path() / "arguments"); }
  std::string arguments() const { return contentsOf(directory.path() / "arguments"); }
  std::string environment() const { return contentsOf(directory.path() / "environment"); }

  platform::foundation::testing::TemporaryDirectory directory;
};

struct EndingRow {
  const char* ending;
  bool opened;
};

// "kill -KILL $$" ends the shell by a signal, so WIFEXITED is false and open fails. For the
// missing program posix_spawn fails, and nothing runs.
TEST(XdgURLOpener, OpensOnlyWhenTheOpenerExitsWithZero) {
  const EndingRow rows[] = {
      {"exit 0", true},
      {"exit 3", false},
      {"kill -KILL $$", false},
  };
  for (const auto& row : rows) {
    OpenerStandIn opener(row.ending);
    EXPECT_EQ(opener.open("https://id.corvanta.example/auth?a=1"), row.opened) << row.ending;
    EXPECT_TRUE(opener.ran()) << row.ending;
  }
  XdgURLOpener missing({"/nonexistent/xdg-open", {}});
  EXPECT_FALSE(missing.open("https://id.corvanta.example/"));
}

// The URL holds a blank, quotes, $(…) and backquotes. It must arrive as exactly one argument, byte
// for byte, and neither command substitution may create a file in the working folder or the
// script's folder.
TEST(XdgURLOpener, TheURLIsOneArgumentThatNoShellReads) {
  OpenerStandIn opener("exit 0");
  const std::string url = "https://x.example/?q=a b&c='$(touch pwned)';`touch pwned2`";
  ASSERT_TRUE(opener.open(url));
  EXPECT_EQ(opener.arguments(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(opener.directory.path() / "pwned"));
}

// The four URLs are refused in turn: the empty one, one that begins with "-", one with a newline
// (below 0x20) and one with DEL (0x7F).
TEST(XdgURLOpener, AURLThatCouldBeReadAsAnOptionOrHoldsControlCharactersStartsNothing) {
  for (const std::string& url : {std::string(), std::string("--help"), std::string("https://x/\nmore"),
                                std::string("https://x/\x7f")}) {
    OpenerStandIn opener("exit 0");
    EXPECT_FALSE(opener.open(url)) << url;
    EXPECT_FALSE(opener.ran()) << url;
  }
}

// An opener that stays with the browser it started, far longer than anyone waits; ended by the
// test through the process identifier it writes down.
constexpr auto openerStall = std::chrono::seconds(120);

class StalledOpener {
public:
  // The script writes its pid beside itself and then execs sleep under that same pid, so the
  // destructor's SIGKILL ends the sleeping process.
  StalledOpener() : opener_("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep " + std::to_string(openerStall.count())) {}
  ~StalledOpener() {
    if (const auto pid = std::atoi(contentsOf(opener_.directory.path() / "pid").c_str()); pid > 0) ::kill(pid, SIGKILL);
  }
  StalledOpener(const StalledOpener&) = delete;
  StalledOpener& operator=(const StalledOpener&) = delete;

  std::filesystem::path program() const { return opener_.program(); }
  // The pid file exists only once the script has started.
  bool running() const { return fs::exists(opener_.directory.path() / "pid"); }

private:
  OpenerStandIn opener_;
};

// The opener still runs at 300 ms, so it counts as opened. Because the wait is rounded up, it
// lasts at least the limit, and it must stay well under the 120 s stall.
TEST(XdgURLOpener, AnOpenerStillRunningAtTheStartLimitHasOpenedAndIsWaitedForNoLonger) {
  const StalledOpener stalled;
  constexpr auto limit = std::chrono::milliseconds(300);
  XdgURLOpener xdg({stalled.program(), {}, limit});
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(xdg.open("https://id.corvanta.example/auth"));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, limit);
  EXPECT_LT(waited, openerStall / 4);
}

// The start limit equals the stall, so only close() can end the wait. answer starts true, so a
// false result proves that open() returned false. After close(), a new call is refused at once.
TEST(XdgURLOpener, CloseEndsEveryWaitAtOnceAndRefusesLaterCalls) {
  const StalledOpener stalled;
  XdgURLOpener xdg({stalled.program(), {}, std::chrono::duration_cast<std::chrono::milliseconds>(openerStall)});
  std::atomic<bool> answer = true;
  const auto asked = std::chrono::steady_clock::now();
  std::thread waiting([&] { answer = xdg.open("https://id.corvanta.example/auth"); });
  ASSERT_TRUE(platform::foundation::testing::eventually([&] { return stalled.running(); }, std::chrono::seconds(60)));
  xdg.close();
  waiting.join();
  EXPECT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, openerStall / 4);
  EXPECT_FALSE(xdg.open("https://id.corvanta.example/auth"));
}

// XDG_RUNTIME_DIR passes by its prefix, and the given PATH is replaced by the fixed one. The
// dropped names are searched for in the whole recorded environment, including the user's
// "/home/u/bin" search path.
TEST(XdgURLOpener, TheOpenerGetsTheSessionsVariablesAndAFixedSearchPathOnly) {
  OpenerStandIn opener("exit 0");
  ASSERT_TRUE(opener.open("https://x.example/", {"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0",
                                                 "XDG_RUNTIME_DIR=/run/user/1000", "HOME=/home/u",
                                                 "LD_PRELOAD=/tmp/evil.so", "PATH=/home/u/bin:/usr/bin",
                                                 "CORVANTA_SECRET=1", "=odd", "NOEQUALS"}));
  const auto environment = opener.environment();
  for (const auto* kept : {"DISPLAY=:1\n", "WAYLAND_DISPLAY=wayland-0\n", "XDG_RUNTIME_DIR=/run/user/1000\n",
                           "HOME=/home/u\n", "PATH=/usr/local/bin:/usr/bin:/bin\n"}) {
    EXPECT_NE(environment.find(kept), std::string::npos) << kept;
  }
  for (const auto* dropped : {"LD_PRELOAD", "/home/u/bin", "CORVANTA_SECRET", "NOEQUALS"}) {
    EXPECT_EQ(environment.find(dropped), std::string::npos) << dropped;
  }
}

}  // namespace
}  // namespace platform::workspace
