/*
 * Tests the marker file that the installer check reserves with writeMarker and releases with
 * removeMarker. Each case builds a fresh FakeSystem below a temporary folder, arranges the
 * marker's place, then calls a new InstallerCheck from check(). The expected outcome is either a
 * refusal, given as one of the texts constants, or the marker's exact bytes, mode, owner and link
 * count. When a call is refused, the item and any link target must be left as they were.
 */
#include "installer-check/installer_check.hpp"
#include "installer-check/installer_texts.hpp"
#include "installer-check/tests/installer_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace corvanta::installer {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystem;
using testing::readFile;
using testing::writeFile;

// Turns an InstallError into its message and success into nullopt, so each case compares one
// optional value. Any other exception is not caught and fails the test.
std::optional<std::string> problemOf(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const InstallError& error) {
    return error.message();
  }
}

// The mode a created file gets depends on the process's mask; the marker's is 0644 under the
// usual one.
class UsualMask {
public:
  // umask returns the previous mask, and the destructor puts it back so later tests run under the
  // mask they started with. With 022 the group and other write bits are cleared from whatever mode
  // the file is created with.
  UsualMask() : previous_(::umask(022)) {}
  ~UsualMask() { ::umask(previous_); }
  UsualMask(const UsualMask&) = delete;
  UsualMask& operator=(const UsualMask&) = delete;

private:
  mode_t previous_;
};

