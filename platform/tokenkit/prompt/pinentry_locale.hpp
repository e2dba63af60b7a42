#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace platform::tokenkit {

// Environment variables by name, as the caller's process has them.
using PinentryEnvironment = std::map<std::string, std::string>;

// Whether the named locale loads on this system with UTF-8 as its character set.
using LocaleProbe = std::function<bool(const std::string& name)>;

// The probe of this system's locales (newlocale and its CODESET).
bool isUtf8Locale(const std::string& name);

// The locale a pinentry shows our texts in. The texts are UTF-8, and a terminal pinentry refuses to
// show what its character set cannot hold ("A locale function failed"), which is every text we
// send in the C locale of a session started without the user's locale, a container or an SSH
// login with LC_ALL=C.
struct PinentryLocale {
  // The UTF-8 locale the pinentry's character type is set to (also told by OPTION lc-ctype); none
  // when this system has none, and the texts are then sent in plain ASCII.
  std::optional<std::string> characterType;
  // The locale variables the pinentry gets (LANG, LC_ALL, LC_CTYPE, LC_MESSAGES), by name.
  PinentryEnvironment variables;

  friend bool operator==(const PinentryLocale&, const PinentryLocale&) = default;
};

// The caller's character type (LC_ALL, else LC_CTYPE, else LANG) where it is a UTF-8 locale this
// system has, with the caller's locale variables as they are. Otherwise C.UTF-8 for the character
// type alone: LC_CTYPE names it, and LC_ALL, which would override it, gives way to LANG and
// LC_MESSAGES of its value, so that the other categories (the pinentry's own messages) stay the
// caller's.
PinentryLocale pinentryLocale(const PinentryEnvironment& callers, const LocaleProbe& isUtf8 = isUtf8Locale);

}  // namespace platform::tokenkit
