#pragma once

#include "platform/codesign/system_code_signing.hpp"
#include "platform/workspace/workspace.hpp"
#include "sign-core/signing_attribution.hpp"
#include "token-support/app/foreground_hint_history.hpp"
#include "token-support/wire/token_clock.hpp"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace corvanta {

namespace browser_paths {
// Where this desktop's packages install each browser's executable, as the kernel names it for a
// running process (symbolic links resolved).
inline constexpr std::array<std::string_view, 2> chrome{"/opt/google/chrome/chrome", "/usr/lib/chromium/chromium"};
inline constexpr std::array<std::string_view, 2> firefox{"/usr/lib/firefox-esr/firefox-esr", "/usr/lib/firefox/firefox"};
}  // namespace browser_paths

// Watches which application is in front and answers, for a sign request's creation ticks, whom
// the request is attributed to. Used on the main executor only: every member, and the workspace's
// events, run there.
class MacForegroundHintMonitor {
public:
  struct RecognizedBrowser {
    std::string_view bundleID;
    // The browser's code-signing requirement where its code carries an identity record.
    std::string_view requirement;
    // Where the system installs its executable: the browsers of this desktop carry no identity
    // record, so being one of these files is what makes a process the browser.
    std::span<const std::string_view> installedPaths;
  };

  // Whether the running process is the browser of the row; false whenever the process cannot be
  // found or read.
  using BrowserCheck = std::function<bool(pid_t processIdentifier, const RecognizedBrowser& browser)>;

  // The system's prompt agents: a request made while one is in front belongs to the application
  // behind it. The desktop's pinentry programs, through which the code is asked for, are this
  // machine's.
  static constexpr std::array<std::string_view, 8> systemPromptBundleIDs{
      "com.apple.SecurityAgent",
      "com.apple.CoreServicesUIAgent",
      "com.apple.LocalAuthentication.UIAgent",
      "org.gnupg.pinentry-gnome3",
      "org.gnupg.pinentry-qt",
      "org.gnupg.pinentry-gtk2",
      "org.gnupg.pinentry-curses",
      "org.gnupg.pinentry-tty",
  };

  static constexpr std::array<RecognizedBrowser, 3> recognizedBrowsers{
      RecognizedBrowser{"com.apple.Safari", R"(anchor apple and identifier "com.apple.Safari")", {}},
      RecognizedBrowser{"com.google.Chrome",
                        R"(anchor apple generic and certificate leaf[subject.OU] = "EQHXZ8M8AV" and identifier "com.google.Chrome")",
                        browser_paths::chrome},
      RecognizedBrowser{"org.mozilla.firefox",
                        R"(anchor apple generic and certificate leaf[subject.OU] = "43AQ936H96" and identifier "org.mozilla.firefox")",
                        browser_paths::firefox},
  };

  // The check of this desktop: the process runs (read through the code signing's guard against a
  // reused process identifier) exactly the file at one of the row's installed paths, and only
  // root can have put that file there (see platform::workspace::systemInstalledFile, which reads
  // the paths under `root`). A copy or a look-alike elsewhere, a file root placed in a folder
  // another user may write, and an executable deleted or replaced since the process started never
  // count.
  static BrowserCheck installedBrowserCheck(std::shared_ptr<const platform::codesign::SystemCodeSigning> codeSigning,
                                            std::filesystem::path root = "/");

  // A browser process that passed its check is remembered, by process and start time, up to
  // this many, so that switching back to it checks nothing again.
  static constexpr std::size_t maximumRememberedBrowsers = 64;

  MacForegroundHintMonitor(platform::workspace::Workspace& workspace, BrowserCheck checkBrowser,
                           const TickSource& ticks = TickSource::system());
  ~MacForegroundHintMonitor();

  MacForegroundHintMonitor(const MacForegroundHintMonitor&) = delete;
  MacForegroundHintMonitor& operator=(const MacForegroundHintMonitor&) = delete;

  // Starts afresh: an empty history but for the application in front now.
  void start();
  // Observes nothing more and forgets the history.
  void stop();
  bool isStarted() const;

  SigningAttribution attribution(std::uint64_t requestTicks) const;

  const ForegroundHintHistory& history() const;

private:
  using ProcessKey = std::tuple<pid_t, std::uint64_t, std::string>;

  void handle(const platform::workspace::WorkspaceEvent& event);
  void record(const std::optional<platform::workspace::RunningApplication>& application);
  bool isRecognizedBrowser(const platform::workspace::RunningApplication& application, const RecognizedBrowser& browser);
  void requireMainExecutor() const;

  platform::workspace::Workspace& workspace_;
  BrowserCheck checkBrowser_;
  const TickSource& ticks_;
  ForegroundHintHistory history_;
  std::optional<platform::workspace::Workspace::ObserverToken> observer_;
  std::set<ProcessKey> recognizedProcesses_;
};

}  // namespace corvanta
