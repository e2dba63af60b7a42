#include "platform/tokenkit/prompt/pinentry_texts.hpp"

#include "platform/foundation/unicode.hpp"

namespace platform::tokenkit {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ellipsis = "\xE2\x80\xA6";     // U+2026
constexpr std::string_view openingQuote = "\xE2\x80\x9C";  // U+201C
constexpr std::string_view closingQuote = "\xE2\x80\x9D";  // U+201D

std::string quoted(std::string_view name) {
  std::string text(openingQuote);
  text += displayableName(name);
  text += closingQuote;
  return text;
}

// The controls (C0, DEL, C1), which could steer a terminal pinentry; the line and paragraph
// separators, which start a line of their own in a dialog as LF does; and the bidirectional
// formatting characters, which make a name read in another order than it is written.
bool isShownAsReplacement(char32_t scalar) {
  if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return true;
  if (scalar == 0x2028 || scalar == 0x2029) return true;
  return scalar == 0x061C || scalar == 0x200E || scalar == 0x200F || (scalar >= 0x202A && scalar <= 0x202E) ||
         (scalar >= 0x2066 && scalar <= 0x2069);
}

std::string plainAscii(std::string_view text) {
  std::string plain;
  while (!text.empty()) {
    const auto decoded = foundation::unicode::decodeFirstScalar(text);
    const std::size_t consumed = decoded ? decoded->length : 1;
    if (decoded && decoded->scalar < 0x80) {
      plain += static_cast<char>(decoded->scalar);
    } else if (decoded && (decoded->scalar == 0x201C || decoded->scalar == 0x201D)) {
      plain += '"';
    } else if (decoded && decoded->scalar == 0x2026) {
      plain += "...";
    } else {
      plain += '?';
    }
    text.remove_prefix(consumed);
  }
  return plain;
}

}  // namespace

std::string displayableName(std::string_view name, std::size_t limit) {
  std::string shown;
  while (!name.empty()) {
    const auto decoded = foundation::unicode::decodeFirstScalar(name);
    const std::size_t consumed = decoded ? decoded->length : 1;
    const auto piece =
        !decoded || isShownAsReplacement(decoded->scalar) ? replacement : name.substr(0, decoded->length);
    if (shown.size() + piece.size() > limit) {
      shown += ellipsis;
      break;
    }
    shown += piece;
    name.remove_prefix(consumed);
  }
  return shown;
}

PinentryTexts pinentryTexts(const PromptRequest& request) {
  // The host may not know which application asked; the request still names the certificate.
  const std::string client = request.clientName.empty() ? std::string("An application") : quoted(request.clientName);
  return PinentryTexts{
      .title = "Corvanta Sign",
      .description = client + " asks to sign with your certificate " + quoted(request.keyLabel) +
                     ".\n\nEnter the current six-digit code from your authenticator app.",
      .prompt = "Code:",
  };
}

PinentryTexts plainAsciiTexts(const PinentryTexts& texts) {
  return PinentryTexts{
      .title = plainAscii(texts.title),
      .description = plainAscii(texts.description),
      .prompt = plainAscii(texts.prompt),
  };
}

}  // namespace platform::tokenkit
