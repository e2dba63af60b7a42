#pragma once

#include "platform/foundation/unique_fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::workspace {

// Opens a URL in the user's browser. The app's model calls it; tests give one that opens nothing.
class URLOpener {
public:
  virtual ~URLOpener() = default;
  // True only when the browser was asked to open it. May block: call it off the main executor.
  virtual bool open(std::string_view url) = 0;
};

// The desktop's own opener program, started without a shell: the URL is its one argument, the
// program is taken from a fixed path (no search), and it gets only the environment it needs to
// reach the user's session. It usually hands the URL to the browser and ends, and its status says
// whether that worked: false when it ended with another status than 0 within the start limit. One
// still running then has started what it opens (some stay with the browser they started), and
// counts as opened: nobody waits for it longer, and it is reaped once it ends.
class XdgURLOpener final : public URLOpener {
public:
  static constexpr std::chrono::milliseconds defaultStartLimit{2000};

  struct Options {
    std::filesystem::path program = "/usr/bin/xdg-open";
    // NAME=value entries to pick from: the ones that name the user's session and home are passed
    // on, everything else is dropped.
    std::vector<std::string> environment;
    std::chrono::milliseconds startLimit = defaultStartLimit;
  };

  // With this process's environment.
  XdgURLOpener();
  explicit XdgURLOpener(Options options);
  ~XdgURLOpener() override;

  XdgURLOpener(const XdgURLOpener&) = delete;
  XdgURLOpener& operator=(const XdgURLOpener&) = delete;

  // A URL that is empty, holds a control character or begins with "-" (which the program would
  // read as an option) is refused without starting anything. Any thread.
  bool open(std::string_view url) override;

  // Ends every wait of open() at once, with false, and refuses later calls: a program that quits
  // does not wait for an opener. Any thread.
  void close();

  // The entries of `environment` the program is given, in their order, and a fixed search path
  // for the tools it runs.
  static std::vector<std::string> childEnvironment(const std::vector<std::string>& environment);

private:
  // Reaps the openers that were still running when open() returned and have ended since.
  void reapEnded();

  Options options_;
  // Written by close(), read by every wait of open().
  platform::foundation::UniqueFd closed_;
  std::mutex mutex_;
  std::vector<pid_t> running_;
};

}  // namespace platform::workspace
