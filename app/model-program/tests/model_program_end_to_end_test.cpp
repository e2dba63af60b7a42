// The windowless program with the rest of the system in processes of their own: the service
// stand-in over HTTPS, the program's real loopback receiver, the browser stand-in in place of the
// desktop's opener, the router registered from a test bundle, the token host with the token
// extension, and ctk signing through them with a scripted pinentry typing the code.
#include "app/model/app_texts.hpp"
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/runtime/continuous_clock.hpp"
#include "platform/servicemanagement/agent_process.hpp"
#include "platform/servicemanagement/agent_registry.hpp"
#include "platform/servicemanagement/app_service.hpp"
#include "platform/servicemanagement/service_paths.hpp"
#include "platform/servicemanagement/state_files.hpp"
#include "platform/servicemanagement/testing/running_processes.hpp"
#include "platform/tokenkit/client/testing/token_host_programs.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "token-support/wire/token_identity.hpp"
#include "token-support/peers/token_peer_identity.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {
namespace {

namespace sm = platform::servicemanagement;
namespace app_texts = corvanta::app_texts;
using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::foundation::testing::TestProgram;

// Far beyond what any step takes on a busy machine; only a guard against a hang.
constexpr auto patience = 60s;
constexpr char ecdsaSHA256[] = "algid:sign:ECDSA:digest-X962:SHA256";
const std::string team = CORVANTA_TEAM_ID;

// A program whose output is read a line at a time, keeping what it saw for the failure message.
class Watched {
public:
  explicit Watched(std::vector<std::string> arguments) : program_(std::move(arguments)) {}

  // Reads until the line appears; false (after the whole limit or the end of the output) when not.
  bool waitFor(const std::string& wanted) {
    while (const auto line = program_.nextLine(patience)) {
      seen_ += *line + "\n";
      if (*line == wanted) return true;
    }
    return false;
  }
  // The rest of the next line that begins with the prefix.
  std::optional<std::string> waitForPrefix(const std::string& prefix) {
    while (const auto line = program_.nextLine(patience)) {
      seen_ += *line + "\n";
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return std::nullopt;
  }
  const std::string& seen() const { return seen_; }
  TestProgram& program() { return program_; }

private:
  TestProgram program_;
  std::string seen_;
};

bool verifies(const platform::Bytes& certificateDER, const platform::Bytes& digest, const platform::Bytes& signature) {
  const unsigned char* cursor = certificateDER.data();
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificateDER.size())), X509_free);
  if (!certificate) return false;
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(X509_get0_pubkey(certificate.get()), nullptr), EVP_PKEY_CTX_free);
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

class ModelProgramEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto* name : {"home", "drivers", "state"}) {
      std::filesystem::create_directory(temporary.path() / name);
      std::filesystem::permissions(temporary.path() / name, std::filesystem::perms::owner_all);
    }
    writeRouterPropertyList();
    const auto extension = temporary.write("extension", "#!" END_TO_END_EXTENSION " " + runtimeDirectory() + "\n");
    std::filesystem::permissions(extension, std::filesystem::perms::owner_all);
    temporary.write("drivers/" + std::string(TokenPeerIdentity::driverID) + ".json",
                    "{\"executable\":\"" + extension.string() + "\",\"principal\":\"CorvantaTokenDriver\"}");
    answerPrompt("000000");

    ASSERT_NO_FATAL_FAILURE(startStandIn());
  }

  // The service stand-in, in place of the one running before, if any.
  void startStandIn(const std::vector<std::string>& options = {}) {
    standIn.reset();
    std::vector<std::string> command{STAND_IN_SERVICE, "--ca-file", authority().string(), "--port", "0"};
    command.insert(command.end(), options.begin(), options.end());
    standIn.emplace(command);
    const auto origin = standIn->waitForPrefix("listening ");
    ASSERT_TRUE(origin) << standIn->seen();
    origin_ = *origin;
  }

  void TearDown() override {
    if (model) {
      model->program().closeInput();
      model->program().reap();
    }
    if (host) {
      host->signal(SIGTERM);
      host->reap();
    }
    for (const pid_t pid : sm::testing::runningProcessesWithArgument(marker())) {
      if (!model || pid != model->program().pid()) ::kill(pid, SIGKILL);
    }
  }

  std::string runtimeDirectory() const { return (temporary.path() / "run").string(); }
  std::filesystem::path home() const { return temporary.path() / "home"; }
  std::filesystem::path authority() const { return temporary.path() / "authority.pem"; }
  std::string marker() const { return (temporary.path() / "installing").string(); }
  sm::ServicePaths paths() const {
    return {temporary.path() / "Corvanta Sign.app", temporary.path() / "state", temporary.path() / "run"};
  }

  void writeRouterPropertyList() const {
    std::filesystem::create_directories(paths().launchAgentsDirectory());
    std::ofstream(paths().launchAgentsDirectory() / "SessionRouter.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>Label</key><string>ro.corvanta.sign.development.SessionRouter</string>"
           "<key>Program</key><string>" ROUTER_AGENT "</string>"
           "<key>ProgramArguments</key><array><string>CorvantaSessionRouter</string><string>"
        << marker() << "</string><string>" << runtimeDirectory()
        << "</string></array><key>MachServices</key><dict><key>" << TokenPeerIdentity::registrationServiceName(team)
        << "</key><true/><key>" << TokenPeerIdentity::directoryServiceName(team) << "</key><true/></dict></dict></plist>";
  }

  void answerPrompt(const std::string& code) {
    platform::tokenkit::testing::writeScriptedPinentry(temporary.path() / "pinentry", SCRIPTED_PINENTRY,
                                                       temporary.path() / "pinentry.log", "reply\nD " + code + "\nOK\n");
  }

  void startModel(const std::string& browser = BROWSER_STAND_IN, const std::string& service = "") {
    model.emplace(std::vector<std::string>{MODEL_PROGRAM_TEST_TOOL, service.empty() ? origin_ : origin_ + ">" + service,
                                           authority().string(), browser,
                                           "--runtime-directory", runtimeDirectory(), "--home", home().string(),
                                           "--state-directory", paths().stateDirectory.string(), "--bundle",
                                           paths().bundle.string(), "--installation-marker", marker()});
  }

  void startHost() {
    ASSERT_TRUE(platform::tokenkit::testing::startHostDaemon(
        host, CTK_HOSTD_TEST_TOOL,
        {runtimeDirectory(), home().string(), (temporary.path() / "drivers").string(),
         (temporary.path() / "pinentry").string()},
        patience))
        << "the token host never listened";
  }

  TestProgram::Outcome ctk(const std::vector<std::string>& arguments) {
    return platform::tokenkit::testing::runClient(CTK_TEST_TOOL, runtimeDirectory(), arguments, patience);
  }

  // Worked out once for the certificate taken: an identity is made only of a certificate valid now.
  std::string keyObjectID() {
    if (keyObjectIDOf_.first != certificateDER) {
      keyObjectIDOf_ = {certificateDER, TokenIdentity(platform::foundation::UUID::random(), certificateDER).keyObjectID()};
    }
    return keyObjectIDOf_.second;
  }
  bool listsTheKey() { return ctk({"list"}).output.find(keyObjectID()) != std::string::npos; }

  // The signature ctk printed, or none with its errors in `failure`.
  std::optional<platform::Bytes> sign(const std::string& code, std::string& failure) {
    answerPrompt(code);
    const auto outcome =
        ctk({"sign", "--key", keyObjectID(), "--algorithm", ecdsaSHA256, "--digest", platform::foundation::lowercaseHex(digest)});
    if (outcome.status != 0) {
      failure = outcome.errors;
      return std::nullopt;
    }
    auto text = outcome.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return platform::foundation::hexDecoded(text);
  }

  void send(const std::string& command) { model->program().send(command); }
  void expectLine(const std::string& line) { ASSERT_TRUE(model->waitFor(line)) << "no \"" << line << "\" in:\n" << model->seen(); }
  // The start-up checks have run once "Preparing" gave way to the sign-in invitation.
  void expectSignInOffered() {
    expectLine("status: " + std::string(app_texts::preparing));
    expectLine("status: " + std::string(app_texts::connectAccount));
  }
  // The certificate the signed-in program announced, kept for verifying signatures.
  void takeCertificate() {
    const auto certificate = model->waitForPrefix("certificate: ");
    ASSERT_TRUE(certificate && *certificate != "none") << model->seen();
    certificateDER = platform::foundation::base64Decoded(*certificate).value();
  }
  // One signature with the code the stand-in announced, verified against the certificate.
  void expectSignatureWithAnnouncedCode() {
    const auto code = standIn->waitForPrefix("code ");
    ASSERT_TRUE(code) << standIn->seen();
    std::string failure;
    const auto signature = sign(*code, failure);
    ASSERT_TRUE(signature) << failure;
    EXPECT_TRUE(verifies(certificateDER, digest, *signature));
  }

  std::size_t configurations() const {
    const auto kit = platform::tokenkit::tokenKitBelow(home());
    const auto drivers = kit->driverConfigurations();
    const auto driver = drivers.find(std::string(TokenPeerIdentity::driverID));
    return driver == drivers.end() ? 0 : driver->second->tokenConfigurations().size();
  }
  std::optional<sm::AgentInstance> recordedRouter() const {
    const auto record = sm::AgentRegistry(paths().stateDirectory, sm::AgentOptions{}).read("SessionRouter.plist");
    if (!record) return std::nullopt;
    return record->instance;
  }

  // Starts the program and signs in until the certificate is ready; the router it started then.
  void signInUntilReady(std::optional<sm::AgentInstance>& router) {
    startModel();
    ASSERT_NO_FATAL_FAILURE(expectSignInOffered());
    send("sign-in");
    ASSERT_NO_FATAL_FAILURE(takeCertificate());
    expectLine("token: " + std::string(app_texts::certificateReady));
    router = recordedRouter();
    ASSERT_TRUE(router) << "the router was never started";
  }

  // Under /tmp: socket paths must fit in 108 bytes.
  platform::foundation::testing::TemporaryDirectory temporary{"/tmp"};
  std::optional<Watched> standIn;
  std::string origin_;
  std::optional<Watched> model;
  std::optional<TestProgram> host;
  platform::Bytes certificateDER;
  std::pair<platform::Bytes, std::string> keyObjectIDOf_;
  const platform::Bytes digest = platform::Bytes(32, 0x5A);
};

