/*
 * Tests that the foreground hint monitor records which application was in front, and when, from
 * workspace events, then answers attribution queries with that history. Each fixture test runs the
 * monitor on one io_context with a fake workspace, a settable tick source and a fake browser
 * check. Workspace events only reach the monitor when `deliver` or `onMain` runs that context.
 * `attributionAfter` moves the clock and then queries the monitor, so the order of activations,
 * clock moves and deliveries decides each expected answer.
 */
#include "token-support/app/mac_foreground_hint_monitor.hpp"

#include "platform/runtime/testing/run_until.hpp"
#include "platform/workspace/application_identity.hpp"
#include "platform/workspace/testing/fake_workspace.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvanta {
namespace {

using platform::workspace::RunningApplication;
using platform::workspace::WorkspaceEvent;
using platform::workspace::testing::FakeWorkspace;
using Kind = WorkspaceEvent::Kind;

// Tick source the test moves by hand. It starts at 1'000'000'000'000 nanoseconds, so a request
// made some seconds after a recorded event never falls below zero.
class SetTicks final : public TickSource {
public:
  std::uint64_t now() const override { return now_; }
  Timebase timebase() const override { return Timebase{}; }
  // Seconds become whole nanoseconds, truncated. For example, 1.5 adds 1'500'000'000.
  void advanceSeconds(double seconds) { now_ += static_cast<std::uint64_t>(seconds * 1e9); }

private:
  std::uint64_t now_ = 1'000'000'000'000;
};

// Which processes pass their browser's check, and every check asked for with its row's browser.
class FakeBrowserCheck {
public:
  std::set<pid_t> passing;
  std::vector<std::pair<pid_t, std::string>> calls;

  // The callable captures this object by pointer, so `passing` and `calls` stay live to the
  // monitor. The check object must outlive the monitor.
  MacForegroundHintMonitor::BrowserCheck function() {
    return [this](pid_t pid, const MacForegroundHintMonitor::RecognizedBrowser& browser) {
      calls.emplace_back(pid, std::string(browser.bundleID));
      return passing.contains(pid);
    };
  }
};

const RunningApplication chromeApp{10, "com.google.Chrome", 500};
const RunningApplication firefoxApp{11, "org.mozilla.firefox", 501};
const RunningApplication editorApp{20, "org.gnome.gedit", 502};
const RunningApplication pinentryApp{30, "org.gnupg.pinentry-gnome3", 503};

const SigningAttribution chrome("com.google.Chrome", true);
const SigningAttribution firefox("org.mozilla.firefox", true);
const SigningAttribution editor("org.gnome.gedit", false);

class ForegroundHintMonitorTest : public ::testing::Test {
protected:
  // Chrome and Firefox pass their checks by default. All four applications are running, so
  // activations by pid can be looked up.
  ForegroundHintMonitorTest() {
    check.passing = {chromeApp.processIdentifier, firefoxApp.processIdentifier};
    workspace.setRunning(chromeApp);
    workspace.setRunning(firefoxApp);
    workspace.setRunning(editorApp);
    workspace.setRunning(pinentryApp);
  }

  // The monitor is used on the main executor only.
  void onMain(const std::function<void()>& action) {
    // Posting and then running the context makes the action run on the context's thread, after any
    // events queued before it.
    bool done = false;
    boost::asio::post(main, [&] {
      action();
      done = true;
    });
    // An ASSERT inside a helper only leaves the helper, so a hung action stops this helper but not
    // the calling test.
    ASSERT_TRUE(platform::runtime::testing::runUntil(main, [&] { return done; }));
  }

  // Lets the events sent so far reach the monitor.
  void deliver() { onMain([] {}); }

  SigningAttribution attributionAfter(double seconds) {
    // The request time is taken before the clock moves, so it equals the new `now`. A query at 0
    // asks about the present moment.
    const auto request = TokenClock::now(ticks) + static_cast<std::uint64_t>(seconds * 1e9);
    ticks.advanceSeconds(seconds);
    std::optional<SigningAttribution> result;
    onMain([&] { result = monitor.attribution(request); });
    // `value()` throws if `onMain` gave up before the action ran.
    return result.value();
  }

  std::size_t eventCount() {
    std::size_t count = 0;
    onMain([&] { count = monitor.history().events().size(); });
    return count;
  }

