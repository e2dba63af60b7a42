#include "platform/foundation/testing/unprivileged_user.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform::foundation::testing {
namespace {

class UnprivilegedUserTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto lookup = unprivilegedUser();
    if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
    user_ = *lookup.user;
  }

  UnprivilegedUser user_;
};

TEST_F(UnprivilegedUserTest, TheBodyRunsAsTheUserWithNoWayBack) {
  const auto run = runAs(user_, [&]() -> std::string {
    if (::getuid() != user_.uid || ::geteuid() != user_.uid) return "ids not dropped";
    if (::getgid() != user_.gid || ::getegid() != user_.gid) return "group not dropped";
    if (user_.uid != 0 && ::setuid(0) == 0) return "could take root back";
    return {};
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
}

TEST_F(UnprivilegedUserTest, AReportAndAnAbnormalEndReachTheCaller) {
  EXPECT_EQ(runAs(user_, [] { return std::string("seen"); }).report, "seen");
  const auto crashed = runAs(user_, []() -> std::string { std::abort(); });
  EXPECT_FALSE(crashed.completed);
  EXPECT_FALSE(crashed.report.empty());
}

}  // namespace
}  // namespace platform::foundation::testing
