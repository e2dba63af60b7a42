/*
 * Runs the host's test tool once per case, each in a fresh home, driver manifest folder and
 * runtime directory. Each case publishes one token through the file store and asks the host to
 * sign with that token's key. Each row names the driver identifier the manifest is written for and
 * which extension program it names. A signature must come back only for the row whose program
 * carries that driver's identity. A refused row must also leave the event log named in the
 * configuration empty, showing the program never received the request.
 */
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/tokenkit/client/token_host_client.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "platform/xpc/runtime_directory.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tokenkit = platform::tokenkit;
using namespace std::chrono_literals;

// How long the test keeps polling for the host's socket to accept a connection before the case
// fails.
constexpr auto hangLimit = std::chrono::milliseconds(30s);

// Reads the whole file. A file that was never created gives an empty string, which the refused
// rows expect.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The host program, killed and reaped when the test is done with it.
class HostProgram {
public:
  // The arguments vector outlives the spawn, so the c_str pointers stay valid. argv[0] is both the
  // program's path and its first argument. A failed spawn leaves pid_ at -1, so started() is false
  // and the destructor does nothing.
  explicit HostProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~HostProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Retries only when a signal interrupted waitpid, so the killed child is reaped and not left
    // as a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;
  bool started() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

// A manifest in a folder the user can write may name any program for a driver. The host starts it
// but sends it nothing unless it carries the driver's identifier and the build's team, signed: a
// genuine extension of another driver, or a program without an identity (a relay in front of the
// extension), never hears a request, and the client's signature fails.
TEST(TokenHostDaemonExtensions, OnlyAProgramSignedAsTheDriversExtensionHearsTheHost) {
  struct Row {
    const char* name;
    std::string driverID;
    const char* executable;
    bool served;
  };
  // Only the first row pairs the scripted extension with the identifier it is expected to carry.
  // The second keeps that program under another driver's name, and the third keeps the name but
  // names the unsigned program.
  const Row rows[] = {
      {"the driver's extension", "ro.corvanta.test.ScriptedToken", TOKENKIT_SCRIPTED_EXTENSION, true},
      {"another driver's extension", "ro.corvanta.test.Impostor", TOKENKIT_SCRIPTED_EXTENSION, false},
      {"a program without an identity", "ro.corvanta.test.ScriptedToken", TOKENKIT_UNSIGNED_EXTENSION, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A directory of its own for each row, so no row sees another's store, manifests or socket. It
    // is under /tmp so the socket path stays short.
    const platform::foundation::testing::TemporaryDirectory temporary("/tmp");
    const auto home = temporary.path() / "home";
    const auto manifests = temporary.path() / "drivers";
    const auto runtime = temporary.path() / "run";
    const auto events = temporary.path() / "events";
    for (const auto& directory : {home, manifests}) {
      fs::create_directory(directory);
      fs::permissions(directory, fs::perms::owner_all);
    }
    // The manifest is named after the driver identifier, the identifier the host checks the
    // started program against.
    std::ofstream(manifests / (row.driverID + ".json"))
        << R"({"executable":")" << row.executable << R"(","principal":"ScriptedTokenDriver"})";
    // The test tool's order: runtime directory, home, manifest folder, then a pinentry path that
    // does not exist.
    const HostProgram host({CTK_HOSTD_TEST_TOOL, runtime.string(), home.string(), manifests.string(),
                            (temporary.path() / "no-pinentry").string()});
    ASSERT_TRUE(host.started());
    const auto socketPath = tokenkit::tokenHostSocketPath(platform::xpc::RuntimeDirectory::at(runtime.string()));
    std::optional<tokenkit::TokenHostClient> client;
    // Polls because the host makes its socket only after it has set up its store, its watch and
    // its code-signing check.
    ASSERT_TRUE(platform::foundation::testing::eventually(
        [&] {
          try {
            client.emplace(tokenkit::TokenHostClient::connect(socketPath));
            return true;
          } catch (const tokenkit::TokenHostClientError&) {
            return false;
          }
        },
        hangLimit));

    // Published after the client connected, so the host must find the configuration in the store
    // it watches.
    tokenkit::FileTokenKit app(tokenkit::tokenKitDirectoryBelow(home));
    app.installDriver(row.driverID);
    auto configuration = app.driverConfigurations().at(row.driverID)->addTokenConfiguration("0001");
    configuration->setConfigurationData(platform::bytesOf(R"({"log":")" + events.string() + R"(","auth":"none"})"));
    tokenkit::KeychainKey key;
    key.objectID = "key:0001";
    key.label = "Key";
    key.canSign = true;
    configuration->setKeychainItems({key});

    // A row whose program fails the identity check gets communicationError back, and nothing
    // reaches the event log.
    const auto signature = client->sign("key:0001", "alg", platform::Bytes{1, 2});
    EXPECT_EQ(static_cast<bool>(signature), row.served);
    if (!row.served) {
      EXPECT_EQ(signature.error(), tokenkit::Error(tokenkit::ErrorCode::communicationError));
      EXPECT_EQ(contentOf(events), "") << "the program heard the host";
    }
  }
}

}  // namespace
