/*
 * Works out the locale variables a pinentry is started with, keeping the caller's own unless its
 * character type is not a UTF-8 locale this system loads; then only LC_CTYPE moves to C.UTF-8 and
 * the message categories stay the caller's.
 */
#include "platform/tokenkit/prompt/pinentry_locale.hpp"

#include <langinfo.h>
#include <locale.h>

#include <string_view>

namespace platform::tokenkit {
namespace {

constexpr std::string_view localeVariables[] = {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"};

// Present on every Debian system (the C library's own package carries it).
constexpr char fallbackCharacterType[] = "C.UTF-8";

// The value of the first of the variables set and not empty, as the C library reads them.
std::optional<std::string> firstSet(const PinentryEnvironment& environment,
                                    std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    const auto variable = environment.find(std::string(name));
    // An empty value counts as unset, so LC_ALL="" with LANG=de_DE.UTF-8 yields the LANG value.
    if (variable != environment.end() && !variable->second.empty()) return variable->second;
  }
  return std::nullopt;
}

}  // namespace

bool isUtf8Locale(const std::string& name) {
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, name.c_str(), locale_t{});
  if (locale == locale_t{}) return false;
  // Compared before freelocale, since the codeset string belongs to the loaded locale.
  const bool utf8 = std::string_view(::nl_langinfo_l(CODESET, locale)) == "UTF-8";
  ::freelocale(locale);
  return utf8;
}

PinentryLocale pinentryLocale(const PinentryEnvironment& callers, const LocaleProbe& isUtf8) {
  PinentryLocale locale;
  for (const auto name : localeVariables) {
    const auto variable = callers.find(std::string(name));
    if (variable != callers.end()) locale.variables.insert(*variable);
  }
  if (const auto own = firstSet(callers, {"LC_ALL", "LC_CTYPE", "LANG"}); own && isUtf8(*own)) {
    locale.characterType = own;
    return locale;
  }
  // Without C.UTF-8 the caller's variables pass unchanged and no character type is set.
  if (!isUtf8(fallbackCharacterType)) return locale;
  locale.characterType = fallbackCharacterType;
  // LC_ALL would override LC_CTYPE, so it is dropped and its value moves to LANG and LC_MESSAGES:
  // LC_ALL=C gives LANG=C, LC_MESSAGES=C, LC_CTYPE=C.UTF-8.
  if (const auto all = firstSet(callers, {"LC_ALL"})) {
    locale.variables["LANG"] = *all;
    locale.variables["LC_MESSAGES"] = *all;
  }
  locale.variables.erase("LC_ALL");
  locale.variables["LC_CTYPE"] = fallbackCharacterType;
  return locale;
}

}  // namespace platform::tokenkit
