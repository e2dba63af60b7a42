#include "token-support/router/token_rendezvous.hpp"

#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/xpc/context.hpp"
#include "platform/xpc/runtime_directory.hpp"
#include "token-support/router/token_endpoint_store.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/wire/token_protocols.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using platform::xpc::Connection;
using platform::xpc::Context;
using platform::xpc::Endpoint;
using platform::xpc::Error;
using platform::xpc::Interface;
using platform::xpc::Listener;
using platform::xpc::RuntimeDirectory;
using platform::xpc::Values;

// What should happen at once is given this long before a test calls it a failure.
constexpr auto eventually = 30s;
constexpr std::string_view teamID = "R7XK2M9QDB";

using Outcome = std::variant<Values, Error>;

// One call's outcome in words: "true"/"false", the registered endpoint's file name ("app-3"),
// "none", or "refused" for a connection the service did not accept: to a named service, a peer
// closing the connection unanswered interrupts it.
std::string describe(const Outcome& outcome) {
  if (const auto* error = std::get_if<Error>(&outcome)) {
    return *error == Error::interrupted ? "refused" : "error " + std::to_string(static_cast<int>(*error));
  }
  const auto& values = std::get<Values>(outcome);
  if (values.size() != 1) return "unexpected reply";
  if (const auto* stored = std::get_if<bool>(&values[0])) return *stored ? "true" : "false";
  if (std::holds_alternative<std::monostate>(values[0])) return "none";
  if (const auto* endpoint = std::get_if<Endpoint>(&values[0])) {
    return endpoint->socketPath.substr(endpoint->socketPath.rfind('/') + 1);
  }
  return "unexpected reply";
}

std::future<Outcome> callAsync(Connection& connection, std::string_view selector, Values arguments) {
  auto answer = std::make_shared<std::promise<Outcome>>();
  auto future = answer->get_future();
  connection.send(
      std::string(selector), std::move(arguments), [answer](Values values) { answer->set_value(std::move(values)); },
      [answer](Error error) { answer->set_value(error); });
  return future;
}

std::string answerOf(std::future<Outcome>& future) {
  if (future.wait_for(eventually) != std::future_status::ready) throw std::runtime_error("a call got no answer");
  return describe(future.get());
}

std::string registerOwner(Connection& connection, const Endpoint& endpoint) {
  auto future = callAsync(connection, TokenOwnerRegistrationProtocol::registerOwnerSelector, {endpoint});
  return answerOf(future);
}

std::string lookUp(Connection& connection) {
  auto future = callAsync(connection, TokenEndpointDirectoryProtocol::ownerEndpointSelector, {});
  return answerOf(future);
}

// The router as its start-up sets it up: one store, a delegate per service sharing it, the two
// listeners; in a runtime directory of its own. `registrationUser` and `directoryUser` are the
// users each delegate takes for its own.
class RouterUnderTest {
public:
  explicit RouterUnderTest(uid_t registrationUser = ::geteuid(), uid_t directoryUser = ::geteuid(),
                           platform::xpc::ContextOptions options = {})
      : options_(std::move(options)),
        registration_(TokenRendezvous::make(store_, TokenRendezvous::Mode::registration, registrationUser)),
        directory_(TokenRendezvous::make(store_, TokenRendezvous::Mode::directory, directoryUser)),
        registrationListener_(Listener::forService(context_, registrationService_)),
        directoryListener_(Listener::forService(context_, directoryService_)) {
    registrationListener_->setDelegate(registration_);
    directoryListener_->setDelegate(directory_);
    registrationListener_->resume();
    directoryListener_->resume();
  }

  // The endpoint of the app instance n; only its path crosses the connection.
  Endpoint app(int n) const { return Endpoint{runtimeDirectory_ + "/app-" + std::to_string(n)}; }

  std::shared_ptr<Connection> connectOwner() {
    return connect(registrationService_, TokenOwnerRegistrationProtocol::interface());
  }
  std::shared_ptr<Connection> connectDirectory() {
    return connect(directoryService_, TokenEndpointDirectoryProtocol::interface());
  }

  // A directory connection the service accepted, retrying while it refuses: a look-up changes
  // nothing, so it can serve as the probe.
  std::shared_ptr<Connection> acceptedDirectory() {
    const auto deadline = std::chrono::steady_clock::now() + eventually;
    while (true) {
      auto connection = connectDirectory();
      if (lookUp(*connection) != "refused") return connection;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the directory service stays full");
      std::this_thread::sleep_for(10ms);
    }
  }

