// The integration over the system's parts: the signing owner signed in at the service stand-in, a
// companion bridge on the app's XPC context, the token store, and the router registered as the
// launch agent of a test bundle. ctk signs through the token host, the token extension and the
// router. This program carries the app's identity record, so that the router and the extension
// take it for the app.
#include "app/integration/companion_token_integration.hpp"
#include "app/integration/system_token_integration_parts.hpp"
#include "connection/certificate/certificate_profile.hpp"
#include "connection/service/remote_signer.hpp"
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/sign_in/oauth_session.hpp"
#include "connection/testing/stand_in_service.hpp"
#include "connection/testing/stand_in_transport.hpp"
#include "platform/codesign/system_code_signing.hpp"
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/form_encoding.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/await_on.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/security/testing/test_key.hpp"
#include "platform/servicemanagement/agent_registry.hpp"
#include "platform/servicemanagement/app_service.hpp"
#include "platform/servicemanagement/testing/running_processes.hpp"
#include "platform/tokenkit/client/testing/token_host_programs.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "platform/workspace/testing/fake_workspace.hpp"
#include "platform/xpc/runtime_directory.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/app/token_remote_signer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
namespace sm = platform::servicemanagement;
using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::foundation::testing::TestProgram;
using platform::runtime::testing::awaitOn;
using platform::runtime::testing::hangLimit;
using corvanta::testing::StandInService;
using corvanta::testing::StandInTransport;

// The algorithm ctk is asked to sign with; the digest passed beside it is 32 bytes, the size of a
// SHA-256 digest.
constexpr char ecdsaSHA256[] = "algid:sign:ECDSA:digest-X962:SHA256";
// Names the router's two Mach services in its property list.
const std::string team = CORVANTA_TEAM_ID;

// Parts that fail one step on cue, after the system's part of it has run.
class FailingParts final : public TokenIntegrationParts {
public:
  // Forwards every member to the system's parts; makeBridge and publish add a throw that comes
  // after the forwarded call has run, so the integration has to undo state the real step left
  // behind.
  explicit FailingParts(std::shared_ptr<SystemTokenIntegrationParts> parts) : parts_(std::move(parts)) {}

  // Copied into each bridge when it is made, so changing it later does not affect bridges made
  // before.
  bool failBridgeStart = false;
  // When set, publish throws after the store has written the identity.
  bool failPublish = false;

  std::string currentTeamID() override { return parts_->currentTeamID(); }
  int agentStatus() override { return parts_->agentStatus(); }
  void registerAgent() override { parts_->registerAgent(); }
  void unregisterAgent() override { parts_->unregisterAgent(); }
  asio::awaitable<TokenIdentity> activateOwner(PublicCertificate certificate, std::string accountID,
                                               std::string roleID) override {
    co_return co_await parts_->activateOwner(std::move(certificate), std::move(accountID), std::move(roleID));
  }
  asio::awaitable<void> invalidateOwner() override { co_await parts_->invalidateOwner(); }
  asio::awaitable<TokenSigningActivity> ownerActivity() override { co_return co_await parts_->ownerActivity(); }
  void startHints() override { parts_->startHints(); }
  void stopHints() override { parts_->stopHints(); }
  // Only start can fail; stop and isConnected go straight to the wrapped bridge, so the
  // integration can still stop it after the throw.
  std::shared_ptr<Bridge> makeBridge() override {
    struct Failing final : Bridge {
      std::shared_ptr<Bridge> bridge;
      bool fail;
      void start() override {
        bridge->start();
        if (fail) throw TokenFailure::unavailable;
      }
      void stop() override { bridge->stop(); }
      bool isConnected() const override { return bridge->isConnected(); }
    };
    auto failing = std::make_shared<Failing>();
    failing->bridge = parts_->makeBridge();
    failing->fail = failBridgeStart;
    return failing;
  }
  void publish(const TokenIdentity& identity) override {
    parts_->publish(identity);
    if (failPublish) throw TokenFailure::unavailable;
  }
  void remove(const platform::foundation::UUID& activationID) override { parts_->remove(activationID); }
  std::size_t removeAllConfigurations() override { return parts_->removeAllConfigurations(); }

private:
  std::shared_ptr<SystemTokenIntegrationParts> parts_;
};

