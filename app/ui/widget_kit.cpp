#include "app/ui/widget_kit.hpp"

#include "app/ui/buttons.hpp"
#include "app/ui/colors.hpp"

#include <QPainter>
#include <QResizeEvent>
#include <QStyleOption>
#include <QTextDocument>
#include <QTextLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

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

// Words break at their boundaries, and inside a word only where it alone is wider than the line.
QTextOption wrappingOption(Qt::Alignment alignment) {
  QTextOption option(alignment & Qt::AlignHorizontal_Mask);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  return option;
}

// Lays the text out in lines of `width`; the height of the lines.
qreal layLines(QTextLayout& layout, qreal width) {
  qreal height = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  layout.endLayout();
  return height;
}

}  // namespace

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {}

QSize WrappingLabel::minimumSizeHint() const {
  if (!wordWrap()) return QLabel::minimumSizeHint();
  const QMargins margins = contentsMargins();
  // Its height at a width comes from heightForWidth; the least it needs is one line.
  return QSize(fontMetrics().averageCharWidth() * 4 + margins.left() + margins.right(),
               fontMetrics().height() + margins.top() + margins.bottom());
}

QTextDocument* WrappingLabel::selectableDocument() const {
  // QLabel keeps selectable text in a text control of its own, which owns the document.
  return textInteractionFlags() == Qt::NoTextInteraction ? nullptr : findChild<QTextDocument*>();
}

// QLabel sets its document to break at word boundaries only, each time it lays the text out anew
// (a new text, font or margin): once it has, the document breaks long words too. What the label
// selects, copies and draws is then laid out the same way.
void WrappingLabel::breakLongWordsInDocument() const {
  QLabel::heightForWidth(std::max(1, width()));
  QTextDocument* document = selectableDocument();
  if (document == nullptr) return;
  QTextOption option = document->defaultTextOption();
  if (option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere) return;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  document->setDefaultTextOption(option);
}

int WrappingLabel::heightForWidth(int width) const {
  if (!wordWrap()) return QLabel::heightForWidth(width);
  if (selectableDocument() != nullptr) {
    breakLongWordsInDocument();
    return QLabel::heightForWidth(width);
  }
  const QMargins margins = contentsMargins();
  const int inner = std::max(1, width - margins.left() - margins.right());
  if (text().isEmpty()) return fontMetrics().height() + margins.top() + margins.bottom();
  QTextLayout layout(text(), font());
  layout.setTextOption(wrappingOption(alignment()));
  return int(std::ceil(layLines(layout, inner))) + margins.top() + margins.bottom();
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
  if (!wordWrap() || text().isEmpty()) {
    QLabel::paintEvent(event);
    return;
  }
  if (selectableDocument() != nullptr) {
    breakLongWordsInDocument();
    QLabel::paintEvent(event);
    return;
  }
  const QRect area = contentsRect();
  QTextLayout layout(text(), font());
  layout.setTextOption(wrappingOption(alignment()));
  const qreal height = layLines(layout, area.width());
  qreal top = area.top();
  if (alignment() & Qt::AlignVCenter) top += std::max(0.0, (area.height() - height) / 2);
  if (alignment() & Qt::AlignBottom) top += std::max(0.0, area.height() - height);
  QStyleOption option;
  option.initFrom(this);
  QPainter painter(this);
  painter.setPen(option.palette.color(foregroundRole()));
  layout.draw(&painter, QPointF(area.left(), top));
}

QString windowStyleSheet() {
  return QStringLiteral(
      // The ring is the border alone: the style's own focus frame inside it ("outline") would draw a
      // second one and cut into the label of a small button.
      "QPushButton { background: palette(button); border: 1px solid palette(mid); border-radius: 7px;"
      " padding: 4px 14px; outline: none; }"
      "QPushButton:pressed { background: palette(midlight); }"
      "QPushButton[focusShown=\"true\"]:focus { border: 2px solid palette(highlight); padding: 3px 13px; }"
      "QPushButton:flat { background: transparent; border: 2px solid transparent; border-radius: 5px;"
      " padding: 1px 3px; }"
      "QPushButton:flat[focusShown=\"true\"]:focus { border: 2px solid palette(highlight); padding: 1px 3px; }"
      "QToolButton { border: 2px solid transparent; border-radius: 6px; background: transparent; outline: none; }"
      "QToolButton[focusShown=\"true\"]:focus { border: 2px solid palette(highlight); }"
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
  // No Tab stop that would hold the focus without showing it; its sheet scrolls it by page.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(spacing);
  return {scroll, content, stack};
}

}  // namespace corvanta::ui
