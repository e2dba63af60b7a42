#include "platform/tokenkit/host/extension_proxy.hpp"

#include "platform/foundation/testing/temporary_directory.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::tokenkit
