/*
 * Table-driven tests that pin down how the presenter turns one ViewSnapshot into the window's
 * account, allowances, certificate, details, removal and help content. Each test starts from
 * signedIn(), changes only the fields under test, and compares the presenter's output with the
 * English text from englishFormats(). Every time judgement uses the fixed instant today.
 * Certificates are real self-signed ones built from a shared test key, so the presenter parses
 * genuine data. Each table row carries a name fed to SCOPED_TRACE, so a failure reports which case
 * broke.
 */
#include "app/presenter/presenter.hpp"

#include "app/presenter/window_texts.hpp"
#include "connection/certificate/certificate_profile.hpp"
#include "platform/security/testing/shared_test_keys.hpp"
#include "platform/security/testing/test_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace corvanta::presenter {
namespace {

using namespace std::chrono_literals;
namespace texts = window_texts;
using Date = std::chrono::system_clock::time_point;
using std::nullopt;

// Fixed at noon so that expectations about expiry and validity never depend on the clock of the
// machine running the test.
const Date today = std::chrono::sys_days{std::chrono::year{2031} / 6 / 15} + 12h;

// The certificate is self-signed, so the card shows the common name as both subject and issuer. It
// is valid from thirty days before today, so only notAfter decides expiry. The serial 0x1234AB is
// the one the details sheet later shows as "1234AB".
PublicCertificate certificateValidUntil(Date notAfter, std::string usage = "document_signing") {
  platform::security::testing::CertificateOptions options;
  options.commonName = "Ada Lovelace";
  options.notBefore = today - std::chrono::hours(24 * 30);
  options.notAfter = notAfter;
  options.serialNumber = 0x1234AB;
  auto der = platform::security::testing::sharedTestKeys().p256.selfSignedCertificate(options);
  CertificateProfile profile(der);
  return PublicCertificate("cert-1", std::move(usage), der, "", std::move(profile));
}

// ViewSnapshot defaults busy to true and startupComplete to false, so both are set here to reach
// the ordinary signed-in state. The account has a display name and no preferred user name.
ViewSnapshot signedIn() {
  ViewSnapshot s;
  s.now = today;
  s.busy = false;
  s.startupComplete = true;
  s.account = AccountProfile("user-1", "Ada Lovelace", nullopt);
  return s;
}

// The helper takes the company name before the role name, while the AccountRole constructor takes
// role name, role code, company name and the false flag, in that order. Keep this reordering when
// adding arguments.
AccountRole company(std::string id, std::optional<std::string> companyName, std::optional<std::string> roleName,
                    std::optional<std::string> roleCode = nullopt) {
  return AccountRole(std::move(id), std::move(roleName), std::move(roleCode), std::move(companyName), false);
}

// Every name is filled with "ignored", so the account tests prove that a role built with true
// shows the account's names and never its own.
AccountRole personal(std::string id) { return AccountRole(std::move(id), "ignored", "ignored", "Ignored Ltd", true); }

// ---- Account -------------------------------------------------------------------------------------

TEST(AccountSection, TitleSubtitleAndSymbolOfTheSelectedRole) {
  struct Row {
    const char* name;
    std::vector<AccountRole> roles;
    std::optional<AccountProfile> account;
    std::string title;
    std::string subtitle;
    Symbol symbol;
  };
  const AccountProfile ada("user-1", "Ada Lovelace", nullopt);
  // The rows cover the selected role's text rules. "admin" in any case, as the name or the code,
  // becomes "Administrator". Other names have underscores turned into spaces and each word
  // capitalised with the rest lowered, so "admin_" gives "Admin ". An empty name is kept rather
  // than falling back to the code. With no company name, the raw role name is the title. With
  // duplicate ids, the first role wins.
  const Row rows[] = {
      {"no role has the selected id", {company("other", "Acme", "admin")}, ada, "Choose an account", "",
       Symbol::building2},
      {"personal: the account's name", {personal("r1")}, ada, "Personal account", "Ada Lovelace",
       Symbol::personCropCircle},
      {"personal, the account without names", {personal("r1")}, AccountProfile("user-1", nullopt, nullopt),
       "Personal account", "Corvanta account", Symbol::personCropCircle},
      {"personal, the preferred user name", {personal("r1")}, AccountProfile("user-1", nullopt, "ada"),
       "Personal account", "ada", Symbol::personCropCircle},
      {"admin", {company("r1", "Acme & Sons", "admin")}, ada, "Acme & Sons", "Administrator", Symbol::building2},
      {"admin in mixed case", {company("r1", "Acme", "AdMiN")}, ada, "Acme", "Administrator", Symbol::building2},
      {"admin as the code", {company("r1", "Acme", nullopt, "ADMIN")}, ada, "Acme", "Administrator",
       Symbol::building2},
      {"admin with more is not admin", {company("r1", "Acme", "admin_")}, ada, "Acme", "Admin ", Symbol::building2},
      {"underscores become spaces", {company("r1", "Acme", "signing_officer")}, ada, "Acme", "Signing Officer",
       Symbol::building2},
      {"each word capitalised, the rest lower", {company("r1", "Acme", "SENIOR sIGNER")}, ada, "Acme",
       "Senior Signer", Symbol::building2},
      {"the code when there is no name", {company("r1", "Acme", nullopt, "head_of_LEGAL")}, ada, "Acme",
       "Head Of Legal", Symbol::building2},
      {"an empty name wins over the code", {company("r1", "Acme", "", "signer")}, ada, "Acme", "", Symbol::building2},
      {"neither name nor code", {company("r1", "Acme", nullopt, nullopt)}, ada, "Acme", "Company Account",
       Symbol::building2},
      {"an accented first letter", {company("r1", "Acme", "élan ÉCOLE")}, ada, "Acme", "Élan École",
       Symbol::building2},
      {"tabs and line ends end words", {company("r1", "Acme", "a\tb\nc")}, ada, "Acme", "A\tB\nC", Symbol::building2},
      {"an empty company name: an empty title", {company("r1", "", "signer")}, ada, "", "Signer", Symbol::building2},
      {"no company name: the display name", {company("r1", nullopt, "signer")}, ada, "signer", "Signer",
       Symbol::building2},
      {"duplicate ids: the first", {company("r1", "First", "admin"), company("r1", "Second", "signer")}, ada, "First",
       "Administrator", Symbol::building2},
  };
  // Every row selects "r1", so the first row, whose only role is "other", exercises the
  // no-selection text.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = signedIn();
    s.account = row.account;
    s.roles = row.roles;
    s.selectedRoleID = "r1";
    // The standalone title and subtitle functions must agree with accountState, so a change to one
    // has to be made in both.
    EXPECT_EQ(accountTitle(s), row.title);
    EXPECT_EQ(accountSubtitle(s), row.subtitle);
    const auto state = accountState(s);
    EXPECT_EQ(state.title, row.title);
    EXPECT_EQ(state.subtitle, row.subtitle);
    EXPECT_EQ(state.symbol, row.symbol);
  }
}

