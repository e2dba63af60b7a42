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
QColor errorColor(const QPalette& palette);
// The text colour at an opacity, for fills drawn under text.
QColor primaryAt(const QPalette& palette, double opacity);
QColor withOpacity(QColor color, double opacity);

// Fixed palettes for tests and screenshots, which must not depend on the desktop's theme.
QPalette lightPalette();
QPalette darkPalette();

// The accent as the palette's selection and link colour, for what the style draws itself.
QPalette tinted(QPalette palette);

}  // namespace corvanta::ui
