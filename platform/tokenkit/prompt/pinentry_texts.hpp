#pragma once

#include "platform/tokenkit/password_prompt.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::tokenkit {

// What the pinentry window shows when the host asks for a signing code.
struct PinentryTexts {
  std::string title;
  std::string description;
  std::string prompt;

  friend bool operator==(const PinentryTexts&, const PinentryTexts&) = default;
};

// The longest part of a key label or client name the description shows, in UTF-8 bytes.
inline constexpr std::size_t pinentryNameLimit = 128;

// The texts for one request: the description names the certificate (the key label) and the
// application that asked, and asks for the six-digit code of the authenticator app.
PinentryTexts pinentryTexts(const PromptRequest& request);

// A name as the description shows it. Each control character (U+0000 to U+001F, U+007F to
// U+009F), line or paragraph separator (U+2028, U+2029) and bidirectional formatting character
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) becomes U+FFFD, and so does each
// byte that does not start a well-formed UTF-8 sequence (decoding goes on at the next byte), so
// that a name can neither steer a terminal pinentry, nor start a line of its own, nor read in
// another order than it is written. A name whose shown form is longer than `limit` bytes is cut
// at a character and ends with "…".
std::string displayableName(std::string_view name, std::size_t limit = pinentryNameLimit);

// The texts in plain ASCII, for a pinentry that can be given no UTF-8 character type: the curly
// quotes become '"', the ellipsis "...", and every other character beyond ASCII (a name's
// letters, U+FFFD) '?'. A terminal pinentry refuses to show a text its character set cannot hold.
PinentryTexts plainAsciiTexts(const PinentryTexts& texts);

}  // namespace platform::tokenkit