// Each test gets a fresh temporary tree, a session signed in at the service, and a
// CompanionTokenIntegration over FailingParts; TearDown stops the host and router so no process
// outlives the test.
class SystemTokenIntegrationTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto* name : {"home", "drivers"}) {
      std::filesystem::create_directory(temporary.path() / name);
      std::filesystem::permissions(temporary.path() / name, std::filesystem::perms::owner_all);
    }
    // Written into the test bundle's launch agents folder, where the agent is looked up as
    // SessionRouter.plist.
    writeRouterPropertyList();
    // A script whose first line runs the end-to-end extension with the runtime directory as its
    // argument; it is made executable below so the host can start it.
    const auto extension = temporary.write("extension", "#!" END_TO_END_EXTENSION " " + runtimeDirectory() + "\n");
    std::filesystem::permissions(extension, std::filesystem::perms::owner_all);
    // Points the driver ID at that script, in the drivers folder that startHost hands to the host.
    temporary.write("drivers/" + std::string(TokenPeerIdentity::driverID) + ".json",
                    "{\"executable\":\"" + extension.string() + "\",\"principal\":\"CorvantaTokenDriver\"}");
    // A first answer for the prompt; sign() rewrites it with each call's code.
    answerPrompt("731904");

    // The host reads the store below the home folder it is told; made as the app's store makes it.
    platform::tokenkit::tokenKitBelow(home());
    kit.emplace(store());
    // What installing the token extension does.
    kit->installDriver(std::string(TokenPeerIdentity::driverID));

    // With the manual clock, tests move past the router's relaunch throttle with clock.advance
    // instead of waiting.
    agentOptions.clock = clock;
    agentOptions.stopLimit = 2s;
    // The context, the host, ctk, the extension script and the router all use runtimeDirectory(),
    // so they meet in one directory.
    context.emplace(platform::xpc::RuntimeDirectory::at(runtimeDirectory()),
                    SystemTokenIntegrationParts::appContextOptions(codeSigning, paths, agentOptions));

    // Both transports reach the same in-process service; the sign-in one allows 45s, the signing
    // one 20s.
    oauth = std::make_shared<OAuthSession>(runtime.io(), std::make_shared<StandInTransport>(service, 45s));
    signIn();
    remote = std::make_shared<RemoteSigner>(runtime.io(), oauth, std::make_shared<StandInTransport>(service, 20s));
    SystemTokenIntegrationParts::Options options;
    options.agent = agentOptions;
    // The integration gets FailingParts, so a test can switch failures on between publications,
    // and the runtime's blocking pool for the members marked blocking.
    systemParts = std::make_shared<SystemTokenIntegrationParts>(
        main.get_executor(), runtime.io(), TokenRemoteSigner::over(remote), codeSigning,
        SystemTokenIntegrationParts::Places{*context, workspace, *kit, paths}, options);
    failing = std::make_shared<FailingParts>(systemParts);
    integration.emplace(failing, runtime.blocking());
  }

  // Undoes in the reverse order of SetUp: the host, then the identity, then the router's
  // registration and processes, then the objects from the integration down to the session.
  void TearDown() override {
    if (host) {
      host->signal(SIGTERM);
      host->reap();
    }
    // Runs on main, where the integration's members are called.
    if (integration) awaitOn(main.get_executor(), integration->withdrawIdentity());
    sm::AppService::agent(paths, "SessionRouter.plist", agentOptions).unregister(nullptr);
    // Routers are found by the marker on their command line, so one relaunched after its recorded
    // process was killed is caught too.
    for (const pid_t pid : runningRouters()) ::kill(pid, SIGKILL);
    integration.reset();
    failing.reset();
    systemParts.reset();
    remote.reset();
    oauth.reset();
  }

  // TearDown still needs main for awaitOn, so the work guard is dropped and the thread joined only
  // here.
  ~SystemTokenIntegrationTest() override {
    keepMainRunning.reset();
    mainThread.join();
  }

  std::string runtimeDirectory() const { return (temporary.path() / "run").string(); }
  std::filesystem::path home() const { return temporary.path() / "home"; }
  std::string store() const { return platform::tokenkit::tokenKitDirectoryBelow(home()).string(); }
  // Only an argument on the router's command line, unique to this test's tree, which
  // runningRouters searches for.
  std::string marker() const { return (temporary.path() / "installing").string(); }

  // The agent runs ROUTER_AGENT with the marker and runtime directory and claims the registration
  // and directory services, so a connection to either can launch it.
  void writeRouterPropertyList() const {
    std::filesystem::create_directories(paths.launchAgentsDirectory());
    std::ofstream(paths.launchAgentsDirectory() / "SessionRouter.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>Label</key><string>ro.corvanta.sign.development.SessionRouter</string>"
           "<key>Program</key><string>" ROUTER_AGENT "</string>"
           "<key>ProgramArguments</key><array><string>CorvantaSessionRouter</string><string>"
        << marker() << "</string><string>" << runtimeDirectory()
        << "</string></array><key>MachServices</key><dict><key>" << TokenPeerIdentity::registrationServiceName(team)
        << "</key><true/><key>" << TokenPeerIdentity::directoryServiceName(team) << "</key><true/></dict></dict></plist>";
  }

  // The sign-in the browser would have completed at the stand-in.
  void signIn() {
    const std::string code = "integration-code";
    const auto attempt = awaitOn(runtime.io(), oauth->beginSignIn());
    // The service accepts the code only with the challenge derived from this attempt's verifier,
    // which completeSignIn sends when it exchanges the code.
    service.authorize({code, StandInService::codeChallenge(attempt.verifier())});
    // The callback carries the attempt's state, the issuer percent-encoded for the query, and the
    // code authorized above.
    const std::string callback = std::string(CorvantaEndpoints::redirect) + "?state=" + attempt.state() + "&iss=" +
                                 platform::foundation::percentEncodedUnreserved(CorvantaEndpoints::issuer()) +
                                 "&code=" + code;
    awaitOn(runtime.io(),
            oauth->completeSignIn(attempt.id(), boost::urls::url(boost::urls::parse_uri(callback).value())));
    // The session is bound to the account whose certificate every publication uses.
    awaitOn(runtime.io(), oauth->bindAccount(service.account().sub, awaitOn(runtime.io(), oauth->authorization())));
  }

  // The first certificate of the account's first role, the one publish() publishes; at() throws if
  // the account lists none.
  PublicCertificate certificate() const {
    const auto account = service.account();
    const auto& listed = account.roles.at(0).certificates.at(0);
    return PublicCertificate(listed.certificateUuid, listed.usage, listed.der, "", CertificateProfile(listed.der));
  }
  // A fresh random UUID is given on each call; the ID is what ctk list and ctk sign are compared
  // against.
  std::string keyObjectID() const {
    return TokenIdentity(platform::foundation::UUID::random(), certificate().der()).keyObjectID();
  }

  // "ok" or the error's text.
  std::string publish() {
    // A failure comes back as its what() text, so the failure test compares against "unavailable".
    try {
      const auto account = service.account();
      awaitOn(main.get_executor(),
              integration->publishIdentity(certificate(), account.sub, account.roles.at(0).roleUuid));
      return "ok";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  // The host's prompt returns this code, so it must match the one-time code the service accepts.
  void answerPrompt(const std::string& code) {
    platform::tokenkit::testing::writeScriptedPinentry(temporary.path() / "pinentry", SCRIPTED_PINENTRY,
                                                       temporary.path() / "pinentry.log", "reply\nD " + code + "\nOK\n");
  }

  // ASSERT in a helper returns only from the helper, so a test whose host never listened goes on
  // and fails at its next check.
  void startHost() {
    ASSERT_TRUE(platform::tokenkit::testing::startHostDaemon(
        host, CTK_HOSTD_TEST_TOOL,
        {runtimeDirectory(), home().string(), (temporary.path() / "drivers").string(),
         (temporary.path() / "pinentry").string()},
        hangLimit))
        << "the token host never listened";
  }

  TestProgram::Outcome ctk(const std::vector<std::string>& arguments) {
    return platform::tokenkit::testing::runClient(CTK_TEST_TOOL, runtimeDirectory(), arguments, hangLimit);
  }

  // The hexadecimal signature ctk printed, or its errors.
  std::string sign(const std::string& code) {
    // The service takes this code once; the digest sent is 32 bytes of 0x5A in lowercase
    // hexadecimal.
    service.acceptOneTimeCode(code);
    answerPrompt(code);
    const auto outcome = ctk({"sign", "--key", keyObjectID(), "--algorithm", ecdsaSHA256, "--digest",
                              platform::foundation::lowercaseHex(platform::Bytes(32, 0x5A))});
    // Any non-zero exit becomes a text starting with "failed", the prefix the tests check.
    if (outcome.status != 0) return "failed: " + outcome.errors;
    // Returned as printed; callers drop its last character before decoding it.
    return outcome.output;
  }

  bool listsTheKey() { return ctk({"list"}).output.find(keyObjectID()) != std::string::npos; }

  // Zero when the driver has no entry in the store at all.
  std::size_t configurations() const {
    const auto drivers = kit->driverConfigurations();
    const auto driver = drivers.find(std::string(TokenPeerIdentity::driverID));
    return driver == drivers.end() ? 0 : driver->second->tokenConfigurations().size();
  }

  // The last launch recorded in the registry under the state directory, with its pid, or nothing
  // if none is recorded.
  std::optional<sm::AgentInstance> recordedRouter() const {
    const auto record = sm::AgentRegistry(paths.stateDirectory, agentOptions).read("SessionRouter.plist");
    if (!record) return std::nullopt;
    return record->instance;
  }
  std::vector<pid_t> runningRouters() const { return sm::testing::runningProcessesWithArgument(marker()); }

  // Declared before the guard and thread: members start in declaration order, so main exists when
  // the thread runs it.
  asio::io_context main;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepMainRunning{main.get_executor()};
  std::thread mainThread{[this] { main.run(); }};
  // Two I/O threads and two blocking threads; publish and the agent calls marked blocking run on
  // the latter.
  platform::runtime::Runtime runtime{platform::runtime::RuntimeOptions{.ioThreads = 2, .blockingThreads = 2}};
  // Under /tmp: socket paths must fit in 108 bytes.
  platform::foundation::testing::TemporaryDirectory temporary{"/tmp"};
  // The run directory here is the same path runtimeDirectory() returns.
  sm::ServicePaths paths{temporary.path() / "Corvanta Sign.app", temporary.path() / "state", temporary.path() / "run"};
  platform::runtime::testing::ManualClock clock;
  sm::AgentOptions agentOptions;
  std::shared_ptr<const platform::codesign::SystemCodeSigning> codeSigning =
      std::make_shared<const platform::codesign::SystemCodeSigning>();
  // The service signs with an EC P-256 test key.
  StandInService service{platform::security::testing::TestKey::ec(platform::security::testing::Curve::p256)};
  std::optional<platform::tokenkit::FileTokenKit> kit;
  std::optional<platform::xpc::Context> context;
  platform::workspace::testing::FakeWorkspace workspace{main.get_executor()};
  std::shared_ptr<OAuthSession> oauth;
  std::shared_ptr<RemoteSigner> remote;
  std::shared_ptr<SystemTokenIntegrationParts> systemParts;
  std::shared_ptr<FailingParts> failing;
  std::optional<CompanionTokenIntegration> integration;
  std::optional<TestProgram> host;
};

// One publication registers the router, writes one configuration and adds the desktop observer;
// the host then lists and signs once through the service, and the withdrawal undoes all of it.
TEST_F(SystemTokenIntegrationTest, APublishedCertificateSignsThroughCtkAndAWithdrawnOneIsGone) {
  EXPECT_FALSE(integration->isConnected());
  ASSERT_EQ(publish(), "ok");
  EXPECT_TRUE(integration->isConnected());
  EXPECT_EQ(sm::AppService::agent(paths, "SessionRouter.plist", agentOptions).status(), sm::ServiceStatus::enabled);
  EXPECT_EQ(configurations(), 1U);
  EXPECT_EQ(workspace.observerCount(), 1U) << "the monitor watches the desktop";

  startHost();
  EXPECT_TRUE(listsTheKey());
  const auto signature = sign("482913");
  ASSERT_FALSE(signature.starts_with("failed")) << signature;
  // The last character is dropped before decoding; the rest must be valid hexadecimal.
  EXPECT_TRUE(platform::foundation::hexDecoded(signature.substr(0, signature.size() - 1)).has_value()) << signature;
  EXPECT_EQ(service.requests(StandInService::signHashPath).size(), 1U);
  const auto activity = awaitOn(main.get_executor(), integration->ownerActivity());
  EXPECT_EQ(activity.verifiedSignatures, 1);

  awaitOn(main.get_executor(), integration->withdrawIdentity());
  EXPECT_FALSE(integration->isConnected());
  EXPECT_EQ(configurations(), 0U);
  EXPECT_EQ(workspace.observerCount(), 0U);
  // Polled, because the host lists keys it has already read until it sees the removed
  // configuration.
  EXPECT_TRUE(eventually([&] { return !listsTheKey(); }, hangLimit));
  EXPECT_TRUE(sign("111222").starts_with("failed")) << "the withdrawn key still signs";
  // Still one request: the failed signature never reached the service.
  EXPECT_EQ(service.requests(StandInService::signHashPath).size(), 1U);
}

TEST_F(SystemTokenIntegrationTest, PublishingAgainWithoutAWithdrawalRegistersTheNewBridge) {
  ASSERT_EQ(publish(), "ok");
  // The second publication replaces the first bridge without a withdrawal, and signing goes
  // through the new one.
  ASSERT_EQ(publish(), "ok");
  EXPECT_TRUE(integration->isConnected());
  startHost();
  const auto signature = sign("482913");
  EXPECT_FALSE(signature.starts_with("failed")) << signature;
}

TEST_F(SystemTokenIntegrationTest, ARouterThatWasKilledIsStartedAgainByTheNextPublication) {
  ASSERT_EQ(publish(), "ok");
  awaitOn(main.get_executor(), integration->withdrawIdentity());
  const auto first = recordedRouter();
  ASSERT_TRUE(first);
  ::kill(first->pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !sm::isRunning(*first); }, hangLimit));

  // Still registered, so the connection to its service starts it once the throttle has passed.
  clock.advance(agentOptions.throttle);
  ASSERT_EQ(publish(), "ok");
  const auto second = recordedRouter();
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_TRUE(integration->isConnected());
  startHost();
  const auto signature = sign("482913");
  EXPECT_FALSE(signature.starts_with("failed")) << signature;
}

