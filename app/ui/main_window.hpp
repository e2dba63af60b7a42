#pragma once

#include "app/presenter/view_state.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QPushButton;

namespace corvanta::ui {

class AccountSection;
class CertificateCard;
class CertificateDetailsSheet;
class FocusReturn;
class Footer;
class HelpSheet;
class RemovalSheet;
class SignPrimaryButton;
class Spinner;
class SymbolIcon;

// What the window's controls ask for; each may be empty where nothing answers yet.
struct WindowActions {
  std::function<void()> signIn;
  std::function<void()> cancel;
  // Every way out of the window: closing it, the quit shortcut and the quit buttons.
  std::function<void()> quit;
  std::function<void()> showAppFolder;
  std::function<void()> refreshCertificate;
  std::function<void()> resume;
  std::function<void()> openSystemSettings;
  std::function<void(MenuCommand)> menuCommand;
  // Another role was chosen in the picker.
  std::function<void(const std::string& roleID)> reloadForRole;
  std::function<void()> refreshAllowances;
  // "Disconnect & prepare removal".
  std::function<void()> removeFromHere;
  // The window was shown for the first time.
  std::function<void()> firstShown;
  // The window became active: the time the content depends on moved on.
  std::function<void()> activated;
};

// The buttons under a status text: one of the presenter's kinds of primary actions.
class PrimaryActionsView : public QWidget {
  Q_OBJECT

public:
  PrimaryActionsView(const WindowActions& actions, QWidget* parent = nullptr);
  void setState(const ActionsState& state);

private:
  QWidget* quitThisCopy_;
  QWidget* removalDone_;
  QWidget* connecting_;
  Spinner* spinner_;
  QPushButton* cancel_;
  SignPrimaryButton* signIn_;
  QPushButton* refreshCertificate_;
  QWidget* attention_;
  SignPrimaryButton* attentionPrimary_;
  QPushButton* openSystemSettings_;
};

// The app's one window: a header strip with the app's mark, its name and the "More options" menu,
// the scrolling column of sections and the footer. It shows a ViewState and nothing else; the
// sections the state leaves out are hidden. Closing it asks to quit and leaves the answer to the
// quit controller.
class MainWindow : public QWidget {
  Q_OBJECT

public:
  static constexpr QSize defaultSize{448, 460};
  static constexpr QSize minimumSize{400, 420};
  static constexpr QSize maximumSize{600, 780};

  // resourceDirectory holds the app's mark; without it the header shows the key symbol.
  MainWindow(WindowActions actions, const QString& resourceDirectory, QWidget* parent = nullptr);

  void setState(const ViewState& state);
  const ViewState& state() const { return state_; }

  // The places of the sections that come with the account, the certificate and the footer.
  QWidget* certificateCard() const { return certificateCard_; }
  QWidget* accountBlock() const { return accountBlock_; }
  QWidget* footer() const { return footer_; }
  QMenu* moreMenu() const { return moreMenu_; }
  AccountSection* accountSection() const { return accountSection_; }
  CertificateDetailsSheet* detailsSheet() const { return detailsSheet_; }
  HelpSheet* helpSheet() const { return helpSheet_; }
  RemovalSheet* removalSheet() const { return removalSheet_; }

  // Each opens its sheet; the focus goes back to `opener`, the control that opened it, once it
  // closes (without one, to the control that had the focus).
  void showCertificateDetails(QWidget* opener = nullptr);
  void showHelp(QWidget* opener = nullptr);
  void showRemoval(QWidget* opener = nullptr);

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QWidget* makeHeader(const QString& resourceDirectory);
  QWidget* makeStatusBlock();
  QWidget* makeErrorBanner();
  QWidget* makeAttentionBox();
  QWidget* makeLastRequestLine();
  void rebuildMenu();
  void updateMenuStates();
  void applyColors();
  void followAccent();
  void relayout();
  // While a sheet is shown the window's own controls are out of reach; the quit shortcut and the
  // window's close still quit.
  void sheetShown(bool shown);
  void bringIntoView(QWidget* section);
  void rememberOpener(QWidget* opener);
  void scrollIntoView();

  WindowActions actions_;
  ViewState state_;
  bool shownOnce_ = false;

  QMenu* moreMenu_ = nullptr;
  std::map<MenuCommand, QPointer<QAction>> menuActions_;

  QWidget* statusBlock_ = nullptr;
  SymbolIcon* statusSymbol_ = nullptr;
  QLabel* statusTitle_ = nullptr;
  QLabel* statusSubtitle_ = nullptr;
  PrimaryActionsView* statusActions_ = nullptr;

  QWidget* errorBanner_ = nullptr;
  QLabel* errorText_ = nullptr;

  QWidget* certificateCard_ = nullptr;
  QWidget* accountDivider_ = nullptr;
  QWidget* accountBlock_ = nullptr;

  QWidget* attentionBox_ = nullptr;
  QWidget* disconnectedRow_ = nullptr;
  QPushButton* disconnectedResume_ = nullptr;
  QLabel* attentionText_ = nullptr;
  PrimaryActionsView* attentionActions_ = nullptr;

  QWidget* lastRequestLine_ = nullptr;
  SymbolIcon* lastRequestSymbol_ = nullptr;
  QLabel* lastRequestText_ = nullptr;

  QWidget* footer_ = nullptr;
  QWidget* header_ = nullptr;
  QWidget* column_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  // Where the keyboard goes back to when the sheets close: the control that opened one.
  QPointer<QWidget> focusBeforeSheet_;
  QPointer<QWidget> sheetOpener_;
  FocusReturn* focusReturn_ = nullptr;
  // The box last brought into view; kept in view while the window is laid out, until it goes or
  // the user scrolls.
  QPointer<QWidget> intoView_;

  CertificateCard* card_ = nullptr;
  AccountSection* accountSection_ = nullptr;
  CertificateDetailsSheet* detailsSheet_ = nullptr;
  HelpSheet* helpSheet_ = nullptr;
  RemovalSheet* removalSheet_ = nullptr;
};

}  // namespace corvanta::ui
