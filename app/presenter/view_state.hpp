#pragma once

#include "app/presenter/symbol.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta {

// What the status block or the attention box offers below its text.
enum class PrimaryActions : std::uint8_t {
  // "Quit this copy".
  quitThisCopy,
  // "Show app folder" and "Quit Corvanta Sign".
  removalDone,
  // The spinner, and "Cancel" where cancelling is safe.
  connecting,
  // "Sign in to Corvanta".
  signIn,
  // Nothing: the certificate is in use.
  none,
  // "Refresh certificate".
  refreshCertificate,
  // "Resume" or "Try again", and "Open System Settings" where the background item waits for approval.
  attention,
};

struct ActionsState {
  PrimaryActions kind = PrimaryActions::none;
  // connecting: whether "Cancel" is offered.
  bool cancelShown = false;
  // attention: the primary button's text and state, and whether the settings button is shown.
  std::string attentionPrimaryText;
  bool attentionPrimaryEnabled = false;
  bool openSystemSettingsShown = false;

  friend bool operator==(const ActionsState&, const ActionsState&) = default;
};

struct StatusBlockState {
  std::string title;
  std::string subtitle;
  Symbol symbol = Symbol::keyHorizontal;
  // The symbol in the accent colour; in the secondary text colour otherwise.
  bool symbolAccent = false;
  // Absent while the certificate is in use.
  std::optional<ActionsState> actions;

  friend bool operator==(const StatusBlockState&, const StatusBlockState&) = default;
};

struct AttentionState {
  // The paused row ("Certificate disconnected…" and a "Resume" link) instead of text and actions.
  bool disconnectedRow = false;
  bool resumeEnabled = false;
  std::string text;
  ActionsState actions;

  friend bool operator==(const AttentionState&, const AttentionState&) = default;
};

struct LastRequestState {
  std::string text;
  Symbol symbol = Symbol::checkmarkCircle;
  bool symbolAccent = false;

  friend bool operator==(const LastRequestState&, const LastRequestState&) = default;
};

enum class MenuCommand : std::uint8_t {
  howToUse,
  pauseCertificate,
  resumeCertificate,
  refreshAccount,
  refreshAllowances,
  signOut,
  removeFromHere,
};

// One row of the "More options" menu: a command, or a divider when command is empty.
struct MenuEntry {
  std::optional<MenuCommand> command;
  std::string text;
  bool enabled = false;

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// ---- Account and allowances ----------------------------------------------------------------------

struct RoleRowState {
  std::string id;
  std::string text;
  Symbol symbol = Symbol::building2;
  bool selected = false;

  friend bool operator==(const RoleRowState&, const RoleRowState&) = default;
};

struct AccountState {
  std::string title;
  // Empty while no role is chosen: the row keeps its second line.
  std::string subtitle;
  Symbol symbol = Symbol::building2;
  // With two roles or more the row is a button that opens the picker.
  bool pickerOffered = false;
  bool buttonEnabled = false;
  // What assistive technology reads as the button's value.
  std::string accessibilityValue;
  std::vector<RoleRowState> roles;

  friend bool operator==(const AccountState&, const AccountState&) = default;
};

enum class AllowancesKind : std::uint8_t { hidden, loading, unavailable, loaded };

struct AllowanceRowState {
  std::string title;
  std::string value;
  bool checkmark = false;
  // The row is read as one element.
  std::string accessibleName;

  friend bool operator==(const AllowanceRowState&, const AllowanceRowState&) = default;
};

struct AllowancesState {
  AllowancesKind kind = AllowancesKind::hidden;
  std::vector<AllowanceRowState> rows;
  // Below the rows, in this order.
  std::optional<std::string> creditsNote;
  std::optional<std::string> authenticationNote;

  friend bool operator==(const AllowancesState&, const AllowancesState&) = default;
};

// ---- Certificate ---------------------------------------------------------------------------------

// The app's colours by role; the window turns them into the appearance's colours.
enum class Tone : std::uint8_t { secondary, ready, warning };

struct BadgeState {
  std::string word;
  Symbol symbol = Symbol::circleDotted;
  Tone foreground = Tone::secondary;
  Tone fill = Tone::warning;
  double fillOpacity = 0.08;
  std::string accessibleName;

  friend bool operator==(const BadgeState&, const BadgeState&) = default;
};

struct CertificateCardState {
  std::string subject;
  std::optional<std::string> issuer;
  std::string validUntil;
  std::vector<std::string> issues;
  BadgeState badge;

  friend bool operator==(const CertificateCardState&, const CertificateCardState&) = default;
};

struct DetailRowState {
  std::string label;
  std::string value;

  friend bool operator==(const DetailRowState&, const DetailRowState&) = default;
};

struct DetailsState {
  // False: the sheet says the certificate is no longer connected.
  bool connected = false;
  std::vector<DetailRowState> rows;
  std::optional<std::string> serialNumber;

  friend bool operator==(const DetailsState&, const DetailsState&) = default;
};

// ---- Removal -------------------------------------------------------------------------------------

enum class RemovalPhase : std::uint8_t { before, after };

struct RemovalState {
  RemovalPhase phase = RemovalPhase::before;
  std::string title;
  Symbol symbol = Symbol::shippingbox;
  std::string explanation;
  std::string closingText;
  // While the removal prepares, the sheet cannot be closed in any way.
  bool closingEnabled = true;
  bool spinnerShown = false;
  bool disconnectEnabled = false;
  std::optional<std::string> error;

  friend bool operator==(const RemovalState&, const RemovalState&) = default;
};

// Everything the window shows, worked out from one snapshot. A section that is absent is hidden,
// not shown empty.
struct ViewState {
  std::optional<StatusBlockState> statusBlock;
  std::optional<std::string> errorBanner;
  bool certificateCardShown = false;
  bool accountBlockShown = false;
  // The hairline above the account block, drawn when a certificate card is above it.
  bool accountDividerShown = false;
  std::optional<AttentionState> attention;
  std::optional<LastRequestState> lastRequest;
  std::vector<MenuEntry> menu;
  // With the account block.
  std::optional<AccountState> account;
  AllowancesState allowances;
  // With the certificate card.
  std::optional<CertificateCardState> certificateCard;
  // The sheets' content, worked out whether they are open or not.
  DetailsState details;
  RemovalState removal;

  friend bool operator==(const ViewState&, const ViewState&) = default;
};

}  // namespace corvanta