// A router that died soon after it started is started again by the publication that follows, once
// the throttle has passed: asked within it, the publication waits for its end instead of failing.
TEST_F(SystemTokenIntegrationTest, APublicationWithinTheRoutersThrottleWaitsForItsEndAndSucceeds) {
  ASSERT_EQ(publish(), "ok");
  const auto first = recordedRouter();
  ASSERT_TRUE(first);
  ::kill(first->pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !sm::isRunning(*first); }, hangLimit));
  // Waits until the integration notices the router is gone before withdrawing.
  ASSERT_TRUE(eventually([&] { return !integration->isConnected(); }, hangLimit));
  awaitOn(main.get_executor(), integration->withdrawIdentity());

  // Two seconds of the throttle left, less than the bridge waits for its registration.
  clock.advance(agentOptions.throttle - 2s);
  auto publication = std::async(std::launch::async, [&] { return publish(); });
  // After 200ms the publication must still be waiting, and no router may have started.
  EXPECT_EQ(publication.wait_for(200ms), std::future_status::timeout) << "not held until the throttle's end";
  EXPECT_TRUE(runningRouters().empty());
  // The remaining 2s end the throttle, letting the router start and the publication finish.
  clock.advance(2s);
  ASSERT_EQ(publication.wait_for(hangLimit), std::future_status::ready);
  EXPECT_EQ(publication.get(), "ok");
  const auto second = recordedRouter();
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_TRUE(integration->isConnected());
  startHost();
  const auto signature = sign("482913");
  EXPECT_FALSE(signature.starts_with("failed")) << signature;
}

