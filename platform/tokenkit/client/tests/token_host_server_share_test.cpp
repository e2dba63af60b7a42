#include "platform/tokenkit/client/token_host_server.hpp"

#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/tokenkit/client/token_host_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace platform::tokenkit {
namespace {

using foundation::UniqueFd;
using foundation::testing::TestProgram;
using runtime::testing::hangLimit;

const std::string processBusyText =
    "This program already has as many signing requests waiting as the token host takes from one program. Finish or "
    "cancel one of them, then try again.";
const std::string hostBusyText =
    "The token host is already handling as many signing requests as it can. Try again later.";

// Keeps every signature waiting, as a user who has not answered the prompt does, until released.
class HeldSignatures final : public TokenHostService {
public:
  std::vector<HostedToken> tokens() override { return {}; }

  Result<Bytes> sign(const TokenClient&, const std::string&, const std::string&, const Bytes& digest) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return digest;
  }

  void clientGone(std::uint64_t) override {}

  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hangLimit, [&] { return calls_ >= count; });
  }
  std::size_t calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  bool released_ = false;
};

std::string outcomeOf(const Result<Bytes>& signature) {
  if (signature) return "signed";
  return "error " + std::to_string(signature.error().code) + ' ' + signature.error().description.value_or("");
}

class TokenHostServerShare : public ::testing::Test {
protected:
  void TearDown() override { service_.release(); }

  std::string socketPath() const { return tokenHostSocketPath(directory_); }

  // A signature asked for on a connection of its own by this process.
  std::future<std::string> signHere() {
    return std::async(std::launch::async, [path = socketPath()] {
      try {
        auto client = TokenHostClient::connect(path);
        return outcomeOf(client.sign("key:1", "alg", Bytes{1, 2, 3}));
      } catch (const std::exception& error) {
        return std::string("failed ") + error.what();
      }
    });
  }

  // A signature asked for by another process.
  std::unique_ptr<TestProgram> signElsewhere() const {
    return std::make_unique<TestProgram>(std::vector<std::string>{TOKEN_HOST_SIGN_CLIENT, socketPath()});
  }

  foundation::testing::TemporaryDirectory temporary_{"/tmp"};
  xpc::RuntimeDirectory directory_ = xpc::RuntimeDirectory::at(temporary_.path().string());
  HeldSignatures service_;
};

// One program holds its share of the signing places at its prompts; the others are still served
// until every place is taken.
TEST_F(TokenHostServerShare, OneProcessTakesAtMostItsShareOfTheSigningPlacesAndAnotherIsStillServed) {
  TokenHostServerOptions options;
  options.signLimit = 3;
  options.signLimitPerProcess = 2;
  const TokenHostServer server(directory_, service_, options);
  std::vector<std::future<std::string>> held;
  std::future<std::string> extra;
  // Declared after the futures: released before they are waited for when a check below fails.
  const struct Release {
    HeldSignatures& service;
    ~Release() { service.release(); }
  } releaseOnExit{service_};

  for (int i = 0; i < 2; ++i) held.push_back(signHere());
  ASSERT_TRUE(service_.waitForCalls(2));

  // Its third, on a new connection, is answered at once, the held ones kept.
  extra = signHere();
  ASSERT_EQ(extra.wait_for(hangLimit), std::future_status::ready) << "the third request was held";
  EXPECT_EQ(extra.get(), "error " + std::to_string(static_cast<int>(ErrorCode::communicationError)) + ' ' +
                             processBusyText);

  // Another program still gets the place that is left.
  const auto other = signElsewhere();
  ASSERT_TRUE(service_.waitForCalls(3)) << "the other program was not served";
  // Every place taken now: the host's limit holds for a third program.
  EXPECT_EQ(TestProgram::run({TOKEN_HOST_SIGN_CLIENT, socketPath()}, hangLimit).output,
            "error " + std::to_string(static_cast<int>(ErrorCode::communicationError)) + ' ' + hostBusyText + '\n');
  EXPECT_EQ(service_.calls(), 3U);

  service_.release();
  EXPECT_EQ(other->nextLine(hangLimit), "signed");
  for (auto& signature : held) EXPECT_EQ(signature.get(), "signed");
  // Its places are free again once its signatures returned.
  EXPECT_EQ(signHere().get(), "signed");
}

// What sits at the socket's path is named when it keeps the host from its socket; only a socket
// there can be another host's.
TEST_F(TokenHostServerShare, SomethingAtTheSocketPathThatIsNoSocketIsNamed) {
  const auto path = socketPath();
  const auto live = (temporary_.path() / "other.sock").string();
  const TokenHostServer other(xpc::RuntimeDirectory::at(temporary_.path().string()), service_);
  std::filesystem::rename(other.socketPath(), live);
  const struct {
    const char* name;
    std::function<void()> make;
    std::string said;
  } rows[] = {
      {"a symbolic link to nothing", [&] { std::filesystem::create_symlink(temporary_.path() / "missing", path); },
       path + " is a symbolic link, not a token host's socket; remove it, then start the host again"},
      {"a symbolic link to a listening socket", [&] { std::filesystem::create_symlink(live, path); },
       path + " is a symbolic link, not a token host's socket; remove it, then start the host again"},
      {"a file", [&] { std::ofstream(path) << "x"; },
       path + " is a file, not a token host's socket; remove it, then start the host again"},
      {"a directory", [&] { std::filesystem::create_directory(path); },
       path + " is a directory, not a token host's socket; remove it, then start the host again"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.make();
    try {
      const TokenHostServer server(directory_, service_);
      ADD_FAILURE() << "a host listens at " << server.socketPath();
    } catch (const TokenHostServerError& error) {
      EXPECT_EQ(error.which(), TokenHostServerError::Case::system);
      EXPECT_EQ(std::string(error.what()), row.said);
    }
    // Left as it was found.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace platform::tokenkit
