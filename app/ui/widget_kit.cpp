#include "app/ui/widget_kit.hpp"

#include "app/ui/buttons.hpp"
#include "app/ui/colors.hpp"

#include <QPainter>
#include <QResizeEvent>
#include <QTextBoundaryFinder>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvanta::ui {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

QFont fontOf(const QFont& base, int pixelSize, QFont::Weight weight) {
  QFont font = base;
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

namespace {

constexpr QChar breakMark(0x200B);

// The text with a break after every grapheme of each word wider than `width`.
QString breakableAt(const QString& text, const QFontMetrics& metrics, int width) {
  QString result;
  result.reserve(text.size());
  qsizetype start = 0;
  const auto flushWord = [&](qsizetype end) {
    const QString word = text.mid(start, end - start);
    if (width <= 0 || metrics.horizontalAdvance(word) <= width) {
      result += word;
      return;
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
    qsizetype from = 0;
    for (qsizetype to = graphemes.toNextBoundary(); to != -1; to = graphemes.toNextBoundary()) {
      if (from > 0) result += breakMark;
      result += word.mid(from, to - from);
      from = to;
    }
  };
  for (qsizetype index = 0; index < text.size(); ++index) {
    if (text.at(index).isSpace()) {
      flushWord(index);
      result += text.at(index);
      start = index + 1;
    }
  }
  flushWord(text.size());
  return result;
}

}  // namespace

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {}

QString WrappingLabel::givenText() const {
  QString given = text();
  given.remove(breakMark);
  return given;
}

QSize WrappingLabel::minimumSizeHint() const {
  if (!wordWrap()) return QLabel::minimumSizeHint();
  const QMargins margins = contentsMargins();
  // Its height at a width comes from heightForWidth; the least it needs is one line.
  return QSize(fontMetrics().averageCharWidth() * 4 + margins.left() + margins.right(),
               fontMetrics().height() + margins.top() + margins.bottom());
}

int WrappingLabel::heightForWidth(int width) const {
  if (!wordWrap()) return QLabel::heightForWidth(width);
  const QMargins margins = contentsMargins();
  const int inner = std::max(1, width - margins.left() - margins.right());
  const QString laid = breakableAt(givenText(), fontMetrics(), inner);
  if (laid.isEmpty()) return fontMetrics().height() + margins.top() + margins.bottom();
  const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, inner, 1 << 20), Qt::TextWordWrap, laid);
  return bounds.height() + margins.top() + margins.bottom();
}

void WrappingLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fitWords();
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
  // A text set since the last resize is fitted before it is drawn.
  fitWords();
  QLabel::paintEvent(event);
}

void WrappingLabel::fitWords() {
  if (!wordWrap()) return;
  const QString given = givenText();
  const QString laid = breakableAt(given, fontMetrics(), contentsRect().width());
  if (laid != text()) {
    setText(laid);
  }
  if (laid != given) {
    if (accessibleName() != given) setAccessibleName(given);
  } else if (!accessibleName().isEmpty() && accessibleName() != given) {
    setAccessibleName(QString());
  }
}

QString windowStyleSheet() {
  return QStringLiteral(
      "QPushButton { background: palette(button); border: 1px solid palette(mid); border-radius: 7px;"
      " padding: 4px 14px; }"
      "QPushButton:pressed { background: palette(midlight); }"
      "QPushButton:focus { border: 2px solid palette(highlight); padding: 3px 13px; }"
      "QPushButton:flat { background: transparent; border: 2px solid transparent; border-radius: 5px;"
      " padding: 1px 3px; }"
      "QPushButton:flat:focus { border: 2px solid palette(highlight); }"
      "QToolButton { border: 2px solid transparent; border-radius: 6px; background: transparent; }"
      "QToolButton:focus { border: 2px solid palette(highlight); }"
      "QToolButton::menu-indicator { image: none; width: 0; }"
      "QScrollBar:vertical { width: 10px; background: transparent; border: none; margin: 0; }"
      "QScrollBar::handle:vertical { min-height: 24px; border-radius: 3px; margin: 2px; background: palette(mid); }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
}

QLabel* plainLabel(const char* name, const QFont& font, QWidget* parent, bool selectable) {
  auto* label = new WrappingLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(font);
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  if (selectable) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  return label;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

QPushButton* defaultButton(const char* name, std::string_view text, QWidget* parent, int minimumHeight) {
  auto* button = new QPushButton(literalButtonText(qs(text)), parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  if (minimumHeight > 0) {
    button->setMinimumHeight(minimumHeight);
  }
  return button;
}

void connectAction(QAbstractButton* button, const std::function<void()>& action) {
  QObject::connect(button, &QAbstractButton::clicked, button, [action] {
    if (action) action();
  });
}

RoundedPanel::RoundedPanel(const char* name, SymbolIcon::ColorOf fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(std::move(fill)), radius_(radius) {
  setObjectName(name);
}

void RoundedPanel::setFill(SymbolIcon::ColorOf fill) {
  fill_ = std::move(fill);
  update();
}

void RoundedPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill_(palette()));
  painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

Hairline::Hairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

void Hairline::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), hairlineColor(palette())); }

QWidget* spaced(QWidget* content, const char* name, QMargins margins, QWidget* parent) {
  auto* wrapper = new QWidget(parent);
  wrapper->setObjectName(name);
  auto* layout = new QVBoxLayout(wrapper);
  layout->setContentsMargins(margins);
  layout->setSpacing(0);
  content->setParent(wrapper);
  layout->addWidget(content);
  return wrapper;
}

ScrollingStack scrollingStack(const char* name, int spacing, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(name);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(spacing);
  return {scroll, content, stack};
}

}  // namespace corvanta::ui
