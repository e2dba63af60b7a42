/*
 * Sets up each sheet as a window-filled dialog, places and shows it through present(), pages its
 * visible scrolling column with Page Up and Page Down, and reports every show and hide through
 * onShownChanged after the dialog's own handling.
 */
#include "app/ui/sheet.hpp"

#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

namespace corvanta::ui {

Sheet::Sheet(const char* name, QWidget* window)
    : QDialog(window, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName(name);
  setWindowModality(Qt::NonModal);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
}

void Sheet::present() {
  if (isVisible()) {
    raise();
    activateWindow();
    return;
  }
  // Centred over the window's content, its frame starting where the window's content starts, so
  // that the window's own title stays in sight.
  if (const QWidget* window = parentWidget() ? parentWidget()->window() : nullptr) {
    const QRect content = window->geometry();
    // Example: a content area from x 100 to 547 has centre 323, so a sheet 300 wide starts at x
    // 173, with its top at the content's top.
    QPoint place(content.center().x() - width() / 2, content.top());
    if (const QScreen* screen = window->screen()) {
      const QRect room = screen->availableGeometry();
      // The upper bound never drops below the lower one, so a sheet wider than the free screen
      // area lines up with its left edge rather than giving std::clamp a reversed range.
      place.setX(std::clamp(place.x(), room.left(), std::max(room.left(), room.right() - width())));
    }
    move(place);
  }
  show();
  raise();
  activateWindow();
}

void Sheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (onShownChanged) onShownChanged(true);
}

void Sheet::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) && event->modifiers() == Qt::NoModifier) {
    // Only the first visible scroll area is paged, and the key then stops here; with any modifier,
    // or with no visible area, the dialog handles the key.
    for (auto* area : findChildren<QScrollArea*>()) {
      if (!area->isVisible()) continue;
      area->verticalScrollBar()->triggerAction(event->key() == Qt::Key_PageUp ? QAbstractSlider::SliderPageStepSub
                                                                              : QAbstractSlider::SliderPageStepAdd);
      return;
    }
  }
  QDialog::keyPressEvent(event);
}

void Sheet::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  if (onShownChanged) onShownChanged(false);
}

}  // namespace corvanta::ui
