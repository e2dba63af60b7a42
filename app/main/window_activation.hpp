#pragma once

#include "platform/workspace/application_activation.hpp"

#include <QPointer>
#include <QWidget>

namespace corvanta {

// Brings the app's window to the front: out of the dock or taskbar when minimised, above the other
// windows, and asks the window manager for the focus (which a window manager may refuse, as some
// Wayland compositors do; nothing else depends on it). Call it on the window's thread.
class WindowActivation final : public platform::workspace::ApplicationActivation {
public:
  explicit WindowActivation(QWidget& window) : window_(&window) {}

  void activateSelf() override;

private:
  QPointer<QWidget> window_;
};

}  // namespace corvanta
