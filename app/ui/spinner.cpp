/*
 * Draws a faint ring with a 100-degree arc over it, and moves the arc 30 degrees on each 40 ms
 * tick of a timer that runs only between show and hide.
 */
#include "app/ui/spinner.hpp"

#include "app/ui/colors.hpp"

#include <QPainter>
#include <QTimerEvent>

namespace corvanta::ui {

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size, size);
  setFocusPolicy(Qt::NoFocus);
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Size 16 gives a pen 2 wide and a ring inset by 2, so the stroke stays inside the widget.
  const double width = size_ / 8.0;
  const QRectF box = QRectF(rect()).adjusted(width, width, -width, -width);
  painter.setPen(QPen(hairlineColor(palette()), width));
  painter.drawEllipse(box);
  painter.setPen(QPen(secondaryText(palette()), width, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent*) { timer_.start(40, this); }

void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId()) {
    QWidget::timerEvent(event);
    return;
  }
  // Twelve steps make a turn in 480 ms; the angle is negated for drawArc, whose positive direction
  // is counter-clockwise.
  angle_ = (angle_ + 30) % 360;
  update();
}

}  // namespace corvanta::ui
