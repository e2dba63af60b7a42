/*
 * Lets tests act as an ordinary account. That account is the caller itself when it is not root,
 * and the system's nobody otherwise. Files are chowned to it without following links, and programs
 * it cannot reach in place are copied into a temporary folder it may enter. All work as that
 * account happens in forked children that drop groups and ids for good. One child only probes
 * execute access for the copier; the other runs a body whose returned text comes back through a
 * pipe, read under a deadline, after which the child is reaped and its exit judged.
 */
#include "platform/foundation/testing/unprivileged_user.hpp"

#include "platform/foundation/unique_fd.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace platform::foundation::testing {

UnprivilegedUserLookup unprivilegedUser() {
  // Not root: the process's own effective ids already are the user, and the reason stays empty.
  if (::geteuid() != 0) return {UnprivilegedUser{::geteuid(), ::getegid()}, {}};
  const passwd* account = ::getpwnam("nobody");
  // A nobody mapped to uid 0 would be root again, so it counts as missing.
  if (account == nullptr || account->pw_uid == 0) {
    return {std::nullopt, "run as root on a system without an unprivileged \"nobody\" account"};
  }
  return {UnprivilegedUser{account->pw_uid, account->pw_gid}, {}};
}

void handOver(const std::filesystem::path& path, const UnprivilegedUser& user) {
  const auto give = [&](const std::filesystem::path& item) {
    // lchown changes a symbolic link itself, never its target, so a link inside the tree cannot
    // make this hand over something outside it.
    if (::lchown(item.c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("cannot give " + item.string() + " to the unprivileged user");
    }
  };
  give(path);
  // symlink_status keeps a link to a folder from being walked, and the iterator does not follow
  // links below either by default.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

namespace {

bool dropTo(const UnprivilegedUser& user) {
  // Already the user, as when the test runs as itself: nothing to change, and setgroups would fail
  // without privilege.
  if (::getuid() == user.uid && ::geteuid() == user.uid) return true;
  // Groups and gids change first, while still root; after setresuid the process no longer has the
  // right to change them.
  if (::setgroups(0, nullptr) != 0) return false;
  if (::setresgid(user.gid, user.gid, user.gid) != 0) return false;
  if (::setresuid(user.uid, user.uid, user.uid) != 0) return false;
  // Changing ids leaves the process undumpable, which would hide its /proc entries from the very
  // peers of the same user whose checks the tests exercise; a program it executes is dumpable anew.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  // Checks the outcome rather than trusting the calls, so a process left partly privileged reports
  // false.
  return ::getuid() == user.uid && ::geteuid() == user.uid;
}

void writeAll(int descriptor, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const auto count = ::write(descriptor, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    // Best effort: on an error or a zero-byte write the rest is dropped, since the child has
    // nowhere else to report it.
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

// Whether the user may execute the file where it lies: every folder on the way entered, the file
// itself executable. Asked as the user, since only the system knows all that decides it.
bool userMayExecute(const UnprivilegedUser& user, const std::filesystem::path& program) {
  if (::geteuid() == user.uid) return ::access(program.c_str(), X_OK) == 0;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  // access checks with the real ids, which dropTo made the user's; exit status 0 carries the yes.
  if (child == 0) ::_exit(dropTo(user) && ::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal, or one that could not drop, counts as no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

ProgramsForUser::ProgramsForUser(const UnprivilegedUser& user, const std::vector<std::filesystem::path>& programs) {
  for (const auto& program : programs) {
    // A program listed twice keeps its first answer. Folder names stay unique because paths_ grows
    // on each insert: for {reachable a, unreachable b}, b lands in folder "1".
    if (paths_.contains(program)) continue;
    if (userMayExecute(user, program)) {
      paths_.emplace(program, program.string());
      continue;
    }
    // The temporary directory is made lazily, only once a copy is needed; 0755 lets the user enter
    // it but not change it.
    if (!copies_) {
      copies_.emplace("/tmp");
      std::filesystem::permissions(copies_->path(), std::filesystem::perms(0755));
    }
    // A folder for each copy, so that the program keeps its own name.
    const auto folder = copies_->path() / std::to_string(paths_.size());
    // One error_code gates every step, so each step runs only after the previous one succeeded and
    // a single message names the program.
    std::error_code error;
    std::filesystem::create_directory(folder, error);
    if (!error) std::filesystem::permissions(folder, std::filesystem::perms(0755), error);
    const auto copy = folder / program.filename();
    if (!error) std::filesystem::copy_file(program, copy, error);
    if (!error) std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
    if (error) {
      throw std::runtime_error("cannot copy " + program.string() + " for the unprivileged user: " + error.message());
    }
    paths_.emplace(program, copy.string());
  }
}

const std::string& ProgramsForUser::operator()(const std::filesystem::path& program) const {
  const auto found = paths_.find(program);
  // Asking for a program that was never given is a mistake in the test, hence logic_error.
  if (found == paths_.end()) throw std::logic_error(program.string() + " was not made ready for the unprivileged user");
  return found->second;
}

UnprivilegedRun runAs(const UnprivilegedUser& user, const std::function<std::string()>& body,
                      std::chrono::milliseconds limit) {
  int ends[2];
  // O_CLOEXEC keeps the write end out of programs the body executes, so the parent sees end of
  // file when the child exits rather than when some grandchild does.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) {
    reportRead.reset();
    std::string report;
    if (!dropTo(user)) {
      report = "cannot drop to the unprivileged user";
    } else {
      try {
        report = body();
      } catch (const std::exception& error) {
        report = std::string("threw: ") + error.what();
      }
    }
    // The report is written even when empty; success is told apart by the exit status.
    writeAll(reportWrite.get(), report);
    // No destructors or exit handlers of the parent's copies run in the child.
    ::_exit(0);
  }
  // The parent must close its own write end, or its read would never see end of file and would
  // wait out the whole limit.
  reportWrite.reset();

  UnprivilegedRun run;
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> buffer{};
  for (;;) {
    // Recomputed each pass so that interrupted polls and partial reads share one deadline: with a
    // limit of 60 s and 59.5 s gone, poll waits 500 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{reportRead.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const auto count = ::read(reportRead.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    // A read of 0 bytes means every write end is closed, so the child has finished reporting.
    if (count <= 0) break;
    run.report.append(buffer.data(), static_cast<std::size_t>(count));
  }
  // Only a child still running at the deadline is killed; otherwise waitpid waits for its own end.
  if (std::chrono::steady_clock::now() >= giveUp) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The child's only normal end is _exit(0), so a signal, abort included, or a nonzero exit from
  // inside the body leaves completed false.
  run.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A report the body managed to send is kept; only silence is replaced, so a failure never comes
  // back with an empty report.
  if (!run.completed && run.report.empty()) run.report = "the unprivileged child did not end normally";
  return run;
}

}  // namespace platform::foundation::testing
