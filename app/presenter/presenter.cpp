/*
 * Turns a ViewSnapshot of the model's state into what the window shows, using functions that only
 * read the snapshot. Each picker tests conditions in a fixed priority, and the first match
 * decides. Installation and removal states come first, then busy, then sign-in, then the
 * certificate's state. viewState combines the pickers into one ViewState, and some of them
 * (statusSubtitle, primaryActions) feed both the status block and the attention area.
 */
#include "app/presenter/presenter.hpp"

#include "app/model/app_texts.hpp"
#include "app/presenter/window_texts.hpp"

namespace corvanta::presenter {

namespace texts = window_texts;

namespace {

bool signedOut(const ViewSnapshot& s) { return !s.account.has_value(); }

}  // namespace

bool certificateExists(const ViewSnapshot& s) { return s.certificate.has_value(); }

// True only when a certificate exists and its profile reports at least one issue at the snapshot's
// time s.now.
bool hasIssues(const ViewSnapshot& s) { return s.certificate && !s.certificate->profile().issues(s.now).empty(); }

// First match wins. For example, busy and signed out gives connectingSecurely, while busy with an
// account gives justAMoment. An installation update outranks a blocked copy.
std::string statusTitle(const ViewSnapshot& s) {
  if (s.installationUpdating) return std::string(texts::installationInProgress);
  if (s.installationBlocked) return std::string(texts::alreadyOpen);
  if (s.removalReady) return std::string(texts::readyToRemove);
  if (s.preparingRemoval) return std::string(texts::removingIntegration);
  if (s.busy && signedOut(s)) return std::string(texts::connectingSecurely);
  if (s.busy) return std::string(texts::justAMoment);
  if (signedOut(s)) return std::string(texts::connectToCorvanta);
  if (s.tokenEnabled) return std::string(texts::readyToUse);
  if (!certificateExists(s)) return std::string(texts::noCertificateAvailable);
  if (hasIssues(s)) return std::string(texts::checkYourCertificate);
  if (s.tokenPaused) return std::string(texts::pausedHere);
  return std::string(texts::needsAttention);
}

// Mostly passes the model's own texts through. While busy with a certificate it shows tokenStatus
// instead of status.
std::string statusSubtitle(const ViewSnapshot& s) {
  if (s.installationBlocked || s.removalReady || s.preparingRemoval) return s.status;
  if (s.busy && certificateExists(s)) return s.tokenStatus;
  if (s.busy) return s.status;
  // Only the model's first text is replaced: any other says why the user is signed out.
  if (signedOut(s) && s.status == app_texts::connectAccount) return std::string(texts::signInOnce);
  if (signedOut(s)) return s.status;
  if (s.tokenEnabled) return std::string(texts::availableToSites);
  if (!certificateExists(s)) return std::string(texts::chooseAnotherAccount);
  if (hasIssues(s)) return std::string(texts::cannotBeUsedHere);
  // The fallback: a certificate that is not enabled and has no issues is explained by the model's
  // tokenStatus.
  return s.tokenStatus;
}

// Busy outranks every other state. An account that is neither enabled nor paused gets the
// exclamation mark, and only a signed-out idle state gets the key.
Symbol statusSymbol(const ViewSnapshot& s) {
  if (s.busy) return Symbol::circleDotted;
  if (s.tokenEnabled) return Symbol::checkmarkCircleFill;
  if (s.tokenPaused) return Symbol::pauseCircle;
  if (!signedOut(s)) return Symbol::exclamationmarkCircle;
  return Symbol::keyHorizontal;
}

// A blocked copy is checked before removalReady, so it always offers quitting this copy.
PrimaryActions primaryActionsKind(const ViewSnapshot& s) {
  if (s.installationBlocked) return PrimaryActions::quitThisCopy;
  if (s.removalReady) return PrimaryActions::removalDone;
  if (s.busy) return PrimaryActions::connecting;
  if (signedOut(s)) return PrimaryActions::signIn;
  if (s.tokenEnabled) return PrimaryActions::none;
  if (!certificateExists(s)) return PrimaryActions::refreshCertificate;
  return PrimaryActions::attention;
}

ActionsState primaryActions(const ViewSnapshot& s) {
  ActionsState actions;
  actions.kind = primaryActionsKind(s);
  if (actions.kind == PrimaryActions::connecting) {
    // Cancelling signs out, which must not run before the start-up checks are done: it would end
    // the busy state they hold and let a sign-in race the start-up's last writes.
    actions.cancelShown = signedOut(s) && !s.preparingRemoval && s.startupComplete;
  } else if (actions.kind == PrimaryActions::attention) {
    // The attention button reads resume when paused and try again otherwise. It is enabled only
    // for a certificate without issues.
    actions.attentionPrimaryText = std::string(s.tokenPaused ? texts::resume : texts::tryAgain);
    actions.attentionPrimaryEnabled = certificateExists(s) && !hasIssues(s);
    // The system-settings button appears only when the model reports that background approval is
    // required.
    actions.openSystemSettingsShown = s.backgroundApprovalRequired;
  }
  return actions;
}

// The status block replaces the certificate view when there is no certificate, or during a
// blocked, removing or removal-ready state.
bool statusBlockShown(const ViewSnapshot& s) {
  return !certificateExists(s) || s.installationBlocked || s.removalReady || s.preparingRemoval;
}

bool attentionShown(const ViewSnapshot& s) {
  // Shown only for an existing certificate that is not enabled, outside the blocked and removal
  // states.
  return certificateExists(s) && !s.tokenEnabled && !s.installationBlocked && !s.removalReady && !s.preparingRemoval;
}

bool lastRequestShown(const ViewSnapshot& s) {
  return !s.installationBlocked && !s.removalReady && s.tokenEnabled && s.browserResult.has_value();
}

std::vector<MenuEntry> menuEntries(const ViewSnapshot& s) {
  std::vector<MenuEntry> menu;
  const auto add = [&menu](MenuCommand command, std::string_view text, bool enabled) {
    menu.push_back(MenuEntry{command, std::string(text), enabled});
  };
  // A divider is an entry with no command, empty text and disabled.
  const auto divider = [&menu] { menu.push_back(MenuEntry{std::nullopt, "", false}); };

  add(MenuCommand::howToUse, texts::howToUse, true);
  if (s.account) {
    divider();
    if (s.tokenEnabled) {
      add(MenuCommand::pauseCertificate, texts::pauseCertificate, !s.busy);
    } else if (s.tokenPaused) {
      add(MenuCommand::resumeCertificate, texts::resumeCertificate, !s.busy);
    }
    add(MenuCommand::refreshAccount, texts::refreshAccount, !s.busy);
    add(MenuCommand::refreshAllowances, texts::refreshAllowances, !s.busy && !s.allowancesLoading);
    add(MenuCommand::signOut, texts::signOut, !s.busy);
  }
  divider();
  // The removal entry is always listed, but it is disabled while busy or when this copy is
  // blocked.
  add(MenuCommand::removeFromHere, texts::removeFromHere, !s.busy && !s.installationBlocked);
  return menu;
}

ViewState viewState(const ViewSnapshot& s, const ViewFormats& formats) {
  ViewState state;
  if (statusBlockShown(s)) {
    StatusBlockState block;
    block.title = statusTitle(s);
    block.subtitle = statusSubtitle(s);
    block.symbol = statusSymbol(s);
    // The accent marks only an enabled certificate, and then the actions stay at their defaults.
    block.symbolAccent = s.tokenEnabled;
    if (!s.tokenEnabled) {
      block.actions = primaryActions(s);
    }
    state.statusBlock = std::move(block);
  }
  state.errorBanner = s.errorMessage;
  state.certificateCardShown = certificateExists(s);
  state.accountBlockShown = s.account.has_value();
  // The divider appears only between the account block and the certificate card when both are
  // shown.
  state.accountDividerShown = state.accountBlockShown && certificateExists(s);
  if (attentionShown(s)) {
    AttentionState attention;
    // A paused, idle certificate gets the disconnected row with its resume button. Otherwise the
    // attention area reuses the status block's subtitle and actions.
    attention.disconnectedRow = s.tokenPaused && !s.busy;
    if (attention.disconnectedRow) {
      attention.resumeEnabled = certificateExists(s) && !hasIssues(s);
    } else {
      attention.text = statusSubtitle(s);
      attention.actions = primaryActions(s);
    }
    state.attention = std::move(attention);
  }
  if (lastRequestShown(s)) {
    // Any result other than success counts as incomplete and shows the retry symbol without the
    // accent.
    if (*s.browserResult == TokenOwnerReplyStatus::success) {
      state.lastRequest = LastRequestState{std::string(texts::lastRequestCompleted), Symbol::checkmarkCircle, true};
    } else {
      state.lastRequest = LastRequestState{std::string(texts::lastRequestIncomplete), Symbol::arrowClockwise, false};
    }
  }
  state.menu = menuEntries(s);
  if (state.accountBlockShown) {
    state.account = accountState(s);
  }
  state.allowances = allowancesState(s, formats);
  state.certificateCard = certificateCardState(s, formats);
  state.details = detailsState(s, formats);
  state.removal = removalState(s);
  return state;
}

}  // namespace corvanta::presenter