TEST(AccountSection, ThePickerOnlyWithTwoRolesItsRowsAndTheButtonsValue) {
  auto s = signedIn();
  // Two roles are the least that offer a choice: a personal role and one company role.
  const struct {
    std::vector<AccountRole> roles;
    bool pickerOffered;
  } counts[] = {
      {{}, false},
      {{personal("p")}, false},
      {{personal("p"), company("c", "Acme", "signing_officer")}, true},
      {{personal("p"), company("c", "Acme", "signing_officer"), company("d", "", nullopt, "")}, true},
  };
  // s is reused across entries, but roles and the selection are reset each time, so nothing leaks
  // between iterations.
  for (const auto& count : counts) {
    s.roles = count.roles;
    s.selectedRoleID = "p";
    // The role count is streamed so that a failure names the table entry.
    EXPECT_EQ(accountState(s).pickerOffered, count.pickerOffered) << count.roles.size() << " roles";
  }

  // With one role there is no picker, yet the button stays enabled while not busy and reads its
  // title as the value.
  s.roles = {personal("p")};
  s.selectedRoleID = "p";
  auto state = accountState(s);
  EXPECT_TRUE(state.buttonEnabled);
  EXPECT_EQ(state.accessibilityValue, "Personal account");

  s.roles = {personal("p"), company("c", "Acme", "signing_officer"), company("d", "", nullopt, "")};
  s.selectedRoleID = "c";
  state = accountState(s);
  EXPECT_TRUE(state.pickerOffered);
  // Picker rows and the value join the company name and the raw role name with a middle dot,
  // without the capitalising the subtitle applies. A role with an empty company and an empty code
  // gives an empty row text.
  EXPECT_EQ(state.accessibilityValue, "Acme \u00B7 signing_officer");
  const std::vector<RoleRowState> rows = {
      {"p", "Personal account", Symbol::personCropCircle, false},
      {"c", "Acme \u00B7 signing_officer", Symbol::building2, true},
      {"d", "", Symbol::building2, false},
  };
  EXPECT_EQ(state.roles, rows);

  // busy disables the button even when roles exist. An id that matches no role selects no row and
  // falls back to "Choose an account".
  s.busy = true;
  s.selectedRoleID = "none";
  state = accountState(s);
  EXPECT_FALSE(state.buttonEnabled);
  EXPECT_EQ(state.accessibilityValue, "Choose an account");
  for (const auto& row : state.roles) EXPECT_FALSE(row.selected) << row.id;
}

