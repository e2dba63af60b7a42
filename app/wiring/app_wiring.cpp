/*
 * Assembles the app's model over the real system. It looks up the effective user's places, builds
 * the token store, workspace, xpc context, OAuth session, remote signer and token integration
 * parts, and hands them to AppModel::create as services and platform functions. Parts owns these
 * objects, and its member order sets their destruction order. The destructor releases the model
 * before Parts, so what the model's integration holds does not outlive what it uses. The transport
 * maker, URL opener and app activation can be supplied through options, and an empty one falls
 * back to a default.
 */
#include "app/wiring/app_wiring.hpp"

#include "app/integration/companion_token_integration.hpp"
#include "app/integration/system_token_integration_parts.hpp"
#include "connection/service/corvanta_client.hpp"
#include "connection/service/remote_signer.hpp"
#include "connection/sign_in/oauth_session.hpp"
#include "connection/transport/ephemeral_http_transport.hpp"
#include "platform/codesign/system_code_signing.hpp"
#include "platform/servicemanagement/service_paths.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "platform/workspace/process_lookup.hpp"
#include "platform/workspace/system_workspace.hpp"
#include "platform/workspace/url_opener.hpp"
#include "platform/xpc/context.hpp"
#include "platform/xpc/runtime_directory.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/app/token_publication.hpp"
#include "token-support/app/token_remote_signer.hpp"
#include "token-support/wire/token_update_state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvanta {

namespace sm = platform::servicemanagement;

namespace {

std::filesystem::path homeOfEffectiveUser() {
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r stores the entry's strings in this caller buffer. An entry that does not fit in the
  // fixed 16384 bytes makes the call fail, which is reported below as no home directory.
  std::vector<char> buffer(16384);
  // Refuses a lookup error, a missing entry for the effective uid, and an empty or relative home.
  // The home returned is therefore always absolute and never comes from the environment's HOME.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/') {
    throw std::runtime_error("the user has no home directory");
  }
  return found->pw_dir;
}

}  // namespace

AppPlaces AppPlaces::forCurrentUser() {
  const auto service = sm::ServicePaths::forCurrentUser();
  return AppPlaces{service.runtimeDirectory, homeOfEffectiveUser(), service.stateDirectory, service.bundle,
                   TokenUpdateState::installationMarkerPath};
}

// Declared in the order they are needed: each is destroyed before what it uses.
struct AppWiring::Parts {
  // Shared rather than owned outright, because the runningApplications lambda keeps its own
  // reference to it.
  std::shared_ptr<const platform::codesign::SystemCodeSigning> codeSigning =
      std::make_shared<const platform::codesign::SystemCodeSigning>();
  std::unique_ptr<platform::tokenkit::FileTokenKit> tokenKit;
  std::optional<platform::workspace::SystemWorkspace> workspace;
  std::optional<platform::xpc::Context> context;
  std::shared_ptr<OAuthSession> session;
  std::shared_ptr<RemoteSigner> signer;
  std::shared_ptr<SystemTokenIntegrationParts> integrationParts;
};

AppWiring::AppWiring(const platform::runtime::Runtime& runtime, AppWiringOptions options)
    : places_(std::move(options.places)), parts_(std::make_unique<Parts>()) {
  // Each call makes a separate transport. The constructor asks for exactly two: one at
  // serviceTimeLimit (45 s) and one at signatureTimeLimit (75 s).
  auto makeTransport = options.makeTransport ? std::move(options.makeTransport)
                                             : TransportMaker([](std::chrono::seconds timeLimit) {
                                                 return std::make_shared<EphemeralHTTPTransport>(timeLimit);
                                               });
  auto openURL = options.openURL ? std::move(options.openURL)
                                 : [opener = std::make_shared<platform::workspace::XdgURLOpener>()](
                                       const boost::urls::url& url) { return opener->open(url.buffer()); };
  auto activateApp = options.activateApp ? std::move(options.activateApp) : [] {};

  auto& parts = *parts_;
  const sm::ServicePaths servicePaths{places_.bundle, places_.stateDirectory, places_.runtimeDirectory};
  parts.tokenKit = platform::tokenkit::tokenKitBelow(places_.home);
  // The token extension comes inside the app; where no system registers its driver for it, the app
  // does before it publishes (a second time changes nothing).
  parts.tokenKit->installDriver(std::string(TokenPeerIdentity::driverID));
  // The workspace and context are emplaced here, before the integration parts, because those parts
  // take references to them.
  parts.workspace.emplace(runtime.main());
  parts.context.emplace(platform::xpc::RuntimeDirectory::at(places_.runtimeDirectory.string()),
                        SystemTokenIntegrationParts::appContextOptions(parts.codeSigning, servicePaths));

  // This one transport serves both the OAuth session and the account client. The signer gets its
  // own transport with the longer limit.
  const auto serviceTransport = makeTransport(serviceTimeLimit);
  parts.session = std::make_shared<OAuthSession>(runtime.io(), serviceTransport);
  parts.signer = std::make_shared<RemoteSigner>(runtime.io(), parts.session, makeTransport(signatureTimeLimit));
  // The integration parts keep references to the context, workspace and token kit. Parts declares
  // all three earlier, so they are destroyed after integrationParts, which is declared last.
  parts.integrationParts = std::make_shared<SystemTokenIntegrationParts>(
      runtime.main(), runtime.io(), TokenRemoteSigner::over(parts.signer), parts.codeSigning,
      SystemTokenIntegrationParts::Places{*parts.context, *parts.workspace, *parts.tokenKit, servicePaths});

  AppModelServices services{
      .session = std::make_shared<OAuthSignInSession>(parts.session),
      .client = std::make_shared<CorvantaAccountService>(CorvantaClient(parts.session, serviceTransport)),
      .makeReceiver = loopbackReceivers(runtime.io()),
      .tokenIntegration = std::make_shared<CompanionTokenIntegration>(parts.integrationParts, runtime.blocking()),
  };

  AppPlatform platform{
      .openURL = std::move(openURL),
      .activateApp = std::move(activateApp),
      .runningApplications =
          [codeSigning = parts.codeSigning](const std::string& bundleID) {
            // A running copy is identified by the identifier in its code-signing record. A process
            // with no identity, or with an identity lacking a record, yields std::nullopt.
            return platform::workspace::runningCopies(bundleID, [&codeSigning](pid_t pid) -> std::optional<std::string> {
              const auto identity = codeSigning->identityOfProcess(pid);
              if (!identity || !identity->record) return std::nullopt;
              return identity->record->identifier;
            });
          },
      .currentProcessID = [] { return ::getpid(); },
      .isInstalling = [marker = places_.installationMarker] { return TokenUpdateState::isInstalling(marker); },
      .removeAllConfigurations = [integrationParts = std::weak_ptr(parts.integrationParts)] {
        const auto integration = integrationParts.lock();
        return integration ? static_cast<int>(integration->removeAllConfigurations()) : 0;
      },
  };

  // The model is made last, after every service and platform function it is given already exists.
  model_ = AppModel::create(std::move(services), std::move(platform),
                            AppModelEnvironment{.main = runtime.main(), .blocking = runtime.blocking()});
}

AppWiring::~AppWiring() {
  // The model goes first: its integration holds the parts that use the context, the workspace
  // and the store.
  model_.reset();
}

}  // namespace corvanta