  // Closes a directory connection and returns once the service has wholly let it go. The service
  // clears the store for a closed connection before it frees its place, so once it holds only the
  // `othersOpen` directory connections that stay open, the clearing has happened.
  void closeDirectoryAndSettle(Connection& closing, std::size_t othersOpen) {
    closing.invalidate();
    if (!platform::foundation::testing::eventually([&] { return directory_->connectionCount() == othersOpen; },
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(eventually))) {
      throw std::runtime_error("the directory service keeps a closed connection");
    }
  }

  std::size_t ownerConnections() { return registration_->connectionCount(); }
  std::size_t directoryConnections() { return directory_->connectionCount(); }
  std::string directoryPath() const { return runtimeDirectory_ + "/" + directoryService_; }

private:
  std::shared_ptr<Connection> connect(const std::string& service, Interface interface) {
    auto connection = Connection::toService(context_, service);
    connection->setRemoteInterface(std::move(interface));
    connection->resume();
    clients_.push_back(connection);
    return connection;
  }

  // Destroyed in reverse: the clients, the listeners, the delegates with the connections they
  // hold, the store, then the context, which must outlive every connection of it.
  platform::foundation::testing::TemporaryDirectory temporary_{"/tmp"};
  const std::string runtimeDirectory_ = temporary_.path().string() + "/run";
  const std::string registrationService_ = TokenPeerIdentity::registrationServiceName(teamID);
  const std::string directoryService_ = TokenPeerIdentity::directoryServiceName(teamID);
  platform::xpc::ContextOptions options_;
  Context context_{RuntimeDirectory::at(runtimeDirectory_), options_};
  const std::shared_ptr<TokenEndpointStore> store_ = std::make_shared<TokenEndpointStore>();
  std::shared_ptr<TokenRendezvous> registration_;
  std::shared_ptr<TokenRendezvous> directory_;
  std::shared_ptr<Listener> registrationListener_;
  std::shared_ptr<Listener> directoryListener_;
  std::vector<std::shared_ptr<Connection>> clients_;
};

TEST(TokenRendezvous, TheDirectoryHandsOutWhatTheOwningConnectionRegistered) {
  enum class Act { registerOwner, lookUp, lookUpEventually, closeOwner, closeDirectory };
  struct Step {
    Act act;
    int who;  // which owner or directory connection; each is opened on first use
    int endpoint;
    std::string expected;
  };
  const auto registers = [](int owner, int app, std::string stored) {
    return Step{Act::registerOwner, owner, app, std::move(stored)};
  };
  const auto looksUp = [](int directory, std::string found) { return Step{Act::lookUp, directory, 0, std::move(found)}; };
  // After an owner connection closes: the service learns of it in its own time.
  const auto looksUpEventually = [](int directory, std::string found) {
    return Step{Act::lookUpEventually, directory, 0, std::move(found)};
  };
  const auto closesOwner = [](int owner) { return Step{Act::closeOwner, owner, 0, ""}; };
  const auto closesDirectory = [](int directory) { return Step{Act::closeDirectory, directory, 0, ""}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing registered", {looksUp(0, "none")}},
      {"a registered endpoint is handed out", {registers(0, 1, "true"), looksUp(0, "app-1"), looksUp(1, "app-1")}},
      {"the owner connection closing empties the slot for the next owner",
       {registers(0, 1, "true"), closesOwner(0), looksUpEventually(0, "none"), registers(1, 2, "true"),
        looksUp(0, "app-2")}},
      {"a second owner connection is refused and the first keeps the slot",
       {registers(0, 1, "true"), registers(1, 2, "false"), looksUp(0, "app-1"), registers(0, 3, "true"),
        looksUp(0, "app-3")}},
      {"the owner connection registering again replaces its endpoint",
       {registers(0, 1, "true"), looksUp(0, "app-1"), registers(0, 2, "true"), looksUp(0, "app-2")}},
      {"a directory connection closing leaves the slot",
       {registers(0, 1, "true"), looksUp(0, "app-1"), closesDirectory(0), looksUp(1, "app-1"),
        registers(1, 2, "false")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterUnderTest router;
    std::map<int, std::shared_ptr<Connection>> owners;
    std::map<int, std::shared_ptr<Connection>> directories;
    const auto directory = [&](int who) -> Connection& {
      auto& connection = directories[who];
      if (!connection) connection = router.acceptedDirectory();
      return *connection;
    };
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.act) {
        case Act::registerOwner: {
          auto& owner = owners[step.who];
          if (!owner) owner = router.connectOwner();
          EXPECT_EQ(registerOwner(*owner, router.app(step.endpoint)), step.expected);
          break;
        }
        case Act::lookUp:
          EXPECT_EQ(lookUp(directory(step.who)), step.expected);
          break;
        case Act::lookUpEventually: {
          const auto deadline = std::chrono::steady_clock::now() + eventually;
          std::string found = lookUp(directory(step.who));
          while (found != step.expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            found = lookUp(directory(step.who));
          }
          EXPECT_EQ(found, step.expected);
          break;
        }
        case Act::closeOwner:
          owners.at(step.who)->invalidate();
          owners.erase(step.who);
          break;
        case Act::closeDirectory: {
          const auto closing = directories.at(step.who);
          directories.erase(step.who);
          router.closeDirectoryAndSettle(*closing, directories.size());
          break;
        }
      }
    }
  }
}

