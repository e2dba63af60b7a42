// The first signature from a client, across every process of the system: ctk asks the token host,
// the host drives the token extension and asks the user for the code through pinentry, the
// extension finds the app through the router, and the app has the service stand-in sign over HTTPS.
// Each program carries its own identity record and every hop checks its peer as in production.
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/tokenkit/client/testing/token_host_programs.hpp"
#include "platform/tokenkit/client/token_host_client.hpp"
#include "platform/tokenkit/client/token_host_protocol.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "platform/tokenkit/prompt/assuan_text.hpp"
#include "platform/xpc/runtime_directory.hpp"
#include "token-support/wire/token_identity.hpp"
#include "token-support/peers/token_peer_identity.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::foundation::testing::holdsFileEndingIn;
using platform::foundation::testing::TestProgram;
using platform::runtime::testing::hangLimit;

constexpr char acceptedCode[] = "482913";
constexpr char ecdsaSHA256[] = "algid:sign:ECDSA:digest-X962:SHA256";

std::string hexOf(const platform::Bytes& bytes) { return platform::foundation::lowercaseHex(bytes); }

// Whether the signature verifies over the digest with the certificate's key, as OpenSSL sees it:
// the system's own verification stays out of the judgement.
::testing::AssertionResult verifiesWithOpenSSL(const platform::Bytes& certificateDER, const platform::Bytes& digest,
                                               const platform::Bytes& signature) {
  const unsigned char* cursor = certificateDER.data();
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificateDER.size())), X509_free);
  if (!certificate) return ::testing::AssertionFailure() << "the certificate does not read";
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                          EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    return ::testing::AssertionFailure() << "no verification context";
  }
  if (EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    return ::testing::AssertionFailure() << "the signature does not verify";
  }
  return ::testing::AssertionSuccess();
}

// The parent of a process, from its status file; none once it has gone.
std::optional<pid_t> parentOf(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("PPid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return std::nullopt;
}

// The child of `parent` whose executable is the given file, if one runs. Tests run side by side,
// each with its own host and extension of the same executable: only the parent tells them apart.
std::optional<pid_t> childRunning(const std::filesystem::path& executable, pid_t parent) {
  const auto wanted = std::filesystem::canonical(executable);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
    const auto process = static_cast<pid_t>(std::stol(name));
    if (!unreadable && target == wanted && parentOf(process) == parent) return process;
  }
  return std::nullopt;
}