TEST(AccountSection, OnlyWithAnAccount) {
  auto s = signedIn();
  s.roles = {personal("p"), company("c", "Acme", "admin")};
  s.selectedRoleID = "p";
  // viewState carries the account section only while the snapshot has an account, whatever the
  // roles.
  EXPECT_TRUE(viewState(s).account.has_value());
  s.account.reset();
  EXPECT_FALSE(viewState(s).account.has_value());
}

// ---- Allowances ----------------------------------------------------------------------------------

TEST(AllowancesSection, RowsAndNotes) {
  using Opt = std::optional<std::int64_t>;
  struct Row {
    const char* name;
    bool loading;
    bool unavailable;
    std::optional<RoleAllowances> allowances;
    AllowancesKind kind;
    std::vector<AllowanceRowState> rows;
    std::optional<std::string> creditsNote;
    std::optional<std::string> authenticationNote;
  };
  // Each expected row is read as one element, named "title: value".
  const auto signatures = [](std::string value) {
    return AllowanceRowState{"Signatures remaining", value, false, "Signatures remaining: " + value};
  };
  const auto authentication = [](std::string value, bool check) {
    return AllowanceRowState{"Authentication", value, check, "Authentication: " + value};
  };
  const std::string credits3 = "3 more signature credits available from other roles.";
  const std::string throughAnother = "Authentication is available through another role.";
  // The kinds follow a precedence. Loading beats everything; present allowances count as loaded
  // even when unavailable is set; absent ones give unavailable if flagged, and hidden otherwise.
  // The first count is grouped by thousands, or shows "Unavailable" when absent. The second gives
  // Included above zero, Not included at zero and Unavailable when absent. A positive third count
  // gives the credits note. The authentication note appears only when the second is zero and the
  // fourth is true.
  const Row rows[] = {
      {"loading, whatever is known", true, true, RoleAllowances(1, 1, 1, true), AllowancesKind::loading, {}, nullopt,
       nullopt},
      {"nothing and unavailable", false, true, nullopt, AllowancesKind::unavailable, {}, nullopt, nullopt},
      {"nothing", false, false, nullopt, AllowancesKind::hidden, {}, nullopt, nullopt},
      {"loaded beats unavailable", false, true, RoleAllowances(12500, 1, nullopt, nullopt), AllowancesKind::loaded,
       {signatures("12,500"), authentication("Included", true)}, nullopt, nullopt},
      {"all absent", false, false, RoleAllowances(Opt{}, Opt{}, Opt{}, nullopt), AllowancesKind::loaded,
       {signatures("Unavailable"), authentication("Unavailable", false)}, nullopt, nullopt},
      {"no rights, none elsewhere", false, false, RoleAllowances(0, 0, 0, false), AllowancesKind::loaded,
       {signatures("0"), authentication("Not included", false)}, nullopt, nullopt},
      {"no rights, availability unknown", false, false, RoleAllowances(1234567, 0, Opt{}, nullopt),
       AllowancesKind::loaded, {signatures("1,234,567"), authentication("Not included", false)}, nullopt, nullopt},
      {"both notes, credits first", false, false, RoleAllowances(999, 0, 3, true), AllowancesKind::loaded,
       {signatures("999"), authentication("Not included", false)}, credits3, throughAnother},
      {"rights here: no note for elsewhere", false, false, RoleAllowances(1000, 2, 1, true), AllowancesKind::loaded,
       {signatures("1,000"), authentication("Included", true)},
       "1 more signature credits available from other roles.", nullopt},
      {"unknown rights, available elsewhere: no note", false, false, RoleAllowances(5, Opt{}, 0, true),
       AllowancesKind::loaded, {signatures("5"), authentication("Unavailable", false)}, nullopt, nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = signedIn();
    s.allowancesLoading = row.loading;
    s.allowancesUnavailable = row.unavailable;
    s.allowances = row.allowances;
    // englishFormats supplies the grouping and wording the expected strings rely on.
    const auto state = allowancesState(s, englishFormats());
    EXPECT_EQ(state.kind, row.kind);
    EXPECT_EQ(state.rows, row.rows);
    EXPECT_EQ(state.creditsNote, row.creditsNote);
    EXPECT_EQ(state.authenticationNote, row.authenticationNote);
  }
}

TEST(AllowancesSection, EnglishNumbersAreGroupedByThousands) {
  const auto number = englishFormats().number;
  EXPECT_EQ(number(0), "0");
  EXPECT_EQ(number(999), "999");
  EXPECT_EQ(number(1000), "1,000");
  EXPECT_EQ(number(12500), "12,500");
  EXPECT_EQ(number(std::numeric_limits<std::int64_t>::max()), "9,223,372,036,854,775,807");
  // The minimum must come out whole, so the grouping cannot negate the value before formatting it.
  EXPECT_EQ(number(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
}

// ---- Certificate ---------------------------------------------------------------------------------

TEST(CertificateCard, StatusWordAndBadge) {
  struct Row {
    const char* name;
    bool busy;
    bool enabled;
    bool paused;
    BadgeState badge;
  };
  // Busy overrides the word with "Updating" at the fainter 0.04 fill. Only the fill still follows
  // the token state: ready while in use, warning while paused. With neither enabled nor paused,
  // the word is "Needs attention".
  const Row rows[] = {
      {"busy while in use", true, true, false,
       {"Updating", Symbol::circleDotted, Tone::secondary, Tone::ready, 0.04, "Certificate status: Updating"}},
      {"busy while paused", true, false, true,
       {"Updating", Symbol::circleDotted, Tone::secondary, Tone::warning, 0.04, "Certificate status: Updating"}},
      {"in use", false, true, false,
       {"Ready", Symbol::checkmarkCircleFill, Tone::ready, Tone::ready, 0.08, "Certificate status: Ready"}},
      {"paused", false, false, true,
       {"Paused", Symbol::pauseCircle, Tone::warning, Tone::warning, 0.08, "Certificate status: Paused"}},
      {"neither", false, false, false,
       {"Needs attention", Symbol::exclamationmarkCircle, Tone::warning, Tone::warning, 0.08,
        "Certificate status: Needs attention"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = signedIn();
    s.busy = row.busy;
    s.tokenEnabled = row.enabled;
    s.tokenPaused = row.paused;
    EXPECT_EQ(certificateStatusWord(s), row.badge.word);
    EXPECT_EQ(certificateBadge(s), row.badge);
  }
}

TEST(CertificateCard, SubjectIssuerValidityAndIssuesAtTheSnapshotsTime) {
  auto s = signedIn();
  // With no certificate there is no card.
  EXPECT_FALSE(certificateCardState(s, englishFormats()).has_value());
  const auto notAfter = std::chrono::sys_days{std::chrono::year{2032} / 1 / 5} + 15h + 4min;
  s.certificate = certificateValidUntil(notAfter);
  auto card = certificateCardState(s, englishFormats());
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->subject, "Ada Lovelace");
  EXPECT_EQ(card->issuer, "Ada Lovelace");
  // The card shows only the date, not the time of day.
  EXPECT_EQ(card->validUntil, "Valid until Jan 5, 2032");
  EXPECT_TRUE(card->issues.empty());
  // The card is judged at the snapshot's now, not the clock, and the exact notAfter instant
  // already counts as expired.
  s.now = notAfter;
  card = certificateCardState(s, englishFormats());
  EXPECT_EQ(card->issues, std::vector<std::string>{"This certificate has expired."});
}

TEST(CertificateDetails, Rows) {
  // The holder holds markup on purpose: the rows must pass it through verbatim. The far-future
  // notAfter checks that formatting copes with the largest four-digit year.
  const CertificateFacts full{"CN=Ada <b>Lovelace</b>",
                              "Corvanta CA",
                              "PNORO-1234",
                              std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + 15h + 4min,
                              std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + 23h + 59min + 59s,
                              "RSA \u00B7 3072-bit",
                              "document_signing"};
  struct Row {
    const char* name;
    CertificateFacts facts;
    std::vector<DetailRowState> rows;
  };
  // Dropping the issuer and the identity number shows their different treatments: a missing issuer
  // keeps its row as "Not provided", while a missing identity number drops its row.
  auto noIssuer = full;
  noIssuer.issuer.reset();
  noIssuer.identityNumber.reset();
  noIssuer.usage = "client_authentication";
  noIssuer.notBefore = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  noIssuer.notAfter = std::chrono::sys_days{std::chrono::year{2027} / 3 / 1} + 12h;
  // The 12-hour clock shows midnight as 12:00 AM and noon as 12:00 PM. The usage maps
  // "document_signing" to "Signing and authentication" and "client_authentication" to
  // "Authentication".
  const Row rows[] = {
      {"every field",
       full,
       {{"Holder", "CN=Ada <b>Lovelace</b>"},
        {"Issued by", "Corvanta CA"},
        {"Identity number", "PNORO-1234"},
        {"Valid from", "Jan 5, 2026 at 3:04 PM"},
        {"Valid until", "Dec 31, 9999 at 11:59 PM"},
        {"Key", "RSA \u00B7 3072-bit"},
        {"Use", "Signing and authentication"}}},
      {"no issuer, no identity number, authentication only; midnight and noon",
       noIssuer,
       {{"Holder", "CN=Ada <b>Lovelace</b>"},
        {"Issued by", "Not provided"},
        {"Valid from", "Mar 1, 2026 at 12:00 AM"},
        {"Valid until", "Mar 1, 2027 at 12:00 PM"},
        {"Key", "RSA \u00B7 3072-bit"},
        {"Use", "Authentication"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detailRows(row.facts, englishFormats()), row.rows);
  }
}

TEST(CertificateDetails, TheSheetLooksTheCertificateUpEachTime) {
  auto s = signedIn();
  // With no certificate, the sheet says it is no longer connected and has no rows or serial.
  auto details = detailsState(s, englishFormats());
  EXPECT_FALSE(details.connected);
  EXPECT_TRUE(details.rows.empty());
  EXPECT_EQ(details.serialNumber, nullopt);

  s.certificate = certificateValidUntil(today + 24h, "client_authentication");
  details = detailsState(s, englishFormats());
  EXPECT_TRUE(details.connected);
  // The serial is the certificate's own, in upper-case hex with no prefix.
  EXPECT_EQ(details.serialNumber, "1234AB");
  ASSERT_FALSE(details.rows.empty());
  EXPECT_EQ(details.rows.front(), (DetailRowState{"Holder", "Ada Lovelace"}));
  EXPECT_EQ(details.rows.back(), (DetailRowState{"Use", "Authentication"}));
  // viewState works out the sheet even though nothing opens it, and its result must match
  // detailsState.
  EXPECT_EQ(viewState(s).details, details);
}

// ---- Removal and help ----------------------------------------------------------------------------

TEST(RemovalSheet, Phases) {
  struct Row {
    const char* name;
    bool removalReady;
    bool preparing;
    bool busy;
    std::optional<std::string> error;
    RemovalState state;
  };
  const std::string before = std::string(texts::removeExplanation);
  const std::string after = std::string(texts::removedExplanation);
  const std::string failure = "The system could not remove the background item. Keep the app installed and try again.";
  // removalReady picks the after phase. Preparing disables closing and shows the spinner. Busy or
  // preparing disables disconnect. An error message is carried in either phase.
  const Row rows[] = {
      {"before", false, false, false, nullopt,
       {RemovalPhase::before, "Remove from this computer", Symbol::shippingbox, before, "Cancel", true, false, true,
        nullopt}},
      {"before, busy with something else", false, false, true, nullopt,
       {RemovalPhase::before, "Remove from this computer", Symbol::shippingbox, before, "Cancel", true, false, false,
        nullopt}},
      {"preparing", false, true, true, nullopt,
       {RemovalPhase::before, "Remove from this computer", Symbol::shippingbox, before, "Cancel", false, true, false,
        nullopt}},
      {"back before, with the failure", false, false, false, failure,
       {RemovalPhase::before, "Remove from this computer", Symbol::shippingbox, before, "Cancel", true, false, true,
        failure}},
      {"after", true, false, false, nullopt,
       {RemovalPhase::after, "Certificate integration removed", Symbol::checkmarkCircle, after, "Done", true, false,
        true, nullopt}},
      {"after, a quit that failed", true, false, false, "Corvanta Sign could not finish disconnecting.",
       {RemovalPhase::after, "Certificate integration removed", Symbol::checkmarkCircle, after, "Done", true, false,
        true, "Corvanta Sign could not finish disconnecting."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = signedIn();
    s.removalReady = row.removalReady;
    s.preparingRemoval = row.preparing;
    s.busy = row.busy;
    s.errorMessage = row.error;
    EXPECT_EQ(removalState(s), row.state);
  }
}

TEST(HelpSheet, VersionLine) {
  EXPECT_EQ(helpVersionText("1.4.2"), "Beta 1.4.2");
  // Without a version, the prefix and its trailing space are kept.
  EXPECT_EQ(helpVersionText(nullopt), "Beta ");
}

}  // namespace
}  // namespace corvanta::presenter
