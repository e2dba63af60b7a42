/*
 * Maps each TokenFailure case to its own name as a string literal for what(), so the returned
 * pointer stays valid for the whole program.
 */
#include "token-support/wire/token_failure.hpp"

namespace corvanta {

const char* TokenFailure::what() const noexcept {
  switch (case_) {
    case Case::invalidConfiguration: return "invalidConfiguration";
    case Case::unavailable: return "unavailable";
    case Case::unsupported: return "unsupported";
    case Case::invalidInput: return "invalidInput";
    case Case::approvalRequired: return "approvalRequired";
    case Case::noPendingRequest: return "noPendingRequest";
    case Case::requestChanged: return "requestChanged";
    case Case::expired: return "expired";
    case Case::alreadySubmitted: return "alreadySubmitted";
    case Case::invalidCode: return "invalidCode";
    case Case::invalidSignature: return "invalidSignature";
    case Case::canceled: return "canceled";
    case Case::uncertainOutcome: return "uncertainOutcome";
    case Case::signingSetupRequired: return "signingSetupRequired";
    case Case::endpointUnavailable: return "endpointUnavailable";
    case Case::ownerUnavailable: return "ownerUnavailable";
    case Case::notAuthenticated: return "notAuthenticated";
    case Case::ownerReplyUnavailable: return "ownerReplyUnavailable";
  }
  // Reached only for a Case value outside the listed enumerators, which then reads as the class
  // name.
  return "TokenFailure";
}

}  // namespace corvanta
