#pragma once

#include <QDialog>

namespace corvanta::ui {

// A sheet over the window: a window-modal dialog opened with open(), never exec(), so that no
// nested event loop runs the model's completions inside a button's handler. Return presses only
// the button made the default; every other push button in it must not be an automatic default.
class Sheet : public QDialog {
  Q_OBJECT

public:
  Sheet(const char* name, QWidget* window);

  // Opens it, or leaves it open.
  void present();
};

}  // namespace corvanta::ui
