#pragma once

#include "connection/certificate/public_certificate.hpp"
#include "connection/service/account_profile.hpp"
#include "connection/service/account_role.hpp"
#include "connection/service/role_allowances.hpp"
#include "sign-core/signing_attribution.hpp"
#include "token-support/wire/token_owner_reply_status.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta {

class AppModel;

// The model's properties that the window reads, copied at one moment, and the time they are
// judged at. The window's whole content is a function of one snapshot (see presenter.hpp), so a
// test can show any state without driving a model there.
struct ViewSnapshot {
  std::chrono::system_clock::time_point now{};

  std::optional<AccountProfile> account;
  std::vector<AccountRole> roles;
  std::string selectedRoleID;
  // The certificate the model offers (its collection's), if any.
  std::optional<PublicCertificate> certificate;
  std::optional<RoleAllowances> allowances;
  bool allowancesLoading = false;
  bool allowancesUnavailable = false;
  bool busy = true;
  bool startupComplete = false;
  bool installationBlocked = false;
  bool installationUpdating = false;
  bool preparingRemoval = false;
  bool removalReady = false;
  std::string status;
  std::optional<std::string> errorMessage;
  bool tokenEnabled = false;
  bool tokenPaused = false;
  std::string tokenStatus;
  std::int64_t browserRequests = 0;
  std::int64_t browserSignatures = 0;
  std::optional<TokenOwnerReplyStatus> browserResult;
  std::optional<SigningAttribution> lastUsageHint;
  bool backgroundApprovalRequired = false;
};

// Reads the model; call it on the model's main executor.
ViewSnapshot snapshotOf(const AppModel& model, std::chrono::system_clock::time_point now);

}  // namespace corvanta
