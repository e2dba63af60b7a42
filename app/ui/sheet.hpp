#pragma once

#include <QDialog>

#include <functional>

namespace corvanta::ui {

// A sheet over the window: a dialog without minimise and maximise, placed over its window just
// below the window's title, opened with show(), never exec(), so that no nested event loop runs
// the model's completions inside a button's handler. Return presses only the button made the
// default; every other push button in it must not be an automatic default.
//
// It is not modal to Qt: a window blocked by a modal dialog gets no close requests and no
// application shortcuts, and the window's close button and the quit shortcut must still quit
// while a sheet is open. The window keeps its own content out of reach while a sheet is shown
// (onShownChanged).
class Sheet : public QDialog {
  Q_OBJECT

public:
  Sheet(const char* name, QWidget* window);

  // Opens it, or leaves it open and brings it to the front.
  void present();

  // Called when it is shown or hidden.
  std::function<void(bool shown)> onShownChanged;

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // Page Up and Page Down scroll its column, which is no Tab stop.
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace corvanta::ui
