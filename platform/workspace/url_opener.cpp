#include "platform/workspace/url_opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

extern char** environ;

namespace platform::workspace {

namespace {

// What the opener needs to find the user's session, desktop and browser settings.
constexpr std::array passedNames{std::string_view("DISPLAY"), std::string_view("WAYLAND_DISPLAY"),
                                 std::string_view("DBUS_SESSION_BUS_ADDRESS"), std::string_view("HOME"),
                                 std::string_view("LANG"), std::string_view("BROWSER")};
constexpr std::string_view passedPrefix = "XDG_";
// The opener is a script that runs the desktop's tools by name.
constexpr std::string_view fixedPath = "PATH=/usr/local/bin:/usr/bin:/bin";

bool isPassed(std::string_view entry) {
  const auto equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const auto name = entry.substr(0, equals);
  return name.starts_with(passedPrefix) || std::ranges::find(passedNames, name) != passedNames.end();
}

bool isAcceptableURL(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  return std::ranges::none_of(url, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Every one of them, or none: the file actions and attributes are destroyed with it.
class SpawnSetup {
public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

}  // namespace

XdgURLOpener::XdgURLOpener() : XdgURLOpener(Options{"/usr/bin/xdg-open", currentEnvironment(), defaultStartLimit}) {}

XdgURLOpener::XdgURLOpener(Options options)
    : options_(std::move(options)), closed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

XdgURLOpener::~XdgURLOpener() {
  close();
  // One still running is left to the system, which reaps it once this process has ended.
  reapEnded();
}

void XdgURLOpener::close() {
  if (closed_) ::eventfd_write(closed_.get(), 1);
}

void XdgURLOpener::reapEnded() {
  const std::lock_guard lock(mutex_);
  std::erase_if(running_, [](pid_t pid) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    return ended == pid || (ended < 0 && errno == ECHILD);
  });
}

std::vector<std::string> XdgURLOpener::childEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> passed;
  std::ranges::copy_if(environment, std::back_inserter(passed), isPassed);
  passed.emplace_back(fixedPath);
  return passed;
}

bool XdgURLOpener::open(std::string_view url) {
  reapEnded();
  if (!isAcceptableURL(url) || !closed_) return false;
  {
    pollfd closing{closed_.get(), POLLIN, 0};
    if (::poll(&closing, 1, 0) > 0) return false;
  }
  std::string program = options_.program.string();
  std::string name = options_.program.filename().string();
  std::string argument(url);
  std::array<char*, 3> argv{name.data(), argument.data(), nullptr};
  auto variables = childEnvironment(options_.environment);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  // It talks to nobody through the app's standard descriptors.
  for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::posix_spawn_file_actions_addopen(setup.actions(), descriptor, "/dev/null",
                                       descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Its own process group, so that a terminal's signals to the app do not reach it.
  ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(setup.attributes(), 0);

  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data()) != 0) {
    return false;
  }
  // Its end is waited for through a descriptor, so that the wait has a limit and close() can
  // end it; the descriptor is close-on-exec from its creation.
  const platform::foundation::UniqueFd ending(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  bool ended = false;
  if (!ending) {
    // A kernel without process descriptors: asked every few milliseconds instead.
    const auto giveUp = std::chrono::steady_clock::now() + options_.startLimit;
    pollfd closing{closed_.get(), POLLIN, 0};
    int status = 0;
    while (std::chrono::steady_clock::now() < giveUp && ::poll(&closing, 1, 10) == 0) {
      const pid_t reaped = ::waitpid(child, &status, WNOHANG);
      if (reaped == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  } else {
    const auto giveUp = std::chrono::steady_clock::now() + options_.startLimit;
    for (;;) {
      // Rounded up: the wait never ends before the limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waits[2] = {{ending.get(), POLLIN, 0}, {closed_.get(), POLLIN, 0}};
      const int ready = ::poll(waits, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || waits[1].revents != 0) break;
      if (waits[0].revents != 0) {
        ended = true;
        break;
      }
    }
  }
  int status = 0;
  if (ended) {
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const pid_t reaped = ::waitpid(child, &status, WNOHANG);
  if (reaped == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  {
    const std::lock_guard lock(mutex_);
    running_.push_back(child);
  }
  pollfd closing{closed_.get(), POLLIN, 0};
  return ::poll(&closing, 1, 0) == 0;
}

}  // namespace platform::workspace
