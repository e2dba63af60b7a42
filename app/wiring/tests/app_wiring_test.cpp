// The model the wiring makes, over the places, transports and opener a caller gives it: nothing
// of the user's own is touched, and no request leaves the transports given.
#include "app/model/app_texts.hpp"
#include "app/wiring/app_wiring.hpp"
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/testing/fake_http_transport.hpp"
#include "connection/transport/connection_error.hpp"
#include "platform/foundation/form_encoding.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/runtime/testing/await_on.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "token-support/peers/token_peer_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::runtime::testing::awaitOn;

// The upper bound for the polling wait on the model's sign-in error, which arrives asynchronously.
constexpr auto patience = 60s;

TEST(AppWiring, MakesTheModelOverThePlacesTransportsAndOpenerItIsGiven) {
  // Under /tmp: socket paths must fit in 108 bytes.
  const platform::foundation::testing::TemporaryDirectory temporary("/tmp");
  // Only run, home and state are created, each readable by the owner alone. bundle and the
  // installation marker stay absent, so no installation is under way.
  for (const auto* name : {"run", "home", "state"}) {
    std::filesystem::create_directory(temporary.path() / name);
    std::filesystem::permissions(temporary.path() / name, std::filesystem::perms::owner_all);
  }
  // The mutex guards both records, since the opener and the transport maker may be called from
  // threads other than the test's.
  std::mutex mutex;
  std::vector<std::chrono::seconds> limits;
  std::vector<std::string> opened;

  platform::runtime::Runtime runtime;
  const auto main = runtime.main();
  std::unique_ptr<AppWiring> wiring;
  AppWiringOptions options{
      .places = AppPlaces{temporary.path() / "run", temporary.path() / "home", temporary.path() / "state",
                          temporary.path() / "bundle", temporary.path() / "installing"},
      // A desktop where no browser starts.
      .openURL =
          [&](const boost::urls::url& url) {
            const std::lock_guard lock(mutex);
            opened.emplace_back(url.buffer());
            // false tells the model that no browser was started.
            return false;
          },
      .activateApp = {},
      .makeTransport =
          [&](std::chrono::seconds limit) {
            const std::lock_guard lock(mutex);
            limits.push_back(limit);
            return std::make_shared<testing::FakeHTTPTransport>();
          },
  };
  // The wiring is made inside a coroutine awaited on main, because it has to be made on the
  // runtime's main executor.
  auto make = [&]() -> asio::awaitable<void> {
    wiring = std::make_unique<AppWiring>(runtime, std::move(options));
    co_return;
  };
  awaitOn(main, make());
  const auto model = wiring->model();

  // Sorted, so the check depends only on which limits were asked for, not on the order of the
  // calls.
  std::sort(limits.begin(), limits.end());
  EXPECT_EQ(limits, (std::vector<std::chrono::seconds>{45s, 75s})) << "one transport for the service, one for signing";
  // A fresh kit below the same home reads back the driver that the constructor installed.
  const auto drivers = platform::tokenkit::tokenKitBelow(temporary.path() / "home")->driverConfigurations();
  EXPECT_TRUE(drivers.contains(std::string(TokenPeerIdentity::driverID))) << "the token extension's driver is missing";

  awaitOn(main, model->start());
  auto read = [&]() -> asio::awaitable<std::string> { co_return model->status(); };
  EXPECT_EQ(awaitOn(main, read()), app_texts::connectAccount);

  auto signIn = [&]() -> asio::awaitable<void> {
    model->signIn();
    co_return;
  };
  awaitOn(main, signIn());
  auto error = [&]() -> asio::awaitable<std::string> { co_return model->errorMessage().value_or(""); };
  // With fake transports and no browser started, sign-in fails. eventually polls the error message
  // until it is non-empty or patience runs out.
  EXPECT_TRUE(eventually([&] { return !awaitOn(main, error()).empty(); }, patience));
  EXPECT_EQ(awaitOn(main, error()), ConnectionError::callbackUnavailable.errorDescription());
  {
    const std::lock_guard lock(mutex);
    ASSERT_EQ(opened.size(), 1U);
    // Exactly one address was opened. It is the issuer's authorization endpoint, and its query
    // carries the percent-encoded redirect.
    EXPECT_TRUE(opened[0].starts_with(std::string(CorvantaEndpoints::issuer()) + "/protocol/openid-connect/auth?"))
        << opened[0];
    const auto redirect = "redirect_uri=" + platform::foundation::percentEncodedUnreserved(CorvantaEndpoints::redirect);
    EXPECT_NE(opened[0].find(redirect), std::string::npos) << opened[0];
  }

  // What a program does before it lets the wiring go: its tasks end first.
  auto windDown = [&]() -> asio::awaitable<void> {
    // Each valid task is cancelled and awaited, and whatever it throws on cancellation is
    // swallowed. An invalid handle means no such task is running.
    for (const auto& task : {model->work(), model->monitor()}) {
      if (!task.isValid()) continue;
      task.cancel();
      try {
        co_await task.value();
      } catch (...) {
      }
    }
  };
  awaitOn(main, windDown());
  auto drop = [&]() -> asio::awaitable<void> {
    wiring.reset();
    co_return;
  };
  // The wiring is dropped on main as well, after both tasks have ended.
  awaitOn(main, drop());
}

