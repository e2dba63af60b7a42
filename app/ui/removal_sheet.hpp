#pragma once

#include "app/presenter/view_state.hpp"
#include "app/ui/sheet.hpp"

#include <functional>

class QLabel;
class QPushButton;

namespace corvanta::ui {

class SignPrimaryButton;
class Spinner;
class SymbolIcon;

// Removing the app from this computer, in two phases: first disconnect and remove the
// integration (the sheet cannot be closed while that runs), then show the app's folder or quit.
// Only its own "Quit" ends the app, and only once per press.
class RemovalSheet : public Sheet {
  Q_OBJECT

public:
  struct Actions {
    std::function<void()> removeFromHere;
    std::function<void()> showAppFolder;
    std::function<void()> quit;
  };

  RemovalSheet(QWidget* window, Actions actions);

  void setState(const RemovalState& state);
  bool quitAfterRemoval() const { return quitAfterRemoval_; }

public:
  void reject() override;

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void fitHeight();
  void applyColors();

  Actions actions_;
  RemovalState state_;
  bool applied_ = false;
  bool quitAfterRemoval_ = false;
  SymbolIcon* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* explanation_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* error_ = nullptr;
  Spinner* spinner_ = nullptr;
  QPushButton* closing_ = nullptr;
  SignPrimaryButton* disconnect_ = nullptr;
  QPushButton* showAppFolder_ = nullptr;
  QPushButton* quit_ = nullptr;
};

}  // namespace corvanta::ui