struct FailureRow {
  const char* name;
  bool bridgeStart;
  bool publish;
};

// Each row fails one step after the system's part has run; the rows share one fixture, so the
// second row starts from what the first left.
TEST_F(SystemTokenIntegrationTest, AFailedStepLeavesNoBridgeNoMonitorNoActiveOwnerAndNoConfiguration) {
  const FailureRow rows[] = {
      {"the bridge start fails after registering", true, false},
      {"the publication fails after writing", false, true},
  };
  for (const auto& row : rows) {
    failing->failBridgeStart = row.bridgeStart;
    failing->failPublish = row.publish;
    EXPECT_EQ(publish(), "unavailable") << row.name;
    EXPECT_FALSE(integration->isConnected()) << row.name;
    EXPECT_EQ(workspace.observerCount(), 0U) << row.name;
    EXPECT_EQ(configurations(), 0U) << row.name;
    // The owner no longer signs: without an active identity a request is refused before it is
    // read, while an active one would have read it and found no request in it.
    try {
      // An empty JSON object with a code: refused as unavailable means no identity is active.
      awaitOn(runtime.io(), systemParts->owner()->sign(platform::bytesOf("{}"), "123456"));
      ADD_FAILURE() << row.name << ": the owner signed";
    } catch (const TokenFailure& failure) {
      EXPECT_EQ(failure, TokenFailure::unavailable) << row.name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << row.name << ": the owner is still active and read the request: " << error.what();
    }
  }
}