TEST_F(ModelProgramEndToEndTest, SignsInPublishesSignsPausesResumesSignsOutAndRemovesItself) {
  startModel();
  ASSERT_NO_FATAL_FAILURE(expectSignInOffered());

  send("sign-in");
  ASSERT_NO_FATAL_FAILURE(takeCertificate());
  expectLine("token: " + std::string(app_texts::certificateReady));
  EXPECT_EQ(configurations(), 1U);
  const auto router = recordedRouter();
  ASSERT_TRUE(router) << "the router was never started";
  EXPECT_TRUE(sm::isRunning(*router));

  // One signature, with the code the stand-in announced, verified against the published certificate.
  startHost();
  EXPECT_TRUE(listsTheKey());
  ASSERT_NO_FATAL_FAILURE(expectSignatureWithAnnouncedCode());

  send("pause");
  expectLine("token: " + std::string(app_texts::certificatePaused));
  expectLine("done: pause");
  EXPECT_TRUE(eventually([&] { return !listsTheKey(); }, patience)) << "the paused key is still listed";
  EXPECT_EQ(configurations(), 0U);

  send("resume");
  expectLine("token: " + std::string(app_texts::certificateReady));
  EXPECT_TRUE(eventually([&] { return listsTheKey(); }, patience)) << "the resumed key is not listed";

  send("sign-out");
  expectLine("certificate: none");
  expectLine("done: sign-out");
  EXPECT_TRUE(eventually([&] { return !listsTheKey(); }, patience)) << "the key of a signed-out user is still listed";
  EXPECT_EQ(configurations(), 0U);
  // The stand-in has no sign-out request; the session is gone from the program: nothing brings the
  // certificate back without a new sign-in.
  send("resume");
  expectLine("done: resume");
  send("reload");
  expectLine("done: reload");
  EXPECT_EQ(model->seen().find("token: " + std::string(app_texts::makingAvailable),
                               model->seen().rfind("done: sign-out")),
            std::string::npos)
      << model->seen();
  EXPECT_EQ(configurations(), 0U);

  send("remove");
  expectLine("status: " + std::string(app_texts::integrationRemoved));
  expectLine("done: remove");
  EXPECT_FALSE(sm::isRunning(*router)) << "the router still runs";
  EXPECT_EQ(sm::AppService::agent(paths(), "SessionRouter.plist", sm::AgentOptions{}).status(),
            sm::ServiceStatus::notRegistered);
  EXPECT_FALSE(recordedRouter());
  // The program itself is given the marker too; no other process is left with it.
  EXPECT_EQ(sm::testing::runningProcessesWithArgument(marker()), std::vector<pid_t>{model->program().pid()});

  send("quit");
  model->program().closeInput();
  EXPECT_EQ(model->program().reap(), 0);
  model.reset();
}

