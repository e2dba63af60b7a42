#pragma once

#include "app/presenter/view_snapshot.hpp"
#include "app/presenter/view_state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::presenter {

// The window's content as pure functions of a snapshot of the model. The first matching row of
// each table wins; the order of the rows is the rule.

bool certificateExists(const ViewSnapshot& snapshot);
// A certificate exists and is not usable at the snapshot's time.
bool hasIssues(const ViewSnapshot& snapshot);

std::string statusTitle(const ViewSnapshot& snapshot);
std::string statusSubtitle(const ViewSnapshot& snapshot);
Symbol statusSymbol(const ViewSnapshot& snapshot);
PrimaryActions primaryActionsKind(const ViewSnapshot& snapshot);
ActionsState primaryActions(const ViewSnapshot& snapshot);

bool statusBlockShown(const ViewSnapshot& snapshot);
bool attentionShown(const ViewSnapshot& snapshot);
bool lastRequestShown(const ViewSnapshot& snapshot);

std::vector<MenuEntry> menuEntries(const ViewSnapshot& snapshot);

// ---- Account and allowances ----------------------------------------------------------------------

// The first role whose id is the selected one; none when no role has it.
const AccountRole* selectedRole(const ViewSnapshot& snapshot);
// The label of a company role's kind: "Administrator" for "admin" in any letter case, else the
// role's name or code with underscores as spaces, each word capitalised.
std::string roleKindLabel(const AccountRole& role);
// Each word's first character upper case and the rest lower case; words end at a space, a tab or
// a line end.
std::string capitalized(const std::string& text);
std::string accountTitle(const ViewSnapshot& snapshot);
std::string accountSubtitle(const ViewSnapshot& snapshot);
AccountState accountState(const ViewSnapshot& snapshot);

// How numbers and dates read in the user's locale and time zone. The window passes its toolkit's;
// the default is the English of the United States in UTC.
struct ViewFormats {
  std::function<std::string(std::int64_t)> number;
  // A date alone ("Jan 5, 2026") and with the time ("Jan 5, 2026 at 3:04 PM").
  std::function<std::string(std::chrono::sys_seconds)> date;
  std::function<std::string(std::chrono::sys_seconds)> dateTime;
};
ViewFormats englishFormats();

AllowancesState allowancesState(const ViewSnapshot& snapshot, const ViewFormats& formats);

// ---- Certificate ---------------------------------------------------------------------------------

std::string certificateStatusWord(const ViewSnapshot& snapshot);
BadgeState certificateBadge(const ViewSnapshot& snapshot);

// What the details sheet lists of a certificate.
struct CertificateFacts {
  std::string subject;
  std::optional<std::string> issuer;
  std::optional<std::string> identityNumber;
  std::chrono::sys_seconds notBefore{};
  std::chrono::sys_seconds notAfter{};
  std::string algorithmDescription;
  std::string usage;
};
CertificateFacts factsOf(const PublicCertificate& certificate);
std::vector<DetailRowState> detailRows(const CertificateFacts& facts, const ViewFormats& formats);
DetailsState detailsState(const ViewSnapshot& snapshot, const ViewFormats& formats);
std::optional<CertificateCardState> certificateCardState(const ViewSnapshot& snapshot, const ViewFormats& formats);

// ---- Removal and help ----------------------------------------------------------------------------

RemovalState removalState(const ViewSnapshot& snapshot);
// "Beta " and the app's short version, when the build has one.
std::string helpVersionText(const std::optional<std::string>& shortVersion);

ViewState viewState(const ViewSnapshot& snapshot, const ViewFormats& formats = englishFormats());

}  // namespace corvanta::presenter
