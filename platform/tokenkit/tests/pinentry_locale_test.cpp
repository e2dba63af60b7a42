/*
 * Checks the locale choice for the pinentry. isUtf8Locale is tested against this machine's own
 * locales. pinentryLocale is tested against a table of caller environments, with a LocaleProbe
 * passed in to stand for the system's locales. Each case expects a character type and the
 * environment the pinentry is given.
 */
#include "platform/tokenkit/prompt/pinentry_locale.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace platform::tokenkit {
namespace {

// A UTF-8 suffix alone does not count. xx_XX.UTF-8 fails because the system cannot load it, while
// both spellings of the C locale's UTF-8 form pass.
TEST(PinentryLocale, TheSystemsLocalesAreUtf8OnlyWhereTheyLoadWithThatCharacterSet) {
  EXPECT_TRUE(isUtf8Locale("C.UTF-8"));
  EXPECT_TRUE(isUtf8Locale("C.utf8"));
  EXPECT_FALSE(isUtf8Locale("C"));
  EXPECT_FALSE(isUtf8Locale("POSIX"));
  EXPECT_FALSE(isUtf8Locale("xx_XX.UTF-8"));
  EXPECT_FALSE(isUtf8Locale("not a locale"));
}

// On a system whose UTF-8 locales are C.UTF-8 and en_GB.UTF-8 (or none at all).
TEST(PinentryLocale, TheCallersLocaleKeepsItsCategoriesButTheCharacterTypeIsUtf8WhereOneIsToBeHad) {
  const std::set<std::string> utf8 = {"C.UTF-8", "en_GB.UTF-8"};
  // Injecting the probe keeps these cases independent of the locales installed where the test
  // runs.
  const LocaleProbe system = [&utf8](const std::string& name) { return utf8.contains(name); };
  const LocaleProbe noUtf8 = [](const std::string&) { return false; };
  struct Case {
    const char* name;
    PinentryEnvironment callers;
    LocaleProbe locales;
    PinentryLocale expected;
  };
  // The expectations show LC_ALL overriding LANG and LC_CTYPE. For example, LC_ALL=C is dropped
  // and its C value is spread to LANG and LC_MESSAGES, while LC_CTYPE becomes C.UTF-8. With no
  // UTF-8 locale, no type is chosen and the environment is left unchanged.
  const std::vector<Case> cases = {
      {"none set", {{"PATH", "/bin"}}, system, {"C.UTF-8", {{"LC_CTYPE", "C.UTF-8"}}}},
      {"the caller's UTF-8 language", {{"LANG", "en_GB.UTF-8"}}, system, {"en_GB.UTF-8", {{"LANG", "en_GB.UTF-8"}}}},
      {"LC_CTYPE before LANG",
       {{"LANG", "C"}, {"LC_CTYPE", "en_GB.UTF-8"}},
       system,
       {"en_GB.UTF-8", {{"LANG", "C"}, {"LC_CTYPE", "en_GB.UTF-8"}}}},
      {"LC_ALL before both",
       {{"LANG", "en_GB.UTF-8"}, {"LC_CTYPE", "en_GB.UTF-8"}, {"LC_ALL", "C"}, {"LC_MESSAGES", "en_GB.UTF-8"}},
       system,
       {"C.UTF-8", {{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}, {"LC_MESSAGES", "C"}}}},
      {"an empty LC_ALL counts as unset",
       {{"LC_ALL", ""}, {"LANG", "en_GB.UTF-8"}},
       system,
       {"en_GB.UTF-8", {{"LC_ALL", ""}, {"LANG", "en_GB.UTF-8"}}}},
      {"the C language", {{"LANG", "C"}}, system, {"C.UTF-8", {{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}}}},
      {"a UTF-8 locale the system lacks",
       {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}},
       system,
       {"C.UTF-8", {{"LANG", "de_DE.UTF-8"}, {"LC_CTYPE", "C.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}}},
      {"Latin-1", {{"LC_CTYPE", "en_GB.ISO-8859-1"}}, system, {"C.UTF-8", {{"LC_CTYPE", "C.UTF-8"}}}},
      {"no UTF-8 locale at all",
       {{"LC_ALL", "C"}, {"LANG", "C"}},
       noUtf8,
       {std::nullopt, {{"LC_ALL", "C"}, {"LANG", "C"}}}},
  };
  for (const auto& testCase : cases) {
    // Streaming the name makes a failure report which case broke.
    EXPECT_EQ(pinentryLocale(testCase.callers, testCase.locales), testCase.expected) << testCase.name;
  }
}

}  // namespace
}  // namespace platform::tokenkit
