#include "app/ui/accessible_elements.hpp"

#include "app/ui/account_section.hpp"
#include "app/ui/allowances_section.hpp"
#include "app/ui/certificate_card.hpp"

#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QStringList>

namespace corvanta::ui {

namespace {

// A widget read as one element: no children, named by its accessible name or, without one, by
// the texts of the labels it shows, in their order.
class OneElement : public QAccessibleWidget {
public:
  OneElement(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text kind) const override {
    if (kind != QAccessible::Name) return QAccessibleWidget::text(kind);
    if (!widget()->accessibleName().isEmpty()) return widget()->accessibleName();
    QStringList texts;
    for (const QLabel* label : widget()->findChildren<QLabel*>()) {
      if (label->isVisibleTo(widget()) && !label->text().isEmpty()) texts.append(label->text());
    }
    return texts.join(QStringLiteral(" "));
  }
};

// A role of the picker: a check box, checked on the chosen role, that a press chooses.
class RoleRowElement : public OneElement {
public:
  explicit RoleRowElement(RoleRow* row) : OneElement(row, QAccessible::CheckBox) {}

  QAccessible::State state() const override {
    QAccessible::State state = OneElement::state();
    state.checkable = true;
    state.checked = row()->isChecked();
    return state;
  }

  QStringList actionNames() const override {
    QStringList names = OneElement::actionNames();
    if (row()->isEnabled()) names.prepend(pressAction());
    return names;
  }

  void doAction(const QString& name) override {
    if (name == pressAction() && row()->isEnabled()) {
      row()->click();
      return;
    }
    OneElement::doAction(name);
  }

private:
  RoleRow* row() const { return static_cast<RoleRow*>(widget()); }
};

// The picker: a window of the application (its window is not a child of the one it opens from,
// so its parent is the application, which lists it among its windows).
class PickerElement : public QAccessibleWidget {
public:
  explicit PickerElement(RolePicker* picker) : QAccessibleWidget(picker, QAccessible::Window) {}

  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
};

QAccessibleInterface* elementFor(const QString& className, QObject* object) {
  if (className == QLatin1String(RoleRow::staticMetaObject.className())) {
    if (auto* row = qobject_cast<RoleRow*>(object)) return new RoleRowElement(row);
  } else if (className == QLatin1String(AllowanceRow::staticMetaObject.className())) {
    if (auto* row = qobject_cast<AllowanceRow*>(object)) return new OneElement(row, QAccessible::StaticText);
  } else if (className == QLatin1String(StatusBadge::staticMetaObject.className())) {
    if (auto* badge = qobject_cast<StatusBadge*>(object)) return new OneElement(badge, QAccessible::StaticText);
  } else if (className == QLatin1String(RolePicker::staticMetaObject.className())) {
    if (auto* picker = qobject_cast<RolePicker*>(object)) return new PickerElement(picker);
  }
  return nullptr;
}

}  // namespace

void installAccessibleElements() {
  // Qt keeps a factory once, however often it is installed.
  QAccessible::installFactory(elementFor);
}

}  // namespace corvanta::ui
