#pragma once

#include <string_view>

// Every text the installer check shows, after "Corvanta Sign: ". Where a text names the platform
// the system was first written for, it names this one instead:
//
//   the system's text                              here
//   "Run this package through macOS Installer."    "Install this package with the system's package manager."
//   "Restart your Mac ..."                         "Restart your computer ..."
//   "Other Mac users ..."                          "Other users of this computer ..."
//   "restart the Mac ..."                          "restart the computer ..."
//
// The operating-system text stays as it is: the package's dependencies refuse an older system
// before the check runs, so the check's own version step always passes here.
namespace corvanta::installer::texts {

inline constexpr std::string_view prefix = "Corvanta Sign: ";

inline constexpr std::string_view invalidArguments = "Invalid installer arguments.";
inline constexpr std::string_view notRoot = "Install this package with the system's package manager.";
inline constexpr std::string_view unsupportedBuild =
    "The installed build number is not supported. Contact Corvanta support.";
inline constexpr std::string_view invalidBuild = "Invalid build number.";
inline constexpr std::string_view systemTooOld = "Corvanta Sign requires macOS 14 or later.";
inline constexpr std::string_view unsupportedAction = "Unsupported installer action.";
inline constexpr std::string_view unreadableMetadata = "Cannot read installation metadata.";
inline constexpr std::string_view newerInstalled =
    "A newer Corvanta Sign is already installed. Download the latest installer.";

inline constexpr std::string_view redirectedApplications =
    "The Applications folder is redirected. Contact Corvanta support.";
inline constexpr std::string_view notInstalled = "Corvanta Sign was not installed. Run the installer again.";
inline constexpr std::string_view unrelatedItem =
    "An unrelated item occupies the installation location. Contact Corvanta support.";
inline constexpr std::string_view notVerified =
    "The existing app could not be verified as Corvanta Sign. Contact Corvanta support.";
inline constexpr std::string_view unexpectedApplication = "Unexpected installed application.";
inline constexpr std::string_view missingVersion = "Missing installed version. Contact Corvanta support.";
inline constexpr std::string_view versionMismatch =
    "The installed version does not match this package. Run the installer again.";
inline constexpr std::string_view receiptUnchecked = "Cannot check the previous installation receipt.";
inline constexpr std::string_view receiptVersionUnreadable = "Cannot read the previous installer version.";
inline constexpr std::string_view processesUnchecked =
    "Cannot check running apps. Restart your computer before installing.";
inline constexpr std::string_view copyRunning =
    "Close Corvanta Sign before installing. If a certificate request is open, finish or cancel it and close that "
    "app. Other users of this computer must also quit Corvanta Sign. If this continues, restart the computer and "
    "run the installer before opening Corvanta Sign.";

inline constexpr std::string_view cannotReserve = "Cannot reserve the installation. Restart your computer and try again.";
inline constexpr std::string_view cannotFinish = "Cannot finish installation. Run the installer again.";
inline constexpr std::string_view cannotInspectMarker = "Cannot inspect the installation marker.";
inline constexpr std::string_view unexpectedMarker =
    "Unexpected installation marker. Restart your computer and try again.";
inline constexpr std::string_view cannotPrepareMarker = "Cannot prepare the installation marker.";
inline constexpr std::string_view cannotSaveMarker = "Cannot save the installation marker.";
inline constexpr std::string_view invalidMarker = "Invalid installation marker.";
inline constexpr std::string_view otherInstallation = "Another installation is in progress. Wait for it to finish.";
inline constexpr std::string_view cannotComplete = "Cannot complete installation. Run the installer again.";

}  // namespace corvanta::installer::texts
