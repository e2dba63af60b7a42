#include "platform/foundation/testing/step_pipe.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/tokenkit/client/token_host_protocol.hpp"
#include "platform/tokenkit/client/token_host_server.hpp"
#include "platform/xpc/unix_socket.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace platform::tokenkit {
namespace {

using namespace std::chrono_literals;
using foundation::UniqueFd;
using foundation::testing::readStep;
using foundation::testing::readToEnd;
using foundation::testing::StepPipe;

constexpr auto eventually = 30s;

// Signs anything, and tells the test through a pipe under which client name it did.
class RecordingService : public TokenHostService {
public:
  explicit RecordingService(int record) : record_(record) {}
  std::vector<HostedToken> tokens() override { return {}; }
  Result<Bytes> sign(const TokenClient& client, const std::string&, const std::string&, const Bytes&) override {
    const auto line = client.name + "\n";
    [[maybe_unused]] const auto written = ::write(record_, line.data(), line.size());
    return Bytes{0x51, 0x52, 0x53};
  }
  void clientGone(std::uint64_t) override {}

private:
  int record_;
};

// The attack on the token host: a client writes a sign request and then executes another program
// (here the test's exec peer), while a child it forked keeps the socket to read the answer. The
// host is stopped meanwhile, so that it gets to the connection only once the other program runs,
// every time. The request must never reach the service: the user would be asked on behalf of a
// program that never asked, and the signature would go to the child.
TEST(TokenHostGreeting, ARequestWrittenBeforeItsClientExecutedAnotherProgramNeverReachesTheService) {
  const auto lookup = foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  const foundation::testing::TemporaryDirectory temporary("/tmp");
  foundation::testing::handOver(temporary.path(), *lookup.user);
  const foundation::testing::ProgramsForUser programs(*lookup.user, {XPC_EXEC_PEER});
  const char* const execPeer = programs(XPC_EXEC_PEER).c_str();
  const auto runtime = (temporary.path() / "run").string();
  const auto request =
      *encodeTokenHostMessage(TokenHostRequest{1, SignDigestRequest{"key:1", "alg", Bytes(32, 0x01)}});

  const auto run = foundation::testing::runAs(*lookup.user, [&]() -> std::string {
    StepPipe ready, signedFor, serverEnd;
    // The host in a process of its own, so that it can be stopped whole.
    const pid_t host = ::fork();
    if (host == 0) {
      ready.reader.reset();
      signedFor.reader.reset();
      serverEnd.writer.reset();
      {
        RecordingService service(signedFor.writer.get());
        const TokenHostServer server(xpc::RuntimeDirectory::at(runtime), service);
        [[maybe_unused]] const auto said = ::write(ready.writer.get(), "r", 1);
        char byte = 0;
        while (::read(serverEnd.reader.get(), &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ready.writer.reset();
    signedFor.writer.reset();
    serverEnd.reader.reset();
    std::string report;
    if (!readStep(ready.reader.get(), eventually)) report = "the host did not start";
    ::kill(host, SIGSTOP);

    const std::string path = runtime + "/tokenhost";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    StepPipe running, end, answered;
    const pid_t client = report.empty() ? ::fork() : -1;
    if (client == 0) {
      running.reader.reset();
      end.writer.reset();
      answered.reader.reset();
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(1);
      }
      if (::fork() == 0) {
        // The child: whatever the host sends first, or the end of the connection.
        char buffer[512];
        const ssize_t count = ::read(socket, buffer, sizeof buffer);
        const char* outcome = count > 0 ? "answered" : "closed";
        [[maybe_unused]] const auto told = ::write(answered.writer.get(), outcome, std::strlen(outcome));
        ::_exit(0);
      }
      answered.writer.reset();
      if (::write(socket, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
          ::dup2(socket, 3) < 0 || ::dup2(running.writer.get(), 4) < 0 || ::dup2(end.reader.get(), 6) < 0) {
        ::_exit(1);
      }
      char hold[] = "hold";
      char* arguments[] = {const_cast<char*>(execPeer), hold, nullptr};
      ::execv(execPeer, arguments);
      ::_exit(1);
    }
    running.writer.reset();
    end.reader.reset();
    answered.writer.reset();
    if (report.empty() && !readStep(running.reader.get(), eventually)) report = "the client did not execute the other program";
    ::kill(host, SIGCONT);
    const std::string childSaw = report.empty() ? readToEnd(answered.reader.get()) : "";
    end.writer.reset();
    serverEnd.writer.reset();
    const std::string signedNames = readToEnd(signedFor.reader.get());
    if (client > 0) ::waitpid(client, nullptr, 0);
    ::waitpid(host, nullptr, 0);
    if (!report.empty()) return report;
    if (!signedNames.empty()) return "the service signed for " + signedNames;
    if (childSaw != "closed") return "the child " + childSaw;
    return "";
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
}

}  // namespace
}  // namespace platform::tokenkit
