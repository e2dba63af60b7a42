/*
 * Table tests for the presenter. Each case starts from idle(), a signed-out model after start-up
 * at a fixed moment, changes only what it names, and checks what the presenter derives: status
 * title, subtitle, symbol and actions, the sections viewState shows, the last-request line and the
 * menu. Certificates are self-signed with a shared test key, so expiry depends only on the
 * snapshot's time. Rows run under SCOPED_TRACE, so a failure names its row. Two last tests check
 * that model texts reach the state unchanged and that each symbol name leads back to its symbol.
 */
#include "app/presenter/presenter.hpp"

#include "app/model/app_texts.hpp"
#include "app/presenter/window_texts.hpp"
#include "connection/certificate/certificate_profile.hpp"
#include "platform/security/testing/shared_test_keys.hpp"
#include "platform/security/testing/test_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvanta {
namespace {

using namespace std::chrono_literals;
namespace texts = window_texts;
using Date = std::chrono::system_clock::time_point;

// A fixed moment at midday, so no result depends on the clock the tests run under.
const Date today = std::chrono::sys_days{std::chrono::year{2031} / 6 / 15} + 12h;

// Valid from thirty days before today until notAfter, signed with the shared P-256 test key, with
// the document-signing usage and the id "cert-1".
PublicCertificate certificateValidUntil(Date notAfter) {
  platform::security::testing::CertificateOptions options;
  options.notBefore = today - std::chrono::hours(24 * 30);
  options.notAfter = notAfter;
  auto der = platform::security::testing::sharedTestKeys().p256.selfSignedCertificate(options);
  CertificateProfile profile(der);
  // The profile is read from the same DER bytes the certificate carries.
  return PublicCertificate("cert-1", "document_signing", der, "", std::move(profile));
}

const PublicCertificate& usable() {
  // A function-local static, so each certificate is made once and shared by every test; this one
  // stays valid for a year after today.
  static const PublicCertificate certificate = certificateValidUntil(today + std::chrono::hours(24 * 365));
  return certificate;
}
const PublicCertificate& expired() {
  // Expired an hour before today, so it has issues at the snapshot's time from the start.
  static const PublicCertificate certificate = certificateValidUntil(today - 1h);
  return certificate;
}

// Any status other than the connect-account one; while signed out it becomes the subtitle.
const std::string otherStatus = "Your sign-in session ended. Sign in again to use your certificate.";

// Start from an idle model after start-up, signed out; each row changes what it names.
ViewSnapshot idle() {
  // Signed out, idle and with start-up done; the status is the connect-account text, which the
  // signed-out row turns into the invitation.
  ViewSnapshot s;
  s.now = today;
  s.busy = false;
  s.startupComplete = true;
  s.status = std::string(app_texts::connectAccount);
  s.tokenStatus = std::string(app_texts::signInToUse);
  return s;
}

// Each row gets its own copy of idle(), so no change leaks from one row into another.
ViewSnapshot with(const std::function<void(ViewSnapshot&)>& change) {
  auto s = idle();
  change(s);
  return s;
}

// An account but no certificate.
void signedIn(ViewSnapshot& s) { s.account = AccountProfile("user-1", "Ada Lovelace", std::nullopt); }
void withCertificate(ViewSnapshot& s) {
  signedIn(s);
  s.certificate = usable();
}
void withExpired(ViewSnapshot& s) {
  signedIn(s);
  s.certificate = expired();
}

// One case of the status tables, with the values that all four status functions must give for it.
struct StatusRow {
  const char* name;
  ViewSnapshot snapshot;
  std::string title;
  std::string subtitle;
  Symbol symbol;
  PrimaryActions actions;
};

// The rows follow the order of the presenter's tables, so each one also shows that the rows above
// it do not match first.
TEST(Presenter, StatusBlockFollowsTheFirstMatchingRowOfEachTable) {
  const std::string tokenStatus = "token status text";
  const StatusRow rows[] = {
      {"installation under way, also blocked",
       with([](ViewSnapshot& s) {
         // Both installation flags are set; an update in progress wins over the block.
         s.installationUpdating = s.installationBlocked = true;
         s.status = std::string(app_texts::finishInstalling);
       }),
       std::string(texts::installationInProgress), std::string(app_texts::finishInstalling), Symbol::keyHorizontal,
       PrimaryActions::quitThisCopy},
      {"blocked while busy",
       with([](ViewSnapshot& s) {
         // The block still gives the title and the quit action, but being busy turns the symbol
         // into the waiting one.
         s.installationBlocked = s.busy = true;
         s.status = std::string(app_texts::anotherCopyOpen);
       }),
       std::string(texts::alreadyOpen), std::string(app_texts::anotherCopyOpen), Symbol::circleDotted,
       PrimaryActions::quitThisCopy},
      {"removal ready",
       with([](ViewSnapshot& s) {
         // Removal ready gives its own title while keeping the model's status as the subtitle.
         s.removalReady = true;
         s.status = std::string(app_texts::integrationRemoved);
       }),
       std::string(texts::readyToRemove), std::string(app_texts::integrationRemoved), Symbol::keyHorizontal,
       PrimaryActions::removalDone},
      {"preparing removal, busy",
       with([](ViewSnapshot& s) {
         // Preparing a removal outranks the plain busy case for the title, while the actions are
         // the connecting ones.
         s.preparingRemoval = s.busy = true;
         s.status = std::string(app_texts::removingIntegration);
       }),
       std::string(texts::removingIntegration), std::string(app_texts::removingIntegration), Symbol::circleDotted,
       PrimaryActions::connecting},
      {"busy and signed out: the model's status",
       with([](ViewSnapshot& s) {
         // Busy while signed out: the subtitle is the model's status, here the wait for the
         // browser.
         s.busy = true;
         s.status = std::string(app_texts::continueInBrowser);
       }),
       std::string(texts::connectingSecurely), std::string(app_texts::continueInBrowser), Symbol::circleDotted,
       PrimaryActions::connecting},
      {"busy with a certificate: the token status",
       with([&](ViewSnapshot& s) {
         // With a certificate, busy shows the token status, and the model's status goes unused.
         withCertificate(s);
         s.busy = true;
         s.tokenStatus = tokenStatus;
       }),
       std::string(texts::justAMoment), tokenStatus, Symbol::circleDotted, PrimaryActions::connecting},
      {"busy, signed in, no certificate: the model's status",
       with([](ViewSnapshot& s) {
         // Signed in without a certificate: busy falls back to the model's status.
         signedIn(s);
         s.busy = true;
         s.status = std::string(app_texts::loadingCertificate);
       }),
       std::string(texts::justAMoment), std::string(app_texts::loadingCertificate), Symbol::circleDotted,
       PrimaryActions::connecting},
      {"signed out with the first status: the invitation", idle(), std::string(texts::connectToCorvanta),
       std::string(texts::signInOnce), Symbol::keyHorizontal, PrimaryActions::signIn},
      {"signed out with another status: that status",
       with([](ViewSnapshot& s) { s.status = otherStatus; }), std::string(texts::connectToCorvanta), otherStatus,
       Symbol::keyHorizontal, PrimaryActions::signIn},
      {"signed out, the first status with a trailing space is another status",
       with([](ViewSnapshot& s) { s.status = std::string(app_texts::connectAccount) + " "; }),
       std::string(texts::connectToCorvanta), std::string(app_texts::connectAccount) + " ", Symbol::keyHorizontal,
       PrimaryActions::signIn},
      {"ready",
       with([](ViewSnapshot& s) {
         // A usable certificate that is enabled is the only row with no primary actions.
         withCertificate(s);
         s.tokenEnabled = true;
       }),
       std::string(texts::readyToUse), std::string(texts::availableToSites), Symbol::checkmarkCircleFill,
       PrimaryActions::none},
      {"signed in without a certificate", with(signedIn), std::string(texts::noCertificateAvailable),
       std::string(texts::chooseAnotherAccount), Symbol::exclamationmarkCircle, PrimaryActions::refreshCertificate},
      {"paused with an expired certificate",
       with([](ViewSnapshot& s) {
         // Issues outrank the pause: an expired certificate gives the certificate-check title, not
         // the paused one.
         withExpired(s);
         s.tokenPaused = true;
       }),
       std::string(texts::checkYourCertificate), std::string(texts::cannotBeUsedHere), Symbol::pauseCircle,
       PrimaryActions::attention},
      {"paused",
       with([](ViewSnapshot& s) {
         // Paused with a usable certificate shows the token status under the paused title.
         withCertificate(s);
         s.tokenPaused = true;
         s.tokenStatus = std::string(app_texts::certificatePaused);
       }),
       std::string(texts::pausedHere), std::string(app_texts::certificatePaused), Symbol::pauseCircle,
       PrimaryActions::attention},
      {"publication failed",
       with([](ViewSnapshot& s) {
         // Neither enabled nor paused, with a usable certificate: the general attention title over
         // the token status.
         withCertificate(s);
         s.tokenStatus = std::string(app_texts::publicationFailed);
       }),
       std::string(texts::needsAttention), std::string(app_texts::publicationFailed), Symbol::exclamationmarkCircle,
       PrimaryActions::attention},
  };
  // Checks the four status functions on every row under its name.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(presenter::statusTitle(row.snapshot), row.title);
    EXPECT_EQ(presenter::statusSubtitle(row.snapshot), row.subtitle);
    EXPECT_EQ(presenter::statusSymbol(row.snapshot), row.symbol);
    EXPECT_EQ(presenter::primaryActionsKind(row.snapshot), row.actions);
  }
}

