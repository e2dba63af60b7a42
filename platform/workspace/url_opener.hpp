#pragma once

#include <filesystem>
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
// reach the user's session. True only when it started and exited with status 0; it is waited for,
// since it hands the URL to the browser and ends.
class XdgURLOpener final : public URLOpener {
public:
  struct Options {
    std::filesystem::path program = "/usr/bin/xdg-open";
    // NAME=value entries to pick from: the ones that name the user's session and home are passed
    // on, everything else is dropped.
    std::vector<std::string> environment;
  };

  // With this process's environment.
  XdgURLOpener();
  explicit XdgURLOpener(Options options);

  // A URL that is empty, holds a control character or begins with "-" (which the program would
  // read as an option) is refused without starting anything.
  bool open(std::string_view url) override;

  // The entries of `environment` the program is given, in their order, and a fixed search path
  // for the tools it runs.
  static std::vector<std::string> childEnvironment(const std::vector<std::string>& environment);

private:
  Options options_;
};

}  // namespace platform::workspace
