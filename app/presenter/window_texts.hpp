/*
 * Holds the window's fixed texts as compile-time string_view constants over string literals,
 * grouped by the part of the window that shows them. Because they are inline constexpr, each has
 * one definition however many files include this header. The literals have static storage, so a
 * view never outlives its text. The views are UTF-8 bytes, and the account section passes them
 * through qs before setting them on widgets.
 */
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
// The app name is written out here as a literal rather than built from appName. The same holds for
// quitCorvantaSign, privateKeyTip, keepRunningNote and removedExplanation, so renaming the app
// means editing each of them.
inline constexpr std::string_view alreadyOpen = "Corvanta Sign is already open";
inline constexpr std::string_view readyToRemove = "Ready to remove";
// The trailing ellipsis is one character but three UTF-8 bytes, so size() counts bytes, not
// characters.
inline constexpr std::string_view removingIntegration = "Removing certificate integration…";
inline constexpr std::string_view connectingSecurely = "Connecting securely…";
// For example, this text is 14 characters long, while its size() is 16 bytes.
inline constexpr std::string_view justAMoment = "Just a moment…";
// This title is distinct from signInToCorvanta, the button text below; changing one leaves the
// other as it is.
inline constexpr std::string_view connectToCorvanta = "Connect to Corvanta";
inline constexpr std::string_view readyToUse = "Ready to use";
inline constexpr std::string_view noCertificateAvailable = "No certificate available";
inline constexpr std::string_view checkYourCertificate = "Check your certificate";
// (this platform)
inline constexpr std::string_view pausedHere = "Paused on this computer";
// This is the status title. The shorter card word for the same condition is needsAttentionWord,
// and the two are kept as separate texts.
inline constexpr std::string_view needsAttention = "Connection needs attention";

// ---- Status subtitles ----------------------------------------------------------------------------

inline constexpr std::string_view signInOnce =
    "Sign in once. Your certificate becomes available automatically for authentication and signing in compatible "
    "websites and apps.";
// This subtitle differs from signInOnce in wording only; neither is derived from the other.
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
// stepConnectDetail repeats this text inside its sentence, so a change here should be made there
// too.
inline constexpr std::string_view signInToCorvanta = "Sign in to Corvanta";
inline constexpr std::string_view refreshCertificate = "Refresh certificate";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view connecting = "Connecting";
inline constexpr std::string_view resume = "Resume";
inline constexpr std::string_view tryAgain = "Try again";
// The name of the system's settings app is written out here, not looked up.
inline constexpr std::string_view openSystemSettings = "Open System Settings";
// (this platform)
inline constexpr std::string_view certificateDisconnected = "Certificate disconnected from this computer.";

// ---- Last-request line ---------------------------------------------------------------------------

inline constexpr std::string_view lastRequestCompleted = "Last signing request completed.";
// The instruction to start a new request is worded again in cancelledRequestNote; keep the two
// consistent.
inline constexpr std::string_view lastRequestIncomplete =
    "Last request did not complete. Start a new request to try again.";

// ---- Header and its menu -------------------------------------------------------------------------

inline constexpr std::string_view moreOptions = "More options";
// This is a tool tip, not a visible label.
inline constexpr std::string_view moreOptionsTip = "Help, account and app options";
// This names an image resource rather than a text shown in the window; lookups use this exact
// name.
inline constexpr std::string_view appMarkResource = "CorvantaMark.png";
inline constexpr std::string_view howToUse = "How to use your certificate…";
// keepRunningNote names this menu item and resume by their words, so renaming either item should
// also edit that note.
inline constexpr std::string_view pauseCertificate = "Pause certificate";
inline constexpr std::string_view resumeCertificate = "Resume certificate";
inline constexpr std::string_view refreshAccount = "Refresh account";
inline constexpr std::string_view refreshAllowances = "Refresh allowances";
inline constexpr std::string_view signOut = "Sign out";
// (this platform)
inline constexpr std::string_view removeFromHere = "Remove from this computer…";

// ---- Account section and role picker -------------------------------------------------------------

inline constexpr std::string_view account = "Account";
// The role picker uses this one text as both its accessible name and its visible heading.
inline constexpr std::string_view chooseAnAccount = "Choose an account";
inline constexpr std::string_view personalAccount = "Personal account";
inline constexpr std::string_view administrator = "Administrator";
inline constexpr std::string_view companyAccount = "Company account";
inline constexpr std::string_view changeAccount = "Change account";
// The account button takes this as its tool tip. Its second sentence describes pausing, which role
// changes leave as it is.
inline constexpr std::string_view changeAccountTip =
    "Change the account used for certificate requests. A paused certificate stays paused.";

// ---- Allowances ----------------------------------------------------------------------------------

inline constexpr std::string_view updatingAllowances = "Updating allowances…";
// The apostrophe is U+2019, not ASCII, so comparisons against a typed string with a straight quote
// fail.
inline constexpr std::string_view allowancesUnavailable = "Allowances couldn’t be loaded.";
inline constexpr std::string_view retry = "Retry";
inline constexpr std::string_view signaturesRemaining = "Signatures remaining";
inline constexpr std::string_view authentication = "Authentication";
inline constexpr std::string_view unavailable = "Unavailable";
inline constexpr std::string_view included = "Included";
inline constexpr std::string_view notIncluded = "Not included";
// After the number of credits.
inline constexpr std::string_view moreSignatureCredits = " more signature credits available from other roles.";
// This is a whole sentence shown on its own, unlike moreSignatureCredits, which is appended to a
// number.
inline constexpr std::string_view authenticationThroughAnotherRole = "Authentication is available through another role.";