  boost::asio::io_context main;
  FakeWorkspace workspace{main.get_executor()};
  SetTicks ticks;
  FakeBrowserCheck check;
  // Declared last, so it is built after everything it is given and destroyed before them.
  MacForegroundHintMonitor monitor{workspace, check.function(), ticks};
};

TEST_F(ForegroundHintMonitorTest, StartRecordsTheApplicationInFront) {
  workspace.setFrontmost(chromeApp);
  onMain([&] { monitor.start(); });
  EXPECT_TRUE(monitor.isStarted());
  EXPECT_EQ(attributionAfter(2), chrome);
  // A single check call shows that start looked up the front application once.
  EXPECT_EQ(check.calls, (std::vector<std::pair<pid_t, std::string>>{{10, "com.google.Chrome"}}));
}

TEST_F(ForegroundHintMonitorTest, RecordsEachActivationWithTheApplicationLookedUpAgain) {
  onMain([&] { monitor.start(); });
  // Start alone records one event, the front application, even when none was set.
  EXPECT_EQ(eventCount(), 1U);

  ticks.advanceSeconds(1);
  workspace.activate(editorApp.processIdentifier);
  deliver();
  EXPECT_EQ(attributionAfter(1), editor);

  workspace.activate(firefoxApp.processIdentifier);
  deliver();
  EXPECT_EQ(attributionAfter(1), firefox);

  // Gone by the time the activation arrives: recorded, but without an identifier.
  workspace.activate(chromeApp.processIdentifier);
  // Quitting before delivery means the lookup made when the event arrives finds no such process.
  workspace.quit(chromeApp.processIdentifier);
  deliver();
  EXPECT_EQ(attributionAfter(1), SigningAttribution::unknown);
  EXPECT_EQ(eventCount(), 4U);

  // An activation that names no process records nothing.
  ticks.advanceSeconds(1);
  workspace.send(WorkspaceEvent{Kind::didActivateApplication, std::nullopt});
  deliver();
  EXPECT_EQ(eventCount(), 4U);
}

// Firefox was in front one second before pinentry came forward. Ten seconds later Firefox is still
// credited. A further 25 seconds later the answer is unknown.
TEST_F(ForegroundHintMonitorTest, APromptAgentInFrontPassesTheRequestToTheBrowserBehindIt) {
  workspace.setFrontmost(firefoxApp);
  onMain([&] { monitor.start(); });
  ticks.advanceSeconds(1);
  workspace.activate(pinentryApp.processIdentifier);
  deliver();
  EXPECT_EQ(attributionAfter(10), firefox);
  EXPECT_EQ(attributionAfter(25), SigningAttribution::unknown);
}

TEST_F(ForegroundHintMonitorTest, EveryPromptAgentOfThisDesktopIsASystemPrompt) {
  const auto& prompts = MacForegroundHintMonitor::systemPromptBundleIDs;
  // Every pinentry variant the workspace knows must be listed as a system prompt. Otherwise it
  // would be credited itself instead of the browser behind it.
  for (const auto& known : platform::workspace::knownExecutables()) {
    if (!known.identifier.starts_with("org.gnupg.pinentry")) continue;
    EXPECT_NE(std::ranges::find(prompts, known.identifier), prompts.end()) << known.identifier;
  }
}

// A process of an installed browser is named by the workspace as its row's browser; otherwise the
// check of the row would never be asked.
TEST(ForegroundHintMonitor, EveryInstalledPathOfABrowserIsKnownToTheWorkspaceAsThatBrowser) {
  for (const auto& browser : MacForegroundHintMonitor::recognizedBrowsers) {
    for (const auto path : browser.installedPaths) {
      EXPECT_EQ(platform::workspace::identifierForExecutable(path), std::string(browser.bundleID)) << path;
    }
  }
}

struct SessionRow {
  Kind kind;
  // The application in front after the event, when the event records it.
  std::optional<SigningAttribution> recorded;
};

TEST_F(ForegroundHintMonitorTest, SleepAndTheSessionsEndEmptyTheHistoryAndWakeAndItsReturnStartItAgain) {
  const SessionRow rows[] = {
      {Kind::willSleep, std::nullopt},
      {Kind::sessionDidResignActive, std::nullopt},
      {Kind::didWake, editor},
      {Kind::sessionDidBecomeActive, editor},
  };
  // The monitor is restarted on each row, so each row begins with Chrome recorded. Editor is made
  // frontmost before the event, so a row that records anything records editor.
  for (const auto& row : rows) {
    workspace.setFrontmost(chromeApp);
    onMain([&] { monitor.start(); });
    ticks.advanceSeconds(1);
    workspace.setFrontmost(editorApp);
    workspace.send(WorkspaceEvent{row.kind, std::nullopt});
    deliver();
    std::vector<ForegroundHintHistory::Event> events;
    onMain([&] { events = monitor.history().events(); });
    if (row.recorded) {
      ASSERT_EQ(events.size(), 1U) << static_cast<int>(row.kind);
      EXPECT_EQ(events.front().attribution, *row.recorded);
      // The recorded event is stamped with the tick count at delivery, which is the current `now`.
      EXPECT_EQ(events.front().ticks, ticks.now());
    } else {
      EXPECT_TRUE(events.empty()) << static_cast<int>(row.kind);
    }
    // What was in front before the event is forgotten either way.
    EXPECT_NE(attributionAfter(0), chrome) << static_cast<int>(row.kind);
  }
}

TEST_F(ForegroundHintMonitorTest, StopRemovesTheObserverAndTheHistory) {
  workspace.setFrontmost(chromeApp);
  onMain([&] { monitor.start(); });
  // A second start is harmless: there is still one observer and one recorded event.
  onMain([&] { monitor.start(); });
  EXPECT_EQ(workspace.observerCount(), 1U);
  EXPECT_EQ(eventCount(), 1U);

  // The activation is queued before `stop` runs and delivered after it, so a stopped monitor must
  // ignore it.
  workspace.activate(editorApp.processIdentifier);
  onMain([&] { monitor.stop(); });
  deliver();
  EXPECT_FALSE(monitor.isStarted());
  EXPECT_EQ(workspace.observerCount(), 0U);
  EXPECT_EQ(eventCount(), 0U);
  EXPECT_EQ(attributionAfter(1), SigningAttribution::unknown);
}

TEST(ForegroundHintMonitor, ADestroyedMonitorObservesNothing) {
  boost::asio::io_context main;
  FakeWorkspace workspace(main.get_executor());
  {
    // No browser check is passed, and none is needed because nothing is in front.
    MacForegroundHintMonitor monitor(workspace, nullptr);
    boost::asio::post(main, [&] { monitor.start(); });
    main.run();
    EXPECT_EQ(workspace.observerCount(), 1U);
  }
  EXPECT_EQ(workspace.observerCount(), 0U);
}

struct BrowserRow {
  RunningApplication application;
  bool passes;
  SigningAttribution expected;
  bool checked;
};

TEST_F(ForegroundHintMonitorTest, ABrowserIsRecognisedOnlyWhenItsProcessPassesTheCheckOfItsRow) {
  // Rows cover a pass and a failure for Chrome, plus Safari. Non-browsers are never checked, and
  // neither is a lowercase identifier, which shows the match is case sensitive. A missing
  // identifier and pid 0 are also never checked.
  const BrowserRow rows[] = {
      {{40, "com.google.Chrome", 1}, true, chrome, true},
      {{41, "com.google.Chrome", 1}, false, SigningAttribution("com.google.Chrome", false), true},
      {{42, "org.mozilla.firefox", 1}, true, firefox, true},
      {{43, "com.apple.Safari", 1}, true, SigningAttribution("com.apple.Safari", true), true},
      // Only the browsers of the table are checked.
      {{44, "org.gnome.gedit", 1}, true, editor, false},
      {{45, "com.google.chrome", 1}, true, SigningAttribution("com.google.chrome", false), false},
      {{46, std::nullopt, 1}, true, SigningAttribution::unknown, false},
      {{0, "com.google.Chrome", 1}, true, SigningAttribution("com.google.Chrome", false), false},
  };
  for (const auto& row : rows) {
    // Check state is cleared per row, so the expected calls belong to that row's start alone.
    check.calls.clear();
    check.passing.clear();
    if (row.passes) check.passing.insert(row.application.processIdentifier);
    workspace.setFrontmost(row.application);
    onMain([&] { monitor.start(); });
    EXPECT_EQ(attributionAfter(1), row.expected) << row.application.processIdentifier;
    if (row.checked) {
      const std::vector<std::pair<pid_t, std::string>> expected{
          {row.application.processIdentifier, *row.application.bundleIdentifier}};
      EXPECT_EQ(check.calls, expected) << row.application.processIdentifier;
    } else {
      EXPECT_TRUE(check.calls.empty()) << row.application.processIdentifier;
    }
  }
}

TEST_F(ForegroundHintMonitorTest, ABrowserProcessIsCheckedOnceUntilItsIdentifierNamesAnotherProcess) {
  onMain([&] { monitor.start(); });
  const auto activate = [&](const RunningApplication& application) {
    ticks.advanceSeconds(1);
    workspace.setRunning(application);
    workspace.activate(application.processIdentifier);
    deliver();
    return attributionAfter(0);
  };
  EXPECT_EQ(activate(chromeApp), chrome);
  EXPECT_EQ(activate(editorApp), editor);
  EXPECT_EQ(activate(chromeApp), chrome);
  // Chrome was checked once across two activations, because the pass is remembered for that pid
  // and start time.
  EXPECT_EQ(check.calls.size(), 1U);

  // The identifier taken by a new process: a process that started later.
  const RunningApplication impostor{chromeApp.processIdentifier, "com.google.Chrome", 900};
  // The impostor has Chrome's pid but a later start time, so the remembered pass does not apply
  // and it is checked again.
  check.passing.erase(chromeApp.processIdentifier);
  EXPECT_EQ(activate(impostor), SigningAttribution("com.google.Chrome", false));
  EXPECT_EQ(check.calls.size(), 2U);

  // A failed check is asked again, and a process without a start time is never remembered.
  check.passing.insert(chromeApp.processIdentifier);
  EXPECT_EQ(activate(impostor), chrome);
  const RunningApplication noStartTime{firefoxApp.processIdentifier, "org.mozilla.firefox", std::nullopt};
  EXPECT_EQ(activate(noStartTime), firefox);
  EXPECT_EQ(activate(noStartTime), firefox);
  // Call count is one for the first Chrome check, plus the failing impostor, the passing impostor,
  // and both no-start-time Firefox activations, giving five.
  EXPECT_EQ(check.calls.size(), 5U);
}

}  // namespace
}  // namespace corvanta
