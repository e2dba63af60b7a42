/*
 * Checks the unprivileged-user helpers in forked children. The tests cover three things: a body
 * ends up as the user with no way back to root, its report and a crash both reach the caller, and
 * a build hidden in an owner-only folder runs through an unchanged copy the user may execute but
 * not alter. Each test is skipped when no such user exists.
 */
#include "platform/foundation/testing/unprivileged_user.hpp"

#include "platform/foundation/testing/temporary_directory.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace platform::foundation::testing {
namespace {

class UnprivilegedUserTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto lookup = unprivilegedUser();
    // GTEST_SKIP in SetUp skips the test body as well.
    if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
    user_ = *lookup.user;
  }

  UnprivilegedUser user_;
};

TEST_F(UnprivilegedUserTest, TheBodyRunsAsTheUserWithNoWayBack) {
  const auto run = runAs(user_, [&]() -> std::string {
    if (::getuid() != user_.uid || ::geteuid() != user_.uid) return "ids not dropped";
    if (::getgid() != user_.gid || ::getegid() != user_.gid) return "group not dropped";
    // Succeeding would mean the saved uid still held root, which setresuid with three equal ids
    // rules out.
    if (user_.uid != 0 && ::setuid(0) == 0) return "could take root back";
    return {};
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
}

TEST_F(UnprivilegedUserTest, AReportAndAnAbnormalEndReachTheCaller) {
  EXPECT_EQ(runAs(user_, [] { return std::string("seen"); }).report, "seen");
  // abort ends the child by a signal, so completed is false and runAs supplies its own non-empty
  // report.
  const auto crashed = runAs(user_, []() -> std::string { std::abort(); });
  EXPECT_FALSE(crashed.completed);
  EXPECT_FALSE(crashed.report.empty());
}

std::string contentOf(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The exit status of `program` run with no arguments, or -1 when it could not be run.
int statusOfRunning(const std::string& program) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // execv takes a non-const argv but does not write through it; after a failed exec, 127 comes
    // back as an ordinary nonzero status.
    char* arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), arguments);
    ::_exit(127);
  }
  int status = 0;
  // A death by signal counts as -1, never as a status.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A build inside a folder only its owner may enter, as a checkout in /root is when CI runs as root.
TEST_F(UnprivilegedUserTest, AProgramOutOfTheUsersReachRunsAsAnUnchangedCopy) {
  // Run as the user, the checkout is its own and reachable, so no copy would be made.
  if (::geteuid() == user_.uid) GTEST_SKIP() << "run as the user itself: every folder of its own is within its reach";
  const TemporaryDirectory checkout;
  const auto built = checkout.path() / "build" / "true";
  std::filesystem::create_directories(built.parent_path());
  std::filesystem::copy_file("/bin/true", built);

  // /bin/true is reachable in place, while built lies under the checkout.
  const ProgramsForUser programs(user_, {built, "/bin/true"});
  EXPECT_EQ(programs("/bin/true"), "/bin/true") << "a program within reach is run where it lies";
  const auto copy = programs(built);
  ASSERT_NE(copy, built.string());
  EXPECT_EQ(std::filesystem::path(copy).filename(), "true");
  EXPECT_EQ(contentOf(copy), contentOf(built));

  const auto run = runAs(user_, [&]() -> std::string {
    // The body runs as the user, so running the build here would undo the test's premise.
    if (statusOfRunning(built) == 0) return "the build is within the user's reach after all";
    if (const int status = statusOfRunning(copy); status != 0) return "the copy ran with " + std::to_string(status);
    // Runnable, not changeable: another program of the user could otherwise put its own code there.
    if (::access(copy.c_str(), W_OK) == 0 || ::access(std::filesystem::path(copy).parent_path().c_str(), W_OK) == 0) {
      return "the user may change the copy";
    }
    return {};
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
  // A program never given yields an exception rather than a path.
  EXPECT_THROW(programs("/bin/false"), std::logic_error);
}

}  // namespace
}  // namespace platform::foundation::testing
