#pragma once

#include "connection/certificate/public_certificate.hpp"
#include "token-support/app/token_signing_activity.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace corvanta {

// Why the launch agent that lets the token extension find the app could not be set up.
class TokenSetupError : public std::exception {
public:
  enum class Case : std::uint8_t { backgroundServiceUnavailable, backgroundApprovalRequired };

  static TokenSetupError backgroundServiceUnavailable(int status) {
    return TokenSetupError(Case::backgroundServiceUnavailable, status);
  }
  static TokenSetupError backgroundApprovalRequired() { return TokenSetupError(Case::backgroundApprovalRequired, 0); }

  Case errorCase() const { return case_; }
  // The raw service status found; meaningful for backgroundServiceUnavailable only.
  int status() const { return status_; }

  const char* what() const noexcept override;

  friend bool operator==(const TokenSetupError& a, const TokenSetupError& b) {
    if (a.case_ != b.case_) return false;
    return a.case_ == Case::backgroundApprovalRequired || a.status_ == b.status_;
  }

private:
  TokenSetupError(Case errorCase, int status) : case_(errorCase), status_(status) {}

  Case case_;
  int status_;
};

// The app's one way of making the selected certificate usable by other applications and of taking
// it away again. Every operation runs on the app's main executor; the model is its only user. An
// interface, so that the model's tests can stand in for the token bridge and the launch agent.
class TokenIntegration {
public:
  virtual ~TokenIntegration() = default;

  // The signing owner's counters and last result, read by the model's monitor every second.
  virtual boost::asio::awaitable<TokenSigningActivity> ownerActivity() = 0;
  // False without a bridge, and once the bridge to the session router is gone.
  virtual bool isConnected() const = 0;

  // Throws TokenSetupError, TokenFailure, platform::runtime::CancellationError among others;
  // undoes its own steps before it throws.
  virtual boost::asio::awaitable<void> publishIdentity(PublicCertificate certificate, std::string accountID,
                                                       std::string roleID) = 0;
  // Never throws.
  virtual boost::asio::awaitable<void> withdrawIdentity() = 0;
  // Withdraws, removes every token configuration of the driver and unregisters the launch agent.
  virtual boost::asio::awaitable<void> removeIntegration() = 0;

  virtual void openLoginItemsSettings() = 0;
};

}  // namespace corvanta
