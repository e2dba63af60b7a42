// The browser check of this desktop over real processes: a process is its row's browser only when
// it runs the very file at one of the row's paths and only root can have put that file there.
#include "token-support/app/mac_foreground_hint_monitor.hpp"

#include "platform/codesign/system_code_signing.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using platform::foundation::testing::TestProgram;

// Present and root's on every Debian system; a program that waits until it is killed.
constexpr std::string_view installedProgram = "/usr/bin/sleep";

// Builds a one-path row and a fresh check over the system's code signing, with the row's paths
// read under root. The empty requirement plays no part, since the check reads only installedPaths.
bool checks(std::string_view rowPath, const fs::path& root, pid_t process) {
  const std::array paths{rowPath};
  const MacForegroundHintMonitor::RecognizedBrowser row{"org.example.browser", "", paths};
  const auto check = MacForegroundHintMonitor::installedBrowserCheck(
      std::make_shared<const platform::codesign::SystemCodeSigning>(), root);
  return check(process, row);
}

class InstalledBrowserCheck : public ::testing::Test {
protected:
  void SetUp() override {
    // Only root can make files that belong to root: without it, nothing here could pass.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay out root-owned folders";
    root = temporary.path() / "system";
    fs::create_directories(root / "usr/bin");
    // Sets 0755 on each level of the layout: owned by root and writable by no group or other user.
    // Without this, even the good cases would be rejected.
    for (const auto& folder : {root, root / "usr", root / "usr/bin"}) {
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
  }

  // A copy of the installed program at `relative` under the test's root, executable.
  fs::path copyTo(const std::string& relative) const {
    const auto target = root / relative;
    // copy_file fails if the target exists, so each relative path is copied once per test, or
    // again only after the earlier copy is removed.
    fs::copy_file(installedProgram, target);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
  }

  // Runs the program with 600 as its argument, so the process keeps running while the checks read
  // its executable.
  static TestProgram run(const fs::path& program) { return TestProgram({program.string(), "600"}); }

  platform::foundation::testing::TemporaryDirectory temporary;
  fs::path root;
};

TEST_F(InstalledBrowserCheck, TheInstalledFileCountsAndACopyOfItElsewhereDoesNot) {
  const auto copy = copyTo("usr/bin/sleep");
  TestProgram installed = run(installedProgram);
  TestProgram copied = run(copy);

  // The first two calls check each process against its own file. The two after them pair each
  // process with the other file, which has the same bytes but is a different file, so they fail.
  EXPECT_TRUE(checks(installedProgram, "/", installed.pid()));
  EXPECT_TRUE(checks("/usr/bin/sleep", root, copied.pid())) << "the test's own root-owned layout";
  // The same bytes in another file are not the installed file.
  EXPECT_FALSE(checks(installedProgram, "/", copied.pid()));
  EXPECT_FALSE(checks("/usr/bin/sleep", root, installed.pid()));
  // Both files are root's and installed, but the process does not run this one.
  EXPECT_FALSE(checks("/usr/bin/env", "/", installed.pid())) << "another installed file";
}

TEST_F(InstalledBrowserCheck, AFileAnotherUserCouldHavePlacedNeverCounts) {
  const auto lookup = platform::foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;

  // The copy is made by root and then the folder is handed to the unprivileged user, so the file
  // can pass only if the check looks at who controls the folders.
  fs::create_directories(root / "home/user");
  const auto userCopy = copyTo("home/user/sleep");
  platform::foundation::testing::handOver(root / "home/user", *lookup.user);

  fs::create_directories(root / "shared");
  // perms::all is 0777: anyone may write into this folder even though root owns the file in it.
  fs::permissions(root / "shared", fs::perms::all);
  const auto sharedCopy = copyTo("shared/sleep");

  fs::create_directories(root / "opt");
  const auto groupWritable = copyTo("opt/sleep");
  fs::permissions(groupWritable, fs::perms::group_write, fs::perm_options::add);

  struct Row {
    const char* name;
    fs::path program;
  };
  const Row rows[] = {
      {"a copy under a folder the user owns", userCopy},
      {"root's file in a folder anyone may write", sharedCopy},
      {"root's file that its group may write", groupWritable},
  };
  for (const auto& row : rows) {
    TestProgram process = run(row.program);
    // The row's path is "/" plus the program's path relative to root, for example "/shared/sleep".
    // It names the very file the process runs, so only ownership or permissions can make the check
    // fail.
    EXPECT_FALSE(checks("/" + fs::relative(row.program, root).string(), root, process.pid())) << row.name;
  }
}

TEST_F(InstalledBrowserCheck, AnExecutableDeletedOrReplacedSinceItStartedNoLongerCounts) {
  const auto program = copyTo("usr/bin/browser");
  TestProgram running = run(program);
  ASSERT_TRUE(checks("/usr/bin/browser", root, running.pid()));

  // The running process keeps its executable, but nothing is at the row's path any more.
  fs::remove(program);
  EXPECT_FALSE(checks("/usr/bin/browser", root, running.pid())) << "deleted";
  copyTo("usr/bin/browser");
  // The path now names a new file that the process does not run, so the check is expected to fail.
  EXPECT_FALSE(checks("/usr/bin/browser", root, running.pid())) << "replaced by a new file";
}

TEST_F(InstalledBrowserCheck, APathThroughASymbolicLinkOrNotAbsoluteNeverCounts) {
  const auto program = copyTo("usr/bin/browser");
  // The link's target is relative, so root/link/bin/browser reaches the very file the process
  // runs.
  fs::create_directory_symlink("usr", root / "link");
  TestProgram running = run(program);
  ASSERT_TRUE(checks("/usr/bin/browser", root, running.pid()));
  EXPECT_FALSE(checks("/link/bin/browser", root, running.pid()));
  EXPECT_FALSE(checks("usr/bin/browser", root, running.pid()));
  // Each of these three paths leads to the running file, yet none is accepted: one goes through
  // the link, one is relative and one contains "..".
  EXPECT_FALSE(checks("/usr/bin/../bin/browser", root, running.pid()));
  // Process identifier 0 is not the test's process, so there is no executable of it to match.
  EXPECT_FALSE(checks("/usr/bin/browser", root, 0));
}

}  // namespace
}  // namespace corvanta