// ---- Certificate card and details ----------------------------------------------------------------

inline constexpr std::string_view updating = "Updating";
inline constexpr std::string_view ready = "Ready";
inline constexpr std::string_view paused = "Paused";
// This has the same words as needsAttention's second part but is kept separate for the certificate
// card.
inline constexpr std::string_view needsAttentionWord = "Needs attention";
inline constexpr std::string_view yourCertificate = "YOUR CERTIFICATE";
// The trailing space matters: a date is appended directly, giving "Valid until " plus the date.
// validUntil, a few lines down, is the same words without the space, for the details row label, so
// the two must not be merged.
inline constexpr std::string_view validUntilPrefix = "Valid until ";
inline constexpr std::string_view details = "Details";
inline constexpr std::string_view certificateDetails = "Certificate details";
// This also ends in a space, so that the status text appended after it reads as one sentence.
inline constexpr std::string_view certificateStatusPrefix = "Certificate status: ";
inline constexpr std::string_view done = "Done";
inline constexpr std::string_view noLongerConnected = "Your certificate is no longer connected.";
inline constexpr std::string_view holder = "Holder";
inline constexpr std::string_view issuedBy = "Issued by";
inline constexpr std::string_view notProvided = "Not provided";
inline constexpr std::string_view identityNumber = "Identity number";
inline constexpr std::string_view validFrom = "Valid from";
inline constexpr std::string_view validUntil = "Valid until";
inline constexpr std::string_view key = "Key";
inline constexpr std::string_view use = "Use";
inline constexpr std::string_view signingAndAuthentication = "Signing and authentication";
inline constexpr std::string_view certificateSerialNumber = "Certificate serial number";
inline constexpr std::string_view copy = "Copy";
// This is shown in place of copy after the serial number has been copied.
inline constexpr std::string_view copied = "Copied";
inline constexpr std::string_view copySerialTip = "Copy certificate serial number";
// The usage of a certificate that signs as well as authenticates.
inline constexpr std::string_view documentSigningUsage = "document_signing";

// ---- Footer and help -----------------------------------------------------------------------------

inline constexpr std::string_view privateKeyStays = "Your private key stays with Corvanta.";
// This tip repeats the keep-running and sign-out points of keepRunningNote in shorter form.
inline constexpr std::string_view privateKeyTip =
    "Keep Corvanta Sign running while using your certificate. Quitting signs you out.";
inline constexpr std::string_view help = "Help";
inline constexpr std::string_view usingYourCertificate = "Using your certificate";
inline constexpr std::string_view stepConnectTitle = "Connect your account";
inline constexpr std::string_view stepConnectDetail =
    "Sign in to Corvanta. Your certificate becomes available automatically.";
inline constexpr std::string_view stepUseTitle = "Use your certificate";
inline constexpr std::string_view stepUseDetail = "Select your Corvanta certificate in a compatible website or app.";
// Its detail text, stepCodeDetail, describes the code as six digits; that count is written into
// the text, not checked anywhere.
inline constexpr std::string_view stepCodeTitle = "Enter your authenticator code";
// (this platform)
inline constexpr std::string_view stepCodeDetail = "The PIN prompt needs your current six-digit code.";
// This note names the Pause certificate item, the More menu and Resume by their displayed words,
// so it must follow any renaming of those texts.
inline constexpr std::string_view keepRunningNote =
    "Keep Corvanta Sign running while you use your certificate. Pause certificate, in the More menu, temporarily "
    "disconnects it while keeping you signed in. Resume makes it available again. Quitting signs you out of "
    "Corvanta. Existing website sessions may stay signed in; sign out on the website to end them.";
inline constexpr std::string_view cancelledRequestNote =
    "If you cancel a request and the app or browser will not ask again, fully quit and reopen it, then start a new "
    "request.";
// Ends in a space so that whatever follows is appended directly.
inline constexpr std::string_view betaPrefix = "Beta ";

// ---- Removal -------------------------------------------------------------------------------------

// (this platform)
inline constexpr std::string_view removeTitle = "Remove from this computer";
inline constexpr std::string_view removedTitle = "Certificate integration removed";
// (this platform)
inline constexpr std::string_view removeExplanation =
    "First, sign out and remove this app’s certificate connection and background item from this computer.";
// (this platform)
inline constexpr std::string_view removedExplanation = "Quit Corvanta Sign, then remove the corvanta-sign package.";
inline constexpr std::string_view remainAvailableElsewhere =
    "Your Corvanta account and certificate remain available on your other devices.";
// If this is set as a Qt button text, the "&" is read as a mnemonic marker and must be doubled
// ("&&") to show.
inline constexpr std::string_view disconnectAndPrepare = "Disconnect & prepare removal";
inline constexpr std::string_view quit = "Quit";

}  // namespace corvanta::window_texts
