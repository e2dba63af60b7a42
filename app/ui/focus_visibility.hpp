#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace corvanta::ui {

// Where the focus is shows only when the keyboard moved it: a control the pointer pressed, or one
// the focus fell to because the pressed one went away (the sign-in button once signed in, "Resume"
// once resumed), wears no ring until a key is pressed. A control that draws its own ring asks
// focusShown; the window's style sheet draws the others' from the property "focusShown", which
// this keeps on the focused control.
void installFocusVisibility();
bool focusShown(const QWidget& widget);

// Gives the focus back to the control that opened a sheet or the picker once it closes: at once,
// or, where the work it started disabled or hid it meanwhile (the focus then fell to another
// control), as soon as it can take the focus again, unless the user went elsewhere in between.
class FocusReturn : public QObject {
public:
  explicit FocusReturn(QObject* parent);
  ~FocusReturn() override;
  FocusReturn(const FocusReturn&) = delete;
  FocusReturn& operator=(const FocusReturn&) = delete;

  void returnTo(QWidget* control);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void giveBack();

  QPointer<QWidget> home_;
};

}  // namespace corvanta::ui
