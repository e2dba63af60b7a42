#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::codesign {

// One mount as the kernel lists it in a process's mountinfo file: what is needed to tell whether
// the owner a file on it reports can be believed.
struct Mount {
  // The mount's identifier, as statx() gives it for a file (STATX_MNT_ID).
  std::uint64_t mountID = 0;
  // The file system type after the " - " separator: "ext4", "tmpfs", "fuse.sshfs"…
  std::string fileSystemType;
  // The mount's own "nosuid" option.
  bool noSetUserID = false;

  friend bool operator==(const Mount&, const Mount&) = default;
};

// The mounts of one mount namespace, parsed from mountinfo text. The mount points and sources in
// that text are chosen by whoever mounted (a FUSE server, a desktop user through udisks), so the
// text is read as outside input: every line must have the kernel's shape or none counts.
class MountTable {
public:
  // None when a line is not a mountinfo line or a mount identifier appears twice.
  static std::optional<MountTable> parse(std::string_view text);

  std::optional<Mount> find(std::uint64_t mountID) const;

private:
  explicit MountTable(std::vector<Mount> mounts) : mounts_(std::move(mounts)) {}

  std::vector<Mount> mounts_;
};

// Whether a file on the mount that reports root as its owner was written by root alone.
//
// Not on FUSE ("fuse", "fuseblk", "fuse.*"): its server, a program that may be the user's, chooses
// the owner and mode it reports. Not on a file system that keeps no owner on disk (FAT, exFAT,
// NTFS, SMB): the mount names one for every file. And not on a "nosuid" mount: every mount a user
// makes is one (fusermount and udisks force the option, since a disk image or a removable disk may
// carry root's set-user-ID files of the user's choosing), so a root-owned file there may be
// anybody's.
bool keepsRootsOwnership(const Mount& mount);

}  // namespace platform::codesign