// Three starting states: no marker, an earlier build's marker "11\n", and 127 nines with no
// newline. In each, the write must take the place over completely.
TEST(InstallerMarker, IsCreatedOrTakenOverWithTheBuildAndANewline) {
  const UsualMask mask;
  for (const auto& before : {std::optional<std::string>(), std::optional<std::string>("11\n"),
                                                  std::optional<std::string>(std::string(127, '9'))}) {
    SCOPED_TRACE(before.value_or("no marker"));
    FakeSystem system;
    if (before) system.setMarker(*before);
    system.check().writeMarker("12");
    // Nothing of the previous content survives: 127 nines become exactly the three bytes "12\n".
    EXPECT_EQ(readFile(system.paths.marker), "12\n");
    struct stat status {};
    // lstat rather than stat, so a link at the marker's place would show up as a link instead of
    // its target.
    ASSERT_EQ(::lstat(system.paths.marker.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so any extra bit
    // fails the comparison.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // The owner is the test's own user because FakeSystem gives markerOwner as geteuid().
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_nlink, 1u);

    // Removing with the same build leaves nothing at the place; symlink_status counts even a
    // dangling link as present.
    system.check().removeMarker("12");
    EXPECT_FALSE(fs::exists(fs::symlink_status(system.paths.marker)));
  }
}

// An item at the marker's place that the check must not trust, follow or change.
TEST(InstallerMarker, RefusesWhatItCannotOwnAndLeavesItAsItWas) {
  // arrange puts the item in place; writeProblem and removeProblem are the messages expected from
  // writeMarker and removeMarker; needsRoot marks a case that calls chown.
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> arrange;
    std::string writeProblem;
    std::string removeProblem;
    bool needsRoot = false;
  };
  const auto unexpected = std::string(texts::unexpectedMarker);
  const auto reserve = std::string(texts::cannotReserve);
  const auto finish = std::string(texts::cannotFinish);
  // A path beside the marker, used as a hard link's second name or as a symlink's destination,
  // whose existence and time are compared afterwards.
  const auto target = [](FakeSystem& system) { return system.root.path() / "target"; };
  const std::vector<Case> cases = {
      {"writable by its group",
       [](FakeSystem& system) {
         system.setMarker("12\n");
         // The content is the right build, so only the added group write bit (0664) can cause the
         // refusal.
         fs::permissions(system.paths.marker, fs::perms(0664));
       },
       unexpected, unexpected},
      {"writable by others",
       [](FakeSystem& system) {
         system.setMarker("12\n");
         fs::permissions(system.paths.marker, fs::perms(0646));
       },
       unexpected, unexpected},
      {"a second hard link",
       [&](FakeSystem& system) {
         system.setMarker("12\n");
         // The marker now has a link count of 2.
         fs::create_hard_link(system.paths.marker, target(system));
       },
       unexpected, unexpected},
      {"a directory", [](FakeSystem& system) { fs::create_directory(system.paths.marker); }, reserve, unexpected},
      {"a link to a file",
       [&](FakeSystem& system) {
         // The target holds the right build, so a check that followed the link would find nothing
         // wrong.
         writeFile(target(system), "12\n");
         fs::create_symlink(target(system), system.paths.marker);
       },
       reserve, finish},
      {"a link to nothing", [&](FakeSystem& system) { fs::create_symlink(target(system), system.paths.marker); },
       reserve, finish},
      {"a FIFO", [](FakeSystem& system) { ASSERT_EQ(::mkfifo(system.paths.marker.c_str(), 0644), 0); }, reserve,
       unexpected},
      {"another user's",
       [](FakeSystem& system) {
         system.setMarker("12\n");
         // chown to another uid needs root, which is why this case sets needsRoot.
         ASSERT_EQ(::chown(system.paths.marker.c_str(), 65534, 65534), 0);
       },
       unexpected, unexpected, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Only this case is skipped, with a line on stdout; GTEST_SKIP would end the remaining cases
    // too.
    if (testCase.needsRoot && ::geteuid() != 0) {
      std::cout << "[  SKIPPED ] " << testCase.name << ": giving a file to another user needs root\n";
      continue;
    }
    // Each direction gets a freshly arranged system, so a write cannot change what the remove
    // sees.
    for (const bool writing : {true, false}) {
      SCOPED_TRACE(writing ? "write" : "remove");
      FakeSystem system;
      testCase.arrange(system);
      // Type, target presence, target time and marker text are taken before the call and compared
      // after it.
      const auto markerBefore = fs::symlink_status(system.paths.marker).type();
      const bool hasTarget = fs::exists(target(system));
      const auto targetTime = hasTarget ? fs::last_write_time(target(system)) : fs::file_time_type{};
      const auto markerText = fs::is_regular_file(fs::symlink_status(system.paths.marker))
                                  ? std::optional(readFile(system.paths.marker))
                                  : std::nullopt;

      const auto problem = problemOf([&] {
        if (writing) {
          system.check().writeMarker("12");
        } else {
          system.check().removeMarker("12");
        }
      });
      EXPECT_EQ(problem, writing ? testCase.writeProblem : testCase.removeProblem);

      // The type must not change, for example a FIFO stays a FIFO and a link stays a link.
      EXPECT_EQ(fs::symlink_status(system.paths.marker).type(), markerBefore);
      if (markerText) {
        EXPECT_EQ(readFile(system.paths.marker), *markerText);
      }
      // Following a link to nothing would create the target, which this catches.
      EXPECT_EQ(fs::exists(target(system)), hasTarget) << "a link's target was made";
      if (hasTarget) {
        EXPECT_EQ(readFile(target(system)), "12\n");
        // An unchanged write time shows that nothing was written through the link, even with
        // identical bytes.
        EXPECT_EQ(fs::last_write_time(target(system)), targetTime);
      }
    }
  }
}

TEST(InstallerMarker, IsRemovedOnlyWhenItHoldsExactlyThisBuildAndANewline) {
  struct Case {
    std::string name;
    std::string content;
    std::string build;
    // problem is nullopt where the marker must be removed.
    std::optional<std::string> problem;
  };
  const auto other = std::string(texts::otherInstallation);
  const auto invalid = std::string(texts::invalidMarker);
  // 124 zeros and "12" make 126 digits, so with its newline the marker is 127 bytes; one more
  // leading "0" makes 128 bytes, which is refused as invalid even though it matches its build.
  const auto digits126 = std::string(124, '0') + "12";
  const std::vector<Case> cases = {
      {"this build", "12\n", "12", std::nullopt},
      {"another build", "13\n", "12", other},
      {"no newline", "12", "12", other},
      {"a carriage return", "12\r\n", "12", other},
      {"two newlines", "12\n\n", "12", other},
      {"the same number written otherwise", "012\n", "12", other},
      {"not text", "\xff\xfe\n", "12", other},
      {"empty", "", "12", invalid},
      {"127 bytes, read whole", digits126 + "\n", digits126, std::nullopt},
      {"127 bytes of another build", digits126 + "\n", "12", other},
      {"128 bytes", "0" + digits126 + "\n", "0" + digits126, invalid},
      {"much longer", std::string(4096, '1'), "12", invalid},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeSystem system;
    system.setMarker(testCase.content);
    EXPECT_EQ(problemOf([&] { system.check().removeMarker(testCase.build); }), testCase.problem);
    // A refused marker keeps its content byte for byte.
    if (testCase.problem) {
      EXPECT_EQ(readFile(system.paths.marker), testCase.content);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(system.paths.marker)));
    }
  }
}

TEST(InstallerMarker, CannotBeReservedOrFinishedWhereItsFolderIsMissing) {
  FakeSystem system;
  // fs::remove only deletes an empty folder, which this one is after FakeSystem's setup.
  fs::remove(system.paths.marker.parent_path());
  EXPECT_EQ(problemOf([&] { system.check().writeMarker("12"); }), std::string(texts::cannotReserve));
  // With no marker, removal is also refused rather than treated as done.
  EXPECT_EQ(problemOf([&] { system.check().removeMarker("12"); }), std::string(texts::cannotFinish));
}

}  // namespace
}  // namespace corvanta::installer
