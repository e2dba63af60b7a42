/*
 * Runs the real programs and the real process tool instead of FakeTools. The program tests start
 * the built INSTALLER_CHECK and INSTALLER_CHECK_TEST_TOOL executables through TestProgram, then
 * check the status, an empty stdout and a single stderr line. The test tool takes its root from
 * CORVANTA_TEST_ROOT. The last test therefore sets that variable and writes shell scripts that
 * answer as the process, receipt and signature tools.
 */
#include "installer-check/installer_check.hpp"
#include "installer-check/installer_texts.hpp"
#include "installer-check/tests/installer_test_support.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

namespace corvanta::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::foundation::testing::TemporaryDirectory;
using platform::foundation::testing::TestProgram;
using platform::foundation::testing::unprivilegedUser;
using testing::appInfo;
using testing::readFile;
using testing::writeFile;

// The line of the real process listing that belongs to the process.
std::string lineOf(const std::string& listing, pid_t pid) {
  // Reads a leading pid from each line; a line whose first field is not a number fails the
  // extraction and is skipped, and no match gives an empty line.
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    pid_t listed = 0;
    if (fields >> listed && listed == pid) return line;
  }
  return {};
}

// Copies of a program that waits, named as the system's executables, found by the real listing
// while they run, also once their file is gone.
TEST(InstallerProgram, TheRealProcessListingFindsRunningCopiesOfTheSystemsExecutables) {
  const TemporaryDirectory folder;
  PosixToolRunner runner;
  // Everything is below the folder except the process tool, which is the system's, so only the
  // listing is real.
  InstallerPaths paths = InstallerPaths::below(folder.path());
  paths.processTool = InstallerPaths::standard().processTool;
  // An effective user of 0 gets past the root requirement, so the check reaches its process test.
  const InstallerEnvironment environment{
      .paths = paths, .effectiveUser = [] { return 0u; }, .operatingSystemMajor = [] { return 14; }, .tools = runner};

  // One name has a space and one is 21 characters long, past the kernel's limit.
  for (const auto* name : {"CorvantaSessionRouter", "CorvantaToken", "Corvanta Sign"}) {
    SCOPED_TRACE(name);
    const auto copy = folder.path() / name;
    // A copy of sleep gives the running process an executable file with the wanted name; 600
    // seconds keeps it alive for every check.
    fs::copy_file("/bin/sleep", copy);
    const TestProgram running({copy.string(), "600"});

    for (const bool deleted : {false, true}) {
      SCOPED_TRACE(deleted ? "file deleted" : "file present");
      // The copy's file is deleted while it runs; the listing must still match it, because
      // containsPeer looks at the listed line, not at the file.
      if (deleted) fs::remove(copy);
      const auto listing = runner.run(paths.processTool, processToolArguments());
      ASSERT_EQ(listing.status, 0);
      const auto line = lineOf(listing.output, running.pid());
      EXPECT_TRUE(InstallerCheck::containsPeer(line)) << line;
      try {
        // The whole process check is run over the same real listing and must refuse with
        // copyRunning.
        InstallerCheck(environment).checkProcesses();
        ADD_FAILURE() << "not refused";
      } catch (const InstallError& error) {
        EXPECT_EQ(error.message(), texts::copyRunning);
      }
      // The kernel's command name is cut at 15 characters: a listing by command name misses the
      // router.
      const auto byName = runner.run(paths.processTool, {"-axo", "pid=,comm="});
      // The 21-character name is missed by comm, while the two 13-character names are found.
      EXPECT_EQ(InstallerCheck::containsPeer(lineOf(byName.output, running.pid())),
                std::string_view(name).size() <= 15);
    }
  }
}

TEST(InstallerProgram, AnOrdinaryUserIsRefusedWithOneLineAndStatusOne) {
  // The test is skipped when no ordinary user can be found.
  const auto lookup = unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  std::vector<std::string> command;
  // As root, setpriv switches to the ordinary user's uid and gid and drops supplementary groups.
  // Otherwise the test already runs as an ordinary user.
  if (::geteuid() == 0) {
    command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(lookup.user->uid),
               "--regid=" + std::to_string(lookup.user->gid), "--clear-groups"};
  }
  command.insert(command.end(), {INSTALLER_CHECK, "preflight", "12"});
  const auto outcome = TestProgram::run(command, 30s);
  EXPECT_EQ(outcome.status, 1);
  // A refusal writes nothing on stdout and exactly one line on stderr.
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "Corvanta Sign: Install this package with the system's package manager.\n");

  // The argument count is looked at before anything else, whoever runs it.
  const auto wrongCount = TestProgram::run({INSTALLER_CHECK, "preflight"}, 30s);
  // Status 1 even as root: only one argument follows the program name.
  EXPECT_EQ(wrongCount.status, 1);
  EXPECT_EQ(wrongCount.output, "");
  EXPECT_EQ(wrongCount.errors, "Corvanta Sign: Invalid installer arguments.\n");
}

// The program over a root of the test's, with tools that answer as a system where nothing of
// Corvanta Sign is installed or runs.
TEST(InstallerProgram, ReservesAndConfirmsAnInstallationBelowATestRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check refuses to run unless it runs as root";
  const TemporaryDirectory root;
  const auto paths = InstallerPaths::below(root.path());
  // The applications folder and the marker's folder are created, as FakeSystem does.
  fs::create_directories(paths.applications);
  fs::create_directories(paths.marker.parent_path());
  const auto tool = [](const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
  };
  // The listing shows only pid 1, so no copy is running.
  tool(paths.processTool, "echo '    1 /usr/lib/systemd/systemd'\n");
  // The receipt script fails with status 1 and a not-found message that names its fifth argument.
  tool(paths.receiptTool, "echo \"dpkg-query: no packages found matching $5\" >&2; exit 1\n");
  tool(paths.signatureTool, "exit 0\n");
  ::setenv("CORVANTA_TEST_ROOT", root.path().c_str(), 1);
  const auto run = [](const std::string& action) {
    return TestProgram::run({INSTALLER_CHECK_TEST_TOOL, action, "12"}, 60s);
  };

  // Preflight must reserve the marker with the build and a newline.
  auto outcome = run("preflight");
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(outcome.output + outcome.errors, "");
  EXPECT_EQ(readFile(paths.marker), "12\n");

  // An installed Info.plist of build 12 lets postflight confirm it and remove the marker.
  writeFile(paths.infoPlist, appInfo("12"));
  outcome = run("postflight");
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(outcome.output + outcome.errors, "");
  EXPECT_FALSE(fs::exists(paths.marker));

  // A platform error's line names what failed.
  fs::remove(paths.infoPlist);
  // Without Info.plist, postflight fails; the remaining checks ask for one prefixed line that ends
  // at its only newline.
  outcome = run("postflight");
  ::unsetenv("CORVANTA_TEST_ROOT");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(outcome.errors.starts_with("Corvanta Sign: ")) << outcome.errors;
  EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << outcome.errors;
  EXPECT_NE(outcome.errors.find("Info.plist"), std::string::npos) << outcome.errors;
}

}  // namespace
}  // namespace corvanta::installer
