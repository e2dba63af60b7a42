#pragma once

#include <string_view>

namespace corvanta::window_texts {

// The window's own texts, byte for byte as the system defines them ("…" is U+2026), with the same
// replacements as the model's texts (app/model/app_texts.hpp) where a text names the desktop
// platform; those are marked "(this platform)". Model, service and certificate texts are not here:
// the window shows them as they come.

inline constexpr std::string_view appName = "Corvanta Sign";

// ---- Status titles -------------------------------------------------------------------------------

inline constexpr std::string_view installationInProgress = "Installation in progress";
inline constexpr std::string_view alreadyOpen = "Corvanta Sign is already open";
inline constexpr std::string_view readyToRemove = "Ready to remove";
inline constexpr std::string_view removingIntegration = "Removing certificate integration…";
inline constexpr std::string_view connectingSecurely = "Connecting securely…";
inline constexpr std::string_view justAMoment = "Just a moment…";
inline constexpr std::string_view connectToCorvanta = "Connect to Corvanta";
inline constexpr std::string_view readyToUse = "Ready to use";
inline constexpr std::string_view noCertificateAvailable = "No certificate available";
inline constexpr std::string_view checkYourCertificate = "Check your certificate";
// (this platform)
inline constexpr std::string_view pausedHere = "Paused on this computer";
inline constexpr std::string_view needsAttention = "Connection needs attention";

// ---- Status subtitles ----------------------------------------------------------------------------

inline constexpr std::string_view signInOnce =
    "Sign in once. Your certificate becomes available automatically for authentication and signing in compatible "
    "websites and apps.";
inline constexpr std::string_view availableToSites = "Your certificate is available to compatible websites and apps.";
inline constexpr std::string_view chooseAnotherAccount =
    "Choose another account or refresh your certificate to try again.";
// (this platform)
inline constexpr std::string_view cannotBeUsedHere =
    "This certificate cannot be used on this computer. See the details below.";

// ---- Buttons and rows ----------------------------------------------------------------------------

inline constexpr std::string_view quitThisCopy = "Quit this copy";
// (this platform)
inline constexpr std::string_view showAppFolder = "Show app folder";
inline constexpr std::string_view quitCorvantaSign = "Quit Corvanta Sign";
inline constexpr std::string_view signInToCorvanta = "Sign in to Corvanta";
inline constexpr std::string_view refreshCertificate = "Refresh certificate";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view connecting = "Connecting";
inline constexpr std::string_view resume = "Resume";
inline constexpr std::string_view tryAgain = "Try again";
inline constexpr std::string_view openSystemSettings = "Open System Settings";
// (this platform)
inline constexpr std::string_view certificateDisconnected = "Certificate disconnected from this computer.";

// ---- Last-request line ---------------------------------------------------------------------------

inline constexpr std::string_view lastRequestCompleted = "Last signing request completed.";
inline constexpr std::string_view lastRequestIncomplete =
    "Last request did not complete. Start a new request to try again.";

// ---- Header and its menu -------------------------------------------------------------------------

inline constexpr std::string_view moreOptions = "More options";
inline constexpr std::string_view moreOptionsTip = "Help, account and app options";
inline constexpr std::string_view appMarkResource = "CorvantaMark.png";
inline constexpr std::string_view howToUse = "How to use your certificate…";
inline constexpr std::string_view pauseCertificate = "Pause certificate";
inline constexpr std::string_view resumeCertificate = "Resume certificate";
inline constexpr std::string_view refreshAccount = "Refresh account";
inline constexpr std::string_view refreshAllowances = "Refresh allowances";
inline constexpr std::string_view signOut = "Sign out";
// (this platform)
inline constexpr std::string_view removeFromHere = "Remove from this computer…";

}  // namespace corvanta::window_texts
