/*
 * Builds named `ViewSnapshot` samples, one for each state the window's status block, sections and
 * sheets can show, for the widget tests and the screenshots. `sampleStates` starts from a
 * signed-out `idle` snapshot and derives `signedIn` and `withCertificate` from it. Each sample
 * copies one of these, or an earlier sample, and changes a few fields. A sample pairs its snapshot
 * with a name, which the tests look up, and an `Overlay` that says which picker or sheet to open
 * over the window. Time is pinned to `sampleToday` and certificates are self-signed with a shared
 * test key, so dates and key facts come out the same on every run.
 */
#pragma once

// Snapshots of the model in each state the window's status block and sections can show, for the
// widget tests and the screenshots.

#include "app/model/app_texts.hpp"
#include "app/presenter/view_snapshot.hpp"
#include "connection/certificate/certificate_profile.hpp"
#include "platform/security/testing/shared_test_keys.hpp"
#include "platform/security/testing/test_key.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace corvanta::ui::testing {

using namespace std::chrono_literals;

// A fixed moment at noon UTC that every sample uses as its "now" and that certificate validity is
// measured from. Because the offsets below are whole days, the derived validity times also fall at
// noon, which is the time the details sheet test expects.
inline const std::chrono::system_clock::time_point sampleToday =
    std::chrono::sys_days{std::chrono::year{2031} / 6 / 15} + 12h;

// Returns a certificate self-signed with the shared P-256 test key. It became valid 30 days before
// `sampleToday`. It runs out one hour before `sampleToday` when `expired` is true, and 365 days
// after it otherwise.
inline PublicCertificate sampleCertificate(bool expired, std::string holder = "Ada Lovelace") {
  platform::security::testing::CertificateOptions options;
  options.commonName = std::move(holder);
  // The details sheet test expects this serial written as uppercase hex without a prefix.
  options.serialNumber = 0x7A3F19C4D2E85B61;
  options.notBefore = sampleToday - std::chrono::hours(24 * 30);
  // One hour in the past is enough to make the certificate count as expired at `sampleToday`; the
  // card then lists exactly one issue, "This certificate has expired."
  options.notAfter = expired ? sampleToday - 1h : sampleToday + std::chrono::hours(24 * 365);
  auto der = platform::security::testing::sharedTestKeys().p256.selfSignedCertificate(options);
  // The profile is read from the same DER bytes the certificate carries, so holder, issuer and key
  // facts on the details sheet come from the generated certificate itself.
  CertificateProfile profile(der);
  return PublicCertificate("cert-1", "document_signing", der, "", std::move(profile));
}

// What is shown over the window in a sample.
enum class Overlay { none, picker, details, help, removal };

// A sample as the tests and screenshots use it. `name` is the key that `sample()` in the tests
// searches for, and `overlay` says what to open over the window before checking or capturing it.
struct SampleState {
  std::string name;
  ViewSnapshot snapshot;
  Overlay overlay = Overlay::none;
};

// Long enough to wrap. Its markup must appear literally: the picker test compares a role label
// with this exact string and requires that label to use plain-text format.
inline const std::string longCompany =
    "Müller & Söhne Internationale Handels- und Beteiligungsgesellschaft mit beschränkter Haftung <b>Europa</b>";
// One word as long as a holder line may be, and a company name of one 82-letter word: they must
// break inside the word.
inline const std::string oneWordHolder = "Grundstücksverwaltungsgesellschaftsbeteiligungsholdingverwaltung";
// Used in place of the second role's company in the one-word samples, so the picker and account
// row must break it.
inline const std::string oneWordCompany = "BeteiligungsgesellschaftGrundstücksverwaltungsgesellschaftNordwestdeutschlandhafen";
// A long holder name with literal markup, put on the certificate card in the long-texts sample.
inline const std::string longHolder = "Maximiliane Alexandra von Hohenberg-Schwarzenfeld <i>X</i>";

