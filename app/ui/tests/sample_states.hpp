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

inline const std::chrono::system_clock::time_point sampleToday =
    std::chrono::sys_days{std::chrono::year{2031} / 6 / 15} + 12h;

inline PublicCertificate sampleCertificate(bool expired) {
  platform::security::testing::CertificateOptions options;
  options.notBefore = sampleToday - std::chrono::hours(24 * 30);
  options.notAfter = expired ? sampleToday - 1h : sampleToday + std::chrono::hours(24 * 365);
  auto der = platform::security::testing::sharedTestKeys().p256.selfSignedCertificate(options);
  CertificateProfile profile(der);
  return PublicCertificate("cert-1", "document_signing", der, "", std::move(profile));
}

struct SampleState {
  std::string name;
  ViewSnapshot snapshot;
};

inline std::vector<SampleState> sampleStates() {
  ViewSnapshot idle;
  idle.now = sampleToday;
  idle.busy = false;
  idle.startupComplete = true;
  idle.status = std::string(app_texts::connectAccount);
  idle.tokenStatus = std::string(app_texts::signInToUse);

  auto signedIn = idle;
  signedIn.account = AccountProfile("user-1", "Ada Lovelace", std::nullopt);
  auto withCertificate = signedIn;
  withCertificate.certificate = sampleCertificate(false);

  std::vector<SampleState> states;
  auto add = [&states](std::string name, ViewSnapshot snapshot) { states.push_back({std::move(name), std::move(snapshot)}); };

  auto startUp = idle;
  startUp.busy = true;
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
  ready.browserResult = TokenOwnerReplyStatus::success;
  add("ready", ready);

  auto paused = withCertificate;
  paused.tokenPaused = true;
  paused.tokenStatus = std::string(app_texts::certificatePaused);
  add("paused", paused);

  auto failed = withCertificate;
  failed.tokenStatus = std::string(app_texts::approvalRequiredToken);
  failed.backgroundApprovalRequired = true;
  add("publication-failed", failed);

  auto none = signedIn;
  none.status = std::string(app_texts::noCertificateForAccount);
  add("no-certificate", none);

  auto issues = signedIn;
  issues.certificate = sampleCertificate(true);
  add("certificate-with-issues", issues);

  auto blocked = idle;
  blocked.installationBlocked = true;
  blocked.startupComplete = false;
  blocked.status = std::string(app_texts::anotherCopyOpen);
  add("blocked-copy", blocked);

  auto preparing = idle;
  preparing.busy = preparing.preparingRemoval = true;
  preparing.status = std::string(app_texts::removingIntegration);
  add("removal-preparing", preparing);

  auto removed = idle;
  removed.removalReady = true;
  removed.status = std::string(app_texts::integrationRemoved);
  add("removal-ready", removed);

  auto error = idle;
  error.status = std::string(app_texts::notConnected);
  error.errorMessage = "The sign-in response could not be verified. Please sign in again. <b>x</b> & more";
  add("error-banner", error);
  return states;
}

}  // namespace corvanta::ui::testing