TEST(Presenter, ACertificateExpiresAtTheSnapshotsTime) {
  // The usable certificate with neither flag set gives the general attention title.
  auto s = with([](ViewSnapshot& s) { withCertificate(s); });
  EXPECT_EQ(presenter::statusTitle(s), texts::needsAttention);
  // Four hundred days on, the same certificate is past its end, so the title changes with no
  // change to the certificate.
  s.now = today + std::chrono::hours(24 * 400);
  EXPECT_TRUE(presenter::hasIssues(s));
  EXPECT_EQ(presenter::statusTitle(s), texts::checkYourCertificate);
}

struct ActionsRow {
  const char* name;
  ViewSnapshot snapshot;
  ActionsState actions;
};

// ActionsState is compared whole; the helpers fill its fields by position.
TEST(Presenter, PrimaryActionsDetails) {
  // Connecting actions differ only in whether Cancel is offered; the text is empty and the other
  // two flags are false.
  const auto connecting = [](bool cancel) { return ActionsState{PrimaryActions::connecting, cancel, "", false, false}; };
  // Attention actions carry their button text, whether that button is enabled, and whether
  // settings are offered too.
  const auto attention = [](const char* text, bool enabled, bool settings) {
    return ActionsState{PrimaryActions::attention, false, text, enabled, settings};
  };
  const ActionsRow rows[] = {
      // Cancelling during the start-up checks would end their busy state and let a sign-in race them.
      {"start-up: no Cancel", with([](ViewSnapshot& s) {
         // Busy before start-up is done: Cancel is withheld.
         s.busy = true;
         s.startupComplete = false;
       }),
       connecting(false)},
      {"waiting for the browser: Cancel", with([](ViewSnapshot& s) { s.busy = true; }), connecting(true)},
      {"signed in and busy: no Cancel", with([](ViewSnapshot& s) {
         // Busy once signed in: no Cancel either.
         signedIn(s);
         s.busy = true;
       }),
       connecting(false)},
      {"preparing removal: no Cancel", with([](ViewSnapshot& s) {
         // Busy while a removal is prepared: no Cancel.
         s.busy = s.preparingRemoval = true;
       }),
       connecting(false)},
      {"paused: Resume", with([](ViewSnapshot& s) {
         withCertificate(s);
         // A paused, usable certificate offers Resume, enabled.
         s.tokenPaused = true;
       }),
       attention("Resume", true, false)},
      {"failed: Try again", with(withCertificate), attention("Try again", true, false)},
      {"expired: disabled", with(withExpired), attention("Try again", false, false)},
      {"approval required: settings too", with([](ViewSnapshot& s) {
         withCertificate(s);
         // Needing background approval adds the settings action to Try again.
         s.backgroundApprovalRequired = true;
       }),
       attention("Try again", true, true)},
  };
  // Each row's full actions state is compared under its name.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(presenter::primaryActions(row.snapshot), row.actions);
  }
}

