#pragma once

#include "app/presenter/view_state.hpp"

#include <QWidget>

#include <array>
#include <functional>

class QLabel;
class QToolButton;

namespace corvanta::ui {

class Spinner;
class SymbolIcon;

// One allowance: its title at the left, its value (with a checkmark where it is included) at the
// right. Read as one element, "<title>: <value>".
class AllowanceRow : public QWidget {
  Q_OBJECT

public:
  explicit AllowanceRow(QWidget* parent = nullptr);
  void setState(const AllowanceRowState& state);

private:
  QLabel* title_ = nullptr;
  SymbolIcon* checkmark_ = nullptr;
  QLabel* value_ = nullptr;
};

// The role's allowances under the account row: a loading line, a line that offers to try again,
// or the rows and their notes.
class AllowancesSection : public QWidget {
  Q_OBJECT

public:
  AllowancesSection(std::function<void()> retry, QWidget* parent = nullptr);
  void setState(const AllowancesState& state);

protected:
  void changeEvent(QEvent* event) override;

private:
  void applyColors();

  QWidget* loading_ = nullptr;
  Spinner* spinner_ = nullptr;
  QLabel* loadingText_ = nullptr;
  QWidget* unavailable_ = nullptr;
  QLabel* unavailableText_ = nullptr;
  QToolButton* retry_ = nullptr;
  QWidget* loaded_ = nullptr;
  std::array<AllowanceRow*, 2> rows_{};
  QLabel* creditsNote_ = nullptr;
  QWidget* authenticationNote_ = nullptr;
  QLabel* authenticationNoteText_ = nullptr;
};

}  // namespace corvanta::ui
