/*
 * Keeps a ForegroundHintHistory current from the workspace's events and answers attribution
 * queries from it. start() clears everything, records the application in front now, and only then
 * subscribes, so the first event is the current application. After that, handle() records each
 * activation, empties the history on sleep or when the session resigns, and empties then
 * re-records on wake or reactivation. record() works out three things for the history: the bundle
 * ID, whether it is a prompt agent, and, only for rows of recognizedBrowsers, whether
 * checkBrowser_ accepts the process. Passes of that check are cached in recognizedProcesses_.
 */
#include "token-support/app/mac_foreground_hint_monitor.hpp"

#include "platform/workspace/application_identity.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace corvanta {

namespace {

using platform::workspace::RunningApplication;
using platform::workspace::WorkspaceEvent;

// An exact match against the list: a bundle ID that merely starts like a prompt agent's does not
// count.
bool isSystemPrompt(std::string_view bundleID) {
  return std::ranges::find(MacForegroundHintMonitor::systemPromptBundleIDs, bundleID) !=
         MacForegroundHintMonitor::systemPromptBundleIDs.end();
}

// Returns a pointer into the static constexpr table, valid for the program's life, or nullptr when
// the bundle ID has no row.
const MacForegroundHintMonitor::RecognizedBrowser* browserRow(std::string_view bundleID) {
  const auto& browsers = MacForegroundHintMonitor::recognizedBrowsers;
  const auto found = std::ranges::find(browsers, bundleID, &MacForegroundHintMonitor::RecognizedBrowser::bundleID);
  if (found == browsers.end()) return nullptr;
  return &*found;
}

}  // namespace

MacForegroundHintMonitor::BrowserCheck MacForegroundHintMonitor::installedBrowserCheck(
    std::shared_ptr<const platform::codesign::SystemCodeSigning> codeSigning, std::filesystem::path root) {
  // The lambda holds shared ownership of the code signing and its own copy of root, so it outlives
  // the arguments. A row with no installed paths, like the first one, never passes because any_of
  // over an empty list is false.
  return [codeSigning = std::move(codeSigning), root = std::move(root)](pid_t processIdentifier,
                                                                        const RecognizedBrowser& browser) {
    const auto running = codeSigning->executableFileOfProcess(processIdentifier);
    if (!running) return false;
    return std::ranges::any_of(browser.installedPaths, [&](std::string_view path) {
      const auto installed = platform::workspace::systemInstalledFile(path, root);
      // Both device and inode must match: an inode number alone is unique only within one device.
      return installed && installed->device == running->device && installed->inode == running->inode;
    });
  };
}

MacForegroundHintMonitor::MacForegroundHintMonitor(platform::workspace::Workspace& workspace, BrowserCheck checkBrowser,
                                                   const TickSource& ticks)
    : workspace_(workspace), checkBrowser_(std::move(checkBrowser)), ticks_(ticks) {}

MacForegroundHintMonitor::~MacForegroundHintMonitor() {
  // Without this, the workspace could call back into a destroyed monitor through the captured
  // this.
  if (observer_) workspace_.removeObserver(*observer_);
}

void MacForegroundHintMonitor::start() {
  // Stopping first means a second start() leaves exactly one observer and an empty history.
  stop();
  record(workspace_.frontmostApplication());
  observer_ = workspace_.addObserver([this](const WorkspaceEvent& event) { handle(event); });
}

void MacForegroundHintMonitor::stop() {
  requireMainExecutor();
  if (observer_) {
    workspace_.removeObserver(*observer_);
    observer_.reset();
  }
  history_.clear();
}

bool MacForegroundHintMonitor::isStarted() const { return observer_.has_value(); }

SigningAttribution MacForegroundHintMonitor::attribution(std::uint64_t requestTicks) const {
  requireMainExecutor();
  return history_.attribution(requestTicks, TokenClock::now(ticks_), ticks_);
}

const ForegroundHintHistory& MacForegroundHintMonitor::history() const { return history_; }

void MacForegroundHintMonitor::handle(const WorkspaceEvent& event) {
  requireMainExecutor();
  switch (event.kind) {
    case WorkspaceEvent::Kind::didActivateApplication:
      // An activation with no process identifier is dropped rather than recorded as nobody.
      if (!event.processIdentifier) return;
      // Looked up again: an application that quit since is recorded without an identifier.
      record(workspace_.runningApplication(*event.processIdentifier));
      return;
    case WorkspaceEvent::Kind::willSleep:
    // Nothing is recorded here, so every request until the next wake or activation is unknown.
    case WorkspaceEvent::Kind::sessionDidResignActive:
      history_.clear();
      return;
    case WorkspaceEvent::Kind::didWake:
    case WorkspaceEvent::Kind::sessionDidBecomeActive:
      // Clearing first means a request made before the wake finds no event and stays unknown.
      history_.clear();
      record(workspace_.frontmostApplication());
      return;
  }
}

void MacForegroundHintMonitor::record(const std::optional<RunningApplication>& application) {
  requireMainExecutor();
  // The tick is read when the event is handled, not taken from the event, so it is on the same
  // clock as the requests' ticks.
  const auto ticks = TokenClock::now(ticks_);
  std::optional<std::string_view> bundleID;
  // With no application or no bundle ID, the event is still recorded with no bundle ID. The tests
  // expect a request made after such an event to be unknown.
  if (application && application->bundleIdentifier) bundleID = *application->bundleIdentifier;
  const bool prompt = bundleID && isSystemPrompt(*bundleID);
  bool browser = false;
  // Only a named application with a positive process identifier is checked, and only when its
  // bundle ID has a row; anything else counts as not a browser.
  if (bundleID && application->processIdentifier > 0) {
    if (const auto* row = browserRow(*bundleID)) browser = isRecognizedBrowser(*application, *row);
  }
  history_.record(ticks, bundleID, browser, prompt, ticks_);
}

// Only a pass is remembered: a check that failed may pass later (its code was being replaced),
// and a look-alike costs a check only when it comes to the front.
bool MacForegroundHintMonitor::isRecognizedBrowser(const RunningApplication& application,
                                                   const RecognizedBrowser& browser) {
  std::optional<ProcessKey> key;
  if (application.startTime) {
    // The caller only gets here with a bundle ID present. The start time is in the key so that a
    // reused process identifier belonging to a new process misses the cache.
    key.emplace(application.processIdentifier, *application.startTime, *application.bundleIdentifier);
    if (recognizedProcesses_.contains(*key)) return true;
  }
  // With no check supplied, no process is ever recognized.
  if (!checkBrowser_ || !checkBrowser_(application.processIdentifier, browser)) return false;
  if (key) {
    // When the set is full it is emptied rather than trimmed, so at most 64 passes are held and
    // the next switches re-run their checks.
    if (recognizedProcesses_.size() >= maximumRememberedBrowsers) recognizedProcesses_.clear();
    recognizedProcesses_.insert(std::move(*key));
  }
  return true;
}

void MacForegroundHintMonitor::requireMainExecutor() const {
  // Called off the main executor, the history would be raced by the workspace's events.
  assert(workspace_.isOnMainExecutor());
}

}  // namespace corvanta
