/*
 * Restores a minimised window, then shows, raises and activates it; does nothing once the window
 * is destroyed.
 */
#include "app/main/window_activation.hpp"

namespace corvanta {

void WindowActivation::activateSelf() {
  if (!window_) return;
  if (window_->isMinimized()) {
    // Clearing only the minimised flag keeps a maximised or full-screen state through the restore.
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace corvanta