struct EndingRow {
  const char* name;
  std::function<void(TestProgram&)> end;
};

TEST_F(ModelProgramEndToEndTest, HoweverItIsEndedItWithdrawsThePublishedCertificateFirst) {
  const EndingRow rows[] = {
      {"quit", [](TestProgram& program) { program.send("quit"); }},
      {"the end of the input", [](TestProgram& program) { program.closeInput(); }},
      {"SIGTERM", [](TestProgram& program) { program.signal(SIGTERM); }},
      {"SIGINT", [](TestProgram& program) { program.signal(SIGINT); }},
  };
  for (const auto& row : rows) {
    startModel();
    ASSERT_NO_FATAL_FAILURE(expectSignInOffered());
    send("sign-in");
    expectLine("token: " + std::string(app_texts::certificateReady));
    ASSERT_EQ(configurations(), 1U) << row.name;

    row.end(model->program());
    EXPECT_EQ(model->program().reap(), 0) << row.name;
    EXPECT_EQ(configurations(), 0U) << row.name << ": the certificate is still published";
    model.reset();
  }
}

// The desktop's opener as some are: it starts the browser, follows it (here: the browser stand-in,
// once told to) and stays open far longer than anybody waits for it. Every one it ran is ended
// when this goes.
class StayingOpener {
public:
  static constexpr auto stall = std::chrono::seconds(300);