struct StartUpRow {
  const char* name;
  int oldConfigurations;
  bool markerPresent;
  bool blocked;
  std::string_view tokenStatus;
};

// The start-up checks read the places the wiring was given: the marker where the caller put it,
// and the configurations of earlier runs in the token store below the home given.
TEST(AppWiring, TheStartUpChecksReadTheMarkerAndTheStoreOfThePlacesGiven) {
  // Each row prepares the store and the marker, then checks four model readings. In the second
  // row, for example, two configurations from an earlier run are cleared by the running copy and
  // reported as previousConnectionCleared.
  const StartUpRow rows[] = {
      {"a clean store", 0, false, false, app_texts::signInToUse},
      {"two configurations of an earlier run", 2, false, false, app_texts::previousConnectionCleared},
      {"an installation under way", 1, true, true, app_texts::signInToUse},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh directory and its own runtime, so no state carries over between rows.
    const platform::foundation::testing::TemporaryDirectory temporary("/tmp");
    for (const auto* name : {"run", "home", "state"}) {
      std::filesystem::create_directory(temporary.path() / name);
      std::filesystem::permissions(temporary.path() / name, std::filesystem::perms::owner_all);
    }
    const auto home = temporary.path() / "home";
    const std::string driverID(TokenPeerIdentity::driverID);
    {
      const auto kit = platform::tokenkit::tokenKitBelow(home);
      kit->installDriver(driverID);
      for (int index = 0; index < row.oldConfigurations; ++index) {
        // Configurations are added under the driver just installed. at() would throw if driverID
        // were missing.
        kit->driverConfigurations().at(driverID)->addTokenConfiguration("earlier-" + std::to_string(index));
      }
    }
    // An empty file is enough, because the marker's presence alone makes the model treat an
    // installation as under way.
    if (row.markerPresent) temporary.write("installing", "");

    platform::runtime::Runtime runtime;
    const auto main = runtime.main();
    std::unique_ptr<AppWiring> wiring;
    AppWiringOptions options{
        .places = AppPlaces{temporary.path() / "run", home, temporary.path() / "state", temporary.path() / "bundle",
                            temporary.path() / "installing"},
        .openURL = [](const boost::urls::url&) { return false; },
        .activateApp = {},
        .makeTransport = [](std::chrono::seconds) { return std::make_shared<testing::FakeHTTPTransport>(); },
    };
    auto make = [&]() -> asio::awaitable<void> {
      wiring = std::make_unique<AppWiring>(runtime, std::move(options));
      co_return;
    };
    awaitOn(main, make());
    const auto model = wiring->model();
    awaitOn(main, model->start());

    struct Seen {
      bool blocked;
      bool updating;
      std::string status;
      std::string tokenStatus;
    };
    auto read = [&]() -> asio::awaitable<Seen> {
      co_return Seen{model->installationBlocked(), model->installationUpdating(), model->status(),
                     model->tokenStatus()};
    };
    const auto seen = awaitOn(main, read());
    EXPECT_EQ(seen.blocked, row.blocked);
    // In each row, updating is expected to equal blocked.
    EXPECT_EQ(seen.updating, row.blocked);
    EXPECT_EQ(seen.status, row.blocked ? app_texts::finishInstalling : app_texts::connectAccount);
    EXPECT_EQ(seen.tokenStatus, row.tokenStatus);
    // A blocked copy leaves the store alone; one that runs clears what earlier runs left.
    const auto left = platform::tokenkit::tokenKitBelow(home)->driverConfigurations().at(driverID)->tokenConfigurations();
    EXPECT_EQ(left.size(), row.blocked ? static_cast<std::size_t>(row.oldConfigurations) : 0U);

    // Only the monitor is wound down here. The wiring is reset inside the same coroutine, so the
    // reset also runs on main after the monitor has ended.
    auto windDown = [&]() -> asio::awaitable<void> {
      const auto monitor = model->monitor();
      if (monitor.isValid()) {
        monitor.cancel();
        try {
          co_await monitor.value();
        } catch (...) {
        }
      }
      wiring.reset();
    };
    awaitOn(main, windDown());
  }
}

}  // namespace
}  // namespace corvanta
