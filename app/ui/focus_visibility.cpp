#include "app/ui/focus_visibility.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QStyle>
#include <QTimer>

namespace corvanta::ui {

namespace {

constexpr const char* shownProperty = "focusShown";

bool onlyAModifier(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
      return true;
    default:
      return false;
  }
}

// What the user last moved with: the keyboard or the pointer. One for the application: the
// picker and the sheets are windows of their own, and the keyboard that opened one goes on in it.
class FocusVisibility : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        if (!onlyAModifier(static_cast<QKeyEvent*>(event)->key())) setByKeyboard(true);
        break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TouchBegin:
        setByKeyboard(false);
        break;
      case QEvent::FocusIn:
        // Not by its reason: Qt moves the focus on from a control that is hidden or disabled as
        // if Tab had been pressed.
        if (auto* widget = qobject_cast<QWidget*>(watched)) mark(widget);
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

private:
  void setByKeyboard(bool byKeyboard) {
    if (byKeyboard == byKeyboard_) return;
    byKeyboard_ = byKeyboard;
    if (QWidget* focused = QApplication::focusWidget()) mark(focused);
  }

  // The style sheet reads the property when it polishes the control, so it polishes it again.
  void mark(QWidget* widget) const {
    if (widget->property(shownProperty).toBool() != byKeyboard_) {
      widget->setProperty(shownProperty, byKeyboard_);
      widget->style()->unpolish(widget);
      widget->style()->polish(widget);
    }
    widget->update();
  }

  bool byKeyboard_ = false;
};

}  // namespace

void installFocusVisibility() {
  static QPointer<QObject> installed;
  if (installed) return;
  auto* visibility = new FocusVisibility(qApp);
  qApp->installEventFilter(visibility);
  installed = visibility;
}

bool focusShown(const QWidget& widget) { return widget.hasFocus() && widget.property(shownProperty).toBool(); }

FocusReturn::FocusReturn(QObject* parent) : QObject(parent) { qApp->installEventFilter(this); }

FocusReturn::~FocusReturn() { qApp->removeEventFilter(this); }

void FocusReturn::returnTo(QWidget* control) {
  home_ = control;
  giveBack();
}

void FocusReturn::giveBack() {
  if (!home_ || !home_->isVisible() || !home_->isEnabled() || home_->hasFocus()) return;
  home_->setFocus(Qt::OtherFocusReason);
}

bool FocusReturn::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      if (!onlyAModifier(static_cast<QKeyEvent*>(event)->key())) home_.clear();
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      home_.clear();
      break;
    case QEvent::EnabledChange:
    case QEvent::Show:
      // After the state that enabled it is laid out whole.
      if (home_ && watched == home_) QTimer::singleShot(0, this, [this] { giveBack(); });
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace corvanta::ui
