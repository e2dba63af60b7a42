#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace corvanta::ui {

// An indeterminate progress indicator: a turning arc. It turns only while it is visible.
class Spinner : public QWidget {
  Q_OBJECT

public:
  // 16 is the small size, 10 the mini one.
  explicit Spinner(int size, QWidget* parent = nullptr);

  QSize sizeHint() const override { return QSize(size_, size_); }
  bool isTurning() const { return timer_.isActive(); }

protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

private:
  int size_;
  int angle_ = 0;
  QBasicTimer timer_;
};

}  // namespace corvanta::ui
