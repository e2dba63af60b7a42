/*
 * Checks how makeTokenError turns failures into host errors. Every TokenFailure in the shared
 * expected table must map to that row's code and text, whether it is passed as the failure itself
 * or as a captured exception pointer. Any other error must become code -2 with no description.
 * That covers decoding and signing-core errors, plain runtime errors, a thrown int and a null
 * exception pointer. Every description that is produced must also read as a complete sentence with
 * no placeholder characters.
 */
#include "token-extension/make_token_error.hpp"

#include "platform/foundation/decoding_error.hpp"
#include "platform/foundation/json_coding.hpp"
#include "sign-core/signing_error.hpp"
#include "token-extension/tests/token_extension_test_support.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/wire/token_identity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>

namespace corvanta {
namespace {

using namespace corvanta::testing;

TEST(MakeTokenError, EveryFailureHasItsCodeAndText) {
  std::set<std::uint8_t> covered;
  for (const auto& row : expectedTokenErrors()) {
    SCOPED_TRACE(row.failure.what());
    // Cases go in as their underlying byte so a set can count distinct ones; a duplicated case
    // collapses and leaves the set smaller than the table.
    covered.insert(static_cast<std::uint8_t>(row.failure.errorCase()));
    const Error expected(row.code, row.text);
    EXPECT_EQ(makeTokenError(row.failure), expected);
    // Thrown and caught as whatever, it maps the same.
    EXPECT_EQ(makeTokenError(std::make_exception_ptr(row.failure)), expected);
  }
  // The table names every case, each once.
  EXPECT_EQ(covered.size(), expectedTokenErrors().size());
  // The highest case present must be ownerReplyUnavailable, so the table reaches up to that case.
  EXPECT_EQ(*covered.rbegin(), static_cast<std::uint8_t>(TokenFailure::Case::ownerReplyUnavailable));
}

TEST(MakeTokenError, ForeignErrorsAreCommunicationErrorsWithoutText) {
  struct Row {
    std::string name;
    std::exception_ptr error;
  };
  const std::vector<Row> rows{
      {"a decoding error of configuration data",
       [] {
         // Truncated JSON makes decode throw; the lambda captures that exception and returns a
         // null pointer only if decode succeeds.
         try {
           TokenIdentity::decode(platform::bytesOf(std::string("{\"version\":")));
         } catch (...) {
           return std::current_exception();
         }
         return std::exception_ptr();
       }()},
      {"a digest of the wrong length", std::make_exception_ptr(SigningError::invalidDigestLength(32, 31))},
      {"a signature the signing core refused", std::make_exception_ptr(SigningError::invalidSignature)},
      {"a runtime error", std::make_exception_ptr(std::runtime_error("The token session is no longer available."))},
      {"something that is no exception", std::make_exception_ptr(42)},
      {"no error at all", std::exception_ptr()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto error = makeTokenError(row.error);
    EXPECT_EQ(error.code, -2);
    EXPECT_FALSE(error.description.has_value());
  }
  ASSERT_TRUE(rows[0].error);
  // Proves the first row carries a real DecodingError and not the null pointer its lambda would
  // otherwise return, which would pass the loop just as the null row does.
  EXPECT_THROW(std::rethrow_exception(rows[0].error), platform::foundation::DecodingError);
}

// What an application may show as it is: a sentence, with nothing left to fill in.
TEST(MakeTokenError, EveryTextIsAFinishedSentence) {
  for (const auto& row : expectedTokenErrors()) {
    const auto error = makeTokenError(row.failure);
    // Failures mapped without a description have no text to check.
    if (!error.description) continue;
    const auto& text = *error.description;
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '.');
    // None of these characters may appear, since they could be read as format or markup
    // placeholders.
    EXPECT_EQ(text.find_first_of("%{}$<>\\@"), std::string::npos);
    EXPECT_EQ(text.find(".."), std::string::npos);
    EXPECT_NE(text.front(), ' ');
  }
}

}  // namespace
}  // namespace corvanta
