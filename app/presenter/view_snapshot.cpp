/*
 * Copies each model property the window reads into a ViewSnapshot value, stamped with the time the
 * caller passes, so the presenter works from one fixed moment instead of the live model.
 */
#include "app/presenter/view_snapshot.hpp"

#include "app/model/app_model.hpp"

namespace corvanta {

// The caller supplies now instead of the function reading the clock, so expiry and similar
// judgements use a time the caller controls.
ViewSnapshot snapshotOf(const AppModel& model, std::chrono::system_clock::time_point now) {
  ViewSnapshot s;
  s.now = now;
  s.account = model.account();
  s.roles = model.roles();
  s.selectedRoleID = model.selectedRoleID();
  s.certificate = model.certificate();
  s.allowances = model.allowances();
  s.allowancesLoading = model.allowancesLoading();
  s.allowancesUnavailable = model.allowancesUnavailable();
  s.busy = model.busy();
  s.startupComplete = model.startupComplete();
  s.installationBlocked = model.installationBlocked();
  s.installationUpdating = model.installationUpdating();
  s.preparingRemoval = model.preparingRemoval();
  s.removalReady = model.removalReady();
  s.status = model.status();
  s.errorMessage = model.errorMessage();
  s.tokenEnabled = model.tokenEnabled();
  s.tokenPaused = model.tokenPaused();
  s.tokenStatus = model.tokenStatus();
  s.browserRequests = model.browserRequests();
  s.browserSignatures = model.browserSignatures();
  s.browserResult = model.browserResult();
  s.lastUsageHint = model.lastUsageHint();
  s.backgroundApprovalRequired = model.backgroundApprovalRequired();
  return s;
}

}  // namespace corvanta
