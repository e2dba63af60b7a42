#include "platform/tokenkit/host/extension_proxy.hpp"

#include "platform/foundation/testing/step_pipe.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/tokenkit/extension/extension_main.hpp"
#include "platform/tokenkit/extension/extension_message.hpp"
#include "platform/tokenkit/extension/message_channel.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/sender_check.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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


// The genuine extension, the two sides in either order: the host's challenge sent before the
// extension looks for it (the check answers at once, while the extension is still starting), and
// the extension waiting for it (the check takes a while). The pause only lets the extension get as
// far as it can; the outcome does not hang on it. The extension is served every time.
TEST(ExtensionGreeting, TheGenuineExtensionIsTakenHoweverTheTwoSidesInterleave) {
  for (const auto checkTakes : {std::chrono::milliseconds(0), std::chrono::milliseconds(200)}) {
    SCOPED_TRACE(checkTakes.count());
    const foundation::testing::TemporaryDirectory directory;
    const auto pidFile = directory.path() / "pids";
    ExtensionProxy proxy(TOKENKIT_ROGUE_EXTENSION, [checkTakes](pid_t) {
      std::this_thread::sleep_for(checkTakes);
      return true;
    });
    const auto made = proxy.tokenForConfiguration(
        {"rogue", bytesOf(R"({"mode":"good","pidFile":")" + pidFile.string() + R"("})"), {}});
    ASSERT_TRUE(made);
    EXPECT_EQ(made.value().object, 7U);
  }
}

// The attack on the host-extension line with the order of the greeting played: a program a
// manifest names is started by the host, which is stopped before it looks at the process (here the
// test plays the host's part and goes on only once the program executed the extension). The
// program greets first, from its own process, handing over a connection of its own, forks a child
// that keeps the other end of that connection, and executes the genuine extension in the same
// process, which never made that connection. Then the host looks at the process (now the
// extension, as its identity check would find), and would take the greeting. The request, which
// carries the user's code, must never reach the child.
TEST(ExtensionGreeting, ACodeNeverReachesAChildOfAProgramThatGreetedBeforeItExecutedTheExtension) {
  const std::string code = "one-time code 493817";
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const foundation::UniqueFd hostEnd(ends[0]);
  foundation::UniqueFd extensionEnd(ends[1]);
  ASSERT_TRUE(xpc::passSenderCredentials(hostEnd.get()));
  int executed[2] = {-1, -1};
  ASSERT_EQ(::pipe2(executed, O_CLOEXEC), 0);
  foundation::testing::StepPipe captured;
  // What the program greets with: it cannot know the challenge yet.
  auto greeting = xpc::greetingFor(xpc::ChallengeMessage{});

  // System calls only in the children.
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(executed[0]);
    captured.reader.reset();
    // A connection of its own making, as the extension makes one.
    int own[2] = {-1, -1};
    const int on = 1;
    if (::dup2(extensionEnd.get(), tokenkit::extensionHostDescriptor) < 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, own) != 0 ||
        ::setsockopt(own[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      ::_exit(1);
    }
    if (!tokenkit::sendPacketWithDescriptor(tokenkit::extensionHostDescriptor, greeting, own[1])) ::_exit(1);
    if (::fork() == 0) {
      // The child: passes on whatever comes on the connection it kept.
      ::close(executed[1]);
      ::close(own[1]);
      char buffer[4096];
      ssize_t count = 0;
      while ((count = ::read(own[0], buffer, sizeof buffer)) > 0) {
        [[maybe_unused]] const auto kept = ::write(captured.writer.get(), buffer, static_cast<std::size_t>(count));
      }
      ::_exit(0);
    }
    captured.writer.reset();
    char* arguments[] = {const_cast<char*>(TOKENKIT_ROGUE_EXTENSION), nullptr};
    char* environment[] = {nullptr};
    ::execve(TOKENKIT_ROGUE_EXTENSION, arguments, environment);
    ::_exit(1);
  }
  extensionEnd.reset();
  ::close(executed[1]);
  captured.writer.reset();
  // The end of the pipe, closed on exec, says that the process runs the extension now.
  char byte = 0;
  while (::read(executed[0], &byte, 1) > 0) {
  }
  ::close(executed[0]);

  // The host's part: its look at the process and its identity check, then the greeting.
  auto image = xpc::ProcessImage::of(program);
  ASSERT_TRUE(image);
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program) + "/exe", error),
            std::filesystem::path(TOKENKIT_ROGUE_EXTENSION));
  const xpc::SenderCheck extension(program, ::getuid(), std::move(image));
  auto channel = tokenkit::exchangeExtensionGreeting(hostEnd.get(), extension, std::chrono::seconds(30));
  if (channel) {
    tokenkit::ExtensionRequest request{1, tokenkit::extension_request::Finish{1, code}};
    const auto message = tokenkit::encodeExtensionRequest(request);
    ASSERT_TRUE(message);
    EXPECT_TRUE(tokenkit::sendPacket(channel.get(), *message));
  }
  EXPECT_FALSE(channel) << "the program's greeting was taken";
  channel.reset();
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  const auto leaked = foundation::testing::readToEnd(captured.reader.get());
  EXPECT_EQ(leaked.find(code), std::string::npos) << "the child read the code";
}

}  // namespace
}  // namespace platform::tokenkit
