/*
 * Checks the endpoint constants and URL builders against the issuer, API origin and callback port
 * this build was configured with. The first test compares the fixed strings with texts built from
 * the configured port. The second parses each built URL and its base, and requires the URL to be
 * the base text plus a literal path, over https, on the base's host and port.
 */
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/sign_in/url_components.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanta {
namespace {

// The values this build was configured with; the test target gets the same definitions as the
// library, so a build for a local stand-in provider ("https://localhost:8443/realms/x") is checked
// as well as the default one.
constexpr std::string_view configuredIssuer = CORVANTA_ISSUER;
constexpr std::string_view configuredOrigin = CORVANTA_API_ORIGIN;
constexpr int configuredCallbackPort = CORVANTA_CALLBACK_PORT;

TEST(CorvantaEndpoints, FixedValues) {
  EXPECT_EQ(CorvantaEndpoints::clientID, "corvanta-desktop");
  const auto port = std::to_string(configuredCallbackPort);
  EXPECT_EQ(CorvantaEndpoints::callbackPort, configuredCallbackPort);
  EXPECT_EQ(CorvantaEndpoints::callbackHost, "localhost:" + port);
  EXPECT_EQ(CorvantaEndpoints::callbackOrigin, "http://localhost:" + port);
  EXPECT_EQ(CorvantaEndpoints::redirect, "http://localhost:" + port + "/callback");
  EXPECT_EQ(CorvantaEndpoints::issuer(), configuredIssuer);
  // The issuer rows below expect the issuer text followed by a path that starts with '/', so a
  // trailing slash here would leave "//" in those texts.
  EXPECT_NE(CorvantaEndpoints::issuer().back(), '/');
}

TEST(CorvantaEndpoints, EachURLIsItsLiteralOnTheConfiguredHost) {
  const auto issuer = URLComponents::parse(configuredIssuer);
  const auto origin = URLComponents::parse(configuredOrigin);
  // Stops here, because the rows dereference both parsed bases.
  ASSERT_TRUE(issuer && origin);
  // Each row pairs a built URL with the parsed base whose host and port it must share, and with
  // its exact expected text.
  const struct {
    const char* name;
    const boost::urls::url& url;
    const URLComponents& base;
    std::string text;
  } rows[] = {
      {"tokenURL", CorvantaEndpoints::tokenURL(), *issuer,
       std::string(configuredIssuer) + "/protocol/openid-connect/token"},
      {"userinfoURL", CorvantaEndpoints::userinfoURL(), *issuer,
       std::string(configuredIssuer) + "/protocol/openid-connect/userinfo"},
      {"rolesURL", CorvantaEndpoints::rolesURL(), *origin, std::string(configuredOrigin) + "/publicapi/v1/account/roles"},
      {"billingURL", CorvantaEndpoints::billingURL(), *origin, std::string(configuredOrigin) + "/publicapi/v1/billing/me"},
      {"certificatesURL", CorvantaEndpoints::certificatesURL(), *origin,
       std::string(configuredOrigin) + "/publicapi/v1/account/certificates/active"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.url.buffer(), row.text) << row.name;
    // Parsed again from its own text, so the checks look at what is actually sent.
    const auto parts = URLComponents::parse(row.url.buffer());
    ASSERT_TRUE(parts) << row.name;
    EXPECT_EQ(parts->scheme(), "https") << row.name;
    EXPECT_EQ(parts->host(), row.base.host()) << row.name;
    // Compared with the base, so a configured port such as 8443 must carry over to every URL.
    EXPECT_EQ(parts->port(), row.base.port()) << row.name;
    EXPECT_EQ(parts->user(), std::nullopt) << row.name;
    EXPECT_EQ(parts->queryItems(), std::nullopt) << row.name;
    EXPECT_EQ(parts->fragment(), std::nullopt) << row.name;
  }
}

}  // namespace
}  // namespace corvanta
