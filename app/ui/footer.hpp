#pragma once

#include <QWidget>

#include <functional>

class QLabel;

namespace corvanta::ui {

// The strip under the content: where the private key stays, and the way to the help sheet.
class Footer : public QWidget {
  Q_OBJECT

public:
  Footer(std::function<void()> showHelp, QWidget* parent = nullptr);

protected:
  void changeEvent(QEvent* event) override;

private:
  void applyColors();

  QLabel* text_ = nullptr;
};

}  // namespace corvanta::ui
