#pragma once

#include "app/presenter/view_state.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace corvanta::ui {

class AccountButton;
class AllowancesSection;
class SymbolIcon;
class FocusReturn;

// One role in the picker: checkable, checked when it is the selected role, so that assistive
// technology reports the selection. Its texts are labels inside it, never button texts, so a
// company name with "&" shows as it is.
class RoleRow : public QAbstractButton {
  Q_OBJECT

public:
  explicit RoleRow(QWidget* parent = nullptr);
  void setState(const RoleRowState& state);
  const std::string& roleID() const { return id_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  // The checked state is the model's selection; a click asks for a role and changes nothing.
  void nextCheckState() override {}

private:
  std::string id_;
  SymbolIcon* symbol_ = nullptr;
  QLabel* text_ = nullptr;
  SymbolIcon* checkmark_ = nullptr;
};

// The role picker: a frameless window below the account button that closes when it loses the
// activation (the pointer going down outside it, another window taking the keyboard) or on
// Escape. Not a popup: assistive technology lists no popup among the application's windows, and
// the picker must be read while it is open. Its list scrolls beyond 340 px.
class RolePicker : public QFrame {
  Q_OBJECT

public:
  static constexpr int fixedWidth = 370;
  static constexpr int maximumListHeight = 340;

  RolePicker(std::function<void(const std::string& roleID)> choose, QWidget* parent);

  void setRoles(const std::vector<RoleRowState>& roles);
  // Places it below the anchor, or above where the screen has no room below, with the keyboard on
  // the chosen role (its focus shown when the keyboard opened the picker).
  void showAt(QWidget* anchor);
  // Closes it from within (Escape, a role chosen): the window it opened from has the keyboard again.
  void dismiss();
  QScrollArea* list() const { return list_; }

  std::function<void()> onHidden;

protected:
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  void fitHeight();

  std::function<void(const std::string&)> choose_;
  QScrollArea* list_ = nullptr;
  QWidget* rows_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  std::vector<RoleRow*> rowWidgets_;
  std::vector<RoleRowState> roles_;
};

// The account heading, the row of the selected role (a button that opens the picker when there
// is a choice), and the role's allowances below it.
class AccountSection : public QWidget {
  Q_OBJECT

public:
  AccountSection(std::function<void(const std::string& roleID)> reloadForRole, std::function<void()> retryAllowances,
                 QWidget* parent = nullptr);

  void setState(const AccountState& account, const AllowancesState& allowances);
  RolePicker* picker() const { return picker_; }
  bool pickerShown() const;

protected:
  void changeEvent(QEvent* event) override;

private:
  void chooseRole(const std::string& roleID);
  void applyColors();

  std::function<void(const std::string&)> reloadForRole_;
  std::string selectedRoleID_;
  QLabel* heading_ = nullptr;
  QWidget* row_ = nullptr;
  SymbolIcon* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  SymbolIcon* chevron_ = nullptr;
  AccountButton* button_ = nullptr;
  QWidget* plain_ = nullptr;
  bool inButton_ = false;
  // The picker closed from within gives the focus back to the account button.
  FocusReturn* focusReturn_ = nullptr;
  RolePicker* picker_ = nullptr;
  AllowancesSection* allowances_ = nullptr;
};

}  // namespace corvanta::ui