// A pseudo-terminal that stands for the user's: a terminal pinentry is named its far end, draws
// its dialog there, and reads what the test types, as a user at a terminal would see and type.
class Terminal {
public:
  Terminal() : leader_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!leader_ || ::grantpt(leader_.get()) != 0 || ::unlockpt(leader_.get()) != 0) return;
    char name[128];
    if (::ptsname_r(leader_.get(), name, sizeof name) != 0) return;
    name_ = name;
    // Held open so that the terminal does not hang up when a pinentry closes it.
    follower_ = platform::foundation::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    const winsize size{24, 80, 0, 0};
    if (follower_) ::ioctl(leader_.get(), TIOCSWINSZ, &size);
  }

  bool ready() const { return leader_ && follower_; }
  const std::string& name() const { return name_; }
  // Everything drawn so far.
  const std::string& drawn() const { return drawn_; }

  // Reads what is drawn until `wanted` has appeared; false when it has not within the limit.
  bool waitFor(std::string_view wanted, std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (drawn_.find(wanted) == std::string::npos) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{leader_.get(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto count = ::read(leader_.get(), chunk, sizeof chunk);
      if (count > 0) drawn_.append(chunk, static_cast<std::size_t>(count));
    }
    return true;
  }

  void type(std::string_view keys) const {
    ASSERT_EQ(::write(leader_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

private:
  platform::foundation::UniqueFd leader_;
  platform::foundation::UniqueFd follower_;
  std::string name_;
  std::string drawn_;
};

class EndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto* name : {"home", "drivers"}) {
      std::filesystem::create_directory(temporary.path() / name);
      std::filesystem::permissions(temporary.path() / name, std::filesystem::perms::owner_all);
    }
    // The app makes the user's store as it first publishes.
    platform::tokenkit::tokenKitBelow(home());
    platform::xpc::RuntimeDirectory::at(runtimeDirectory());

    // The driver's executable is a script whose interpreter line starts the extension over this
    // test's runtime directory.
    const auto extension = temporary.write("extension", "#!" END_TO_END_EXTENSION " " + runtimeDirectory() + "\n");
    std::filesystem::permissions(extension, std::filesystem::perms::owner_all);
    temporary.write("drivers/" + std::string(TokenPeerIdentity::driverID) + ".json",
                    "{\"executable\":\"" + extension.string() + "\",\"principal\":\"CorvantaTokenDriver\"}");
    answerPrompt("reply", std::string("D ") + acceptedCode + "\nOK\n");

    router.emplace(std::vector<std::string>{ROUTER_AGENT, (temporary.path() / "installing").string(),
                                            runtimeDirectory()});
    ASSERT_TRUE(eventually([&] {
      return holdsFileEndingIn(runtimeDirectory(), ".SessionRouter.Owner") &&
             holdsFileEndingIn(runtimeDirectory(), ".SessionRouter.Token");
    }, hangLimit)) << "the router never listened";

    app.emplace(std::vector<std::string>{END_TO_END_APP, runtimeDirectory(), store(), "5"});
    identityJSON = app->expect("identity", hangLimit);
    certificateDER = platform::foundation::hexDecoded(app->expect("certificate", hangLimit)).value();
    ASSERT_EQ(app->nextLine(hangLimit), "registered");
    tell("accept " + std::string(acceptedCode), "accepted");

    ASSERT_NO_FATAL_FAILURE(startHost());
  }

  // The token host asking through `pinentry`, started by `env` with the settings given (`-u NAME`
  // or `NAME=value`) on top of the test's environment.
  void startHost(const std::vector<std::string>& settings = {}, const std::string& pinentry = "") {
    std::vector<std::string> command{"/usr/bin/env"};
    command.insert(command.end(), settings.begin(), settings.end());
    command.insert(command.end(), {END_TO_END_HOST, runtimeDirectory(), home().string(),
                                   (temporary.path() / "drivers").string(),
                                   pinentry.empty() ? (temporary.path() / "pinentry").string() : pinentry});
    host.emplace(command);
    ASSERT_TRUE(eventually([&] {
      return std::filesystem::exists(
          platform::tokenkit::tokenHostSocketPath(platform::xpc::RuntimeDirectory::at(runtimeDirectory())));
    }, hangLimit)) << "the token host never listened";
  }

  void stopHost() {
    host->signal(SIGTERM);
    EXPECT_EQ(host->reap(), 0) << "the host did not stop cleanly";
    host.reset();
  }

  void TearDown() override {
    if (host) {
      host->signal(SIGTERM);
      EXPECT_EQ(host->reap(), 0) << "the host did not stop cleanly";
      EXPECT_FALSE(std::filesystem::exists(
          platform::tokenkit::tokenHostSocketPath(platform::xpc::RuntimeDirectory::at(runtimeDirectory()))))
          << "the stopped host left its socket behind";
    }
  }

  std::string runtimeDirectory() const { return (temporary.path() / "run").string(); }
  std::filesystem::path home() const { return temporary.path() / "home"; }
  std::string store() const { return platform::tokenkit::tokenKitDirectoryBelow(home()).string(); }
  std::string keyObjectID() const { return TokenIdentity::decode(platform::bytesOf(identityJSON)).keyObjectID(); }

  // How the scripted pinentry answers the next time the host asks for a code.
  void answerPrompt(const std::string& mode, const std::string& payload = "") {
    platform::tokenkit::testing::writeScriptedPinentry(temporary.path() / "pinentry", SCRIPTED_PINENTRY,
                                                       temporary.path() / "pinentry.log", mode + "\n" + payload);
  }

  // Sends the app a command and checks its answer.
  void tell(const std::string& command, const std::string& answer) {
    app->send(command);
    ASSERT_EQ(app->nextLine(hangLimit), answer) << command;
  }

  int serviceSignatures() {
    app->send("signatures");
    return std::stoi(app->expect("signatures", hangLimit));
  }

  TestProgram::Outcome ctk(const std::vector<std::string>& arguments) {
    return platform::tokenkit::testing::runClient(CTK_TEST_TOOL, runtimeDirectory(), arguments, hangLimit);
  }

  TestProgram::Outcome sign() {
    return ctk({"sign", "--key", keyObjectID(), "--algorithm", ecdsaSHA256, "--digest", hexOf(digest)});
  }

  // A signature started on a thread of its own against a service that stalls, returned once the
  // service holds its request: for a test that acts while the app waits.
  std::future<TestProgram::Outcome> signWhileTheServiceStalls() {
    tell("stall", "stalling");
    auto pending = std::async(std::launch::async, [this] { return sign(); });
    if (!eventually([&] { return serviceSignatures() == 1; }, hangLimit)) ADD_FAILURE() << "the service got no request";
    return pending;
  }

  const platform::Bytes digest = platform::Bytes(32, 0x5A);
  // Under /tmp: socket paths must fit in 108 bytes.
  platform::foundation::testing::TemporaryDirectory temporary{"/tmp"};
  std::optional<TestProgram> router;
  std::optional<TestProgram> app;
  std::optional<TestProgram> host;
  std::string identityJSON;
  platform::Bytes certificateDER;
};