TEST(TokenRendezvous, OfConcurrentRegistrationsExactlyOneOwnsTheSlot) {
  RouterUnderTest router;
  constexpr int owners = static_cast<int>(TokenRendezvous::connectionLimit);
  std::vector<std::shared_ptr<Connection>> connections;
  for (int i = 0; i < owners; ++i) connections.push_back(router.connectOwner());
  std::vector<std::future<Outcome>> answers;
  for (int i = 0; i < owners; ++i) {
    answers.push_back(callAsync(*connections[i], TokenOwnerRegistrationProtocol::registerOwnerSelector, {router.app(i)}));
  }
  std::vector<int> winners;
  for (int i = 0; i < owners; ++i) {
    const std::string answer = answerOf(answers[i]);
    EXPECT_TRUE(answer == "true" || answer == "false") << answer;
    if (answer == "true") winners.push_back(i);
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(lookUp(*router.acceptedDirectory()), "app-" + std::to_string(winners[0]));
}

TEST(TokenRendezvous, AFullServiceGivesTheNewcomerThePlaceOfTheOneSilentLongestNeverTheRegistrations) {
  struct Case {
    const char* name;
    bool registrationFull;
  };
  for (const Case& c : {Case{"registration service full", true}, Case{"directory service full", false}}) {
    SCOPED_TRACE(c.name);
    RouterUnderTest router;
    auto holder = router.connectOwner();
    ASSERT_EQ(registerOwner(*holder, router.app(0)), "true");

    // On the full service each connection shows it was accepted by an answer that changes nothing.
    const auto connectToFull = [&] { return c.registrationFull ? router.connectOwner() : router.connectDirectory(); };
    const auto probeFull = [&](Connection& connection) {
      return c.registrationFull ? registerOwner(connection, router.app(9)) : lookUp(connection);
    };
    const std::string acceptedAnswer = c.registrationFull ? "false" : "app-0";

    std::vector<std::shared_ptr<Connection>> held;
    if (c.registrationFull) held.push_back(holder);
    while (held.size() < TokenRendezvous::connectionLimit) {
      held.push_back(connectToFull());
      ASSERT_EQ(probeFull(*held.back()), acceptedAnswer) << held.size();
    }

    // The other service keeps its own count.
    std::shared_ptr<Connection> directory;
    if (c.registrationFull) {
      directory = router.connectDirectory();
      EXPECT_EQ(lookUp(*directory), "app-0");
    } else {
      EXPECT_EQ(registerOwner(*router.connectOwner(), router.app(1)), "false");
    }

    // The newcomer is served in the place of the one silent longest: the first one after the
    // holder of the registration, which is never taken.
    const std::size_t silentLongest = c.registrationFull ? 1 : 0;
    EXPECT_EQ(probeFull(*connectToFull()), acceptedAnswer);
    EXPECT_EQ(probeFull(*held[silentLongest]), "refused");
    for (std::size_t i = silentLongest + 1; i < held.size(); ++i) {
      EXPECT_EQ(probeFull(*held[i]), acceptedAnswer) << i;
    }
    if (c.registrationFull) {
      // However many come, each idle place goes in turn and the registration stays.
      for (std::size_t i = 0; i < 2 * TokenRendezvous::connectionLimit; ++i) {
        EXPECT_EQ(probeFull(*connectToFull()), acceptedAnswer) << i;
      }
      EXPECT_EQ(registerOwner(*holder, router.app(0)), "true");
      EXPECT_EQ(lookUp(*directory), "app-0");
    }
    EXPECT_EQ(c.registrationFull ? router.ownerConnections() : router.directoryConnections(),
              TokenRendezvous::connectionLimit);
  }
}

TEST(TokenRendezvous, ASilentConnectionIsClosedAfterTenSecondsButTheOneHoldingTheRegistrationNever) {
  platform::runtime::testing::ManualClock clock;
  platform::xpc::ContextOptions options;
  options.clock = &clock;
  RouterUnderTest router(::geteuid(), ::geteuid(), options);
  auto holder = router.connectOwner();
  ASSERT_EQ(registerOwner(*holder, router.app(0)), "true");
  auto refusedOwner = router.connectOwner();
  ASSERT_EQ(registerOwner(*refusedOwner, router.app(1)), "false");
  auto directory = router.connectDirectory();
  ASSERT_EQ(lookUp(*directory), "app-0");

  clock.advance(10s);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(eventually);
  ASSERT_TRUE(platform::foundation::testing::eventually(
      [&] { return router.directoryConnections() == 0 && router.ownerConnections() == 1; }, limit));
  EXPECT_EQ(lookUp(*directory), "refused");
  EXPECT_EQ(registerOwner(*refusedOwner, router.app(1)), "refused");

  // Hours later the app's connection still holds its registration and is served.
  auto later = router.connectDirectory();
  ASSERT_EQ(lookUp(*later), "app-0");
  clock.advance(std::chrono::hours(5));
  ASSERT_TRUE(platform::foundation::testing::eventually([&] { return router.directoryConnections() == 0; }, limit));
  EXPECT_EQ(router.ownerConnections(), 1u);
  EXPECT_EQ(lookUp(*router.connectDirectory()), "app-0");
  EXPECT_EQ(registerOwner(*holder, router.app(2)), "true");
}

// A connection that says nothing, as a hostile program of the user would hold it.
platform::foundation::UniqueFd silentConnection(const std::string& path) {
  platform::foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

TEST(TokenRendezvous, SilentConnectionsHoldingEveryDirectoryPlaceLockNoExtensionOut) {
  const auto lookup = platform::foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  // The router and the hostile program are the same ordinary user, as on a desktop.
  const auto run = platform::foundation::testing::runAs(*lookup.user, []() -> std::string {
    RouterUnderTest router;
    auto app = router.connectOwner();
    if (registerOwner(*app, router.app(0)) != "true") return "the app could not register";
    std::vector<platform::foundation::UniqueFd> silent;
    for (std::size_t i = 0; i < TokenRendezvous::connectionLimit; ++i) {
      silent.push_back(silentConnection(router.directoryPath()));
      if (!silent.back()) return "a silent connection was refused";
    }
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(eventually);
    if (!platform::foundation::testing::eventually(
            [&] { return router.directoryConnections() == TokenRendezvous::connectionLimit; }, limit)) {
      return "the silent connections do not take every place";
    }
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = lookUp(*router.connectDirectory());
    const auto waited = std::chrono::steady_clock::now() - asked;
    if (answer != "app-0") return "the extension's look-up was answered " + answer;
    if (waited > 1s) {
      return "served after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
             " ms";
    }
    return "";
  });
  ASSERT_TRUE(run.completed) << run.report;
  EXPECT_EQ(run.report, "");
}

TEST(TokenRendezvous, APeerOfAnotherUserIsRefused) {
  // This process is the peer on both ends; a delegate that takes another user for its own sees it
  // as a process of another user.
  const uid_t ownUser = ::geteuid();
  const uid_t anotherUser = ownUser + 1;
  struct Case {
    const char* name;
    uid_t registrationUser;
    uid_t directoryUser;
    std::string registered;
    std::string lookedUp;
  };
  const std::vector<Case> cases = {
      {"at the registration service, which then stores nothing", anotherUser, ownUser, "refused", "none"},
      {"at the directory service", ownUser, anotherUser, "true", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterUnderTest router(c.registrationUser, c.directoryUser);
    EXPECT_EQ(registerOwner(*router.connectOwner(), router.app(1)), c.registered);
    EXPECT_EQ(lookUp(*router.connectDirectory()), c.lookedUp);
  }
}

}  // namespace
}  // namespace corvanta
