#include "platform/foundation/testing/step_pipe.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/tokenkit/client/token_host_client.hpp"
#include "platform/tokenkit/client/token_host_protocol.hpp"
#include "platform/tokenkit/client/token_host_server.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/sender_check.hpp"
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
#include <exception>
#include <optional>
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

// The token host in a process of its own, so that a test can stop it whole: `ready` says it
// listens, `signedFor` names each client its service signed for, and closing `serverEnd`'s writer
// ends it.
struct HostProcess {
  StepPipe ready, signedFor, serverEnd;
  pid_t pid = -1;

  explicit HostProcess(const std::string& runtime) {
    pid = ::fork();
    if (pid == 0) {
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
  }
};

// The attack on the token host: a client writes a sign request and then executes another program
// (here the test's exec peer), while a child it forked keeps the socket to read the answer. The
// host is stopped meanwhile, so that it gets to the connection only once the other program runs,
// every time. The request must never reach the service: the user would be asked on behalf of a
// program that never asked, and the signature would go to the child.
TEST(TokenHostGreeting, ARequestWrittenBeforeItsClientExecutedAnotherProgramNeverReachesTheService) {
  const auto lookup = foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  const foundation::testing::ProgramsForUser programs(*lookup.user, {XPC_EXEC_PEER});
  const char* const execPeer = programs(XPC_EXEC_PEER).c_str();
  for (const bool challengeFirst : {false, true}) {
    SCOPED_TRACE(challengeFirst ? "after a challenge" : "alone");
    const foundation::testing::TemporaryDirectory temporary("/tmp");
    foundation::testing::handOver(temporary.path(), *lookup.user);
    const auto runtime = (temporary.path() / "run").string();
    auto request = *encodeTokenHostMessage(TokenHostRequest{1, SignDigestRequest{"key:1", "alg", Bytes(32, 0x01)}});
    // A challenge first, as the host's clients send, to be answered: the request follows at once.
    if (challengeFirst) {
      const auto challenge = xpc::GreetingChallenge::fresh();
      ASSERT_TRUE(challenge);
      request.insert(request.begin(), challenge->message().begin(), challenge->message().end());
    }

    const auto run = foundation::testing::runAs(*lookup.user, [&]() -> std::string {
      HostProcess hostProcess(runtime);
      const pid_t host = hostProcess.pid;
      StepPipe& ready = hostProcess.ready;
      StepPipe& signedFor = hostProcess.signedFor;
      StepPipe& serverEnd = hostProcess.serverEnd;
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
      if (report.empty() && !readStep(running.reader.get(), eventually)) {
        report = "the client did not execute the other program";
      }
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
}


// Listens at the path in a process of its own, answers a challenge as a listener would and passes
// on to `captured` what comes after it; the connection ends once something came. What an
// impostor's child that holds the accepted socket does. System calls only.
[[noreturn]] void answerAndPassOnOnce(int accepted, int captured) {
  xpc::ChallengeMessage challenge{};
  std::size_t done = 0;
  while (done < challenge.size()) {
    const ssize_t count = ::read(accepted, challenge.data() + done, challenge.size() - done);
    if (count <= 0) ::_exit(0);
    done += static_cast<std::size_t>(count);
  }
  if (xpc::isChallenge(challenge)) {
    const auto greeting = xpc::greetingFor(challenge);
    [[maybe_unused]] const auto greeted = ::send(accepted, greeting.data(), greeting.size(), MSG_NOSIGNAL);
  }
  char buffer[512];
  const ssize_t count = ::read(accepted, buffer, sizeof buffer);
  if (count > 0) {
    [[maybe_unused]] const auto passed = ::write(captured, buffer, static_cast<std::size_t>(count));
  }
  // For every holder of the socket: the client waits for no answer.
  ::shutdown(accepted, SHUT_RDWR);
  ::_exit(0);
}

// The attack on a client of the token host: a program of the same user listens where the host
// would. The client has connected and is stopped before it looks at the listener (it goes on only
// once the listener executed another program); the listener greets from its own process, forks a
// child that keeps the accepted socket, and executes another program (the test's exec peer, as
// the host) in the same process, which never accepted the connection and never speaks on it. No
// byte of the client's request may reach the child, which answers the challenge from its own
// process.
TEST(TokenHostGreeting, ARequestNeverReachesAChildOfAListenerThatGreetedBeforeItExecutedAnotherProgram) {
  const auto lookup = foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  const foundation::testing::TemporaryDirectory temporary("/tmp");
  foundation::testing::handOver(temporary.path(), *lookup.user);
  const foundation::testing::ProgramsForUser programs(*lookup.user, {XPC_EXEC_PEER});
  const char* const execPeer = programs(XPC_EXEC_PEER).c_str();
  const auto path = (temporary.path() / "tokenhost").string();

  const auto run = foundation::testing::runAs(*lookup.user, [&]() -> std::string {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    StepPipe listening, running, end, captured;
    const pid_t impostor = ::fork();
    if (impostor == 0) {
      listening.reader.reset();
      running.reader.reset();
      end.writer.reset();
      captured.reader.reset();
      const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 4) != 0 || ::write(listening.writer.get(), "l", 1) != 1) {
        ::_exit(1);
      }
      const int accepted = ::accept(listener, nullptr, nullptr);
      if (accepted < 0) ::_exit(1);
      // It cannot know the challenge yet: it greets as it would answer one of zeros.
      const auto greeting = xpc::greetingFor(xpc::ChallengeMessage{});
      [[maybe_unused]] const auto greeted = ::send(accepted, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      if (::fork() == 0) answerAndPassOnOnce(accepted, captured.writer.get());
      captured.writer.reset();
      listening.writer.reset();
      ::close(listener);
      if (::dup2(accepted, 3) < 0 || ::dup2(running.writer.get(), 4) < 0 || ::dup2(end.reader.get(), 6) < 0) {
        ::_exit(1);
      }
      char hold[] = "hold";
      char* arguments[] = {const_cast<char*>(execPeer), hold, nullptr};
      ::execv(execPeer, arguments);
      ::_exit(1);
    }
    listening.writer.reset();
    running.writer.reset();
    end.reader.reset();
    captured.writer.reset();
    const auto finish = [&](std::string report) {
      end.writer.reset();
      ::kill(impostor, SIGKILL);
      ::waitpid(impostor, nullptr, 0);
      return report;
    };
    if (!readStep(listening.reader.get(), eventually)) return finish("the impostor did not listen");
    // The client's own connect, as TokenHostClient::connect makes it.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || !xpc::passSenderCredentials(socket.get()) ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return finish("the client did not connect");
    }
    if (!readStep(running.reader.get(), eventually)) return finish("the impostor did not execute the other program");
    // The client goes on to look at the listener.
    std::string outcome;
    try {
      auto client = TokenHostClient::greeted(std::move(socket), path);
      outcome = "greeted";
      [[maybe_unused]] const auto answer = client.sign("key:1", "alg", Bytes(32, 0x01));
      outcome = "answered";
    } catch (const TokenHostClientError& error) {
      outcome += error.which() == TokenHostClientError::Case::connectionLost ? " connectionLost" : " other";
    }
    const auto leaked = readToEnd(captured.reader.get());
    if (!leaked.empty()) return finish("the child read " + std::to_string(leaked.size()) + " bytes of the request");
    if (outcome != " connectionLost") return finish("the client ended as \"" + outcome + "\"");
    return finish("");
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
}

// The genuine host, the two sides' looks at each other in every order: the host stopped until the
// client has connected and challenged it (the challenge waits for the host), the client stopped
// between its connect and its look at the host until the host took the connection (the host waits
// for the challenge), and neither. The pause in between only lets the first side get as far as it
// can; the outcome does not hang on it. The client is served every time.
TEST(TokenHostGreeting, TheGenuineHostIsTakenHoweverTheTwoSidesLooksInterleave) {
  const auto lookup = foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  enum class First { client, host, neither };
  for (const auto first : {First::client, First::host, First::neither}) {
    SCOPED_TRACE(static_cast<int>(first));
    const foundation::testing::TemporaryDirectory temporary("/tmp");
    foundation::testing::handOver(temporary.path(), *lookup.user);
    const auto runtime = (temporary.path() / "run").string();
    const auto run = foundation::testing::runAs(*lookup.user, [&]() -> std::string {
      HostProcess hostProcess(runtime);
      const pid_t host = hostProcess.pid;
      StepPipe& ready = hostProcess.ready;
      StepPipe& serverEnd = hostProcess.serverEnd;
      const auto finish = [&](std::string report) {
        ::kill(host, SIGCONT);
        serverEnd.writer.reset();
        ::waitpid(host, nullptr, 0);
        return report;
      };
      if (!readStep(ready.reader.get(), eventually)) return finish("the host did not start");
      const std::string path = runtime + "/tokenhost";
      const auto settle = [] { std::this_thread::sleep_for(100ms); };
      std::string outcome;
      try {
        std::optional<TokenHostClient> client;
        switch (first) {
          case First::client: {
            ::kill(host, SIGSTOP);
            std::exception_ptr failure;
            std::thread connecting([&] {
              try {
                client.emplace(TokenHostClient::connect(path));
              } catch (...) {
                failure = std::current_exception();
              }
            });
            settle();
            ::kill(host, SIGCONT);
            connecting.join();
            if (failure) std::rethrow_exception(failure);
            break;
          }
          case First::host: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.data(), path.size());
            UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!socket || !xpc::passSenderCredentials(socket.get()) ||
                ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
              return finish("the client did not connect");
            }
            settle();
            client.emplace(TokenHostClient::greeted(std::move(socket), path));
            break;
          }
          case First::neither:
            client.emplace(TokenHostClient::connect(path));
            break;
        }
        const auto signature = client->sign("key:1", "alg", Bytes(32, 0x01));
        outcome = signature && signature.value() == Bytes{0x51, 0x52, 0x53} ? "signed" : "refused";
      } catch (const TokenHostClientError& error) {
        outcome = error.what();
      }
      return finish(outcome == "signed" ? "" : "the client ended as \"" + outcome + "\"");
    });
    EXPECT_TRUE(run.completed);
    EXPECT_EQ(run.report, "");
  }
}

}  // namespace
}  // namespace platform::tokenkit
