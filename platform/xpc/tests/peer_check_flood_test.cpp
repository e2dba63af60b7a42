#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using foundation::UniqueFd;

constexpr auto eventually = 30s;

// A verifier whose check of one process does not end until the test lets it: a program whose
// check hashes a gigabyte, stretched as long as the test needs. Every other process passes at once.
class StallingVerifier : public PeerVerifier {
public:
  bool isValidRequirement(std::string_view) const override { return true; }
  bool satisfies(pid_t pid, std::string_view) const override {
    std::unique_lock lock(mutex_);
    if (pid != stalled_) return true;
    ++running_;
    mostAtOnce_ = std::max(mostAtOnce_, running_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --running_;
    return false;
  }

  void stall(pid_t pid) {
    std::lock_guard lock(mutex_);
    stalled_ = pid;
  }
  bool waitForRunning(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, eventually, [&] { return running_ >= count; });
  }
  int mostAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  pid_t stalled_ = -1;
  mutable int running_ = 0;
  mutable int mostAtOnce_ = 0;
  bool released_ = false;
};

const Interface echoInterface{{{"echo:reply:", {Kind::int64}, {Kind::int64}}}};

class Echo : public ExportedObject {
public:
  void invoke(const std::string&, Values arguments, Reply reply) override { reply({arguments[0]}); }
};

class EchoDelegate : public ListenerDelegate {
public:
  bool shouldAccept(Listener&, std::shared_ptr<Connection> connection) override {
    connection->setExportedInterface(echoInterface);
    connection->setExportedObject(std::make_shared<Echo>());
    connection->resume();
    kept_.push_back(std::move(connection));
    return true;
  }

private:
  std::vector<std::shared_ptr<Connection>> kept_;
};

// Peers whose check takes for ever flood a service that runs one I/O thread, as the system's
// services do: the checks run beside it, no more at once than the bound, and a peer already
// admitted is served all the while. The well-behaved call is made while every check the bound
// allows is still stalled, so it cannot have waited for any of them.
TEST(XPCPeerChecks, AFloodOfPeersSlowToCheckNeitherHoldsTheServiceNorRunsMoreChecksThanTheBound) {
  const foundation::testing::TemporaryDirectory temporary("/tmp");
  const auto verifier = std::make_shared<StallingVerifier>();
  ContextOptions serviceOptions{verifier};
  serviceOptions.peerChecks = 2;
  Context service(RuntimeDirectory::at(temporary.path().string() + "/run"), serviceOptions);
  Context caller(RuntimeDirectory::at(temporary.path().string() + "/run"));
  const auto delegate = std::make_shared<EchoDelegate>();
  auto listener = Listener::forService(service, "svc");
  ASSERT_TRUE(listener->setConnectionCodeSigningRequirement("any"));
  listener->setDelegate(delegate);
  listener->resume();

  auto wellBehaved = Connection::toService(caller, "svc");
  wellBehaved->setRemoteInterface(echoInterface);
  wellBehaved->resume();
  const auto call = [&](std::int64_t value) {
    const auto result = wellBehaved->sendAndWait("echo:reply:", {value}, eventually, runtime::ContinuousClock::system());
    return result && std::holds_alternative<Values>(*result) && std::get<Values>(*result) == Values{value};
  };
  ASSERT_TRUE(call(1));

  // The flood: a process of its own, so that the verifier can tell its connections apart.
  const std::string path = listener->endpoint().socketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int go[2], end[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(end), 0);
  constexpr int floodSize = 8;
  const pid_t flood = ::fork();
  if (flood == 0) {
    // System calls only: the contexts' threads run.
    ::close(go[1]);
    ::close(end[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    for (int i = 0; i < floodSize; ++i) {
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(1);
      }
    }
    while (::read(end[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(flood, 0);
  ::close(go[0]);
  ::close(end[0]);
  const UniqueFd goWriter(go[1]);
  UniqueFd endWriter(end[1]);
  verifier->stall(flood);
  ASSERT_EQ(::write(goWriter.get(), "g", 1), 1);

  const bool boundReached = verifier->waitForRunning(2);
  // Served while two checks stall and six more wait for their turn.
  const bool servedMeanwhile = boundReached && call(2);
  const int mostAtOnce = verifier->mostAtOnce();
  verifier->release();
  endWriter.reset();
  int status = 0;
  ::waitpid(flood, &status, 0);
  EXPECT_TRUE(boundReached) << "the checks did not run side by side with the service";
  EXPECT_TRUE(servedMeanwhile);
  EXPECT_EQ(mostAtOnce, 2);
  EXPECT_TRUE(call(3));
}

}  // namespace
}  // namespace platform::xpc
