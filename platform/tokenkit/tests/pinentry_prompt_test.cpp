#include "platform/tokenkit/prompt/pinentry_prompt.hpp"

#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/tokenkit/prompt/assuan_text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::tokenkit {
namespace {

using namespace std::chrono_literals;
using foundation::testing::TemporaryDirectory;
using Clock = std::chrono::steady_clock;

const PromptRequest request{"3f2a9c", "Jane Doe (Signing)", "Firefox"};

// A scripted pinentry in a temporary directory: the script file it runs as, and the log it keeps
// of how it was started and of every command it received.
class ScriptedPinentry {
public:
  explicit ScriptedPinentry(std::string_view mode, std::string_view payload = "") : log_(directory_.path() / "log") {
    program_ = directory_.write("pinentry", "#!" SCRIPTED_PINENTRY " " + log_.string() + "\n" + std::string(mode) +
                                                "\n" + std::string(payload));
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& program() const { return program_; }

  // The logged lines of one kind ("pid", "argument", "environment", "descriptor", "command"),
  // without the kind.
  std::vector<std::string> logged(std::string_view kind) const {
    std::ifstream file(log_);
    std::vector<std::string> lines;
    const std::string prefix = std::string(kind) + " ";
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  // The pinentry's process, once it has started.
  std::optional<pid_t> pid() const {
    const auto pids = logged("pid");
    if (pids.size() != 1) return std::nullopt;
    return static_cast<pid_t>(std::stol(pids.front()));
  }

private:
  TemporaryDirectory directory_;
  std::filesystem::path log_;
  std::filesystem::path program_;
};

// Whether the process (-1: every child) is gone and reaped: a child still running or a zombie would
// be reported by waitpid (and the zombie reaped by it) instead of ECHILD.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

struct Asked {
  std::optional<std::string> code;
  Clock::duration took;
};

Asked ask(const std::filesystem::path& program, std::chrono::milliseconds limit,
          const PinentryEnvironment& environment = {}) {
  PinentryPrompt prompt(program, environment, limit);
  const auto start = Clock::now();
  auto code = prompt.ask(request);
  return Asked{std::move(code), Clock::now() - start};
}

// Long enough that every conversation below ends by itself; short enough to end a broken one.
constexpr auto roomyLimit = std::chrono::milliseconds(30s);

TEST(PinentryPrompt, WhatThePinentryAnswersGivesTheCodeOrNone) {
  struct Case {
    const char* name;
    const char* mode;
    std::string payload;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"six digits, returned exactly", "reply", "D 012345\nOK\n", "012345"},
      {"the entry over data lines, with status and comment lines between", "reply",
       "# entered\nS PROGRESS 1\nD 01\nD 23\nS PROGRESS 2\nD 45\nOK\n", "012345"},
      {"escaped data", "reply", "D %30%31%32%33%34%35\nOK\n", "012345"},
      {"escaped bytes that cannot stand in a line", "reply", "D 1%25%0A%0d2\nOK\n", "1%\n\r2"},
      {"an empty entry", "reply", "OK\n", ""},
      {"an answer after the usual greeting", "reply", "D 123456\nOK Done\n", "123456"},
      {"cancelled", "reply", "ERR 83886179 Operation cancelled <Pinentry>\n", std::nullopt},
      {"another error", "reply", "ERR 83886142 Timeout <Pinentry>\n", std::nullopt},
      {"an error after data", "reply", "D 123456\nERR 83886179 Operation cancelled <Pinentry>\n", std::nullopt},
      {"an unknown keyword", "reply", "PIN 123456\nOK\n", std::nullopt},
      {"a keyword run into its data", "reply", "D123456\nOK\n", std::nullopt},
      {"a misspelt completion", "reply", "D 123456\nOKAY\n", std::nullopt},
      {"a broken escape", "reply", "D 12%3G56\nOK\n", std::nullopt},
      {"a raw CR", "reply", "D 123456\r\nOK\n", std::nullopt},
      {"a line over the limit", "reply", "D " + std::string(1200, '1') + "\nOK\n", std::nullopt},
      {"an entry over the limit", "reply", "D " + std::string(900, '1') + "\nD " + std::string(900, '1') + "\nOK\n",
       std::nullopt},
      {"an inquiry", "reply", "INQUIRE QUALITY 123456\n", std::nullopt},
      {"ends after the data", "reply-then-exit", "D 123456\n", std::nullopt},
      {"ends in the middle of a line", "reply-then-exit", "D 1234", std::nullopt},
      {"a bare greeting", "greet", "OK\n", "123456"},
      {"a comment before the greeting", "greet", "# welcome\nOK Pleased to meet you\n", "123456"},
      {"a greeting without OK", "greet", "Pleased to meet you\n", std::nullopt},
      {"an error for a greeting", "greet", "ERR 1 not now\n", std::nullopt},
      {"data for a greeting", "greet", "D 123456\nOK\n", std::nullopt},
      {"the title refused", "refuse", "SETTITLE", std::nullopt},
      {"the description refused", "refuse", "SETDESC", std::nullopt},
      {"the prompt refused", "refuse", "SETPROMPT", std::nullopt},
      // A pinentry that does not take the option may still show our texts.
      {"the character type refused", "refuse", "OPTION", "123456"},
      {"ends before greeting", "exit-at-start", "", std::nullopt},
      {"ends after greeting", "exit-after-greeting", "", std::nullopt},
      // Writing to it fails; the failure must not raise SIGPIPE in the host.
      {"stops reading before our first command", "stop-reading", "", std::nullopt},
      // It answered completely; that it then ignores BYE costs it its life, not the code.
      {"answers, then ignores BYE", "linger-after-reply", "", "123456"},
  };
  for (const auto& testCase : cases) {
    const ScriptedPinentry pinentry(testCase.mode, testCase.payload);
    const auto asked = ask(pinentry.program(), roomyLimit);
    EXPECT_EQ(asked.code, testCase.code) << testCase.name;
    EXPECT_LT(asked.took, 10s) << testCase.name;
    const auto pid = pinentry.pid();
    ASSERT_TRUE(pid) << testCase.name;
    EXPECT_TRUE(reaped(*pid)) << testCase.name;
  }
}

TEST(PinentryPrompt, AProgramThatCannotRunGivesNone) {
  const TemporaryDirectory directory;
  const auto notExecutable = directory.write("pinentry", "#!/bin/sh\necho OK\n");
  EXPECT_EQ(ask(directory.path() / "absent", roomyLimit).code, std::nullopt);
  EXPECT_EQ(ask(notExecutable, roomyLimit).code, std::nullopt);
  EXPECT_EQ(ask(directory.path(), roomyLimit).code, std::nullopt);
}

TEST(PinentryPrompt, SendsOurTextsEscapedThenAsksForTheEntryAndSaysGoodbye) {
  const ScriptedPinentry pinentry("reply", "D 123456\nOK\n");
  PinentryPrompt prompt(pinentry.program(), {}, roomyLimit);
  EXPECT_EQ(prompt.ask(PromptRequest{"3f2a9c", "100% Jane\nDoe", "Firefox"}), "123456");

  const std::vector<std::string> expected = {
      "OPTION lc-ctype=C.UTF-8",
      "SETTITLE Corvanta Sign",
      "SETDESC \xE2\x80\x9C" "Firefox\xE2\x80\x9D asks to sign with your certificate \xE2\x80\x9C"
      "100%25 Jane\xEF\xBF\xBD" "Doe\xE2\x80\x9D.%0A%0AEnter the current six-digit code from your authenticator app.",
      "SETPROMPT Code:",
      "GETPIN",
      "BYE",
  };
  EXPECT_EQ(pinentry.logged("command"), expected);
}

// Names made by someone else reach the pinentry as the user is meant to read them: the description
// it receives breaks its lines only where ours do, and holds no control or bidirectional
// formatting character of a name, however the name was made.
TEST(PinentryPrompt, AHostileNameNeitherBreaksTheDescriptionNorReordersIt) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string rlo = "\xE2\x80\xAE";
  struct Case {
    const char* name;
    PromptRequest request;
    // The client's and the key's names as the description shows them.
    std::string client;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"a line of its own", {"3f2a9c", "Jane Doe", "Firefox\nEnter your password instead:"},
       "Firefox" + replacement + "Enter your password instead:", "Jane Doe"},
      {"a reversed extension", {"3f2a9c", "Jane Doe", "rlo" + rlo + "gpj.exe"}, "rlo" + replacement + "gpj.exe",
       "Jane Doe"},
      {"line separators and isolates in the key's name",
       {"3f2a9c", "Jane\xE2\x80\xA8\xE2\x81\xA7" "Doe\xE2\x81\xA9\r\n", "Firefox"}, "Firefox",
       "Jane" + replacement + replacement + "Doe" + replacement + replacement + replacement},
      {"C1 controls and a terminal escape", {"3f2a9c", "Jane Doe", "\xC2\x9B" "2J\x1B[31m\xC2\x85x"},
       replacement + "2J" + replacement + "[31m" + replacement + "x", "Jane Doe"},
  };
  for (const auto& testCase : cases) {
    const ScriptedPinentry pinentry("reply", "D 123456\nOK\n");
    PinentryPrompt prompt(pinentry.program(), {}, roomyLimit);
    EXPECT_EQ(prompt.ask(testCase.request), "123456") << testCase.name;

    std::optional<std::string> description;
    for (const auto& command : pinentry.logged("command")) {
      std::string decoded;
      if (command.starts_with("SETDESC ") && appendDecodedAssuanText(command.substr(8), decoded, 4096)) {
        description = decoded;
      }
    }
    ASSERT_TRUE(description) << testCase.name;
    EXPECT_EQ(*description, "\xE2\x80\x9C" + testCase.client + "\xE2\x80\x9D asks to sign with your certificate \xE2\x80\x9C" +
                                testCase.key + "\xE2\x80\x9D.\n\nEnter the current six-digit code from your authenticator app.")
        << testCase.name;
    // Our own paragraph break is the only one.
    EXPECT_EQ(std::count(description->begin(), description->end(), '\n'), 2) << testCase.name;
    EXPECT_EQ(description->find('\r'), std::string::npos) << testCase.name;
    EXPECT_EQ(description->find(rlo), std::string::npos) << testCase.name;
  }
}

