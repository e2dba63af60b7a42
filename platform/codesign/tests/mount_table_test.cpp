#include "platform/codesign/mount_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::codesign {
namespace {

// Mounts as a Debian desktop lists them: the root file system and tmpfs that root mounted, and
// what a user can mount without root's say (a FUSE server, a disk image or removable disk through
// udisks), each on a line of its own under a known identifier.
struct MountCase {
  const char* name;
  const char* line;
  bool rootsOwnershipKept;
};

class MountTableRule : public ::testing::TestWithParam<MountCase> {};

TEST_P(MountTableRule, TellsWhetherRootsFilesThereAreRoots) {
  const std::string text = std::string("1 0 254:0 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n") + GetParam().line + '\n';
  const auto table = MountTable::parse(text);
  ASSERT_TRUE(table.has_value());
  const auto mount = table->find(77);
  ASSERT_TRUE(mount.has_value());
  EXPECT_EQ(keepsRootsOwnership(*mount), GetParam().rootsOwnershipKept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountTableRule,
    ::testing::Values(
        MountCase{"RootExt4", "77 1 254:2 / /usr rw,relatime shared:2 - ext4 /dev/vda2 rw,errors=remount-ro", true},
        MountCase{"RootTmpfs", "77 1 0:30 / /opt rw,nodev shared:3 - tmpfs tmpfs rw,size=1024k", true},
        MountCase{"ReadOnlyRootBtrfs", "77 1 0:31 /@usr /usr ro,relatime shared:4 - btrfs /dev/vda3 ro,ssd", true},
        MountCase{"Fuse", "77 1 0:52 / /home/user/mnt rw,relatime shared:5 - fuse /dev/fuse rw,user_id=1000", false},
        MountCase{"Fuseblk", "77 1 8:17 / /mnt/windows rw,relatime shared:6 - fuseblk /dev/sdb1 rw,user_id=0", false},
        MountCase{"FuseSshfs",
                  "77 1 0:53 / /home/user/remote rw,nosuid,nodev,relatime shared:7 - fuse.sshfs user@host:/ rw", false},
        // A FUSE server that root started without nosuid still chooses the owners it reports.
        MountCase{"FuseWithoutNosuid", "77 1 0:54 / /srv/code rw,relatime shared:8 - fuse.mycodefs codefs rw", false},
        MountCase{"NosuidExt4", "77 1 254:4 / /srv rw,nosuid,relatime shared:9 - ext4 /dev/vda4 rw", false},
        MountCase{"UdisksDiskImage",
                  "77 1 7:0 / /media/user/Disk\\040Image rw,nosuid,nodev,relatime shared:10 - ext4 /dev/loop0 "
                  "rw,errors=remount-ro",
                  false},
        MountCase{"NosuidTmpfs", "77 1 0:24 / /dev/shm rw,nosuid,nodev shared:11 - tmpfs tmpfs rw", false},
        MountCase{"FatOwnedByMountOption", "77 1 8:1 / /boot/efi rw,relatime shared:12 - vfat /dev/sda1 rw,uid=0", false},
        MountCase{"SmbShare", "77 1 0:60 / /mnt/share rw,relatime shared:13 - cifs //server/share rw,uid=0", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MountTable, FindsAMountByItsIdentifierOnly) {
  const auto table = MountTable::parse(
      "21 1 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->find(28), (Mount{28, "ext4", false}));
  EXPECT_EQ(table->find(21), (Mount{21, "proc", false}));
  EXPECT_EQ(table->find(1), std::nullopt);
  EXPECT_EQ(MountTable::parse("")->find(1), std::nullopt);
}

// A table with any line the kernel would not write counts for nothing: a file whose mount cannot be
// read is not root's.
TEST(MountTable, RefusesTextThatIsNotAMountTable) {
  for (const char* text : {
           "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw",  // cut before the end of its line
           "28 1 254:0 / / rw,relatime ext4 /dev/vda rw\n",  // no separator
           "28 1 254:0 / / rw,relatime - ext4 /dev/vda\n",   // no super options
           "x 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n",
           "28 1 254 / / rw,relatime - ext4 /dev/vda rw\n",
           "28 1 254:0 / relative rw,relatime - ext4 /dev/vda rw\n",
           "28 1 254:0 / / rw - ext4 /dev/vda rw - x\n",
           "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n28 1 0:5 / /run rw - tmpfs tmpfs rw\n",  // one ID twice
           "\n",
       }) {
    EXPECT_EQ(MountTable::parse(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace platform::codesign
