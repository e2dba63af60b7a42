/*
 * Runs an external tool and collects its status and its stdout and stderr in one string. run
 * spawns the executable with posix_spawn into a new process group, with no shell, a fixed
 * environment, and both streams on one pipe. It reads until end of file under a deadline and an
 * output limit, then waits, within the same deadline, for the tool to exit. On a timeout, an
 * overflow or a failed poll or read, it kills the whole group and reaps the tool before throwing
 * PlatformError.
 */
#include "installer-check/tool_runner.hpp"

#include "installer-check/installer_error.hpp"
#include "platform/foundation/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace corvanta::installer {

namespace {

using platform::foundation::UniqueFd;

// Owns spawn file actions: a failed init throws, so the destructor only runs on an initialised
// object. Copying is deleted so the actions are never destroyed twice.
class SpawnActions {
public:
  SpawnActions() {
    if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
      throw platformErrorFromErrno("posix_spawn_file_actions_init", error);
    }
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
  SpawnAttributes() {
    if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
      throw platformErrorFromErrno("posix_spawnattr_init", error);
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

private:
  posix_spawnattr_t attributes_{};
};

// The posix_spawn functions return an error number instead of setting errno.
void check(int error, std::string_view what) {
  if (error != 0) throw platformErrorFromErrno(what, error);
}

// Exit 3 gives 3 and death by SIGKILL gives 9; a status that is neither gives -1.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return -1;
}

// The child's exit, retrying an interrupted wait; the child is always reaped.
int reap(pid_t child) {
  int waitStatus = 0;
  while (::waitpid(child, &waitStatus, 0) < 0) {
    // Any other waitpid failure gives -1.
    if (errno != EINTR) return -1;
  }
  return statusOf(waitStatus);
}

// Whether the child ended before the deadline: its pidfd becomes readable when it does. Where the
// kernel gives no pidfd, its exit is polled for.
bool endsBefore(pid_t child, std::chrono::steady_clock::time_point deadline) {
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd) {
      pollfd waiting{pidfd.get(), POLLIN, 0};
      // Capped at 60000 ms to fit poll's int timeout; the loop recomputes what is left.
      const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    } else {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped, so reap can still collect its status. With WNOHANG and
      // no exit yet, waitid returns 0 with si_pid 0, hence the pid comparison.
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
        return true;
      }
      ::usleep(10'000);
    }
  }
}

// Ends the tool and every process of its group, then reaps the tool.
void killGroup(pid_t child) {
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  // Waits for the killed tool so that no zombie remains.
  reap(child);
}

PlatformError timedOut(const std::filesystem::path& executable, std::chrono::milliseconds limit) {
  // The limit is given in milliseconds, for example "… did not finish within 1000 ms".
  return PlatformError(executable.string() + " did not finish within " + std::to_string(limit.count()) + " ms");
}

}  // namespace

ToolResult PosixToolRunner::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  std::array<int, 2> ends{};
  // O_CLOEXEC keeps both ends from reaching the tool except through the dup2 onto descriptors 1
  // and 2, which do not inherit the flag.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw platformErrorFromErrno("pipe2", errno);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  SpawnActions actions;
  // Both streams go to one pipe, so they interleave in the order the tool wrote them.
  check(::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO), "posix_spawn_file_actions");
  check(::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO), "posix_spawn_file_actions");
  SpawnAttributes attributes;
  check(::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF),
        "posix_spawnattr_setflags");
  // Group 0 makes the tool the leader of a new group whose id is its pid, which killGroup
  // addresses as -child.
  check(::posix_spawnattr_setpgroup(attributes.get(), 0), "posix_spawnattr_setpgroup");
  // The tool starts with nothing blocked and every signal at its default, whatever this process
  // was given by the package manager.
  sigset_t none;
  sigemptyset(&none);
  check(::posix_spawnattr_setsigmask(attributes.get(), &none), "posix_spawnattr_setsigmask");
  sigset_t all;
  sigfillset(&all);
  check(::posix_spawnattr_setsigdefault(attributes.get(), &all), "posix_spawnattr_setsigdefault");

  std::vector<std::string> argumentStrings;
  argumentStrings.reserve(arguments.size() + 1);
  // argv[0] is the executable's path, and the arguments follow as given, with no shell to expand
  // them.
  argumentStrings.push_back(executable.string());
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  std::string language = "LANG=C";
  // The tool's whole environment is these two entries; nothing of this process's environment is
  // passed on.
  std::array<char*, 3> envp{path.data(), language.data(), nullptr};

  pid_t child = -1;
  if (const int error = ::posix_spawn(&child, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                                      envp.data());
      error != 0) {
    throw platformErrorFromErrno("cannot run " + executable.string(), error);
  }
  // This process's copy of the write end must be closed, or read would never see end of file.
  writeEnd.reset();

  // One deadline covers both reading and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
  ToolResult result;
  std::array<char, 65536> buffer{};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      killGroup(child);
      throw timedOut(executable, timeLimit_);
    }
    pollfd waiting{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      killGroup(child);
      throw platformErrorFromErrno("poll", error);
    }
    // A poll timeout returns to the top, where the deadline is checked again.
    if (ready == 0) continue;
    const auto count = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int error = errno;
      killGroup(child);
      throw platformErrorFromErrno("read", error);
    }
    // End of file arrives only once every holder of the write end has closed it, so a background
    // child keeps this loop going until the deadline.
    if (count == 0) break;
    // Checked before appending: with a 1 MiB limit, 1048576 bytes pass and one more byte is
    // refused.
    if (result.output.size() + static_cast<std::size_t>(count) > outputLimit_) {
      killGroup(child);
      throw PlatformError(executable.string() + " wrote more than " + std::to_string(outputLimit_) + " bytes");
    }
    result.output.append(buffer.data(), static_cast<std::size_t>(count));
  }
  // A tool that closed its output can still hang.
  if (!endsBefore(child, deadline)) {
    killGroup(child);
    throw timedOut(executable, timeLimit_);
  }
  // Reaped only after endsBefore saw the exit, so this wait does not block.
  result.status = reap(child);
  return result;
}

PlatformError platformErrorFromErrno(std::string_view what, int errorNumber) {
  // The message reads as the given text, a colon, and the system's description of the error
  // number.
  return PlatformError(std::string(what) + ": " + std::strerror(errorNumber));
}

}  // namespace corvanta::installer
