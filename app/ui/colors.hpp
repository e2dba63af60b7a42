#pragma once

#include <QColor>
#include <QPalette>

namespace corvanta::ui {

// The app's colours, worked out from the palette at the moment they are drawn, so that a switch
// between light and dark changes all of them at the next paint without new widgets. Dark means a
// dark window background; anything else, a palette that is neither included, is light.
bool isDark(const QPalette& palette);

QColor accentColor(const QPalette& palette);
QColor readyColor(const QPalette& palette);
QColor warningColor(const QPalette& palette);
QColor windowBackground(const QPalette& palette);
QColor hairlineColor(const QPalette& palette);
// The palette's text colour and its secondary form.
QColor primaryText(const QPalette& palette);
QColor secondaryText(const QPalette& palette);
// The error text's colour, at least 4.5:1 on the error banner's fill over the palette's background.
QColor errorColor(const QPalette& palette);
// The error banner's fill: the error colour at this opacity.
inline constexpr double errorFillOpacity = 0.06;
// WCAG's contrast ratio of two opaque colours, and a colour drawn over another.
double contrastRatio(const QColor& first, const QColor& second);
QColor composited(const QColor& top, const QColor& bottom);
// The text colour at an opacity, for fills drawn under text.
QColor primaryAt(const QPalette& palette, double opacity);
QColor withOpacity(QColor color, double opacity);

// The desktop's palettes for tests and screenshots, which must not depend on the machine's theme.
QPalette lightPalette();
QPalette darkPalette();

// The accent as the palette's selection and link colour, for what the style draws itself.
QPalette tinted(QPalette palette);

}  // namespace corvanta::ui
