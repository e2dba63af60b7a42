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

  friend bool operator==(const ViewState&, const ViewState&) = default;
};

}  // namespace corvanta