TEST_F(SystemTokenIntegrationTest, RemovalStopsTheRouterAndItsRegistrationGoes) {
  ASSERT_EQ(publish(), "ok");
  const auto router = recordedRouter();
  ASSERT_TRUE(router);
  EXPECT_TRUE(sm::isRunning(*router));

  // Removal stops the running router, unregisters it and deletes every configuration.
  awaitOn(main.get_executor(), integration->removeIntegration());
  EXPECT_FALSE(sm::isRunning(*router));
  EXPECT_EQ(sm::AppService::agent(paths, "SessionRouter.plist", agentOptions).status(), sm::ServiceStatus::notRegistered);
  EXPECT_EQ(configurations(), 0U);
  EXPECT_FALSE(integration->isConnected());
  EXPECT_TRUE(runningRouters().empty());
  EXPECT_EQ(publish(), "ok") << "the next publication registers it again";
}

TEST_F(SystemTokenIntegrationTest, TwoRemovalsAtOnceBothSucceed) {
  ASSERT_EQ(publish(), "ok");
  // The second of two unregistrations finds the agent gone.
  systemParts->unregisterAgent();
  // The second call finds no registration and must not throw.
  EXPECT_NO_THROW(systemParts->unregisterAgent());
  EXPECT_EQ(sm::AppService::agent(paths, "SessionRouter.plist", agentOptions).status(), sm::ServiceStatus::notRegistered);

  // A quit's clean-up beside a removal's: neither reports a failure.
  ASSERT_EQ(publish(), "ok");
  // Both removals run on main at once; with use_future, get() rethrows whatever either one threw.
  auto first = boost::asio::co_spawn(main.get_executor(), integration->removeIntegration(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(main.get_executor(), integration->removeIntegration(), boost::asio::use_future);
  EXPECT_NO_THROW(first.get());
  EXPECT_NO_THROW(second.get());
  EXPECT_EQ(sm::AppService::agent(paths, "SessionRouter.plist", agentOptions).status(), sm::ServiceStatus::notRegistered);
  EXPECT_TRUE(runningRouters().empty());
}

}  // namespace
}  // namespace corvanta
