/*
 * Checks that TokenSigningActivity equality looks at each of the four values it is built from: the
 * two counts, the optional reply status and the optional attribution, including both parts of an
 * attribution.
 */
#include "token-support/app/token_signing_activity.hpp"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(TokenSigningActivity, ComparesEveryField) {
  const TokenSigningActivity base{3, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(base, (TokenSigningActivity{3, 2, std::nullopt, std::nullopt}));

  const SigningAttribution browser("org.example.browser", true);
  // Each row differs from base in exactly one of the four values, so a comparison that skipped any
  // one of them would let that row compare equal to base.
  const TokenSigningActivity differing[] = {
      {4, 2, std::nullopt, std::nullopt},
      {3, 1, std::nullopt, std::nullopt},
      {3, 2, TokenOwnerReplyStatus::success, std::nullopt},
      {3, 2, std::nullopt, SigningAttribution::unknown},
  };
  for (const auto& other : differing) {
    EXPECT_NE(base, other);
  }

  const TokenSigningActivity withBoth{3, 2, TokenOwnerReplyStatus::expired, browser};
  EXPECT_EQ(withBoth, (TokenSigningActivity{3, 2, TokenOwnerReplyStatus::expired, SigningAttribution("org.example.browser", true)}));
  EXPECT_NE(withBoth, (TokenSigningActivity{3, 2, TokenOwnerReplyStatus::uncertain, browser}));
  EXPECT_NE(withBoth, (TokenSigningActivity{3, 2, TokenOwnerReplyStatus::expired, SigningAttribution("org.example.browser", false)}));
}

}  // namespace
}  // namespace corvanta