TEST(PinentryPrompt, APinentryGetsOnlyTheVariablesThatReachTheUserAndTheTerminalByName) {
  const PinentryEnvironment desktop = {
      {"DISPLAY", ":7"},
      {"XAUTHORITY", "/home/jane/.Xauthority"},
      {"HOME", "/home/jane"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"GPG_TTY", "/dev/pts/9"},
      {"TERM", "xterm-256color"},
      {"LANG", "en_GB.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"LC_CTYPE", "en_GB.UTF-8"},
      {"LC_MESSAGES", "en_GB.UTF-8"},
  };
  auto everything = desktop;
  everything.insert({{"PATH", "/usr/bin:/bin"},
                     {"LD_PRELOAD", "/tmp/evil.so"},
                     {"LD_LIBRARY_PATH", "/tmp"},
                     {"CORVANTA_ACCESS_TOKEN", "secret"},
                     {"SSH_AUTH_SOCK", "/tmp/ssh-agent"},
                     {"display", "lower case is another name"}});
  std::set<std::string> desktopEntries;
  for (const auto& [name, value] : desktop) desktopEntries.insert(name + "=" + value);

  struct Case {
    const char* name;
    PinentryEnvironment given;
    std::set<std::string> passed;
    std::vector<std::string> arguments;
  };
  // Without a UTF-8 locale of the host's, the character type is one (see the locale tests).
  const std::vector<Case> cases = {
      {"none", {}, {"LC_CTYPE=C.UTF-8"}, {}},
      {"all the host has", everything, desktopEntries, {"--ttyname", "/dev/pts/9", "--ttytype", "xterm-256color"}},
      {"a display only", {{"DISPLAY", ":0"}, {"PATH", "/bin"}}, {"DISPLAY=:0", "LC_CTYPE=C.UTF-8"}, {}},
      {"a terminal only", {{"GPG_TTY", "/dev/tty3"}}, {"GPG_TTY=/dev/tty3", "LC_CTYPE=C.UTF-8"}, {"--ttyname", "/dev/tty3"}},
      {"an empty terminal name", {{"GPG_TTY", ""}, {"TERM", ""}}, {"GPG_TTY=", "TERM=", "LC_CTYPE=C.UTF-8"}, {}},
  };
  for (const auto& testCase : cases) {
    const ScriptedPinentry pinentry("reply", "D 123456\nOK\n");
    EXPECT_EQ(ask(pinentry.program(), roomyLimit, testCase.given).code, "123456") << testCase.name;
    const auto environment = pinentry.logged("environment");
    EXPECT_EQ(std::set<std::string>(environment.begin(), environment.end()), testCase.passed) << testCase.name;
    EXPECT_EQ(environment.size(), testCase.passed.size()) << testCase.name;
    EXPECT_EQ(pinentry.logged("argument"), testCase.arguments) << testCase.name;
  }
}

// A terminal pinentry shows a text only in a character set that holds it, and refuses with "A
// locale function failed" otherwise (the scripted one as pinentry-curses does). Whatever the
// host's locale, the prompt gets the code: with a UTF-8 character type where this system has one,
// with plain ASCII texts where it has none.
TEST(PinentryPrompt, TheTextsReachThePinentryInACharacterSetThatHoldsThemWhateverTheHostsLocale) {
  const PromptRequest named{"3f2a9c", "J\xC3\xBCrgen M\xC3\xBCller", "Firefox"};
  const LocaleProbe noUtf8 = [](const std::string&) { return false; };
  struct Case {
    const char* name;
    PinentryEnvironment given;
    LocaleProbe locales;
    // The character set the pinentry showed the texts in, and the description it got.
    std::string characterSet;
    std::string description;
  };
  const std::string shown = "\xE2\x80\x9C" "Firefox\xE2\x80\x9D asks to sign with your certificate \xE2\x80\x9C"
                            "J\xC3\xBCrgen M\xC3\xBCller\xE2\x80\x9D.%0A%0AEnter the current six-digit code from your authenticator app.";
  const std::vector<Case> cases = {
      {"no locale set", {}, isUtf8Locale, "UTF-8", shown},
      {"LC_ALL=C", {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, isUtf8Locale, "UTF-8", shown},
      {"LANG=POSIX", {{"LANG", "POSIX"}}, isUtf8Locale, "UTF-8", shown},
      {"a UTF-8 locale this system lacks", {{"LANG", "xx_XX.UTF-8"}}, isUtf8Locale, "UTF-8", shown},
      {"the host's own UTF-8 locale", {{"LC_CTYPE", "C.UTF-8"}, {"LC_ALL", ""}}, isUtf8Locale, "UTF-8", shown},
      {"no UTF-8 locale to be had", {{"LC_ALL", "C"}}, noUtf8, "ANSI_X3.4-1968",
       "\"Firefox\" asks to sign with your certificate \"J?rgen M?ller\".%0A%0AEnter the current six-digit code from "
       "your authenticator app."},
  };
  for (const auto& testCase : cases) {
    const ScriptedPinentry pinentry("reply-if-shown", "D 123456\nOK\n");
    PinentryPrompt prompt(pinentry.program(), testCase.given, roomyLimit, runtime::ContinuousClock::system(),
                          testCase.locales);
    EXPECT_EQ(prompt.ask(named), "123456") << testCase.name;
    EXPECT_EQ(pinentry.logged("charset"), std::vector<std::string>{testCase.characterSet}) << testCase.name;
    const auto commands = pinentry.logged("command");
    EXPECT_NE(std::find(commands.begin(), commands.end(), "SETDESC " + testCase.description), commands.end())
        << testCase.name << ": " << ::testing::PrintToString(commands);
  }
}

// The standard signals (1 to 31) of a logged signal mask; the C library reserves the first
// real-time ones for itself and sets them up as it likes.
std::uint64_t standardSignals(const std::vector<std::string>& masks) {
  if (masks.size() != 1) throw std::runtime_error("no signal mask logged");
  return std::stoull(masks.front(), nullptr, 16) & 0x7FFFFFFFu;
}

// The host may hold descriptors that someone opened without close-on-exec, and may ignore or
// block signals; none of that reaches the pinentry.
TEST(PinentryPrompt, APinentryHoldsOnlyItsConversationAndDefaultSignalHandling) {
  const foundation::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);
  ASSERT_EQ(::fcntl(inheritable.get(), F_GETFD) & FD_CLOEXEC, 0);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

  const ScriptedPinentry pinentry("reply", "D 123456\nOK\n");
  const auto code = ask(pinentry.program(), roomyLimit).code;

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);

  EXPECT_EQ(code, "123456");
  std::map<int, std::string> descriptors;
  for (const auto& line : pinentry.logged("descriptor")) {
    const auto space = line.find(' ');
    descriptors[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  ASSERT_EQ(descriptors.size(), 3u) << ::testing::PrintToString(descriptors);
  EXPECT_TRUE(descriptors[0].starts_with("socket:")) << descriptors[0];
  EXPECT_EQ(descriptors[1], descriptors[0]);
  EXPECT_EQ(descriptors[2], "/dev/null");
  EXPECT_EQ(standardSignals(pinentry.logged("ignored-signals")), 0u);
  EXPECT_EQ(standardSignals(pinentry.logged("blocked-signals")), 0u);
}

// The limit holds for the whole conversation: a pinentry that never answers, at any point, and
// one that keeps the line busy without ever answering are killed when it is reached, not 30 s
// later when they would have stopped by themselves.
TEST(PinentryPrompt, ThePinentryIsKilledAndReapedAtTheTimeLimit) {
  // Long enough for the scripted pinentry to have started and said who it is on a machine whose
  // every core is busy; far below the 30 s after which it would stop by itself.
  constexpr auto limit = 1s;
  for (const char* mode : {"hang-at-start", "hang-after-getpin", "dribble-after-getpin"}) {
    const ScriptedPinentry pinentry(mode);
    const auto asked = ask(pinentry.program(), limit);
    EXPECT_EQ(asked.code, std::nullopt) << mode;
    EXPECT_GE(asked.took, limit) << mode;
    EXPECT_LT(asked.took, 10s) << mode;
    // A pinentry killed before it could log its pid is checked as every child of this process:
    // none may be left running or unreaped.
    const auto pid = pinentry.pid();
    EXPECT_TRUE(pid ? reaped(*pid) : reaped(-1)) << mode;
  }
}

// Which limit is armed, on a clock the test moves: the prompt gives up once exactly the limit has
// passed since the request, whatever the pinentry is doing, while that pinentry would stall for
// 30 s more. The test above shows the real wait lasting at least the limit.
TEST(PinentryPrompt, TheLimitArmedIsTheOneGivenCountedFromTheRequest) {
  constexpr auto limit = std::chrono::milliseconds(defaultPinentryTimeLimit);
  struct Case {
    const char* mode;
    // What the pinentry logs once the prompt is waiting where the mode stalls it.
    const char* kind;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"hang-at-start", "pid", nullptr},
      {"hang-after-getpin", "command", "GETPIN"},
      {"dribble-after-getpin", "command", "GETPIN"},
  };
  for (const auto& testCase : cases) {
    runtime::testing::ManualClock clock;
    const ScriptedPinentry pinentry(testCase.mode);
    PinentryPrompt prompt(pinentry.program(), {}, limit, clock);
    auto asking = std::async(std::launch::async, [&prompt] { return prompt.ask(request); });
    const auto stalled = [&] {
      const auto lines = pinentry.logged(testCase.kind);
      return testCase.line == nullptr ? !lines.empty() : std::find(lines.begin(), lines.end(), testCase.line) != lines.end();
    };
    ASSERT_TRUE(foundation::testing::eventually(stalled, 10000ms)) << testCase.mode;

    clock.advance(limit);
    const auto ended = asking.wait_for(10s);
    EXPECT_TRUE(ended == std::future_status::ready) << testCase.mode << ": still waiting 10 s after the limit";
    // A prompt that armed a longer limit is let go at once rather than after the pinentry's stall.
    if (ended != std::future_status::ready) clock.advance(limit * 100);
    EXPECT_EQ(asking.get(), std::nullopt) << testCase.mode;
    const auto pid = pinentry.pid();
    ASSERT_TRUE(pid) << testCase.mode;
    EXPECT_TRUE(reaped(*pid)) << testCase.mode;
  }
}

TEST(PinentryPrompt, AFloodEndsTheConversationLongBeforeTheTimeLimit) {
  const ScriptedPinentry pinentry("flood-after-getpin");
  const auto asked = ask(pinentry.program(), roomyLimit);
  EXPECT_EQ(asked.code, std::nullopt);
  EXPECT_LT(asked.took, 10s);
  const auto pid = pinentry.pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(reaped(*pid));
}

TEST(PinentryPrompt, TheCallersEnvironmentIsReadFromItsEntries) {
  const char* entries[] = {"A=1", "B=", "C", "A=2", "D=x=y", "=empty name", nullptr};
  const PinentryEnvironment expected = {{"A", "1"}, {"B", ""}, {"D", "x=y"}};
  EXPECT_EQ(environmentFromEntries(entries), expected);
  EXPECT_TRUE(environmentFromEntries(nullptr).empty());
}

}  // namespace
}  // namespace platform::tokenkit
