#pragma once

#include "app/model/app_model.hpp"
#include "connection/transport/http_transport.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/url/url.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace corvanta {

// Where the app finds and keeps what it shares with the other programs of the system.
struct AppPlaces {
  // The sockets of the router and the bridge.
  std::filesystem::path runtimeDirectory;
  // The token store is below it (platform::tokenkit::tokenKitDirectoryBelow).
  std::filesystem::path home;
  // The launch agent's registrations.
  std::filesystem::path stateDirectory;
  // The app bundle whose Contents/Library/LaunchAgents holds the router's property list.
  std::filesystem::path bundle;
  // While it exists an installation is under way and the app does not start.
  std::filesystem::path installationMarker;

  // The user's own: the runtime directory, home and registrations of the effective user (from the
  // user database, never the environment), the installed bundle and the system's marker.
  static AppPlaces forCurrentUser();
};

// Makes the HTTP transport of one purpose with its whole-exchange time limit.
using TransportMaker = std::function<std::shared_ptr<HTTPTransport>(std::chrono::seconds timeLimit)>;

struct AppWiringOptions {
  AppPlaces places = AppPlaces::forCurrentUser();
  // Opens the sign-in address in a browser and tells whether it was started; may block (the model
  // calls it on the blocking pool). The desktop's opener program when empty.
  std::function<bool(const boost::urls::url&)> openURL;
  // Brings the app's window to the front; nothing when empty, as a program without a window has
  // nothing to bring.
  std::function<void()> activateApp;
  // The ephemeral HTTPS transport of the build's configuration when empty.
  TransportMaker makeTransport;
};

// The app's one model over the real system: the service session, client and signer on their
// transports, loopback receivers for the browser's redirect, the token integration over the
// signing owner, the companion bridge, the token store and the router's launch agent, and the
// platform functions of this desktop. The window and the windowless program make one each.
//
// Made and destroyed on the runtime's main executor, or while nothing runs there. The model is
// shared with its tasks: end its work (sign out, withdraw, let its tasks finish, cancel its
// monitor) before destroying this, since the parts it uses go with it.
class AppWiring {
public:
  // Throws when a place cannot be used (the runtime directory, the token store).
  AppWiring(const platform::runtime::Runtime& runtime, AppWiringOptions options);
  ~AppWiring();

  AppWiring(const AppWiring&) = delete;
  AppWiring& operator=(const AppWiring&) = delete;

  const std::shared_ptr<AppModel>& model() const { return model_; }
  const AppPlaces& places() const { return places_; }

  // The time limits of the sign-in and account requests, and of a signature.
  static constexpr std::chrono::seconds serviceTimeLimit{45};
  static constexpr std::chrono::seconds signatureTimeLimit{75};

private:
  struct Parts;

  AppPlaces places_;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<AppModel> model_;
};

}  // namespace corvanta
