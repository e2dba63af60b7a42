#include "app/ui/colors.hpp"

namespace corvanta::ui {

namespace {

QColor byAppearance(const QPalette& palette, double darkRed, double darkGreen, double darkBlue, double lightRed,
                    double lightGreen, double lightBlue) {
  return isDark(palette) ? QColor::fromRgbF(float(darkRed), float(darkGreen), float(darkBlue))
                         : QColor::fromRgbF(float(lightRed), float(lightGreen), float(lightBlue));
}

}  // namespace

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

QColor errorColor(const QPalette& palette) { return isDark(palette) ? QColor(0xFF, 0x45, 0x3A) : QColor(0xD7, 0x00, 0x15); }

QColor primaryAt(const QPalette& palette, double opacity) { return withOpacity(primaryText(palette), opacity); }

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(float(color.alphaF() * opacity));
  return color;
}

QPalette lightPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(0xEC, 0xEC, 0xEC));
  palette.setColor(QPalette::WindowText, QColor(0x1D, 0x1D, 0x1F));
  palette.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xFF));
  palette.setColor(QPalette::AlternateBase, QColor(0xF5, 0xF5, 0xF5));
  palette.setColor(QPalette::Text, QColor(0x1D, 0x1D, 0x1F));
  palette.setColor(QPalette::Button, QColor(0xF4, 0xF4, 0xF4));
  palette.setColor(QPalette::ButtonText, QColor(0x1D, 0x1D, 0x1F));
  palette.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xE8));
  palette.setColor(QPalette::ToolTipText, QColor(0x1D, 0x1D, 0x1F));
  palette.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x8E, 0x93));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA0, 0xA0, 0xA0));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xA0, 0xA0, 0xA0));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0xA0, 0xA0, 0xA0));
  return tinted(palette);
}

QPalette darkPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(0x32, 0x32, 0x34));
  palette.setColor(QPalette::WindowText, QColor(0xF5, 0xF5, 0xF7));
  palette.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x20));
  palette.setColor(QPalette::AlternateBase, QColor(0x2A, 0x2A, 0x2C));
  palette.setColor(QPalette::Text, QColor(0xF5, 0xF5, 0xF7));
  palette.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
  palette.setColor(QPalette::ButtonText, QColor(0xF5, 0xF5, 0xF7));
  palette.setColor(QPalette::ToolTipBase, QColor(0x3A, 0x3A, 0x3C));
  palette.setColor(QPalette::ToolTipText, QColor(0xF5, 0xF5, 0xF7));
  palette.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x8E, 0x93));
  palette.setColor(QPalette::Light, QColor(0x50, 0x50, 0x52));
  palette.setColor(QPalette::Midlight, QColor(0x44, 0x44, 0x46));
  palette.setColor(QPalette::Mid, QColor(0x2C, 0x2C, 0x2E));
  palette.setColor(QPalette::Dark, QColor(0x1A, 0x1A, 0x1C));
  palette.setColor(QPalette::Shadow, QColor(0x00, 0x00, 0x00));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7A, 0x7A, 0x7C));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7A, 0x7A, 0x7C));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7A, 0x7A, 0x7C));
  return tinted(palette);
}

QPalette tinted(QPalette palette) {
  const QColor accent = accentColor(palette);
  palette.setColor(QPalette::Highlight, accent);
  palette.setColor(QPalette::HighlightedText, isDark(palette) ? Qt::black : Qt::white);
  palette.setColor(QPalette::Link, accent);
  return palette;
}

}  // namespace corvanta::ui
