/*
 * Serves one client's token session. Each session owns an approval gate made from the identity and
 * the clocks, and shares its transport and clocks with the operations it hands out. supports
 * filters by operation, key identifier and algorithm, then checks that the certificate is valid at
 * the current date and that its key can verify with the algorithm. signData passes the request to
 * the gate. beginAuth asks the gate for an open approval and, if there is one, returns an
 * operation that completes it through the transport, after which the host repeats signData.
 */
#include "token-extension/corvanta_token_session.hpp"

#include "token-extension/corvanta_token.hpp"
#include "token-extension/make_token_error.hpp"
#include "token-extension/one_signature_auth_operation.hpp"
#include "token-support/wire/token_failure.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace corvanta {

using platform::tokenkit::AuthOperation;
using platform::tokenkit::Operation;
using platform::tokenkit::Result;

std::optional<SigningAlgorithm> matchSigningAlgorithm(const platform::tokenkit::KeyAlgorithm& algorithm) {
  // The candidates are tried in allCases order, so when a client algorithm matches several of
  // them, the first one wins.
  for (const auto candidate : SigningAlgorithm::allCases()) {
    if (algorithm.isAlgorithm(candidate.securityAlgorithm())) return candidate;
  }
  return std::nullopt;
}

CorvantaTokenSession::CorvantaTokenSession(std::shared_ptr<CorvantaToken> token, TokenIdentity identity,
                                           std::shared_ptr<TokenSigningTransport> transport,
                                           TokenExtensionClocks clocks)
    : TokenSession(std::move(token)),
      gate_(std::make_shared<TokenApprovalGate>(identity, clocks.date, *clocks.ticks)),
      identity_(std::move(identity)),
      transport_(std::move(transport)),
      clocks_(std::move(clocks)) {}

bool CorvantaTokenSession::supports(Operation operation, const platform::tokenkit::ObjectID& key,
                                    const platform::tokenkit::KeyAlgorithm& algorithm) {
  if (operation != Operation::signData) return false;
  // ObjectID is a variant; any alternative other than a string is refused.
  const auto* keyObjectID = std::get_if<std::string>(&key);
  if (!keyObjectID || *keyObjectID != identity_.keyObjectID()) return false;
  const auto signingAlgorithm = matchSigningAlgorithm(algorithm);
  if (!signingAlgorithm) return false;
  try {
    // validatedProfile is checked again on every call, so a certificate that expires while the
    // session is open stops being supported without reconfiguration.
    return identity_.validatedProfile(clocks_.date()).key().supports(*signingAlgorithm);
  } catch (...) {
    // A certificate that cannot be used now supports nothing; the question reports no error.
    return false;
  }
}

Result<platform::Bytes> CorvantaTokenSession::signData(const platform::Bytes& data,
                                                       const platform::tokenkit::ObjectID& key,
                                                       const platform::tokenkit::KeyAlgorithm& algorithm) {
  const auto* keyObjectID = std::get_if<std::string>(&key);
  const auto signingAlgorithm = matchSigningAlgorithm(algorithm);
  // Unlike supports, this does not compare the key identifier with the identity here; the text is
  // passed on to the gate.
  if (!keyObjectID || !signingAlgorithm) return makeTokenError(TokenFailure::unsupported);
  try {
    return gate_->signature(*keyObjectID, *signingAlgorithm, data, clocks_.continuous->now());
  } catch (...) {
    // Whatever the gate throws reaches the host as a token error that carries that exception.
    return makeTokenError(std::current_exception());
  }
}

Result<std::unique_ptr<AuthOperation>> CorvantaTokenSession::beginAuth(
    Operation operation, const platform::tokenkit::Constraint& constraint) {
  const auto* text = std::get_if<std::string>(&constraint);
  // The constraint has to be the exact approval constraint text; a constraint that is not a string
  // fails here as well.
  if (operation != Operation::signData || !text || *text != TokenIdentity::approvalConstraint) {
    return makeTokenError(TokenFailure::unsupported);
  }
  std::optional<platform::foundation::UUID> approvalID;
  try {
    approvalID = gate_->pendingApproval(clocks_.continuous->now());
  } catch (...) {
    return makeTokenError(std::current_exception());
  }
  // When no approval is waiting for a code, a plain operation with nothing to ask lets the host go
  // straight back to signing.
  if (!approvalID) return std::make_unique<AuthOperation>();
  return std::unique_ptr<AuthOperation>(
      std::make_unique<OneSignatureAuthOperation>(gate_, *approvalID, transport_, *clocks_.continuous));
}

}  // namespace corvanta
