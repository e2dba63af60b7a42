#include "app/ui/widget_kit.hpp"

#include "app/ui/buttons.hpp"
#include "app/ui/colors.hpp"

#include <QPainter>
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

QLabel* plainLabel(const char* name, const QFont& font, QWidget* parent, bool selectable) {
  auto* label = new QLabel(parent);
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
