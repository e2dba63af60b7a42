/*
 * Draws each symbol as paths in a 24-unit square that paintSymbol maps onto the caller's box, so
 * pens and shapes scale with it. Filled variants cut their mark out of a solid disc, so the
 * background shows through. SymbolIcon wraps paintSymbol in a fixed-size widget that asks its
 * colour function for a colour from the current palette at every paint.
 */
#include "app/ui/symbol_icon.hpp"

#include <QPainterPath>
#include <QPen>

#include <cmath>
#include <numbers>

namespace corvanta::ui {

namespace {

// Drawing happens in a 24-unit square scaled to the box, so each symbol is written once.
constexpr double unit = 24.0;

// Keeps the pen's colour and sets only its width; the radius 10 ring plus half a 1.8 stroke stays
// within the 24-unit square.
void circle(QPainter& p, double width) {
  p.setPen(QPen(p.pen().color(), width));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(12, 12), 10, 10);
}

// The disc has radius 11; the path the callback fills is subtracted from it, so the mark is a hole
// rather than a shape painted on top.
void filledCircleWith(QPainter& p, const QColor& color, const std::function<void(QPainterPath&)>& cutOut) {
  QPainterPath disc;
  disc.addEllipse(QPointF(12, 12), 11, 11);
  QPainterPath hole;
  cutOut(hole);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(disc.subtracted(hole));
}

// Turns a line into a filled outline of the given width, so a stroked mark can be subtracted like
// any other area.
QPainterPath strokeOf(const QPainterPath& path, double width) {
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  return stroker.createStroke(path);
}

QPainterPath exclamation() {
  QPainterPath path;
  path.addRoundedRect(QRectF(10.8, 5.5, 2.4, 8.5), 1.2, 1.2);
  path.addEllipse(QPointF(12, 17.5), 1.5, 1.5);
  return path;
}

// Scales the three check points about the centre (12, 12): at 1.3 the first point (7, 12.5)
// becomes (5.5, 12.65).
QPainterPath checkStroke(double scale = 1.0) {
  QPainterPath path;
  path.moveTo(12 + (7 - 12) * scale, 12 + (12.5 - 12) * scale);
  path.lineTo(12 + (10.5 - 12) * scale, 12 + (16 - 12) * scale);
  path.lineTo(12 + (17 - 12) * scale, 12 + (8.5 - 12) * scale);
  return path;
}

// Filled, the bow and shaft are merged and the ring hole is cut out; outlined, the merged shape is
// simplified and drawn, then the hole is drawn as its own small ring.
void key(QPainter& p, const QColor& color, bool filled) {
  QPainterPath bow;
  bow.addEllipse(QPointF(7, 12), 5, 5);
  QPainterPath shaft;
  shaft.addRoundedRect(QRectF(11, 10.5, 11.5, 3), 1, 1);
  shaft.addRect(QRectF(17, 12, 2.2, 4));
  shaft.addRect(QRectF(20.3, 12, 2.2, 3));
  QPainterPath whole = bow.united(shaft);
  QPainterPath hole;
  hole.addEllipse(QPointF(5.5, 12), 1.6, 1.6);
  if (filled) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(whole.subtracted(hole));
  } else {
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(whole.simplified());
    p.drawPath(hole);
  }
}

}  // namespace

