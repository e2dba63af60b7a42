#include "platform/codesign/system_code_signing.hpp"

#include "platform/codesign/elf_identity_reader.hpp"
#include "platform/codesign/mount_table.hpp"
#include "platform/foundation/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace platform::codesign {

namespace {

using foundation::UniqueFd;

UniqueFd openReadOnly(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// Through the system call itself: older C libraries have no wrapper. A pidfd is close-on-exec
// from birth.
UniqueFd openPidfd(pid_t processIdentifier) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, processIdentifier, 0U)));
}

// A pidfd becomes readable when its process has ended.
bool hasEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// A stat line is one short line; anything longer is not one and fails to parse.
constexpr std::size_t maximumStatSize = 4096;
// Thousands of mappings, sanitizer builds included; a peer with more is refused rather than read
// without end.
constexpr std::size_t maximumMapsSize = 4U << 20;
// A mount table of thousands of mounts, as container hosts have; one larger is refused, and with it
// every mapped file that would need it.
constexpr std::size_t maximumMountTableSize = 4U << 20;
// Verdicts kept: every program a process meets, many times over. A flood of files the user makes
// pushes out the oldest, which costs a second reading and nothing else.
constexpr std::size_t maximumVerdicts = 256;

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t maximumSize) {
  const auto file = openReadOnly(path);
  if (!file) return std::nullopt;
  std::string contents;
  std::array<char, 4096> buffer{};
  while (contents.size() <= maximumSize) {
    const auto count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return contents;
    contents.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return std::nullopt;
}

// The kernel writes the whole stat line in one read; a read that fills the buffer met something
// that is no stat line. One read instead of reading on to the end: it is done at every check.
std::optional<std::string> readStat(const std::filesystem::path& path) {
  const auto file = openReadOnly(path);
  if (!file) return std::nullopt;
  std::string contents(maximumStatSize, '\0');
  ssize_t count = 0;
  do {
    count = ::read(file.get(), contents.data(), contents.size());
  } while (count < 0 && errno == EINTR);
  if (count <= 0 || static_cast<std::size_t>(count) >= contents.size()) return std::nullopt;
  contents.resize(static_cast<std::size_t>(count));
  return contents;
}

// Field 22 of the stat line. The command name (field 2) is in parentheses and may itself hold
// blanks and parentheses, so the fields are counted from the last ")".
std::optional<std::uint64_t> startTimeIn(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto rest = stat.substr(close + 1);
  constexpr int fieldsAfterName = 22 - 2;
  std::string_view field;
  for (int index = 0; index < fieldsAfterName; ++index) {
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    field = rest.substr(0, rest.find_first_of(" \n"));
    if (field.empty()) return std::nullopt;
    rest.remove_prefix(field.size());
  }
  std::uint64_t startTime = 0;
  const auto [stop, error] = std::from_chars(field.data(), field.data() + field.size(), startTime);
  if (error != std::errc{} || stop != field.data() + field.size()) return std::nullopt;
  return startTime;
}

std::optional<std::uint64_t> startTimeOf(const std::filesystem::path& processPath) {
  const auto stat = readStat(processPath / "stat");
  if (!stat) return std::nullopt;
  return startTimeIn(*stat);
}

// Whether the identifier is a process's and not one of its threads': the directory of a thread's
// identifier exists too, with its process's executable and maps, and must not answer for it.
bool isProcessLeader(const std::filesystem::path& processPath, pid_t processIdentifier) {
  const auto status = readSmallFile(processPath / "status", maximumStatSize * 4);
  if (!status) return false;
  const std::string_view text = *status;
  constexpr std::string_view label = "\nTgid:\t";
  const auto start = text.find(label);
  if (start == std::string_view::npos) return false;
  const auto field = text.substr(start + label.size(), text.find('\n', start + label.size()) - start - label.size());
  pid_t group = 0;
  const auto [stop, error] = std::from_chars(field.data(), field.data() + field.size(), group);
  return error == std::errc{} && stop == field.data() + field.size() && group == processIdentifier;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<std::uint64_t> hexField(std::string_view text) {
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc{} || stop != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view nextField(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto field = line.substr(0, line.find(' '));
  line.remove_prefix(field.size());
  return field;
}

// A file another process maps as code may stand beside the verified executable only when no one
// but root can have written it: root's, writable by neither its group nor others, on a mount whose
// owners can be believed (mount_table.hpp). The path in the maps file is where the mapped file is
// now; it counts only when the file found there is the very one mapped, so that nothing renamed
// or linked along the way can stand in for it. One statx() gives the file's identity, owner, mode
// and mount together, so they all describe the same file.
bool isRootsCode(const std::string& path, const FileIdentity& mapped, const std::optional<MountTable>& mounts) {
  constexpr unsigned int wanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID;
  struct statx status {};
  if (!mounts || !path.starts_with('/') ||
      ::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, wanted, &status) != 0 ||
      (status.stx_mask & wanted) != wanted) {
    return false;
  }
  const auto device = static_cast<dev_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
  if (!S_ISREG(status.stx_mode) || device != mapped.device || status.stx_ino != mapped.inode) return false;
  if (status.stx_uid != 0 || (status.stx_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  const auto mount = mounts->find(status.stx_mnt_id);
  return mount && keepsRootsOwnership(*mount);
}

// The mount table, read when the first mapped file needs it: most checks meet one, and none of a
// check's files is judged against another moment's table.
class MountTableOnDemand {
public:
  explicit MountTableOnDemand(std::filesystem::path path) : path_(std::move(path)) {}

  const std::optional<MountTable>& get() {
    if (!read_) {
      read_ = true;
      if (const auto text = readSmallFile(path_, maximumMountTableSize)) table_ = MountTable::parse(*text);
    }
    return table_;
  }

private:
  std::filesystem::path path_;
  bool read_ = false;
  std::optional<MountTable> table_;
};

// Whether every executable mapping listed is the executable, the kernel's own code or root's.
bool runsOnlyTrustedCode(std::string_view maps, const FileIdentity& executable, MountTableOnDemand& mounts) {
  std::set<FileIdentity> checked{executable};
  while (!maps.empty()) {
    const auto end = maps.find('\n');
    auto line = maps.substr(0, end);
    maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
    if (line.empty()) continue;
    nextField(line);  // addresses
    const auto permissions = nextField(line);
    nextField(line);  // offset
    const auto device = nextField(line);
    const auto inodeText = nextField(line);
    const auto pathStart = line.find_first_not_of(' ');
    const auto path = pathStart == std::string_view::npos ? std::string_view{} : line.substr(pathStart);
    if (permissions.size() != 4) return false;
    if (permissions[2] != 'x') continue;

    const auto colon = device.find(':');
    const auto major = hexField(device.substr(0, colon));
    const auto minor = colon == std::string_view::npos ? std::nullopt : hexField(device.substr(colon + 1));
    std::uint64_t inode = 0;
    const auto [stop, error] = std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), inode);
    if (!major || !minor || inodeText.empty() || error != std::errc{} || stop != inodeText.data() + inodeText.size()) {
      return false;
    }
    if (inode == 0) {
      // The kernel's own code, or anonymous memory: what a just-in-time compiler of the program or
      // of root's libraries writes its code into (a regular expression's, in Qt and GLib, which
      // desktop plugins use). It is no file another process could have put there; only a process
      // that may trace this one can write into it, and that one can as well rewrite the pages of
      // the files it maps, which no look at the maps can tell. Anything else without an inode is a
      // device's memory and refused.
      if (path == "[vdso]" || path == "[vsyscall]" || (*major == 0 && *minor == 0)) continue;
      return false;
    }
    const FileIdentity mapped{static_cast<dev_t>(makedev(static_cast<unsigned int>(*major), static_cast<unsigned int>(*minor))),
                              static_cast<ino_t>(inode)};
    if (checked.contains(mapped)) continue;
    // A memfd's or a deleted file's path ends in " (deleted)" and names nothing root wrote.
    if (path.ends_with(" (deleted)") || !isRootsCode(std::string(path), mapped, mounts.get())) return false;
    checked.insert(mapped);
  }
  return true;
}

// Whether the executable is a memfd that may still be written: whoever holds it can change the
// code the process runs from it after the signature was read, as the kernel does not keep a memfd
// that a process runs from being written. Only the kernel's memory files have seals; one that no
// folder holds is a memfd, or a file of that memory that was deleted, which is refused alike.
bool isWritableMemoryFile(int executable, const struct stat& status) {
  if (status.st_nlink != 0) return false;
  const int seals = ::fcntl(executable, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_WRITE) == 0;
}

// Whether no process traces the process: one that does can run any code in it. None when the
// status cannot be read.
std::optional<bool> isUntraced(const std::filesystem::path& processPath) {
  const auto status = readSmallFile(processPath / "status", maximumStatSize * 4);
  if (!status) return std::nullopt;
  const std::string_view text = *status;
  constexpr std::string_view label = "\nTracerPid:\t";
  const auto start = text.find(label);
  if (start == std::string_view::npos) return std::nullopt;
  const auto field = text.substr(start + label.size(), text.find('\n', start + label.size()) - start - label.size());
  pid_t tracer = 0;
  const auto [stop, error] = std::from_chars(field.data(), field.data() + field.size(), tracer);
  if (error != std::errc{} || stop != field.data() + field.size()) return std::nullopt;
  return tracer == 0;
}

// Verdicts kept under a key, the oldest dropped first once there are too many. Safe to share
// between threads.
template <typename Key, typename Verdict = CodeIdentity>
class KeptVerdicts {
public:
  std::optional<Verdict> find(const Key& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = verdicts_.find(key);
    if (found == verdicts_.end()) return std::nullopt;
    return found->second;
  }

  void keep(const Key& key, const Verdict& identity) {
    const std::lock_guard lock(mutex_);
    if (!verdicts_.insert_or_assign(key, identity).second) return;
    order_.push_back(key);
    if (order_.size() > maximumVerdicts) {
      verdicts_.erase(order_.front());
      order_.pop_front();
    }
  }

private:
  mutable std::mutex mutex_;
  std::map<Key, Verdict> verdicts_;
  std::deque<Key> order_;
};

using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

FileKey fileKeyOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

// One process: its directory and its start time name it, as the reuse guard does.
using ProcessName = std::pair<std::string, std::uint64_t>;

// One process running one file. The process is checked for foreign code once: code that only a
// process of this user could put into a running program (a preloaded library, memory it maps) is
// there from its start, or comes through a debugger, which no check of its maps could keep out
// anyway.
using ProcessKey = std::tuple<std::string, std::uint64_t, FileKey>;

// What a process that was refused is answered from then on, whatever file it runs: unsigned, or no
// identity at all for one that ran foreign code. It cannot become another process by exec, nor by
// a touch of its file that changes the file's key, so a flood of connections from it costs one
// check.
using Refusal = std::optional<CodeIdentity>;

// Whether the process is gone: its folder is, or another process has its number. A stat file that
// cannot be read for another reason (no descriptor left) says nothing, and the process is taken to
// live on.
bool hasEnded(const ProcessName& name) {
  const auto& [process, startTime] = name;
  errno = 0;
  const auto stat = readStat(std::filesystem::path(process) / "stat");
  if (!stat) return errno == ENOENT || errno == ESRCH;
  const auto now = startTimeIn(*stat);
  return now && *now != startTime;
}

// The refusals, each kept as long as its process lives: a process refused for foreign code may
// unmap that code, and must not be read again and found clean because other refusals pushed its
// own out. Those of processes that ended are dropped when the table has grown to twice what lived
// at the last sweep, so a flood of refused processes costs memory only while they run (the user's
// process limit bounds that) and each sweep reads as many stat lines as were kept.
class KeptRefusals {
public:
  std::optional<Refusal> find(const ProcessName& name) const {
    const std::lock_guard lock(mutex_);
    const auto found = refusals_.find(name);
    if (found == refusals_.end()) return std::nullopt;
    return found->second;
  }

  void keep(const ProcessName& name, const Refusal& refusal) {
    const std::lock_guard lock(mutex_);
    refusals_.insert_or_assign(name, refusal);
    if (refusals_.size() <= sweepAt_) return;
    std::erase_if(refusals_, [](const auto& entry) { return hasEnded(entry.first); });
    sweepAt_ = std::max(maximumVerdicts, 2 * refusals_.size());
  }

private:
  mutable std::mutex mutex_;
  std::map<ProcessName, Refusal> refusals_;
  std::size_t sweepAt_ = maximumVerdicts;
};

}  // namespace

class SystemCodeSigning::VerdictCache {
public:
  KeptVerdicts<FileKey> files;
  KeptVerdicts<ProcessKey> processes;
  KeptRefusals refusals;
};

SystemCodeSigning::SystemCodeSigning() : SystemCodeSigning(Options{}) {}

SystemCodeSigning::SystemCodeSigning(Options options)
    : options_(std::move(options)), verdicts_(std::make_shared<VerdictCache>()) {}

std::optional<CodeIdentity> SystemCodeSigning::selfIdentity() const {
  const auto executable = openReadOnly(options_.processDirectory / "self" / "exe");
  if (!executable) return std::nullopt;
  return identityOfFile(executable.get());
}

std::optional<CodeIdentity> SystemCodeSigning::identityOfProcess(pid_t processIdentifier) const {
  return readGuarded<CodeIdentity>(processIdentifier,
                                   [this](const std::filesystem::path& processPath) { return readPeer(processPath); });
}

std::optional<ExecutableFile> SystemCodeSigning::executableFileOfProcess(pid_t processIdentifier) const {
  return readGuarded<ExecutableFile>(processIdentifier, [](const std::filesystem::path& processPath) {
    std::optional<ExecutableFile> file;
    const auto executable = openReadOnly(processPath / "exe");
    struct stat status {};
    if (executable && ::fstat(executable.get(), &status) == 0) file = ExecutableFile{status.st_dev, status.st_ino};
    return file;
  });
}

template <typename T, typename Read>
std::optional<T> SystemCodeSigning::readGuarded(pid_t processIdentifier, const Read& read) const {
  if (processIdentifier <= 0) return std::nullopt;
  if (options_.guard == ReuseGuard::automatic) {
    const auto pidfd = openPidfd(processIdentifier);
    const int openError = errno;
    if (pidfd) return readGuardedByPidfd<T>(processIdentifier, pidfd.get(), read);
    // Only a kernel without pidfds, or a sandbox that forbids them, falls back; every other
    // failure (no such process, a thread, no descriptors left) is a peer that cannot be read.
    if (openError != ENOSYS && openError != EPERM) return std::nullopt;
  }
  return readGuardedByStartTime<T>(processIdentifier, read);
}

// The pidfd was opened first, so what is opened after it belongs to the pidfd's process as long
// as that process has not ended by the time the reading is done.
template <typename T, typename Read>
std::optional<T> SystemCodeSigning::readGuardedByPidfd(pid_t processIdentifier, int pidfd, const Read& read) const {
  auto value = read(options_.processDirectory / std::to_string(processIdentifier));
  if (options_.afterReadingPeer) options_.afterReadingPeer(processIdentifier);
  if (!value || hasEnded(pidfd)) return std::nullopt;
  return value;
}

template <typename T, typename Read>
std::optional<T> SystemCodeSigning::readGuardedByStartTime(pid_t processIdentifier, const Read& read) const {
  const auto processPath = options_.processDirectory / std::to_string(processIdentifier);
  const auto startTimeBefore = startTimeOf(processPath);
  if (!startTimeBefore || !isProcessLeader(processPath, processIdentifier)) return std::nullopt;
  auto value = read(processPath);
  if (options_.afterReadingPeer) options_.afterReadingPeer(processIdentifier);
  if (!value || startTimeOf(processPath) != startTimeBefore) return std::nullopt;
  return value;
}

std::optional<CodeIdentity> SystemCodeSigning::readPeer(const std::filesystem::path& processPath) const {
  // The start time is read first and again at the end: a verdict is kept only for the process that
  // had the directory throughout, never for one that took the identifier in between.
  const auto startTime = startTimeOf(processPath);
  if (!startTime) return std::nullopt;
  const ProcessName name{processPath.native(), *startTime};
  if (auto refusal = verdicts_->refusals.find(name)) return *refusal;
  const auto executable = openReadOnly(processPath / "exe");
  struct stat status {};
  if (!executable || ::fstat(executable.get(), &status) != 0) return std::nullopt;
  const ProcessKey key{processPath.native(), *startTime, fileKeyOf(status)};
  if (auto kept = verdicts_->processes.find(key)) return kept;

  const auto identity = identityOfFile(executable.get());
  if (!identity) return std::nullopt;
  const auto maps = readSmallFile(processPath / "maps", maximumMapsSize);
  if (!maps) return std::nullopt;
  const auto untraced = isUntraced(processPath);
  if (!untraced) return std::nullopt;
  MountTableOnDemand mounts(options_.mountTable);
  Refusal verdict = identity;
  if (!*untraced || isWritableMemoryFile(executable.get(), status) ||
      !runsOnlyTrustedCode(*maps, FileIdentity{status.st_dev, status.st_ino}, mounts)) {
    verdict = std::nullopt;
  }
  if (startTimeOf(processPath) != startTime) return std::nullopt;
  if (verdict && verdict->record) {
    verdicts_->processes.keep(key, *verdict);
  } else {
    verdicts_->refusals.keep(name, verdict);
  }
  return verdict;
}

std::optional<CodeIdentity> SystemCodeSigning::identityOfFile(int descriptor) const {
  struct stat before {};
  if (::fstat(descriptor, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  const auto key = fileKeyOf(before);
  if (auto kept = verdicts_->files.find(key)) return kept;

  if (options_.onReadingExecutable) options_.onReadingExecutable();
  auto identity = readCodeIdentity(FileSource(descriptor), options_.verifyingKey);
  // A file that changed while it was read may have been read half old, half new.
  struct stat after {};
  if (!identity || ::fstat(descriptor, &after) != 0 || fileKeyOf(after) != key) return std::nullopt;
  verdicts_->files.keep(key, *identity);
  return identity;
}

}  // namespace platform::codesign
