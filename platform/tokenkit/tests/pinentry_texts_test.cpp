#include "platform/tokenkit/prompt/pinentry_texts.hpp"

#include "platform/foundation/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace platform::tokenkit {
namespace {

const std::string replacement = "\xEF\xBF\xBD";
const std::string ellipsis = "\xE2\x80\xA6";

TEST(PinentryTexts, TheDescriptionNamesTheCertificateAndTheApplicationAndAsksForTheCode) {
  const auto texts = pinentryTexts(PromptRequest{"a1b2", "Jane Doe (Signing)", "Firefox"});
  EXPECT_EQ(texts.title, "Corvanta Sign");
  EXPECT_EQ(texts.description,
            "\xE2\x80\x9C" "Firefox\xE2\x80\x9D asks to sign with your certificate \xE2\x80\x9CJane Doe (Signing)\xE2\x80\x9D."
            "\n\nEnter the current six-digit code from your authenticator app.");
  EXPECT_EQ(texts.prompt, "Code:");
}

TEST(PinentryTexts, AnUnknownApplicationIsCalledAnApplication) {
  const auto texts = pinentryTexts(PromptRequest{"a1b2", "Jane Doe", ""});
  EXPECT_TRUE(texts.description.starts_with("An application asks to sign with your certificate \xE2\x80\x9CJane Doe\xE2\x80\x9D."))
      << texts.description;
}

// For a pinentry that can be given no UTF-8 character type: our own characters become their
// ASCII look-alikes, a name's others '?', and the rest of the text stays as it was.
TEST(PinentryTexts, ThePlainAsciiFormKeepsTheWordsAndTheLineBreaks) {
  const auto texts = plainAsciiTexts(pinentryTexts(
      PromptRequest{"a1b2", "J\xC3\xBCrgen \xE6\xB5\x8F " + std::string(200, 'x'), "bad\xFFname\nnext"}));
  EXPECT_EQ(texts.title, "Corvanta Sign");
  EXPECT_EQ(texts.description, "\"bad?name?next\" asks to sign with your certificate \"J?rgen ? " +
                                   std::string(pinentryNameLimit - 12, 'x') +
                                   "...\".\n\nEnter the current six-digit code from your authenticator app.");
  EXPECT_EQ(texts.prompt, "Code:");
}

// The UTF-8 form of one scalar, for tables that go through every character.
std::string utf8(char32_t scalar) {
  std::string bytes;
  if (scalar < 0x80) {
    bytes += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    bytes += static_cast<char>(0xC0 | (scalar >> 6));
    bytes += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    bytes += static_cast<char>(0xE0 | (scalar >> 12));
    bytes += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (scalar >> 18));
    bytes += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return bytes;
}

// Names come from whoever made the client's executable or the token: nothing in them may steer a
// terminal pinentry, start a line of its own in the dialog, or turn the text around it.
TEST(PinentryTexts, NamesLoseWhatCouldSteerATerminalBreakALineOrReorderTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Jane Doe", "Jane Doe"},
      {"100% Jane", "100% Jane"},
      {"two\nlines", "two" + replacement + "lines"},
      {"back\rover", "back" + replacement + "over"},
      {"crlf\r\nline", "crlf" + replacement + replacement + "line"},
      {"\x1B[2J" "cleared", replacement + "[2Jcleared"},
      {"\x1B]0;title\a", replacement + "]0;title" + replacement},
      {"bell\a", "bell" + replacement},
      {"tab\there", "tab" + replacement + "here"},
      {"vt\vff\f", "vt" + replacement + "ff" + replacement},
      {std::string("nul\0x", 5), "nul" + replacement + "x"},
      {"del\x7F", "del" + replacement},
      {"next line \xC2\x85" "x", "next line " + replacement + "x"},
      {"c1 \xC2\x9B" "31m", "c1 " + replacement + "31m"},
      {"line\xE2\x80\xA8separator", "line" + replacement + "separator"},
      {"paragraph\xE2\x80\xA9separator", "paragraph" + replacement + "separator"},
      // Read as "rlo" followed by "exe.jpg" turned around: the name must show as it is made.
      {"rlo\xE2\x80\xAEgpj.exe", "rlo" + replacement + "gpj.exe"},
      {"arabic letter mark \xD8\x9C", "arabic letter mark " + replacement},
      {"lrm \xE2\x80\x8E rlm \xE2\x80\x8F", "lrm " + replacement + " rlm " + replacement},
      {"\xE2\x80\xAA" "lre \xE2\x80\xAB" "rle \xE2\x80\xAC" "pdf \xE2\x80\xAD" "lro",
       replacement + "lre " + replacement + "rle " + replacement + "pdf " + replacement + "lro"},
      {"\xE2\x81\xA6" "lri \xE2\x81\xA7" "rli \xE2\x81\xA8" "fsi \xE2\x81\xA9" "pdi",
       replacement + "lri " + replacement + "rli " + replacement + "fsi " + replacement + "pdi"},
      // Letters of every script stay, right-to-left ones included, and so do emoji, joined ones too.
      {"no-break\xC2\xA0space \xC3\xA9", "no-break\xC2\xA0space \xC3\xA9"},
      {"J\xC3\xBCrgen \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 \xE6\xB5\x8F\xE8\xA7\x88\xE5\x99\xA8",
       "J\xC3\xBCrgen \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 \xE6\xB5\x8F\xE8\xA7\x88\xE5\x99\xA8"},
      {"\xD9\x85\xD8\xAA\xD8\xB5\xD9\x81\xD8\xAD \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
       "\xD9\x85\xD8\xAA\xD8\xB5\xD9\x81\xD8\xAD \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {"smile \xF0\x9F\x98\x80 coder \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
       "smile \xF0\x9F\x98\x80 coder \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      // Every byte that does not start a well-formed sequence is shown as one U+FFFD, so neither a
      // stray byte nor a disguised control (an overlong form, a surrogate) passes raw.
      {"bad \xFF byte", "bad " + replacement + " byte"},
      {"truncated \xE2\x80", "truncated " + replacement + replacement},
      {"truncated \xE2\x80" "before text", "truncated " + replacement + replacement + "before text"},
      {"overlong \xC0\xAF", "overlong " + replacement + replacement},
      {"overlong line feed \xC0\x8A", "overlong line feed " + replacement + replacement},
      {"overlong rlo \xF0\x82\x80\xAE", "overlong rlo " + replacement + replacement + replacement + replacement},
      {"surrogate \xED\xA0\x80", "surrogate " + replacement + replacement + replacement},
      {"beyond \xF4\x90\x80\x80", "beyond " + replacement + replacement + replacement + replacement},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(displayableName(name), shown) << name;
    EXPECT_TRUE(foundation::unicode::isValidUTF8(displayableName(name))) << name;
  }
}

// Every character of the first plane, and the characters next to each one replaced, go through on
// their own: exactly the controls and the bidirectional formatting characters are replaced.
TEST(PinentryTexts, ExactlyTheControlAndBidirectionalFormattingCharactersAreReplaced) {
  const std::vector<std::pair<char32_t, char32_t>> replaced = {
      {0x0000, 0x001F}, {0x007F, 0x009F}, {0x061C, 0x061C}, {0x200E, 0x200F},
      {0x2028, 0x202E}, {0x2066, 0x2069},
  };
  const auto isReplaced = [&](char32_t scalar) {
    for (const auto& [first, last] : replaced) {
      if (scalar >= first && scalar <= last) return true;
    }
    return false;
  };
  std::size_t replacedCount = 0;
  for (char32_t scalar = 0; scalar <= 0x10FFFF; ++scalar) {
    if (scalar >= 0xD800 && scalar <= 0xDFFF) continue;
    // Past the first plane nothing is replaced; a sample of each plane shows it.
    if (scalar > 0xFFFF && (scalar & 0x3FFF) != 0x1234) continue;
    const auto character = utf8(scalar);
    const auto shown = displayableName(character);
    if (isReplaced(scalar)) {
      ++replacedCount;
      EXPECT_EQ(shown, replacement) << std::hex << static_cast<std::uint32_t>(scalar);
    } else {
      EXPECT_EQ(shown, character) << std::hex << static_cast<std::uint32_t>(scalar);
    }
  }
  // The ranges above hold 65 controls, 2 separators and 12 formatting characters.
  EXPECT_EQ(replacedCount, 65u + 2u + 12u);
}

// The cut counts the bytes as shown, replacements included, and never splits a character.
TEST(PinentryTexts, ALongNameIsCutAtACharacterBoundary) {
  const std::string e = "\xC3\xA9";              // two bytes
  const std::string rlo = "\xE2\x80\xAE";       // three bytes, shown as three
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef" + ellipsis},
      {"abcd" + e, 6, "abcd" + e},
      {"abcde" + e, 6, "abcde" + ellipsis},
      {"ab" + smile, 6, "ab" + smile},
      {"abc" + smile, 6, "abc" + ellipsis},
      {"abcde" + smile + "f", 6, "abcde" + ellipsis},
      // A replaced byte counts as the three bytes of its replacement.
      {"abc\n", 6, "abc" + replacement},
      {"abcd\x01", 6, "abcd" + ellipsis},
      {"abc" + rlo, 6, "abc" + replacement},
      {"abcd" + rlo, 6, "abcd" + ellipsis},
      {"abcd\xFF", 6, "abcd" + ellipsis},
      {std::string(pinentryNameLimit - 2, 'a') + e, pinentryNameLimit, std::string(pinentryNameLimit - 2, 'a') + e},
      {std::string(pinentryNameLimit - 1, 'a') + e, pinentryNameLimit,
       std::string(pinentryNameLimit - 1, 'a') + ellipsis},
      {std::string(pinentryNameLimit - 3, 'a') + rlo + "x", pinentryNameLimit,
       std::string(pinentryNameLimit - 3, 'a') + replacement + ellipsis},
  };
  for (const auto& [name, limit, shown] : cases) {
    EXPECT_EQ(displayableName(name, limit), shown) << name << " within " << limit;
  }

  const auto longLabel = pinentryTexts(PromptRequest{"a1b2", std::string(1000, 'J'), "Firefox"});
  EXPECT_NE(longLabel.description.find(std::string(pinentryNameLimit, 'J') + ellipsis + "\xE2\x80\x9D."), std::string::npos);
  EXPECT_EQ(longLabel.description.find(std::string(pinentryNameLimit + 1, 'J')), std::string::npos);

  // A name made of characters that are all replaced is cut at the limit too.
  std::string newlines(200, '\n');
  const auto shown = displayableName(newlines);
  EXPECT_LE(shown.size(), pinentryNameLimit + ellipsis.size());
  EXPECT_TRUE(shown.ends_with(replacement + ellipsis));
}

}  // namespace
}  // namespace platform::tokenkit
