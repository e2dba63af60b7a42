#pragma once

#include "platform/codesign/code_signature.hpp"
#include "platform/codesign/code_signing.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace platform::codesign {

// How a peer's identity is tied to the process that had its identifier while it was read.
enum class ReuseGuard {
  // A pidfd where the kernel gives one (it stays bound to that one process, and tells when it
  // ends); the start time otherwise.
  automatic,
  // The start time in the process's stat file, read before and after: a new process under the
  // same identifier has another. Tests use it with a process directory of their own.
  startTime,
};

// Code identities read from the executables of running processes through the process directory.
//
// A peer's identity is the signed record of the file it runs (elf_identity_reader.hpp), and only
// while the peer runs no other code: every executable mapping in its maps file must be that file,
// the kernel's own ("[vdso]", "[vsyscall]"), or a file that belongs to root and that neither its
// group nor others may write, on a mount that root made and whose owners the kernel keeps (never
// FUSE, never "nosuid": mount_table.hpp). A library preloaded from the user's home or served by a
// FUSE file system, a memfd or a deleted file mapped as code, an executable that is itself a memfd
// still open to writes, or a tracer attached to the peer makes the peer one whose identity cannot
// be given. Anonymous executable memory does not: just-in-time compilers of root's libraries write
// their code there, and no other process can without being able to trace the peer, which could as
// well rewrite the pages of the files it maps. A thread's identifier is no process's and has no
// identity either.
//
// The verdict on a file is kept, by its device, inode, size and change time, so that the next
// connection of the same program does not read and hash it again: a process of the user cannot
// change the file without changing its change time, nor set that back. The verdict on a process
// (by its start time and the file it runs) is kept too: its maps are read at its first check only.
// A refusal (unsigned, or foreign code) is kept by the process alone, its identifier and start
// time: it stands for the rest of the process's life, whatever it runs or changes after, and is
// dropped only once the process has ended.
//
// Both calls may come from any thread at once; copies share what they have kept.
// One file, wherever it is named: what is compared to tell whether two names reach the same file.
struct ExecutableFile {
  dev_t device = 0;
  ino_t inode = 0;

  friend bool operator==(const ExecutableFile&, const ExecutableFile&) = default;
};

class SystemCodeSigning final : public CodeSigning {
public:
  struct Options {
    std::filesystem::path processDirectory = "/proc";
    ReuseGuard guard = ReuseGuard::automatic;
    // The key that signed the programs this one may trust.
    VerifyingKey verifyingKey = buildVerifyingKey();
    // Runs each time an executable's contents are read and checked, not when a kept verdict
    // answers: tests count it.
    std::function<void()> onReadingExecutable = nullptr;
    // Runs after a peer's executable was read and before the process is checked again: a test
    // ends or replaces the process there to see that the identity is then refused.
    std::function<void(pid_t)> afterReadingPeer;
    // The mounts that this process sees, against which the files a peer maps are judged: a test
    // gives a table of its own to put a file on any kind of mount without mounting anything.
    std::filesystem::path mountTable = "/proc/self/mountinfo";
  };

  SystemCodeSigning();
  explicit SystemCodeSigning(Options options);

  std::optional<CodeIdentity> selfIdentity() const override;
  std::optional<CodeIdentity> identityOfProcess(pid_t processIdentifier) const override;

  // The file the process runs, under the same guard as its identity: none when there is no such
  // process, it ends while it is read or its executable cannot be opened. A file deleted or
  // replaced since the process started is still the one it runs, not the one now at its path.
  std::optional<ExecutableFile> executableFileOfProcess(pid_t processIdentifier) const;

private:
  // What `read` finds in the process's directory, as long as the process that had the identifier
  // when the read began still has it when the read is done.
  template <typename T, typename Read>
  std::optional<T> readGuarded(pid_t processIdentifier, const Read& read) const;
  template <typename T, typename Read>
  std::optional<T> readGuardedByPidfd(pid_t processIdentifier, int pidfd, const Read& read) const;
  template <typename T, typename Read>
  std::optional<T> readGuardedByStartTime(pid_t processIdentifier, const Read& read) const;
  std::optional<CodeIdentity> readPeer(const std::filesystem::path& processPath) const;
  std::optional<CodeIdentity> identityOfFile(int descriptor) const;

  class VerdictCache;

  Options options_;
  std::shared_ptr<VerdictCache> verdicts_;
};

}  // namespace platform::codesign
