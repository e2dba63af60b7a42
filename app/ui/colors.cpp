/*
 * Works out the app's colours from a QPalette each time they are asked for. isDark reads the
 * Window colour, and each named colour either picks one of two fixed RGB sets by that test or
 * takes a palette role, sometimes faded by withOpacity. relativeLuminance, contrastRatio and
 * composited do the WCAG arithmetic that errorColor uses to move its red toward white or black
 * until it reaches 4.5:1. lightPalette and darkPalette build fixed palettes from role tables
 * through paletteOf, and both pass the result through tinted.
 */
#include "app/ui/colors.hpp"

#include <algorithm>
#include <cmath>

namespace corvanta::ui {

namespace {

// Channels are fractions from 0 to 1; the first three apply when isDark holds, the last three
// otherwise.
QColor byAppearance(const QPalette& palette, double darkRed, double darkGreen, double darkBlue, double lightRed,
                    double lightGreen, double lightBlue) {
  return isDark(palette) ? QColor::fromRgbF(float(darkRed), float(darkGreen), float(darkBlue))
                         : QColor::fromRgbF(float(lightRed), float(lightGreen), float(lightBlue));
}

}  // namespace

// Only the Window role decides, and a lightness of exactly 0.5 counts as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QColor accentColor(const QPalette& palette) { return byAppearance(palette, 0.2, 0.8, 0.85, 0.0, 0.43, 0.49); }

QColor readyColor(const QPalette& palette) { return byAppearance(palette, 0.55, 0.86, 0.71, 0.14, 0.47, 0.36); }

QColor warningColor(const QPalette& palette) { return byAppearance(palette, 0.91, 0.75, 0.49, 0.54, 0.38, 0.13); }

QColor windowBackground(const QPalette& palette) { return palette.color(QPalette::Base); }

QColor hairlineColor(const QPalette& palette) { return primaryAt(palette, 0.08); }

QColor primaryText(const QPalette& palette) { return palette.color(QPalette::WindowText); }

// Strong enough for 4.5:1 on the window's background in either appearance, also on the faint
// fills of the attention box and the error banner.
QColor secondaryText(const QPalette& palette) { return primaryAt(palette, isDark(palette) ? 0.6 : 0.64); }

// Each sRGB channel is linearised, then weighted. For example, a channel of 0.5 becomes ((0.5 +
// 0.055) / 1.055)^2.4 ≈ 0.214, while white gives 1 and black gives 0.
double relativeLuminance(const QColor& color) {
  const auto linear = [](double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  const QColor rgb = color.toRgb();
  return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrastRatio(const QColor& first, const QColor& second) {
  const double a = relativeLuminance(first);
  const double b = relativeLuminance(second);
  // The higher luminance always goes on top, so the ratio is at least 1 in either argument order;
  // black on white gives 1.05 / 0.05 = 21.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor composited(const QColor& top, const QColor& bottom) {
  const QColor over = top.toRgb();
  const QColor under = bottom.toRgb();
  // Only the top colour's alpha counts: the bottom is taken as opaque, and the result always has
  // full alpha. At 0.06, a channel of 255 over 36 gives lround(15.3 + 33.84) = 49.
  const double alpha = over.alphaF();
  const auto channel = [alpha](int a, int b) { return int(std::lround(a * alpha + b * (1.0 - alpha))); };
  return QColor(channel(over.red(), under.red()), channel(over.green(), under.green()),
                channel(over.blue(), under.blue()));
}

// The red of the appearance, moved towards the text colour's end (lighter on dark, darker on
// light) until it stands 4.5:1 on the error banner's fill over this palette's background: the
// desktop's palette decides the background, and a dark one lighter than ours would leave the
// message below it.
QColor errorColor(const QPalette& palette) {
  const bool dark = isDark(palette);
  const QColor red = dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xD7, 0x00, 0x15);
  const QColor end = dark ? QColor(Qt::white) : QColor(Qt::black);
  const QColor background = windowBackground(palette);
  QColor text = red;
  // The check comes before each move, so a red that already passes is returned unchanged; after
  // step 50 the text is the end colour itself, returned without another check.
  for (int step = 1; step <= 50; ++step) {
    // The fill is derived from the current text, just as the banner paints its fill from this same
    // colour.
    if (contrastRatio(text, composited(withOpacity(text, errorFillOpacity), background)) >= 4.5) break;
    const double toward = step / 50.0;
    // Each step blends from the original red, not the previous step: at step 10 (toward 0.2), a
    // channel of 69 heading for 255 becomes lround(69 + 186 × 0.2) = 106.
    const auto mix = [toward](int from, int to) { return int(std::lround(from + (to - from) * toward)); };
    text = QColor(mix(red.red(), end.red()), mix(red.green(), end.green()), mix(red.blue(), end.blue()));
  }
  return text;
}

QColor primaryAt(const QPalette& palette, double opacity) { return withOpacity(primaryText(palette), opacity); }

QColor withOpacity(QColor color, double opacity) {
  // Multiplies the existing alpha rather than replacing it, so 0.5 alpha at opacity 0.5 gives
  // 0.25.
  color.setAlphaF(float(color.alphaF() * opacity));
  return color;
}

namespace {

// The active colour fills both the Active and the Inactive groups, and the disabled colour fills
// the Disabled group; both are ARGB values, so their alpha is kept.
struct RoleColors {
  QPalette::ColorRole role;
  QRgb active;
  QRgb disabled;
};

QPalette paletteOf(std::initializer_list<RoleColors> colors) {
  QPalette palette;
  for (const auto& color : colors) {
    for (const auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, color.role, QColor::fromRgba(color.active));
    palette.setColor(QPalette::Disabled, color.role, QColor::fromRgba(color.disabled));
  }
  return palette;
}

}  // namespace

// The palettes a Linux desktop gives the app through Qt's platform theme in its light and its dark
// appearance (Qt's own light and dark palettes), so that the tests and the screenshots see the
// colours the user sees.
QPalette lightPalette() {
  return tinted(paletteOf({
      {QPalette::WindowText, 0xFF000000, 0xFFBEBEBE},
      {QPalette::Button, 0xFFEFEFEF, 0xFFEFEFEF},
      {QPalette::Light, 0xFFFFFFFF, 0xFFFFFFFF},
      {QPalette::Midlight, 0xFFCACACA, 0xFFCACACA},
      {QPalette::Dark, 0xFF9F9F9F, 0xFFBEBEBE},
      {QPalette::Mid, 0xFFB8B8B8, 0xFFB8B8B8},
      {QPalette::Text, 0xFF000000, 0xFFBEBEBE},
      {QPalette::BrightText, 0xFFFFFFFF, 0xFFFFFFFF},
      {QPalette::ButtonText, 0xFF000000, 0xFFBEBEBE},
      {QPalette::Base, 0xFFFFFFFF, 0xFFEFEFEF},
      {QPalette::Window, 0xFFEFEFEF, 0xFFEFEFEF},
      {QPalette::Shadow, 0xFF767676, 0xFFB1B1B1},
      {QPalette::AlternateBase, 0xFFF7F7F7, 0xFFF7F7F7},
      {QPalette::ToolTipBase, 0xFFFFFFDC, 0xFFFFFFDC},
      {QPalette::ToolTipText, 0xFF000000, 0xFF000000},
      {QPalette::PlaceholderText, 0x80000000, 0x80000000},
  }));
}

QPalette darkPalette() {
  return tinted(paletteOf({
      {QPalette::WindowText, 0xFFF0F0F0, 0xFF828282},
      {QPalette::Button, 0xFF323232, 0xFF323232},
      {QPalette::Light, 0xFF4B4B4B, 0xFF4B4B4B},
      {QPalette::Midlight, 0xFF2A2A2A, 0xFF2A2A2A},
      {QPalette::Dark, 0xFF212121, 0xFFBEBEBE},
      {QPalette::Mid, 0xFF262626, 0xFF262626},
      {QPalette::Text, 0xFFF0F0F0, 0xFF828282},
      {QPalette::BrightText, 0xFF4B4B4B, 0xFF4B4B4B},
      {QPalette::ButtonText, 0xFFF0F0F0, 0xFF828282},
      {QPalette::Base, 0xFF242424, 0xFF323232},
      {QPalette::Window, 0xFF323232, 0xFF323232},
      {QPalette::Shadow, 0xFF191919, 0xFF252525},
      {QPalette::AlternateBase, 0xFF2B2B2B, 0xFF2B2B2B},
      {QPalette::ToolTipBase, 0xFFFFFFDC, 0xFFFFFFDC},
      {QPalette::ToolTipText, 0xFF000000, 0xFF000000},
      {QPalette::PlaceholderText, 0x80F0F0F0, 0x80F0F0F0},
  }));
}

// Accent and darkness are read first; neither depends on the roles set here, so tinting twice
// gives the same palette.
QPalette tinted(QPalette palette) {
  const QColor accent = accentColor(palette);
  palette.setColor(QPalette::Highlight, accent);
  palette.setColor(QPalette::HighlightedText, isDark(palette) ? Qt::black : Qt::white);
  palette.setColor(QPalette::Link, accent);
  return palette;
}

}  // namespace corvanta::ui
