#pragma once

#include <string_view>

namespace corvanta::app_texts {

// Every text the app model shows, byte for byte as the system defines it ("…" is U+2026, "’" is
// U+2019), with one kind of change: where the system's text names the desktop platform it was
// written for, this build names the one it runs on. Those texts are marked "(this platform)" below;
// the window and the installer check apply the same replacements to their own texts:
//
//   the system says                                        here
//   "this Mac"                                             "this computer"
//   "your Mac", "the Mac"                                  "your computer", "the computer"
//   "Other Mac users"                                      "Other users of this computer"
//   "macOS could not remove the background item."          "The system could not remove the background item."
//   "The macOS PIN or password prompt"                     "The PIN prompt"
//   "You can quit and move this app to the Trash."         "You can quit and remove the corvanta-sign package."
//   "Quit Corvanta Sign, then move the app to the Trash    "Quit Corvanta Sign, then remove the corvanta-sign
//    in Finder."                                            package."
//   "Show app in Finder"                                   "Show app folder"
//   "Run this package through macOS Installer."            "Install this package with the system's package manager."
//
// A text that only a road this platform never takes can show keeps the system's wording: the
// background item never waits for approval here, so approvalRequiredToken stays as it is.

// ---- status: the main status line ----------------------------------------------------------------

inline constexpr std::string_view connectAccount = "Connect your Corvanta account to load your public certificate.";
inline constexpr std::string_view finishInstalling =
    "Finish installing Corvanta Sign, then reopen it. If installation was interrupted, run the installer again.";
inline constexpr std::string_view anotherCopyOpen =
    "Another copy of Corvanta Sign is open. Quit this copy and use the other window.";
inline constexpr std::string_view preparing = "Preparing Corvanta Sign…";
inline constexpr std::string_view sessionEnded = "Your sign-in session ended. Sign in again to use your certificate.";
inline constexpr std::string_view continueInBrowser = "Continue signing in in your browser.";
inline constexpr std::string_view loadingAccount = "Loading your account…";
inline constexpr std::string_view loadingCertificate = "Loading your certificate…";
inline constexpr std::string_view certificateLoaded = "Your certificate is loaded.";
inline constexpr std::string_view noCertificateForAccount =
    "Connected. No compatible certificate is available for this account.";
inline constexpr std::string_view noCertificate = "No compatible certificate is available.";
inline constexpr std::string_view notConnected = "Not connected";
inline constexpr std::string_view certificateNotLoaded = "Certificate could not be loaded.";
inline constexpr std::string_view signingOut = "Signing out…";
inline constexpr std::string_view removingIntegration = "Removing certificate integration…";
// (this platform)
inline constexpr std::string_view integrationRemoved =
    "Certificate integration removed. You can quit and remove the corvanta-sign package.";
// (this platform)
inline constexpr std::string_view removalFailed =
    "You are signed out and your certificate is disconnected from this computer.";

// ---- tokenStatus: whether the certificate is usable here -----------------------------------------

// (this platform)
inline constexpr std::string_view signInToUse = "Sign in to make your certificate available on this computer.";
inline constexpr std::string_view previousConnectionCleared =
    "Your previous connection was cleared. Sign in to use your certificate again.";
// (this platform)
inline constexpr std::string_view certificatePaused =
    "Your certificate is paused on this computer. Resume when you’re ready to use it again.";
// (this platform)
inline constexpr std::string_view certificateWithdrawn =
    "Your certificate is not available for new requests on this computer.";
// (this platform)
inline constexpr std::string_view makingAvailable = "Making your certificate available on this computer…";
inline constexpr std::string_view certificateReady = "Your certificate is ready to use. Keep Corvanta Sign open.";
inline constexpr std::string_view signingSetupRequired =
    "This copy of Corvanta Sign is not signed correctly. Install a company-signed copy and try again.";
inline constexpr std::string_view approvalRequiredToken =
    "Allow the Corvanta background item in System Settings, then try again.";
inline constexpr std::string_view backgroundServiceMissing =
    "The background connection service could not be found. Check the app installation.";
inline constexpr std::string_view publicationFailed =
    "Your certificate could not be made available. Try again. If it still fails, quit and reopen Corvanta Sign.";

// ---- errorMessage: the error banner ---------------------------------------------------------------

inline constexpr std::string_view networkUnreachable = "Couldn’t reach Corvanta. Check your connection and try again.";
inline constexpr std::string_view connectionIncomplete = "The connection could not be completed. Please try again.";
// (this platform)
inline constexpr std::string_view backgroundItemNotRemoved =
    "The system could not remove the background item. Keep the app installed and try again.";
// Written by the quit protocol when disconnecting failed or ran out of time. (this platform)
inline constexpr std::string_view quitDisconnectFailed =
    "Corvanta Sign could not finish disconnecting. Please try Quit again before installing an update. If this "
    "continues, restart your computer and run the installer before opening Corvanta Sign.";

}  // namespace corvanta::app_texts
