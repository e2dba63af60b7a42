/*
 * Builds and checks code-signing identity strings for the three known processes. requirement
 * validates a team identifier and a process identifier before composing the requirement text.
 * currentTeamID reads the running process's team and validates it through requirement. The two
 * service-name functions join a team identifier with the router's identifier and a suffix.
 */
#include "token-support/peers/token_peer_identity.hpp"

#include "token-support/wire/token_failure.hpp"

#include <algorithm>
#include <utility>

namespace corvanta {

namespace {

constexpr std::size_t teamIDLength = 10;

bool isTeamIDCharacter(char character) {
  // Only ASCII capitals and digits pass; lowercase letters fail.
  return (character >= 'A' && character <= 'Z') || (character >= '0' && character <= '9');
}

bool isValidTeamID(std::string_view teamID) {
  return teamID.size() == teamIDLength && std::all_of(teamID.begin(), teamID.end(), isTeamIDCharacter);
}

bool isKnownID(std::string_view identifier) {
  const auto& known = TokenPeerIdentity::knownIDs;
  return std::find(known.begin(), known.end(), identifier) != known.end();
}

std::string serviceName(std::string_view teamID, std::string_view service) {
  std::string name(teamID);
  name += '.';
  // For team "ABCDE12345" and ".Owner" this gives
  // "ABCDE12345.ro.corvanta.sign.development.SessionRouter.Owner".
  name += TokenPeerIdentity::routerID;
  name += service;
  return name;
}

}  // namespace

std::string TokenPeerIdentity::requirement(std::string_view teamID, std::string_view identifier) {
  if (!isValidTeamID(teamID) || !isKnownID(identifier)) throw TokenFailure::signingSetupRequired;
  std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
  text += teamID;
  text += "\" and identifier \"";
  text += identifier;
  text += '"';
  return text;
}

std::string TokenPeerIdentity::currentTeamID(const platform::codesign::CodeSigning& codeSigning) {
  const auto identity = codeSigning.selfIdentity();
  if (!identity) throw TokenFailure::signingSetupRequired;
  auto teamID = identity->teamID();
  if (!teamID) throw TokenFailure::signingSetupRequired;
  // Called only for its check: ownerID is always known, so this throws only on a malformed team
  // identifier, and the returned text is discarded.
  requirement(*teamID, ownerID);
  return std::move(*teamID);
}

std::string TokenPeerIdentity::registrationServiceName(std::string_view teamID) {
  return serviceName(teamID, ".Owner");
}

std::string TokenPeerIdentity::directoryServiceName(std::string_view teamID) {
  return serviceName(teamID, ".Token");
}

}  // namespace corvanta
