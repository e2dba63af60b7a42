#pragma once

#include "app/presenter/symbol.hpp"

#include <QAbstractButton>
#include <QPainter>
#include <QString>

#include <optional>

namespace corvanta::ui {

// A text for a QPushButton, QAction or QMenu shown as it is: "&" there marks a shortcut letter
// unless doubled, and model texts (company and role names) may hold one.
QString literalButtonText(const QString& text);

// The app's filled button: the accent colour under a semibold label, black in dark appearances
// and white in light ones; lighter while pressed, faded while disabled. Its label is drawn as
// given ("&" included) and is its accessible name.
class SignPrimaryButton : public QAbstractButton {
  Q_OBJECT

public:
  explicit SignPrimaryButton(const QString& label, std::optional<Symbol> trailingSymbol = std::nullopt,
                             QWidget* parent = nullptr);

  QString label() const { return label_; }
  void setLabel(const QString& label);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& position) const override;

private:
  QFont labelFont() const;

  QString label_;
  std::optional<Symbol> trailingSymbol_;
};

// The ring a focused control of the app's own drawing shows: the palette's highlight (the
// accent), 2 px inside its edge.
void paintFocusRing(QPainter& painter, const QWidget& widget, double radius);

// A flat button that holds a row of widgets (set its layout): no fill at rest, a faint one under
// the pointer and a stronger one while pressed.
class AccountButton : public QAbstractButton {
  Q_OBJECT

public:
  explicit AccountButton(QWidget* parent = nullptr);

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace corvanta::ui