// Two roles and more, the first personal, the second selected; twenty with `count` 20.
inline std::vector<AccountRole> sampleRoles(int count = 3) {
  // Roles are added in picker order. Tests index the picker's rows by this order: row 0 is
  // personal, row 1 is the company role the ready samples select, row 2 is "Company 2".
  std::vector<AccountRole> roles;
  // Only this role gets `true` as its last argument; the picker and account row show it as
  // "Personal account".
  roles.emplace_back("role-personal", std::nullopt, std::nullopt, std::nullopt, true);
  roles.emplace_back("role-company", "signing_officer", std::nullopt, longCompany, false);
  // Extra roles start at index 2, so `count` is the total number of roles. Even indices get
  // "Clerk" and odd ones "admin": `count` 3 adds only "role-2" as "Company 2 · Clerk", and `count`
  // 20 adds "role-2" through "role-19".
  for (int index = 2; index < count; ++index) {
    roles.emplace_back("role-" + std::to_string(index), index % 2 ? "admin" : "Clerk", std::nullopt,
                       "Company " + std::to_string(index), false);
  }
  return roles;
}

// Builds the full list on each call; the tests cache it in a static. Names must be unique, because
// `sample()` returns the first match.
inline std::vector<SampleState> sampleStates() {
  // The signed-out, idle base: start-up is complete, nothing is busy, and the status asks the user
  // to connect an account.
  ViewSnapshot idle;
  idle.now = sampleToday;
  idle.busy = false;
  idle.startupComplete = true;
  idle.status = std::string(app_texts::connectAccount);
  idle.tokenStatus = std::string(app_texts::signInToUse);

  auto signedIn = idle;
  signedIn.account = AccountProfile("user-1", "Ada Lovelace", std::nullopt);
  // Three roles, the default, so the account row is a button that opens the picker.
  signedIn.roles = sampleRoles();
  // Selects the company role, which appears as row 1 in the picker.
  signedIn.selectedRoleID = "role-company";
  // The tests show these first three values as "Signatures remaining: 12,500", "Authentication:
  // Not included" and "3 more signature credits available from other roles."
  signedIn.allowances = RoleAllowances(12500, 0, 3, true);
  auto withCertificate = signedIn;
  withCertificate.certificate = sampleCertificate(false);

  std::vector<SampleState> states;
  // `add` takes the snapshot by value, so passing a named sample copies it. This is what lets
  // `ready`, `longTexts`, `preparing` and `removed` be added and then reused as bases for later
  // samples.
  auto add = [&states](std::string name, ViewSnapshot snapshot, Overlay overlay = Overlay::none) {
    states.push_back({std::move(name), std::move(snapshot), overlay});
  };

  auto startUp = idle;
  startUp.busy = true;
  // Start-up is not complete yet, unlike every other sample except `blocked-copy`.
  startUp.startupComplete = false;
  startUp.status = std::string(app_texts::preparing);
  add("start-up", startUp);

  add("signed-out", idle);

  auto browser = idle;
  browser.busy = true;
  browser.status = std::string(app_texts::continueInBrowser);
  add("waiting-for-browser", browser);

  auto ready = withCertificate;
  ready.tokenEnabled = true;
  ready.tokenStatus = std::string(app_texts::certificateReady);
  // Only this sample and its copies carry a browser reply.
  ready.browserResult = TokenOwnerReplyStatus::success;
  add("ready", ready);

  auto paused = withCertificate;
  paused.tokenPaused = true;
  paused.tokenStatus = std::string(app_texts::certificatePaused);
  add("paused", paused);

  auto failed = withCertificate;
  failed.tokenStatus = std::string(app_texts::approvalRequiredToken);
  // Keeps the certificate of `withCertificate` but shows the background approval state instead of
  // ready.
  failed.backgroundApprovalRequired = true;
  add("publication-failed", failed);

  // Signed in with roles but with no certificate field set. `gone` below reuses `signedIn` in the
  // same way for the details sheet.
  auto none = signedIn;
  none.status = std::string(app_texts::noCertificateForAccount);
  add("no-certificate", none);

  auto issues = signedIn;
  issues.certificate = sampleCertificate(true);
  add("certificate-with-issues", issues);

  // Built from `idle`, with start-up marked incomplete, for the case where another copy of the app
  // is already running.
  auto blocked = idle;
  blocked.installationBlocked = true;
  blocked.startupComplete = false;
  blocked.status = std::string(app_texts::anotherCopyOpen);
  add("blocked-copy", blocked);

  auto preparing = idle;
  // Sets both `busy` and `preparingRemoval`. The removal sheet tests expect Cancel and the
  // disconnect button to be disabled in this state, and the spinner to be shown.
  preparing.busy = preparing.preparingRemoval = true;
  preparing.status = std::string(app_texts::removingIntegration);
  add("removal-preparing", preparing);

  auto removed = idle;
  removed.removalReady = true;
  removed.status = std::string(app_texts::integrationRemoved);
  add("removal-ready", removed);

  auto personal = ready;
  // Only the personal role, so the account row becomes a plain label with no chevron; the
  // allowances are replaced as well.
  personal.roles = {sampleRoles().front()};
  personal.selectedRoleID = "role-personal";
  personal.allowances = RoleAllowances(1, 1, std::nullopt, std::nullopt);
  add("account-one-personal-role", personal);

  auto longTexts = ready;
  longTexts.certificate = sampleCertificate(false, longHolder);
  // Token turned off and busy, so the status reads "making available" while the long holder,
  // company and error texts have to wrap.
  longTexts.tokenEnabled = false;
  longTexts.busy = true;
  longTexts.tokenStatus = std::string(app_texts::makingAvailable);
  // Only the third allowance value is set, large enough to need grouping.
  longTexts.allowances = RoleAllowances(std::nullopt, std::nullopt, 1234567, std::nullopt);
  longTexts.errorMessage =
      "The service could not complete the request (HTTP 503). <script>alert(1)</script> & a very long explanation "
      "that must wrap over several lines without being cut off at the right edge of the window.";
  add("long-texts-updating", longTexts);

  // One long word everywhere a name stands: the card, the account row and the picker.
  auto oneWord = ready;
  oneWord.certificate = sampleCertificate(false, oneWordHolder);
  oneWord.roles = sampleRoles();
  // Same ID as the role it replaces, so it stays the selected role and shows in the account row as
  // well as in the picker.
  oneWord.roles[1] = AccountRole("role-company", "signing_officer", std::nullopt, oneWordCompany, false);
  add("one-word-names", oneWord);
  add("one-word-names-picker", oneWord, Overlay::picker);
  auto oneWordPaused = oneWord;
  // Paused with the token off, so the paused layout also has to fit the one-word names.
  oneWordPaused.tokenEnabled = false;
  oneWordPaused.tokenPaused = true;
  oneWordPaused.tokenStatus = std::string(app_texts::certificatePaused);
  add("one-word-names-paused", oneWordPaused);

  auto loading = ready;
  loading.allowancesLoading = true;
  add("allowances-loading", loading);

  auto allowancesFailed = ready;
  // No allowances at all, together with the unavailable flag: the section shows its retry button
  // instead of rows.
  allowancesFailed.allowances.reset();
  allowancesFailed.allowancesUnavailable = true;
  add("allowances-unavailable", allowancesFailed);

  auto twenty = ready;
  // Twenty roles overflow the picker's height limit, so its list must scroll.
  twenty.roles = sampleRoles(20);
  add("picker-twenty-roles", twenty, Overlay::picker);

  add("details-sheet", longTexts, Overlay::details);
  auto gone = signedIn;
  // Signed in but without a certificate; with the details sheet open, it shows its "gone" state
  // instead of the facts.
  add("details-sheet-no-certificate", gone, Overlay::details);
  add("help-sheet", ready, Overlay::help);

  auto removalBefore = withCertificate;
  // Token enabled on a certificate-holding snapshot, which is the starting point of the removal
  // flow.
  removalBefore.tokenEnabled = true;
  add("removal-sheet-before", removalBefore, Overlay::removal);
  add("removal-sheet-preparing", preparing, Overlay::removal);
  // A removal that failed: status and error are set on a plain `idle` snapshot, and the sheet's
  // buttons are enabled again.
  auto removalFailed = idle;
  removalFailed.status = std::string(app_texts::removalFailed);
  removalFailed.errorMessage = std::string(app_texts::backgroundItemNotRemoved);
  add("removal-sheet-failed", removalFailed, Overlay::removal);
  add("removal-sheet-after", removed, Overlay::removal);

  auto error = idle;
  error.status = std::string(app_texts::notConnected);
  error.errorMessage = "The sign-in response could not be verified. Please sign in again. <b>x</b> & more";
  add("error-banner", error);
  return states;
}

}  // namespace corvanta::ui::testing
