/*
 * Draws the app's own buttons. SignPrimaryButton paints a rounded accent fill with a centred label
 * and an optional trailing symbol, sizes itself from its label font, and accepts presses only
 * inside its rounded outline. AccountButton paints a hover or press tint behind whatever layout it
 * holds and takes its size from that layout. Both draw a focus ring only when focusShown allows
 * it. literalButtonText escapes ampersands for Qt widgets that read them as shortcut markers.
 */
#include "app/ui/buttons.hpp"

#include "app/ui/colors.hpp"
#include "app/ui/focus_visibility.hpp"
#include "app/ui/symbol_icon.hpp"

#include <QFontMetrics>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

namespace corvanta::ui {

namespace {

// These are pixel sizes: the padding around the label, the corner radii of the two buttons, and
// the gap before a trailing symbol.
constexpr int horizontalPadding = 18;
constexpr int verticalPadding = 11;
constexpr double primaryRadius = 10;
constexpr double accountRadius = 8;
constexpr int symbolGap = 6;

}  // namespace

// Every ampersand is doubled, so "A & B" becomes "A && B", which Qt shows as one "&" with no
// shortcut letter.
QString literalButtonText(const QString& text) {
  QString literal = text;
  literal.replace(QLatin1Char('&'), QLatin1String("&&"));
  return literal;
}

SignPrimaryButton::SignPrimaryButton(const QString& label, std::optional<Symbol> trailingSymbol, QWidget* parent)
    : QAbstractButton(parent), trailingSymbol_(trailingSymbol) {
  setLabel(label);
  setCursor(Qt::PointingHandCursor);
  // The fixed policy keeps the button at its size hint whatever space the layout offers;
  // minimumSizeHint returns that same size.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The width depends on the label, so updateGeometry makes the layout ask for the new size hint,
// and update repaints.
void SignPrimaryButton::setLabel(const QString& label) {
  label_ = label;
  // Not setText: that would make "&" a shortcut marker and hide it.
  setAccessibleName(label);
  updateGeometry();
  update();
}

// sizeHint and paintEvent share this font, so the text is measured and drawn the same way. The
// font keeps the widget's family but is forced to 13 px semibold.
QFont SignPrimaryButton::labelFont() const {
  QFont font = this->font();
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  return font;
}

// The symbol is three quarters of the text height. For a label 100 px wide with a text height of
// 16, the width is 100 + 6 + 12 + 36 = 154 and the height is 16 + 22 = 38.
QSize SignPrimaryButton::sizeHint() const {
  const QFontMetrics metrics(labelFont());
  int width = metrics.horizontalAdvance(label_);
  if (trailingSymbol_) {
    width += symbolGap + metrics.height() * 3 / 4;
  }
  return QSize(width + 2 * horizontalPadding, metrics.height() + 2 * verticalPadding);
}

void SignPrimaryButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Opacity is set before any drawing, so a disabled button's fill, label and symbol are all drawn
  // at 40%.
  if (!isEnabled()) {
    painter.setOpacity(0.4);
  }
  const QPalette& colors = palette();
  painter.setPen(Qt::NoPen);
  painter.setBrush(withOpacity(accentColor(colors), isDown() ? 0.8 : 1.0));
  painter.drawRoundedRect(QRectF(rect()), primaryRadius, primaryRadius);

  const QColor text = isDark(colors) ? QColor(Qt::black) : QColor(Qt::white);
  const QFont font = labelFont();
  const QFontMetrics metrics(font);
  // Label and symbol are centred together as one block. With a width of 154 and a content width of
  // 118, left is (154 - 118) / 2 = 18.
  const int symbolSize = trailingSymbol_ ? metrics.height() * 3 / 4 : 0;
  const int contentWidth = metrics.horizontalAdvance(label_) + (trailingSymbol_ ? symbolGap + symbolSize : 0);
  const int left = (width() - contentWidth) / 2;
  painter.setFont(font);
  painter.setPen(text);
  painter.drawText(QRect(left, 0, contentWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, label_);
  if (trailingSymbol_) {
    // The symbol's box sits at the right end of the content block and is centred vertically.
    const QRectF box(left + contentWidth - symbolSize, (height() - symbolSize) / 2.0, symbolSize, symbolSize);
    paintSymbol(painter, *trailingSymbol_, box, text);
  }
  if (focusShown(*this)) {
    // An accent ring on the accent fill would not show: the ring is the label's colour, inside
    // the fill's edge.
    painter.setOpacity(1.0);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(text, 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), primaryRadius - 3, primaryRadius - 3);
  }
}

// The 1 px inset keeps the 2 px pen inside the widget, and the radius shrinks by the same amount
// so the ring stays parallel to the outline.
void paintFocusRing(QPainter& painter, const QWidget& widget, double radius) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(widget.palette().color(QPalette::Highlight), 2));
  painter.drawRoundedRect(QRectF(widget.rect()).adjusted(1, 1, -1, -1), radius - 1, radius - 1);
}

// Presses in the corners outside the rounded outline are not counted as clicks, which matches the
// painted shape.
bool SignPrimaryButton::hitButton(const QPoint& position) const {
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), primaryRadius, primaryRadius);
  return shape.contains(QPointF(position));
}

AccountButton::AccountButton(QWidget* parent) : QAbstractButton(parent) {
  // WA_Hover makes Qt repaint on enter and leave, which paintEvent needs because it reads
  // underMouse.
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// Without a layout, the button asks for no space.
QSize AccountButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(0, 0); }

void AccountButton::paintEvent(QPaintEvent*) {
  // The tint is 0.07 while pressed, 0.035 under the pointer and none at rest. With zero opacity no
  // fill is drawn at all.
  const double opacity = isDown() ? 0.07 : (underMouse() ? 0.035 : 0.0);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (opacity > 0.0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(primaryAt(palette(), opacity));
    painter.drawRoundedRect(QRectF(rect()), accountRadius, accountRadius);
  }
  if (focusShown(*this)) paintFocusRing(painter, *this, accountRadius);
}

}  // namespace corvanta::ui
