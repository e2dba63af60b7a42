#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/tokenkit/client/token_host_client.hpp"
#include "platform/tokenkit/client/token_host_protocol.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "platform/xpc/runtime_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tokenkit = platform::tokenkit;
using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::foundation::testing::TemporaryDirectory;

constexpr auto hangLimit = std::chrono::milliseconds(30s);
const std::string driverID = "ro.corvanta.test.ScriptedToken";

std::string contentOf(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The host program with its standard error in a file, so that the test reads it while it runs.
// Killed and reaped if the test leaves it running.
class HostProgram {
public:
  HostProgram(const std::vector<std::string>& arguments, const fs::path& errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  ~HostProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  void signal(int number) const { ::kill(pid_, number); }
  // Its exit status; -1 when a signal ended it.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
};

// A home where the app never ran, driver manifests that name the scripted extension, and a runtime
// directory of the test's own.
class TokenHostDaemon : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& directory : {home(), manifests()}) {
      fs::create_directory(directory);
      fs::permissions(directory, fs::perms::owner_all);
    }
    std::ofstream(manifests() / (driverID + ".json"))
        << R"({"executable":")" << TOKENKIT_SCRIPTED_EXTENSION << R"(","principal":"ScriptedTokenDriver"})";
  }

  fs::path home() const { return temporary.path() / "home"; }
  fs::path manifests() const { return temporary.path() / "drivers"; }
  fs::path runtime() const { return temporary.path() / "run"; }
  fs::path errors() const { return temporary.path() / "errors"; }
  fs::path events() const { return temporary.path() / "events"; }
  std::string socketPath() const {
    return tokenkit::tokenHostSocketPath(platform::xpc::RuntimeDirectory::at(runtime().string()));
  }

  std::vector<std::string> command() const {
    return {CTK_HOSTD_TEST_TOOL, runtime().string(), home().string(), manifests().string(),
            (temporary.path() / "no-pinentry").string()};
  }

  // What the app publishes for one token: the scripted extension's script and one key.
  void publish(tokenkit::FileTokenKit& store, const std::string& instanceID) const {
    store.installDriver(driverID);
    auto configuration = store.driverConfigurations().at(driverID)->addTokenConfiguration(instanceID);
    configuration->setConfigurationData(platform::bytesOf(R"({"log":")" + events().string() + R"(","auth":"none"})"));
    tokenkit::KeychainKey key;
    key.objectID = "key:" + instanceID;
    key.label = "Key";
    key.canSign = true;
    configuration->setKeychainItems({key});
  }

  // Under /tmp: socket paths must fit in 108 bytes.
  TemporaryDirectory temporary{"/tmp"};
};

TEST_F(TokenHostDaemon, StartsBeforeTheAppEverRanAndServesWhatTheAppPublishesLater) {
  HostProgram host(command(), errors());
  const auto store = tokenkit::tokenKitDirectoryBelow(home());
  const auto started = "ctk-hostd: started; listening at " + socketPath() + "; token configurations from " +
                       store.string() + "\n";
  ASSERT_TRUE(eventually([&] { return contentOf(errors()) == started; }, hangLimit)) << contentOf(errors());

  // The store's folders, made as the app's store makes them.
  for (const auto* made : {".local", ".local/share", ".local/share/ro.corvanta.sign", ".local/share/ro.corvanta.sign/tokenkit"}) {
    struct stat status {};
    ASSERT_EQ(::lstat((home() / made).c_str(), &status), 0) << made;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << made;
    EXPECT_EQ(status.st_mode & 07777, 0700U) << made;
  }
  auto client = tokenkit::TokenHostClient::connect(socketPath());
  const auto none = client.list();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value().empty());

  // The app publishes once the host runs: the host serves it, and ends its token when it is
  // withdrawn, told by its watch on the store it made.
  tokenkit::FileTokenKit app(store);
  publish(app, "0001");
  const auto listed = client.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed.value().size(), 1U);
  EXPECT_EQ(listed.value()[0].instanceID, "0001");
  const auto signature = client.sign("key:0001", "alg", platform::Bytes{1, 2});
  ASSERT_TRUE(signature) << signature.error().code;
  app.driverConfigurations().at(driverID)->removeTokenConfiguration("0001");
  EXPECT_TRUE(eventually([&] { return contentOf(events()).find("0001 terminate\n") != std::string::npos; }, hangLimit))
      << contentOf(events());

  host.signal(SIGTERM);
  EXPECT_EQ(host.reap(), 0);
  EXPECT_EQ(contentOf(errors()), started + "ctk-hostd: stopped on SIGTERM\n");
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(TokenHostDaemon, SaysWhenItStopsOnSIGINTAndWhyItCannotStart) {
  {
    HostProgram host(command(), errors());
    ASSERT_TRUE(eventually([&] { return fs::exists(socketPath()); }, hangLimit));
    host.signal(SIGINT);
    EXPECT_EQ(host.reap(), 0);
    EXPECT_TRUE(contentOf(errors()).ends_with("\nctk-hostd: stopped on SIGINT\n")) << contentOf(errors());
  }
  // A home the store cannot be made in: one line that says so, and nothing about serving.
  fs::permissions(home() / ".local", fs::perms::owner_all | fs::perms::others_write);
  HostProgram host(command(), errors());
  EXPECT_EQ(host.reap(), 1);
  const auto said = contentOf(errors());
  EXPECT_TRUE(said.starts_with("ctk-hostd: ")) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  EXPECT_EQ(said.find("started"), std::string::npos) << said;
}

// A symbolic link where the socket belongs is no other host: the one line says what it is.
TEST_F(TokenHostDaemon, ASymbolicLinkAtTheSocketPathIsNamedAsOne) {
  {
    // The runtime directory as the host makes it, then left behind with the link in it.
    HostProgram host(command(), errors());
    ASSERT_TRUE(eventually([&] { return fs::exists(socketPath()); }, hangLimit));
    host.signal(SIGTERM);
    ASSERT_EQ(host.reap(), 0);
  }
  fs::create_symlink(temporary.path() / "elsewhere", socketPath());
  HostProgram host(command(), errors());
  EXPECT_EQ(host.reap(), 1);
  EXPECT_EQ(contentOf(errors()), "ctk-hostd: " + socketPath() +
                                     " is a symbolic link, not a token host's socket; remove it, then start the host "
                                     "again\n");
  EXPECT_TRUE(fs::is_symlink(socketPath()));
}

}  // namespace