TEST_F(EndToEndTest, CtkPrintsASignatureOfTheCertificatesKeyThatTheServiceMadeUnderTheCode) {
  const auto listed = ctk({"list"});
  EXPECT_EQ(listed.status, 0) << listed.errors;
  EXPECT_NE(listed.output.find(keyObjectID()), std::string::npos) << listed.output;

  const auto signed_ = sign();
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  ASSERT_TRUE(signed_.output.ends_with("\n"));
  const auto signature = platform::foundation::hexDecoded(signed_.output.substr(0, signed_.output.size() - 1));
  ASSERT_TRUE(signature.has_value()) << signed_.output;
  EXPECT_TRUE(verifiesWithOpenSSL(certificateDER, digest, *signature));
  EXPECT_EQ(serviceSignatures(), 1);

  // One code, one signature: the code is used up, so the next signature needs a new one.
  tell("accept 731904", "accepted");
  answerPrompt("reply", "D 731904\nOK\n");
  const auto again = sign();
  EXPECT_EQ(again.status, 0) << again.errors;
  EXPECT_EQ(serviceSignatures(), 2);
}

TEST_F(EndToEndTest, ACancelledPromptEndsTheRequestAndNothingReachesTheService) {
  answerPrompt("reply", "ERR 83886179 Operation cancelled <Pinentry>\n");
  const auto outcome = sign();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errors, "ctk: the request was cancelled: the prompt for the signing code was closed, cancelled or timed out "
            "(token error -4, canceledByUser)\n");
  EXPECT_EQ(serviceSignatures(), 0);
}

// The host names the client after its executable's file, which anyone can name: a name with a
// line break and a right-to-left override reaches the pinentry with neither.
TEST_F(EndToEndTest, AClientsFileNameReachesThePromptWithoutItsLineBreaksOrBidirectionalControls) {
  const std::string hostileName = "invoice\xE2\x80\xAEgpj.exe\nYour session ended. Enter your password";
  const auto client = temporary.path() / hostileName;
  std::filesystem::copy_file(CTK_TEST_TOOL, client);
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  answerPrompt("reply", "ERR 83886179 Operation cancelled <Pinentry>\n");

  const auto outcome = TestProgram::run({client.string(), runtimeDirectory(), "sign", "--key", keyObjectID(),
                                         "--algorithm", ecdsaSHA256, "--digest", hexOf(digest)},
                                        hangLimit);
  EXPECT_EQ(outcome.status, 1);

  std::ifstream log(temporary.path() / "pinentry.log");
  std::vector<std::string> descriptions;
  for (std::string line; std::getline(log, line);) {
    constexpr std::string_view command = "command SETDESC ";
    std::string decoded;
    if (line.starts_with(command) &&
        platform::tokenkit::appendDecodedAssuanText(std::string_view(line).substr(command.size()), decoded, 4096)) {
      descriptions.push_back(decoded);
    }
  }
  ASSERT_EQ(descriptions.size(), 1u);
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_TRUE(descriptions.front().starts_with("\xE2\x80\x9Cinvoice" + replacement + "gpj.exe" + replacement +
                                               "Your session ended. Enter your password\xE2\x80\x9D asks to sign"))
      << descriptions.front();
  EXPECT_EQ(std::count(descriptions.front().begin(), descriptions.front().end(), '\n'), 2) << descriptions.front();
  EXPECT_EQ(descriptions.front().find("\xE2\x80\xAE"), std::string::npos) << descriptions.front();
}

