#pragma once

#include "app/presenter/symbol.hpp"

#include <QColor>
#include <QPainter>
#include <QPalette>
#include <QRectF>
#include <QWidget>

#include <functional>

namespace corvanta::ui {

// Draws a symbol into a square, in one colour.
void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color);

// A symbol as a widget of a fixed square size. Its colour is worked out from the palette at each
// paint; its name is the property "symbolName", which tests read instead of pixels. Decorative:
// no accessible name, no focus.
class SymbolIcon : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString symbolName READ symbolName)

public:
  using ColorOf = std::function<QColor(const QPalette&)>;

  SymbolIcon(Symbol symbol, int size, ColorOf color, QWidget* parent = nullptr);

  Symbol symbol() const { return symbol_; }
  QString symbolName() const;
  void setSymbol(Symbol symbol);
  void setColor(ColorOf color);

  QSize sizeHint() const override { return QSize(size_, size_); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  Symbol symbol_;
  int size_;
  ColorOf color_;
};

}  // namespace corvanta::ui
