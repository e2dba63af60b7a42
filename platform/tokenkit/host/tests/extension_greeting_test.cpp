#include "platform/tokenkit/host/extension_proxy.hpp"

#include "platform/foundation/testing/temporary_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace platform::tokenkit {
namespace {

// A program that the manifest names forks a child that keeps the socket it was started with and
// executes the genuine extension (the rogue one, answering "good"), so that the process the host
// started runs the extension's program. The host's request, which may carry the user's code, must
// reach only that program: the child reads nothing. Whether the call is answered depends on when
// the host looked at the process: before the relay executed the extension (it then refuses the
// greeting of a program it did not check) or after; both are sound.
TEST(ExtensionGreeting, ARequestNeverReachesAChildThatKeptTheSocketTheExtensionWasStartedWith) {
  const foundation::testing::TemporaryDirectory directory;
  const auto pidFile = directory.path() / "pids";
  ExtensionProxy proxy(TOKENKIT_RELAY_EXTENSION);
  const auto made = proxy.tokenForConfiguration(
      {"rogue", bytesOf(R"({"mode":"good","pidFile":")" + pidFile.string() + R"("})"), {}});
  std::ifstream in(pidFile);
  const std::string noted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(noted.find("captured"), std::string::npos) << noted;
  if (made) {
    EXPECT_EQ(made.value().object, 7U);
  } else {
    EXPECT_EQ(made.error(), Error(ErrorCode::communicationError));
  }
}

// The host checks the process it started by its identity before it sends anything: a program that
// is not the driver's extension never hears a request (the rogue notes its pid at its first one).
// Here a program's identity is its executable.
TEST(ExtensionGreeting, TheHostSendsNothingToAProcessThatIsNotTheDriversExtension) {
  struct Row {
    const char* admitted;  // the executable the check takes for the extension
    bool served;
  };
  const Row rows[] = {{TOKENKIT_ROGUE_EXTENSION, true}, {TOKENKIT_SCRIPTED_EXTENSION, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.admitted);
    const foundation::testing::TemporaryDirectory directory;
    const auto pidFile = directory.path() / "pids";
    const std::filesystem::path admitted = row.admitted;
    ExtensionProxy proxy(TOKENKIT_ROGUE_EXTENSION, [admitted](pid_t pid) {
      std::error_code error;
      return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == admitted && !error;
    });
    const auto made = proxy.tokenForConfiguration(
        {"rogue", bytesOf(R"({"mode":"good","pidFile":")" + pidFile.string() + R"("})"), {}});
    EXPECT_EQ(std::filesystem::exists(pidFile), row.served);
    if (row.served) {
      ASSERT_TRUE(made);
      EXPECT_EQ(made.value().object, 7U);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), Error(ErrorCode::communicationError));
    }
  }
}

}  // namespace
}  // namespace platform::tokenkit