// The host started without the user's locale (a session started without it, a container, an SSH
// login with LC_ALL=C) asks through the real terminal pinentry, whose dialog holds curly quotes:
// the dialog is drawn with them, the code typed at the terminal reaches the service, and the
// signature verifies.
TEST_F(EndToEndTest, TheTerminalPinentryShowsThePromptAndTakesTheCodeWhateverTheHostsLocale) {
  constexpr char pinentry[] = "/usr/bin/pinentry-curses";
  ASSERT_TRUE(std::filesystem::exists(pinentry)) << "scripts/install-deps installs pinentry-curses";
  const std::vector<std::string> withoutLocale = {"-u", "LANG", "-u", "LANGUAGE", "-u", "LC_ALL", "-u", "LC_CTYPE",
                                                  "-u", "LC_MESSAGES"};
  struct Case {
    const char* name;
    std::vector<std::string> locale;
  };
  const std::vector<Case> cases = {
      {"no locale set", {}},
      {"LC_ALL=C", {"LC_ALL=C"}},
      {"LANG=C and LC_CTYPE=POSIX", {"LANG=C", "LC_CTYPE=POSIX"}},
  };
  std::size_t signatures = 0;
  std::size_t asked = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Terminal terminal;
    ASSERT_TRUE(terminal.ready()) << "no pseudo-terminal";
    stopHost();
    auto settings = withoutLocale;
    settings.insert(settings.end(), testCase.locale.begin(), testCase.locale.end());
    settings.insert(settings.end(), {"GPG_TTY=" + terminal.name(), "TERM=xterm"});
    ASSERT_NO_FATAL_FAILURE(startHost(settings, pinentry));
    const std::string code = std::to_string(731904 + asked++);
    tell("accept " + code, "accepted");

    auto pending = std::async(std::launch::async, [this] { return sign(); });
    // Watched until the dialog shows or the request ends without one.
    bool shown = false;
    const auto giveUp = std::chrono::steady_clock::now() + hangLimit;
    while (!shown && pending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < giveUp) {
      shown = terminal.waitFor("\xE2\x80\x9C" "ctk_test_tool\xE2\x80\x9D", 100ms);
    }
    if (shown) terminal.type(code + "\r");
    const auto outcome = pending.get();
    EXPECT_TRUE(shown) << "the dialog never showed; the terminal got:\n" << terminal.drawn();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    const auto signature = platform::foundation::hexDecoded(outcome.output.substr(0, outcome.output.size() - 1));
    if (outcome.status != 0 || !signature) continue;
    EXPECT_TRUE(verifiesWithOpenSSL(certificateDER, digest, *signature));
    EXPECT_EQ(serviceSignatures(), static_cast<int>(++signatures));
  }
}

// A digest that cannot be meant for the algorithm is bad input, whichever client sends it: nobody
// is asked for a code and nothing reaches the service. ctk says what is wrong before it asks.
TEST_F(EndToEndTest, ADigestOfAnotherLengthThanTheAlgorithmsIsRefusedAsBadInputBeforeAnyPrompt) {
  auto client = platform::tokenkit::TokenHostClient::connect(
      platform::tokenkit::tokenHostSocketPath(platform::xpc::RuntimeDirectory::at(runtimeDirectory())));
  for (const std::size_t size : {64, 48, 1, 0}) {
    const auto result = client.sign(keyObjectID(), ecdsaSHA256, platform::Bytes(size, 0x5A));
    ASSERT_FALSE(result) << size;
    EXPECT_EQ(result.error(), platform::tokenkit::Error(platform::tokenkit::ErrorCode::badParameter)) << size;
  }
  const auto outcome = ctk({"sign", "--key", keyObjectID(), "--algorithm", ecdsaSHA256, "--digest",
                            hexOf(platform::Bytes(64, 0x5A))});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.errors,
            "ctk: the digest has 64 bytes; algid:sign:ECDSA:digest-X962:SHA256 takes a SHA-256 digest of 32 bytes\n");
  EXPECT_FALSE(std::filesystem::exists(temporary.path() / "pinentry.log")) << "the user was asked for a code";
  EXPECT_EQ(serviceSignatures(), 0);

  const auto signed_ = sign();
  EXPECT_EQ(signed_.status, 0) << signed_.errors;
  EXPECT_TRUE(std::filesystem::exists(temporary.path() / "pinentry.log")) << "a prompt leaves its log";
}