void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color) {
  // save and restore undo the translation, scale, pen and brush, leaving the caller's painter as
  // it was.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  // A 16 by 16 box scales by 2/3, so the 1.8 default pen is drawn 1.2 pixels wide.
  painter.scale(box.width() / unit, box.height() / unit);
  const QPen line(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(line);
  painter.setBrush(Qt::NoBrush);
  auto& p = painter;

  switch (symbol) {
    case Symbol::exclamationmarkCircleFill:
      // The symbols that set no pen of their own draw with this default one.
      filledCircleWith(p, color, [](QPainterPath& hole) { hole.addPath(exclamation()); });
      break;
    case Symbol::exclamationmarkCircle:
      circle(p, 1.8);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawPath(exclamation());
      break;
    case Symbol::checkmarkCircle:
      circle(p, 1.8);
      p.drawPath(checkStroke(0.85));
      break;
    case Symbol::checkmarkCircleFill:
      filledCircleWith(p, color, [](QPainterPath& hole) { hole.addPath(strokeOf(checkStroke(0.9), 2.4)); });
      break;
    case Symbol::checkmark:
      p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(checkStroke(1.3));
      break;
    case Symbol::arrowClockwise: {
      QPainterPath arc;
      // A circle of radius 8 swept 300 degrees clockwise from 60 degrees leaves a gap at the top;
      // the head is drawn near the arc's start at 60 degrees.
      arc.arcMoveTo(QRectF(4, 4, 16, 16), 60);
      arc.arcTo(QRectF(4, 4, 16, 16), 60, -300);
      p.drawPath(arc);
      QPainterPath head;
      head.moveTo(17.5, 2.8);
      head.lineTo(16.5, 6.8);
      head.lineTo(12.6, 5.4);
      p.drawPath(head);
      break;
    }
    case Symbol::keyHorizontalFill:
      key(p, color, true);
      break;
    case Symbol::keyHorizontal:
      key(p, color, false);
      break;
    case Symbol::ellipsis:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (double x : {5.0, 12.0, 19.0}) p.drawEllipse(QPointF(x, 12), 1.9, 1.9);
      break;
    case Symbol::circleDotted:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (int i = 0; i < 12; ++i) {
        // Twelve dots at 30-degree steps on a radius of 10.
        const double angle = i * std::numbers::pi / 6;
        p.drawEllipse(QPointF(12 + 10 * std::cos(angle), 12 + 10 * std::sin(angle)), 1.2, 1.2);
      }
      break;
    case Symbol::pauseCircle:
      circle(p, 1.8);
      p.drawLine(QPointF(9.5, 8), QPointF(9.5, 16));
      p.drawLine(QPointF(14.5, 8), QPointF(14.5, 16));
      break;
    case Symbol::arrowUpRight:
      p.drawLine(QPointF(6, 18), QPointF(18, 6));
      p.drawLine(QPointF(9, 6), QPointF(18, 6));
      p.drawLine(QPointF(18, 6), QPointF(18, 15));
      break;
    case Symbol::personCropCircle: {
      circle(p, 1.6);
      p.drawEllipse(QPointF(12, 9.5), 3.5, 3.5);
      QPainterPath shoulders;
      shoulders.moveTo(5.5, 19);
      shoulders.cubicTo(7, 15, 17, 15, 18.5, 19);
      p.drawPath(shoulders);
      break;
    }
    case Symbol::building2:
      p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawRect(QRectF(4, 4, 10, 17));
      p.drawRect(QRectF(14, 10, 6, 11));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (double y : {7.0, 11.0, 15.0}) {
        p.drawRect(QRectF(6.5, y, 1.8, 1.8));
        p.drawRect(QRectF(9.8, y, 1.8, 1.8));
      }
      p.drawRect(QRectF(16.2, 13, 1.8, 1.8));
      break;
    case Symbol::chevronUpChevronDown:
      p.drawPolyline(QPolygonF({QPointF(8, 9.5), QPointF(12, 5.5), QPointF(16, 9.5)}));
      p.drawPolyline(QPolygonF({QPointF(8, 14.5), QPointF(12, 18.5), QPointF(16, 14.5)}));
      break;
    case Symbol::exclamationmarkTriangleFill: {
      QPainterPath triangle;
      triangle.moveTo(12, 2.5);
      triangle.lineTo(22.5, 21);
      triangle.lineTo(1.5, 21);
      triangle.closeSubpath();
      QPainterPath mark;
      mark.addRoundedRect(QRectF(10.9, 8.5, 2.2, 7), 1.1, 1.1);
      mark.addEllipse(QPointF(12, 18), 1.4, 1.4);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      // Uniting the triangle with its 1.5-wide rounded stroke rounds its corners before the mark
      // is cut out.
      p.drawPath(strokeOf(triangle, 1.5).united(triangle).subtracted(mark));
      break;
    }
    case Symbol::seal: {
      QPainterPath star;
      for (int i = 0; i < 24; ++i) {
        // Twenty-four points at 15-degree steps alternate between the outer and inner radius,
        // giving twelve points to the star.
        const double radius = i % 2 == 0 ? 10.5 : 8.8;
        const double angle = i * std::numbers::pi / 12;
        const QPointF point(12 + radius * std::cos(angle), 12 + radius * std::sin(angle));
        if (i == 0) star.moveTo(point);
        else star.lineTo(point);
      }
      star.closeSubpath();
      p.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(star);
      break;
    }
    case Symbol::docOnDoc:
      p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawRoundedRect(QRectF(8, 7, 11, 14), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(5, 16), QPointF(5, 5), QPointF(7, 3), QPointF(15, 3)}));
      break;
    case Symbol::lock:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
      p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // Angles are in sixteenths of a degree; this upper half of the ellipse is the shackle, and
      // the two short lines carry it down to the body at y 11.
      p.drawArc(QRectF(8, 4, 8, 11), 0, 180 * 16);
      p.drawLine(QPointF(8, 9.5), QPointF(8, 11));
      p.drawLine(QPointF(16, 9.5), QPointF(16, 11));
      break;
    case Symbol::questionmarkCircle: {
      circle(p, 1.8);
      QPainterPath hook;
      hook.moveTo(9.2, 9.5);
      hook.cubicTo(9.2, 5.5, 15, 5.5, 15, 9.3);
      hook.cubicTo(15, 11.5, 12, 11.8, 12, 14.2);
      p.drawPath(hook);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 17.5), 1.3, 1.3);
      break;
    }
    case Symbol::shippingbox:
      p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolygon(QPolygonF({QPointF(12, 2.5), QPointF(21, 7), QPointF(21, 17), QPointF(12, 21.5), QPointF(3, 17),
                               QPointF(3, 7)}));
      p.drawPolyline(QPolygonF({QPointF(3, 7), QPointF(12, 11.5), QPointF(21, 7)}));
      p.drawLine(QPointF(12, 11.5), QPointF(12, 21.5));
      p.drawLine(QPointF(7.5, 4.8), QPointF(16.5, 9.3));
      break;
  }
  painter.restore();
}

SymbolIcon::SymbolIcon(Symbol symbol, int size, ColorOf color, QWidget* parent)
    : QWidget(parent), symbol_(symbol), size_(size), color_(std::move(color)) {
  setFixedSize(size, size);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QString());
  // The icon takes no clicks; they reach whatever lies beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString SymbolIcon::symbolName() const {
  // The name is built from the pointer and the length together, so it need not end in a null
  // character.
  const auto name = corvanta::symbolName(symbol_);
  return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

void SymbolIcon::setSymbol(Symbol symbol) {
  // Repaints only when the symbol changes; setColor always repaints, because two colour functions
  // cannot be compared.
  if (symbol_ != symbol) {
    symbol_ = symbol;
    update();
  }
}

void SymbolIcon::setColor(ColorOf color) {
  color_ = std::move(color);
  update();
}

void SymbolIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The colour is worked out from the palette at every paint, so a palette change shows at the
  // next repaint.
  paintSymbol(painter, symbol_, QRectF(rect()), color_(palette()));
}

}  // namespace corvanta::ui