  StayingOpener(const platform::foundation::testing::TemporaryDirectory& directory, const std::string& authority)
      : directory_(directory.path()) {
    const auto script = directory.write(
        "opener", "#!/bin/sh\necho $$ >> '" + (directory_ / "opener-pids").string() + "'\nif [ -e '" +
                      (directory_ / "follow").string() + "' ]; then '" BROWSER_STAND_IN "' --ca-file '" + authority +
                      "' \"$1\"; fi\nexec sleep " + std::to_string(stall.count()) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    program_ = script.string();
  }
  ~StayingOpener() {
    std::ifstream pids(directory_ / "opener-pids");
    for (pid_t pid = 0; pids >> pid;) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
  StayingOpener(const StayingOpener&) = delete;
  StayingOpener& operator=(const StayingOpener&) = delete;

  std::string browserArgument() const { return "opener:" + program_; }
  void followFromNowOn() const { std::ofstream(directory_ / "follow") << "yes\n"; }

private:
  std::filesystem::path directory_;
  std::string program_;
};

TEST_F(ModelProgramEndToEndTest, NothingWaitsForABrowserOpenerThatStaysOpen) {
  const StayingOpener opener(temporary, authority().string());
  startModel(opener.browserArgument());
  ASSERT_NO_FATAL_FAILURE(expectSignInOffered());

  // More abandoned sign-ins than the program has threads for blocking work, each with its opener
  // still open.
  for (int round = 0; round < 6; ++round) {
    send("sign-in");
    expectLine("status: " + std::string(app_texts::continueInBrowser));
    send("sign-out");
    expectLine("done: sign-out");
  }
  // The next one comes back from the browser at once and goes on at once.
  opener.followFromNowOn();
  const auto asked = std::chrono::steady_clock::now();
  send("sign-in");
  expectLine("token: " + std::string(app_texts::certificateReady));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, StayingOpener::stall / 4);

  // Quitting with seven openers still open.
  const auto quitting = std::chrono::steady_clock::now();
  send("quit");
  EXPECT_EQ(model->program().reap(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quitting, StayingOpener::stall / 4);
  EXPECT_EQ(configurations(), 0U);
  model.reset();
}

// A program of the user that opens connections to the sign-in's port without pause, from several
// threads, and never sends on them.
class SilentFlood {
public:
  SilentFlood() {
    for (int thread = 0; thread < 4; ++thread) flooding_.emplace_back([this] { flood(); });
  }
  ~SilentFlood() {
    stop_ = true;
    for (auto& thread : flooding_) thread.join();
  }
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;
  int opened() const { return opened_; }

private:
  void flood() {
    std::vector<platform::foundation::UniqueFd> kept(64);
    std::size_t next = 0;
    sockaddr_in receiver{};
    receiver.sin_family = AF_INET;
    receiver.sin_port = htons(CorvantaEndpoints::callbackPort);
    receiver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // From another loopback address: a port the system picks for one of thousands of connections
    // from 127.0.0.1 could be the sign-in's own, which the next sign-in must listen on.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    while (!stop_) {
      platform::foundation::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // The port is chosen by the connection, not by the bind, so that closed ones can be reused.
      const int late = 1;
      if (socket && (::setsockopt(socket.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late) != 0 ||
                     ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)) {
        continue;
      }
      // A connection whose handshake waits in a full queue is given up soon, for the next one.
      const timeval connectLimit{0, 100'000};
      if (socket) ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof connectLimit);
      if (socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&receiver), sizeof receiver) == 0) {
        ++opened_;
        kept[next] = std::move(socket);
        next = (next + 1) % kept.size();
      } else {
        // Nobody listens between sign-ins.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  std::atomic<bool> stop_ = false;
  std::atomic<int> opened_ = 0;
  std::vector<std::thread> flooding_;
};

TEST_F(ModelProgramEndToEndTest, SignInsComeBackWhileSilentConnectionsFloodTheirPort) {
  // A browser that comes a moment after the receiver started listening, so that the flood is
  // under way when it connects.
  const auto browser = temporary.write("late-browser", "#!/bin/sh\nsleep 0.5\nexec '" BROWSER_STAND_IN
                                                       "' --ca-file '" + authority().string() + "' \"$1\"\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  startModel("opener:" + browser.string());
  ASSERT_NO_FATAL_FAILURE(expectSignInOffered());
  SilentFlood flood;
  for (int round = 0; round < 3; ++round) {
    const int before = flood.opened();
    send("sign-in");
    expectLine("token: " + std::string(app_texts::certificateReady));
    EXPECT_GT(flood.opened(), before + 50) << "round " << round << ": the flood did not reach the receiver";
    send("sign-out");
    expectLine("done: sign-out");
  }
}

// The router's registration can take seconds (here its lock is held meanwhile): a sign-out and a
// new sign-in during it must leave the signing owner with the newest publication, whichever of the
// two registrations ends last.
TEST_F(ModelProgramEndToEndTest, ASignInAgainDuringTheRoutersRegistrationSignsWithTheNewestPublication) {
  startModel();
  ASSERT_NO_FATAL_FAILURE(expectSignInOffered());
  startHost();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      std::optional<sm::FileLock> registrationHeld(
          sm::AgentRegistry(paths().stateDirectory, sm::AgentOptions{}).lock("SessionRouter.plist"));
      send("sign-in");
      ASSERT_NO_FATAL_FAILURE(takeCertificate());
      expectLine("token: " + std::string(app_texts::makingAvailable));
      send("sign-out");
      expectLine("done: sign-out");
      send("sign-in");
      expectLine("token: " + std::string(app_texts::makingAvailable));
      // Time for the new publication to reach the registration too.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    expectLine("token: " + std::string(app_texts::certificateReady));
    ASSERT_NO_FATAL_FAILURE(expectSignatureWithAnnouncedCode());
    // Unregistered again, so that the next round registers anew.
    send("remove");
    expectLine("done: remove");
  }
}

// A router that dies soon after it was started is started again for the monitor's republication,
// once the throttle of starts on demand has passed, within the time the app waits for its
// registration with the router: the certificate is ready again without the user's "Try again".
TEST_F(ModelProgramEndToEndTest, ARouterThatDiesSoonAfterItsStartIsReplacedByTheMonitorsRepublication) {
  std::optional<sm::AgentInstance> first;
  ASSERT_NO_FATAL_FAILURE(signInUntilReady(first));

  // Two seconds after its start, well within the throttle of starts on demand.
  const auto record = sm::AgentRegistry(paths().stateDirectory, sm::AgentOptions{}).read("SessionRouter.plist");
  ASSERT_TRUE(record && record->launchedAt);
  const auto sinceStart = platform::runtime::ContinuousClock::system().now().durationSince(*record->launchedAt);
  if (sinceStart < 2s) std::this_thread::sleep_for(2s - sinceStart);
  ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
  expectLine("token: " + std::string(app_texts::makingAvailable));
  const auto next = model->waitForPrefix("token: ");
  ASSERT_TRUE(next) << model->seen();
  EXPECT_EQ(*next, app_texts::certificateReady) << model->seen();
  const auto second = recordedRouter();
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_TRUE(sm::isRunning(*second));

  startHost();
  ASSERT_NO_FATAL_FAILURE(expectSignatureWithAnnouncedCode());
}

// Another program of the user kills the router the program started, holds the router's name
// with a socket of its own while the program's monitor publishes again (that republication
// fails: no router answers there), then starts the genuine router itself. The program publishes
// again by itself: the certificate is ready without the user's "Try again", and a signature
// verifies.
TEST_F(ModelProgramEndToEndTest, AfterTheRouterIsReplacedByAnotherProgramThePublicationIsMadeAgainByItself) {
  std::optional<sm::AgentInstance> first;
  ASSERT_NO_FATAL_FAILURE(signInUntilReady(first));

  const auto name = std::filesystem::path(runtimeDirectory()) / TokenPeerIdentity::registrationServiceName(team);
  ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !sm::isRunning(*first); }, patience));
  {
    const platform::foundation::UniqueFd squatter(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(squatter);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(name.string().size(), sizeof address.sun_path);
    std::copy_n(name.string().c_str(), name.string().size() + 1, address.sun_path);
    std::filesystem::remove(name);
    ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter.get(), 16), 0);
    expectLine("token: " + std::string(app_texts::makingAvailable));
    expectLine("token: " + std::string(app_texts::publicationFailed));
    std::filesystem::remove(name);
  }
  TestProgram genuineRouter({ROUTER_AGENT, marker(), runtimeDirectory()});

  // Nothing is sent to the program: it publishes again by itself.
  std::optional<std::string> status;
  while ((status = model->waitForPrefix("token: ")) && *status != app_texts::certificateReady) {
  }
  ASSERT_EQ(status, std::optional<std::string>(app_texts::certificateReady)) << model->seen();

  startHost();
  ASSERT_NO_FATAL_FAILURE(expectSignatureWithAnnouncedCode());
}