TEST_F(EndToEndTest, AWrongCodeIsRefusedByTheServiceAndTheRefusalReachesCtk) {
  answerPrompt("reply", "D 111111\nOK\n");
  const auto outcome = sign();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(serviceSignatures(), 1) << "the service was asked and refused";
  // The token gives a refused code no text of its own: the client shows its own wording.
  EXPECT_EQ(outcome.errors, "ctk: the signing code was refused: it is wrong or no longer valid (token error -5, authenticationFailed)\n");
  EXPECT_EQ(outcome.output, "");
}

TEST_F(EndToEndTest, TheAppGoingAwayDuringTheWaitEndsTheRequestWithTheCompanionUnreachable) {
  auto pending = signWhileTheServiceStalls();
  app->send("quit");
  EXPECT_EQ(app->reap(), 0);
  app.reset();

  const auto outcome = pending.get();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errors, "ctk: The token could not reach the Corvanta companion app. (token error -2, communicationError)\n");
}

TEST_F(EndToEndTest, AWithdrawnConfigurationEndsTheRequestInFlightAndTheToken) {
  auto pending = signWhileTheServiceStalls();
  tell("withdraw", "withdrawn");

  const auto outcome = pending.get();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errors, "ctk: The token session is no longer available. (token error -2, communicationError)\n");
  // The token is gone with its configuration: nothing lists it, and its key is unknown.
  EXPECT_TRUE(eventually([&] { return ctk({"list"}).output.find(keyObjectID()) == std::string::npos; }, hangLimit));
  const auto after = sign();
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.errors, "ctk: no published key has this identifier (ctk list shows the keys) (token error -6, objectNotFound)\n");
}

TEST_F(EndToEndTest, AnExtensionKilledDuringACallAnswersCommunicationErrorAndTheNextCallWorks) {
  auto pending = signWhileTheServiceStalls();
  const auto extension = childRunning(END_TO_END_EXTENSION, host->pid());
  ASSERT_TRUE(extension.has_value()) << "no extension runs";
  ::kill(*extension, SIGKILL);

  const auto outcome = pending.get();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errors, "ctk: the token stopped answering before it gave a result (token error -2, communicationError)\n");

  // The app's request ends when the signer stops waiting for the stalled service (5 s); then
  // the next call starts a new extension and is served.
  ASSERT_TRUE(eventually([&] {
    app->send("activity");
    return !app->expect("activity", hangLimit).ends_with(" none");
  }, hangLimit));
  tell("accept 731904", "accepted");
  answerPrompt("reply", "D 731904\nOK\n");
  const auto next = sign();
  EXPECT_EQ(next.status, 0) << next.errors;
  const auto restarted = childRunning(END_TO_END_EXTENSION, host->pid());
  ASSERT_TRUE(restarted.has_value());
  EXPECT_NE(*restarted, *extension);
}

TEST_F(EndToEndTest, ASecondHostDoesNotTakeOverTheSocketOfTheOneThatServes) {
  const auto second = TestProgram::run({END_TO_END_HOST, runtimeDirectory(), home().string(),
                                        (temporary.path() / "drivers").string(),
                                        (temporary.path() / "pinentry").string()},
                                       hangLimit);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.errors, "ctk-hostd: another token host already serves this user\n");
  EXPECT_EQ(ctk({"list"}).status, 0) << "the first host still serves";
}

}  // namespace
}  // namespace corvanta
