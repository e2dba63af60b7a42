/*
 * Checks TokenPeerIdentity against a fake code-signing source. It covers the exact requirement
 * text for each known identifier, and that the code-signing parser accepts that text and a
 * matching fake identity satisfies it. It also covers refusal with signingSetupRequired for
 * malformed teams and unknown identifiers, which own identities yield a team, and how service
 * names are formed from a team.
 */
#include "token-support/peers/token_peer_identity.hpp"

#include "platform/codesign/requirement.hpp"
#include "platform/codesign/testing/fake_code_signing.hpp"
#include "token-support/wire/token_failure.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvanta {
namespace {

using platform::codesign::CodeIdentity;
using platform::codesign::testing::FakeCodeSigning;

// Ten upper-case letters and digits, the form every accepted team in these cases has.
const std::string team = "R7XK2M9QDB";

TEST(TokenPeerIdentity, RequirementTextForEachKnownIdentifier) {
  struct Case {
    std::string_view identifier;
    const char* text;
  };
  for (const auto& [identifier, text] : {
           // The team is quoted into the leaf certificate's organizational unit and the identifier
           // into the identifier clause, both in double quotes.
           Case{TokenPeerIdentity::driverID,
                R"(anchor apple generic and certificate leaf[subject.OU] = "R7XK2M9QDB" and identifier "ro.corvanta.sign.development.Token")"},
           Case{TokenPeerIdentity::ownerID,
                R"(anchor apple generic and certificate leaf[subject.OU] = "R7XK2M9QDB" and identifier "ro.corvanta.sign.development")"},
           Case{TokenPeerIdentity::routerID,
                R"(anchor apple generic and certificate leaf[subject.OU] = "R7XK2M9QDB" and identifier "ro.corvanta.sign.development.SessionRouter")"},
       }) {
    const auto requirement = TokenPeerIdentity::requirement(team, identifier);
    EXPECT_EQ(requirement, text);
    // The code identity layer evaluates exactly what this builds.
    const auto parsed = platform::codesign::Requirement::parse(requirement);
    ASSERT_TRUE(parsed.has_value()) << requirement;
    EXPECT_TRUE(parsed->isSatisfiedBy(FakeCodeSigning::signedAs(std::string(identifier), team)));
  }
}

TEST(TokenPeerIdentity, RequirementRefusesMalformedTeamsAndUnknownIdentifiers) {
  struct Case {
    std::string teamID;
    std::string identifier;
  };
  const std::string owner(TokenPeerIdentity::ownerID);
  for (const auto& [teamID, identifier] : {
           // Teams of nine or eleven characters are refused, as are teams with any lower-case
           // letter, a hyphen, a quote, a space, or no characters at all. So are identifiers
           // outside the three known ones, even when they differ only by case or a missing suffix,
           // and one that carries a quote to add an or clause.
           Case{"R7XK2M9QD", owner},
           Case{"R7XK2M9QDBX", owner},
           Case{"r7xk2m9qdb", owner},
           Case{"R7XK2M9QDb", owner},
           Case{"R7XK2M9QD-", owner},
           Case{"R7XK2M9QD\"", owner},
           Case{"R7XK2M9QD ", owner},
           Case{"", owner},
           Case{team, std::string(TokenPeerIdentity::driverID) + "x"},
           Case{team, ""},
           Case{team, "ro.corvanta.sign.Development"},
           Case{team, "ro.corvanta.sign"},
           Case{team, owner + "\" or identifier \"x"},
       }) {
    // Only a TokenFailure is caught; any other exception escapes and fails the test, and
    // ADD_FAILURE reports a call that did not throw.
    try {
      TokenPeerIdentity::requirement(teamID, identifier);
      ADD_FAILURE() << "accepted " << teamID << " / " << identifier;
    } catch (const TokenFailure& failure) {
      EXPECT_EQ(failure, TokenFailure::signingSetupRequired) << teamID << " / " << identifier;
    }
  }
}

TEST(TokenPeerIdentity, CurrentTeamIDIsTheOwnIdentitysCheckedTeam) {
  struct Case {
    const char* name;
    std::optional<CodeIdentity> self;
    std::optional<std::string> expected;
  };
  for (const auto& [name, self, expected] : {
           // An expected none means currentTeamID must throw signingSetupRequired; a value means
           // it must return that team.
           Case{"identity unreadable", std::nullopt, std::nullopt},
           Case{"unsigned", CodeIdentity{}, std::nullopt},
           Case{"team of 11", FakeCodeSigning::signedAs("ro.corvanta.sign.development", "CORVANTADEV"), std::nullopt},
           Case{"lower-case team", FakeCodeSigning::signedAs("ro.corvanta.sign.development", "r7xk2m9qdb"), std::nullopt},
           // The team alone counts: the process need not be one of the three.
           Case{"good", FakeCodeSigning::signedAs("ro.corvanta.sign.test.Other", team), team},
       }) {
    const FakeCodeSigning codeSigning(self);
    try {
      const auto teamID = TokenPeerIdentity::currentTeamID(codeSigning);
      EXPECT_EQ(std::optional(teamID), expected) << name;
    } catch (const TokenFailure& failure) {
      EXPECT_EQ(expected, std::nullopt) << name;
      EXPECT_EQ(failure, TokenFailure::signingSetupRequired) << name;
    }
  }
}

TEST(TokenPeerIdentity, ServiceNamesAreBuiltFromTheTeamGiven) {
  // Each name is the team followed by a dot and a fixed suffix, whatever team is given.
  EXPECT_EQ(TokenPeerIdentity::registrationServiceName(team), "R7XK2M9QDB.ro.corvanta.sign.development.SessionRouter.Owner");
  EXPECT_EQ(TokenPeerIdentity::directoryServiceName("A1B2C3D4E5"), "A1B2C3D4E5.ro.corvanta.sign.development.SessionRouter.Token");
}

}  // namespace
}  // namespace corvanta