// The certificate ends while it is published: the token refuses its key, and ctk says that the
// certificate may no longer be valid rather than blaming the algorithm alone.
TEST_F(ModelProgramEndToEndTest, ACertificateThatEndsWhilePublishedSignsNothingAndCtkSaysWhy) {
  // Long enough for a sign-in on a busy machine; the certificate is made as the stand-in starts.
  constexpr auto lifetime = 20s;
  ASSERT_NO_FATAL_FAILURE(startStandIn({"--certificate-lifetime", std::to_string(lifetime.count())}));
  const auto certificateEnds = std::chrono::steady_clock::now() + lifetime;
  startModel();
  ASSERT_NO_FATAL_FAILURE(expectSignInOffered());
  send("sign-in");
  ASSERT_NO_FATAL_FAILURE(takeCertificate());
  expectLine("token: " + std::string(app_texts::certificateReady));
  startHost();
  ASSERT_LT(std::chrono::steady_clock::now(), certificateEnds) << "the sign-in outlasted the certificate";
  ASSERT_NO_FATAL_FAILURE(expectSignatureWithAnnouncedCode());

  std::this_thread::sleep_until(certificateEnds + 1s);
  const auto code = standIn->waitForPrefix("code ");
  ASSERT_TRUE(code) << standIn->seen();
  std::string failure;
  EXPECT_FALSE(sign(*code, failure));
  EXPECT_NE(failure.find("its certificate may no longer be valid"), std::string::npos) << failure;
}

// The program's requests go to a server that takes the connection and never answers; the user
// quits while one waits. The sign-in was stopped, not failed: no error is shown on the way out.
TEST_F(ModelProgramEndToEndTest, QuittingDuringAStalledRequestShowsNoError) {
  const platform::foundation::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 16), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  startModel(BROWSER_STAND_IN, "https://localhost:" + std::to_string(ntohs(address.sin_port)));
  ASSERT_NO_FATAL_FAILURE(expectSignInOffered());
  send("sign-in");
  // The browser came back and the program's request reached the server that never answers.
  pollfd arrived{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 1)
      << "no request reached the server";
  send("quit");
  EXPECT_EQ(model->program().reap(), 0);
  while (const auto line = model->program().nextLine(std::chrono::seconds(1))) {
    EXPECT_FALSE(line->starts_with("error: ")) << *line;
  }
  model.reset();
}

}  // namespace
}  // namespace corvanta
