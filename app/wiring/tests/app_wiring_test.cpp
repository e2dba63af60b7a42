// The model the wiring makes, over the places, transports and opener a caller gives it: nothing
// of the user's own is touched, and no request leaves the transports given.
#include "app/model/app_texts.hpp"
#include "app/wiring/app_wiring.hpp"
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/testing/fake_http_transport.hpp"
#include "connection/transport/connection_error.hpp"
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
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::runtime::testing::awaitOn;

constexpr auto patience = 60s;

TEST(AppWiring, MakesTheModelOverThePlacesTransportsAndOpenerItIsGiven) {
  // Under /tmp: socket paths must fit in 108 bytes.
  const platform::foundation::testing::TemporaryDirectory temporary("/tmp");
  for (const auto* name : {"run", "home", "state"}) {
    std::filesystem::create_directory(temporary.path() / name);
    std::filesystem::permissions(temporary.path() / name, std::filesystem::perms::owner_all);
  }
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
  auto make = [&]() -> asio::awaitable<void> {
    wiring = std::make_unique<AppWiring>(runtime, std::move(options));
    co_return;
  };
  awaitOn(main, make());
  const auto model = wiring->model();

  std::sort(limits.begin(), limits.end());
  EXPECT_EQ(limits, (std::vector<std::chrono::seconds>{45s, 75s})) << "one transport for the service, one for signing";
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
  EXPECT_TRUE(eventually([&] { return !awaitOn(main, error()).empty(); }, patience));
  EXPECT_EQ(awaitOn(main, error()), ConnectionError::callbackUnavailable.errorDescription());
  {
    const std::lock_guard lock(mutex);
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_TRUE(opened[0].starts_with(std::string(CorvantaEndpoints::issuer()) + "/protocol/openid-connect/auth?"))
        << opened[0];
    EXPECT_NE(opened[0].find("redirect_uri=http%3A%2F%2Flocalhost%3A53682%2Fcallback"), std::string::npos) << opened[0];
  }

  // What a program does before it lets the wiring go: its tasks end first.
  auto windDown = [&]() -> asio::awaitable<void> {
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
  awaitOn(main, drop());
}

}  // namespace
}  // namespace corvanta
