#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta {

// The symbols the window draws. Each is drawn by the window's own painter rather than taken from
// the desktop's icon theme, which is missing without a desktop and looks different on each; the
// name is what tests and the widget's "symbolName" property use.
enum class Symbol : std::uint8_t {
  exclamationmarkCircleFill,
  checkmarkCircle,
  arrowClockwise,
  keyHorizontalFill,
  ellipsis,
  circleDotted,
  checkmarkCircleFill,
  pauseCircle,
  exclamationmarkCircle,
  keyHorizontal,
  arrowUpRight,
  personCropCircle,
  building2,
  chevronUpChevronDown,
  checkmark,
  exclamationmarkTriangleFill,
  seal,
  docOnDoc,
  lock,
  questionmarkCircle,
  shippingbox,
};

inline constexpr std::array<std::string_view, 21> symbolNames = {
    "exclamationmark.circle.fill",
    "checkmark.circle",
    "arrow.clockwise",
    "key.horizontal.fill",
    "ellipsis",
    "circle.dotted",
    "checkmark.circle.fill",
    "pause.circle",
    "exclamationmark.circle",
    "key.horizontal",
    "arrow.up.right",
    "person.crop.circle",
    "building.2",
    "chevron.up.chevron.down",
    "checkmark",
    "exclamationmark.triangle.fill",
    "seal",
    "doc.on.doc",
    "lock",
    "questionmark.circle",
    "shippingbox",
};

constexpr std::string_view symbolName(Symbol symbol) { return symbolNames[static_cast<std::size_t>(symbol)]; }

constexpr std::optional<Symbol> symbolNamed(std::string_view name) {
  for (std::size_t index = 0; index < symbolNames.size(); ++index) {
    if (symbolNames[index] == name) {
      return static_cast<Symbol>(index);
    }
  }
  return std::nullopt;
}

}  // namespace corvanta
