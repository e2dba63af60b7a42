#pragma once

#include <boost/url/url.hpp>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvanta {

// What the app model asks of the desktop it runs on. The app fills it with the workspace layer,
// the window and the token publication; tests with functions of their own. Every function that may
// block (files, child processes, the process table) is run by the model on the blocking pool, never
// on its main executor; activateApp runs on the main executor, since the window lives there.
struct AppPlatform {
  // Opens the address in the user's browser; true only when the browser was started. It returns
  // once that is known, within a short limit, whatever the browser does afterwards.
  std::function<bool(const boost::urls::url&)> openURL;
  // Brings the app's window to the front; may do nothing where the desktop refuses.
  std::function<void()> activateApp;
  // The process identifiers of the running copies of the app with this bundle identifier, this
  // process possibly among them.
  std::function<std::vector<pid_t>(const std::string& bundleID)> runningApplications;
  // This process's identifier.
  std::function<pid_t()> currentProcessID;
  // Whether an installation of the app is under way (its marker file exists).
  std::function<bool()> isInstalling;
  // Removes every token configuration of the app's token driver; how many it removed.
  std::function<int()> removeAllConfigurations;
};

}  // namespace corvanta