// For each row, whether each section is expected; statusActions counts only when the status block
// shows.
struct SectionsRow {
  const char* name;
  ViewSnapshot snapshot;
  bool status;
  bool card;
  bool account;
  bool divider;
  bool attention;
  bool lastRequest;
  bool statusActions;
};

TEST(Presenter, SectionsShownPerState) {
  const SectionsRow rows[] = {
      {"signed out", idle(), true, false, false, false, false, false, true},
      {"ready, no request yet", with([](ViewSnapshot& s) {
         // Ready with no request yet: the card, account and divider show, but no last-request
         // line.
         withCertificate(s);
         s.tokenEnabled = true;
       }),
       false, true, true, true, false, false, false},
      {"ready after a request", with([](ViewSnapshot& s) {
         withCertificate(s);
         s.tokenEnabled = true;
         // The same after a successful request, which adds the last-request line.
         s.browserResult = TokenOwnerReplyStatus::success;
       }),
       false, true, true, true, false, true, false},
      {"paused", with([](ViewSnapshot& s) {
         withCertificate(s);
         s.tokenPaused = true;
         // Paused: the attention box replaces the last-request line, even after a successful
         // request.
         s.browserResult = TokenOwnerReplyStatus::success;
       }),
       false, true, true, true, true, false, false},
      {"no usable certificate", with(signedIn), true, false, true, false, false, false, true},
      {"blocked with a certificate", with([](ViewSnapshot& s) {
         withCertificate(s);
         // A block brings the status block back beside the card, and hides the attention box and
         // the last-request line.
         s.installationBlocked = true;
         s.tokenEnabled = true;
         s.browserResult = TokenOwnerReplyStatus::success;
       }),
       true, true, true, true, false, false, false},
      {"removal ready", with([](ViewSnapshot& s) { s.removalReady = true; }), true, false, false, false, false,
       false, true},
      {"preparing removal with a certificate", with([](ViewSnapshot& s) {
         withCertificate(s);
         // Preparing a removal with a certificate: the status block with its actions, shown beside
         // the card.
         s.preparingRemoval = s.busy = true;
       }),
       true, true, true, true, false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Uses the default English formats.
    const auto state = presenter::viewState(row.snapshot);
    EXPECT_EQ(state.statusBlock.has_value(), row.status);
    EXPECT_EQ(state.certificateCardShown, row.card);
    EXPECT_EQ(state.accountBlockShown, row.account);
    EXPECT_EQ(state.accountDividerShown, row.divider);
    EXPECT_EQ(state.attention.has_value(), row.attention);
    EXPECT_EQ(state.lastRequest.has_value(), row.lastRequest);
    // Holds in every row, whatever the other expectations.
    EXPECT_FALSE(state.statusBlock && state.attention) << "the status block and the attention box never together";
    if (state.statusBlock) {
      // The actions are checked only when there is a status block to hold them.
      EXPECT_EQ(state.statusBlock->actions.has_value(), row.statusActions);
    }
  }
}

TEST(Presenter, AttentionBoxShowsThePausedRowOnlyWhenIdle) {
  auto paused = with([](ViewSnapshot& s) {
    withCertificate(s);
    s.tokenPaused = true;
  });
  auto state = presenter::viewState(paused);
  // Idle and paused with a usable certificate: the box shows the disconnected row, with Resume
  // enabled.
  ASSERT_TRUE(state.attention);
  EXPECT_TRUE(state.attention->disconnectedRow);
  EXPECT_TRUE(state.attention->resumeEnabled);

  // An expired certificate keeps the row but disables Resume.
  paused.certificate = expired();
  EXPECT_FALSE(presenter::viewState(paused).attention->resumeEnabled);

  // Busy replaces the row with the token status and connecting actions.
  paused.busy = true;
  state = presenter::viewState(paused);
  EXPECT_FALSE(state.attention->disconnectedRow);
  EXPECT_EQ(state.attention->text, paused.tokenStatus);
  EXPECT_EQ(state.attention->actions.kind, PrimaryActions::connecting);
}

TEST(Presenter, LastRequestLineByResult) {
  auto s = with([](ViewSnapshot& s) {
    withCertificate(s);
    s.tokenEnabled = true;
    s.browserResult = TokenOwnerReplyStatus::success;
  });
  // A success shows the completed line with a checkmark and true.
  EXPECT_EQ(presenter::viewState(s).lastRequest,
            (LastRequestState{std::string(texts::lastRequestCompleted), Symbol::checkmarkCircle, true}));
  // Every other result shows the same incomplete line, with the retry arrow and false.
  for (const auto status : {TokenOwnerReplyStatus::canceled, TokenOwnerReplyStatus::uncertain,
                            TokenOwnerReplyStatus::unavailable}) {
    s.browserResult = status;
    EXPECT_EQ(presenter::viewState(s).lastRequest,
              (LastRequestState{std::string(texts::lastRequestIncomplete), Symbol::arrowClockwise, false}));
  }
}

struct MenuRow {
  const char* name;
  ViewSnapshot snapshot;
  // Texts in order, "-" for a divider, a trailing "!" for a disabled row.
  std::vector<std::string> rows;
};

// Turns a menu into the row strings above, so one comparison checks order, dividers and enabled
// states.
std::vector<std::string> described(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> rows;
  for (const auto& entry : menu) {
    // An entry without a command is a divider.
    rows.push_back(entry.command ? entry.text + (entry.enabled ? "" : "!") : "-");
  }
  return rows;
}

TEST(Presenter, MenuPresenceAndEnabledStates) {
  const std::string help(texts::howToUse), pause(texts::pauseCertificate), resume(texts::resumeCertificate),
      account(texts::refreshAccount), allowances(texts::refreshAllowances), signOut(texts::signOut),
      remove(texts::removeFromHere);
  const MenuRow rows[] = {
      {"signed out", idle(), {help, "-", remove}},
      {"start-up", with([](ViewSnapshot& s) { s.busy = true; }), {help, "-", remove + "!"}},
      {"enabled", with([](ViewSnapshot& s) {
         // Enabled: the pause row, then the account rows.
         withCertificate(s);
         s.tokenEnabled = true;
       }),
       {help, "-", pause, account, allowances, signOut, "-", remove}},
      {"paused", with([](ViewSnapshot& s) {
         withCertificate(s);
         // Paused: the resume row in place of pause.
         s.tokenPaused = true;
       }),
       {help, "-", resume, account, allowances, signOut, "-", remove}},
      {"no usable certificate", with(withExpired), {help, "-", account, allowances, signOut, "-", remove}},
      {"blocked", with([](ViewSnapshot& s) { s.installationBlocked = true; }), {help, "-", remove + "!"}},
      {"busy and enabled", with([](ViewSnapshot& s) {
         // Busy disables every command except the help row.
         withCertificate(s);
         s.tokenEnabled = s.busy = true;
       }),
       {help, "-", pause + "!", account + "!", allowances + "!", signOut + "!", "-", remove + "!"}},
      {"allowances loading only", with([](ViewSnapshot& s) {
         withCertificate(s);
         // Loading allowances disables only their refresh.
         s.tokenEnabled = s.allowancesLoading = true;
       }),
       {help, "-", pause, account, allowances + "!", signOut, "-", remove}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each menu is compared whole, in order, under its row's name.
    EXPECT_EQ(described(presenter::menuEntries(row.snapshot)), row.rows);
  }
}

TEST(Presenter, ModelTextsReachTheStateUnchanged) {
  // Markup and an ampersand in model texts reach the state unchanged; the presenter does no
  // escaping of its own.
  const std::string markup = "<b>x</b> & <i>y</i>";
  auto s = with([&](ViewSnapshot& s) {
    s.errorMessage = markup;
    s.status = markup;
  });
  const auto state = presenter::viewState(s);
  EXPECT_EQ(state.errorBanner, markup);
  EXPECT_EQ(state.statusBlock->subtitle, markup);
}

TEST(Presenter, EverySymbolHasItsOwnName) {
  // Each symbol's name leads back to that same symbol, which holds only if no two names are the
  // same.
  for (std::size_t index = 0; index < symbolNames.size(); ++index) {
    const auto symbol = static_cast<Symbol>(index);
    EXPECT_EQ(symbolNamed(symbolName(symbol)), symbol);
  }
  // A name that is not in the table gives none, even one that starts a longer name.
  EXPECT_FALSE(symbolNamed("key"));
}

}  // namespace
}  // namespace corvanta
