#include "app/ui/main_window.hpp"

#include "app/presenter/window_texts.hpp"
#include "app/ui/accessible_elements.hpp"
#include "app/ui/account_section.hpp"
#include "app/ui/buttons.hpp"
#include "app/ui/certificate_card.hpp"
#include "app/ui/certificate_details_sheet.hpp"
#include "app/ui/focus_visibility.hpp"
#include "app/ui/footer.hpp"
#include "app/ui/help_sheet.hpp"
#include "app/ui/removal_sheet.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/sheet.hpp"
#include "app/ui/spinner.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/widget_kit.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvanta::ui {

namespace texts = window_texts;

// ---- Primary actions -------------------------------------------------------------------------------

PrimaryActionsView::PrimaryActionsView(const WindowActions& actions, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  quitThisCopy_ = new QWidget(this);
  {
    auto* row = new QHBoxLayout(quitThisCopy_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* quit = defaultButton("quitThisCopyButton", texts::quitThisCopy, quitThisCopy_);
    connectAction(quit, actions.quit);
    row->addWidget(quit);
    row->addStretch();
  }

  removalDone_ = new QWidget(this);
  {
    auto* row = new QHBoxLayout(removalDone_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* show = new SignPrimaryButton(qs(texts::showAppFolder), std::nullopt, removalDone_);
    show->setObjectName("showAppFolderButton");
    connectAction(show, actions.showAppFolder);
    // One height for the row: the large size of the filled button beside it.
    auto* quit = defaultButton("quitAppButton", texts::quitCorvantaSign, removalDone_, show->sizeHint().height());
    connectAction(quit, actions.quit);
    row->addWidget(show);
    row->addWidget(quit);
    row->addStretch();
  }

  connecting_ = new QWidget(this);
  connecting_->setObjectName("connectingRow");
  {
    auto* row = new QHBoxLayout(connecting_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    spinner_ = new Spinner(16, connecting_);
    spinner_->setObjectName("spinner");
    spinner_->setAccessibleName(tr("Connecting"));
    cancel_ = defaultButton("cancelButton", texts::cancel, connecting_);
    connectAction(cancel_, actions.cancel);
    row->addWidget(spinner_);
    row->addWidget(cancel_);
    row->addStretch();
  }

  signIn_ = new SignPrimaryButton(qs(texts::signInToCorvanta), Symbol::arrowUpRight, this);
  signIn_->setObjectName("signInButton");
  connectAction(signIn_, actions.signIn);

  refreshCertificate_ =
      defaultButton("refreshCertificateButton", texts::refreshCertificate, this, signIn_->sizeHint().height());
  refreshCertificate_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connectAction(refreshCertificate_, actions.refreshCertificate);

  attention_ = new QWidget(this);
  attention_->setObjectName("attentionButtons");
  {
    auto* row = new QHBoxLayout(attention_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    attentionPrimary_ = new SignPrimaryButton(qs(texts::tryAgain), std::nullopt, attention_);
    attentionPrimary_->setObjectName("attentionPrimaryButton");
    connectAction(attentionPrimary_, actions.resume);
    openSystemSettings_ = defaultButton("openSystemSettingsButton", texts::openSystemSettings, attention_,
                                        attentionPrimary_->sizeHint().height());
    connectAction(openSystemSettings_, actions.openSystemSettings);
    row->addWidget(attentionPrimary_);
    row->addWidget(openSystemSettings_);
    row->addStretch();
  }

  for (QWidget* kind : {quitThisCopy_, removalDone_, connecting_, static_cast<QWidget*>(signIn_),
                        static_cast<QWidget*>(refreshCertificate_), attention_}) {
    layout->addWidget(kind, 0, Qt::AlignLeft);
    kind->hide();
  }
  layout->setAlignment(removalDone_, Qt::Alignment());
}

void PrimaryActionsView::setState(const ActionsState& state) {
  quitThisCopy_->setVisible(state.kind == PrimaryActions::quitThisCopy);
  removalDone_->setVisible(state.kind == PrimaryActions::removalDone);
  connecting_->setVisible(state.kind == PrimaryActions::connecting);
  cancel_->setVisible(state.cancelShown);
  signIn_->setVisible(state.kind == PrimaryActions::signIn);
  refreshCertificate_->setVisible(state.kind == PrimaryActions::refreshCertificate);
  attention_->setVisible(state.kind == PrimaryActions::attention);
  attentionPrimary_->setLabel(qs(state.attentionPrimaryText));
  attentionPrimary_->setEnabled(state.attentionPrimaryEnabled);
  openSystemSettings_->setVisible(state.openSystemSettingsShown);
  setVisible(state.kind != PrimaryActions::none);
}

// ---- The window ------------------------------------------------------------------------------------

MainWindow::MainWindow(WindowActions actions, const QString& resourceDirectory, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName("mainWindow");
  setWindowTitle(qs(texts::appName));
  setMinimumSize(minimumSize);
  setMaximumSize(maximumSize);
  resize(defaultSize);
  setFont(fontOf(font(), 13));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  // Without it a style sheet fixes the palette of every widget it polishes, and a switch of the
  // desktop between light and dark would no longer reach them.
  QCoreApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
  setStyleSheet(windowStyleSheet());
  installAccessibleElements();
  installFocusVisibility();
  focusReturn_ = new FocusReturn(this);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  header_ = makeHeader(resourceDirectory);
  root->addWidget(header_);

  auto* scroll = new QScrollArea(this);
  scroll_ = scroll;
  // Once the user scrolls, the column stays where they put it.
  connect(scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { intoView_.clear(); });
  scroll->setObjectName("contentScroll");
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  // No Tab stop of its own, where it would hold the focus without showing it: the keyboard goes
  // from control to control, each scrolled into sight, and Page Up and Page Down scroll it.
  scroll->setFocusPolicy(Qt::NoFocus);

  auto* column = new QWidget(scroll);
  column->setObjectName("contentColumn");
  column->setAutoFillBackground(false);
  column_ = column;
  // Its height is the one its wrapped texts need at its width; left to the layout, the minimum
  // would be their height at their narrowest, and the surplus would open gaps between sections.
  column->setMinimumHeight(1);
  auto* sections = new QVBoxLayout(column);
  sections->setContentsMargins(25, 26, 25, 23);
  sections->setSpacing(0);

  statusBlock_ = spaced(makeStatusBlock(), "statusBlock", QMargins(4, 2, 4, 4 + 24), column);
  errorBanner_ = spaced(makeErrorBanner(), "errorBanner", QMargins(0, 0, 0, 18), column);
  card_ = new CertificateCard([this] { showCertificateDetails(card_->findChild<QWidget*>("detailsButton")); }, column);
  certificateCard_ = spaced(card_, "certificateCard", QMargins(), column);
  accountDivider_ = spaced(new Hairline(column), "accountDivider", QMargins(0, 25, 0, 20), column);
  accountSection_ = new AccountSection(
      [this](const std::string& roleID) {
        if (actions_.reloadForRole) actions_.reloadForRole(roleID);
      },
      [this] {
        if (actions_.refreshAllowances) actions_.refreshAllowances();
      },
      column);
  accountBlock_ = spaced(accountSection_, "accountBlock", QMargins(), column);
  attentionBox_ = spaced(makeAttentionBox(), "attentionBox", QMargins(0, 18, 0, 0), column);
  lastRequestLine_ = spaced(makeLastRequestLine(), "lastRequestLine", QMargins(0, 18, 0, 0), column);
  for (QWidget* section :
       {statusBlock_, errorBanner_, certificateCard_, accountDivider_, accountBlock_, attentionBox_, lastRequestLine_}) {
    sections->addWidget(section);
    section->hide();
  }
  sections->addStretch();
  scroll->setWidget(column);
  root->addWidget(scroll, 1);

  footer_ = spaced(new Footer([this] { showHelp(footer_->findChild<QWidget*>("helpButton")); }, this), "footer",
                   QMargins(), this);
  root->addWidget(footer_);

  detailsSheet_ = new CertificateDetailsSheet(this);
  helpSheet_ = new HelpSheet(this);
  removalSheet_ = new RemovalSheet(this, RemovalSheet::Actions{
                                             [this] {
                                               if (actions_.removeFromHere) actions_.removeFromHere();
                                             },
                                             [this] {
                                               if (actions_.showAppFolder) actions_.showAppFolder();
                                             },
                                             [this] {
                                               if (actions_.quit) actions_.quit();
                                             },
                                         });

  for (Sheet* sheet : std::initializer_list<Sheet*>{detailsSheet_, helpSheet_, removalSheet_}) {
    sheet->onShownChanged = [this](bool) {
      sheetShown(detailsSheet_->isVisible() || helpSheet_->isVisible() || removalSheet_->isVisible());
    };
  }

  auto* quitShortcut = new QShortcut(QKeySequence::Quit, this);
  quitShortcut->setObjectName("quitShortcut");
  quitShortcut->setContext(Qt::ApplicationShortcut);
  connect(quitShortcut, &QShortcut::activated, this, [this] {
    if (actions_.quit) actions_.quit();
  });

  qApp->installEventFilter(this);
  // The column grows as its texts wrap anew (a scroll bar appearing narrows it): the box stays in view.
  column_->installEventFilter(this);
  // A control the keyboard reaches in the column is scrolled into sight.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now != nullptr && column_->isAncestorOf(now)) scroll_->ensureWidgetVisible(now, 0, 8);
  });
  followAccent();
  applyColors();
  setState(ViewState{});
  // The window itself holds the focus when it opens, so that no control wears a focus ring before
  // the keyboard moves it there; the first Tab reaches the first control.
  setFocus(Qt::OtherFocusReason);
}

QWidget* MainWindow::makeHeader(const QString& resourceDirectory) {
  auto* header = new QWidget(this);
  header->setObjectName("headerBar");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(8, 5, 8, 5);
  row->setSpacing(0);

  // As wide as the menu button, so that the mark and the title sit in the middle of the window.
  row->addSpacing(32);
  row->addStretch();
  auto* title = new QWidget(header);
  auto* titleRow = new QHBoxLayout(title);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(7);
  const QPixmap mark(QDir(resourceDirectory).filePath(qs(texts::appMarkResource)));
  if (!resourceDirectory.isEmpty() && !mark.isNull()) {
    QPixmap rounded(19 * devicePixelRatio(), 19 * devicePixelRatio());
    rounded.setDevicePixelRatio(devicePixelRatio());
    rounded.fill(Qt::transparent);
    {
      QPainter painter(&rounded);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      QPainterPath clip;
      clip.addRoundedRect(QRectF(0, 0, 19, 19), 5, 5);
      painter.setClipPath(clip);
      painter.drawPixmap(QRect(0, 0, 19, 19), mark);
    }
    auto* image = new QLabel(title);
    image->setObjectName("appMark");
    image->setFixedSize(19, 19);
    image->setPixmap(rounded);
    image->setAccessibleName(QString());
    titleRow->addWidget(image);
  } else {
    auto* fallback = new SymbolIcon(Symbol::keyHorizontalFill, 19, accentColor, title);
    fallback->setObjectName("appMark");
    titleRow->addWidget(fallback);
  }
  auto* name = plainLabel("headerTitle", fontOf(font(), 12, QFont::DemiBold), title);
  name->setWordWrap(false);
  name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  name->setText(qs(texts::appName));
  titleRow->addWidget(name);
  row->addWidget(title);
  row->addStretch();

  auto* more = new QToolButton(header);
  more->setObjectName("moreButton");
  more->setFixedSize(32, 28);
  more->setAutoRaise(true);
  more->setPopupMode(QToolButton::InstantPopup);
  more->setStyleSheet("QToolButton::menu-indicator{image:none}");
  more->setAccessibleName(qs(texts::moreOptions));
  more->setToolTip(qs(texts::moreOptionsTip));
  auto* dots = new SymbolIcon(Symbol::ellipsis, 18, primaryText, more);
  dots->setObjectName("moreSymbol");
  dots->move((32 - 18) / 2, (28 - 18) / 2);
  moreMenu_ = new QMenu(more);
  moreMenu_->setObjectName("moreMenu");
  more->setMenu(moreMenu_);
  connect(moreMenu_, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
  row->addWidget(more);
  return header;
}

QWidget* MainWindow::makeStatusBlock() {
  auto* block = new QWidget(this);
  auto* stack = new QVBoxLayout(block);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(16);

  auto* header = new QWidget(block);
  header->setObjectName("statusHeader");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  statusSymbol_ = new SymbolIcon(Symbol::keyHorizontal, 29, secondaryText, header);
  statusSymbol_->setObjectName("statusSymbol");
  auto* words = new QWidget(header);
  auto* wordStack = new QVBoxLayout(words);
  wordStack->setContentsMargins(0, 0, 0, 0);
  wordStack->setSpacing(4);
  statusTitle_ = plainLabel("statusTitle", fontOf(font(), 23, QFont::DemiBold), words);
  statusSubtitle_ = plainLabel("statusSubtitle", fontOf(font(), 12), words, true);
  wordStack->addWidget(statusTitle_);
  wordStack->addWidget(statusSubtitle_);
  row->addWidget(statusSymbol_, 0, Qt::AlignVCenter);
  row->addWidget(words, 1);
  stack->addWidget(header);

  statusActions_ = new PrimaryActionsView(actions_, block);
  statusActions_->setObjectName("statusActions");
  stack->addWidget(statusActions_);
  return block;
}

QWidget* MainWindow::makeErrorBanner() {
  auto* panel = new RoundedPanel(
      "errorPanel", [](const QPalette& palette) { return withOpacity(errorColor(palette), errorFillOpacity); }, 12, this);
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(14, 14, 14, 14);
  row->setSpacing(6);
  auto* symbol = new SymbolIcon(Symbol::exclamationmarkCircleFill, 14, errorColor, panel);
  symbol->setObjectName("errorSymbol");
  errorText_ = plainLabel("errorText", fontOf(font(), 12), panel, true);
  row->addWidget(symbol, 0, Qt::AlignTop);
  row->addWidget(errorText_, 1);
  return panel;
}

QWidget* MainWindow::makeAttentionBox() {
  auto* panel = new RoundedPanel(
      "attentionPanel", [](const QPalette& palette) { return withOpacity(warningColor(palette), 0.08); }, 8, this);
  auto* stack = new QVBoxLayout(panel);
  stack->setContentsMargins(12, 12, 12, 12);
  stack->setSpacing(12);

  disconnectedRow_ = new QWidget(panel);
  disconnectedRow_->setObjectName("disconnectedRow");
  auto* row = new QHBoxLayout(disconnectedRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* disconnected = plainLabel("disconnectedText", fontOf(font(), 12), disconnectedRow_);
  disconnected->setText(tr("Certificate disconnected from this computer."));
  disconnectedResume_ = new QPushButton(literalButtonText(tr("Resume")), disconnectedRow_);
  disconnectedResume_->setObjectName("disconnectedResumeButton");
  disconnectedResume_->setFlat(true);
  disconnectedResume_->setAutoDefault(false);
  disconnectedResume_->setFont(fontOf(font(), 12, QFont::Medium));
  disconnectedResume_->setCursor(Qt::PointingHandCursor);
  connectAction(disconnectedResume_, actions_.resume);
  row->addWidget(disconnected, 1);
  row->addWidget(disconnectedResume_);
  stack->addWidget(disconnectedRow_);

  attentionText_ = plainLabel("attentionText", fontOf(font(), 12), panel);
  stack->addWidget(attentionText_);
  attentionActions_ = new PrimaryActionsView(actions_, panel);
  attentionActions_->setObjectName("attentionActions");
  stack->addWidget(attentionActions_);
  return panel;
}

QWidget* MainWindow::makeLastRequestLine() {
  auto* line = new QWidget(this);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(5);
  lastRequestSymbol_ = new SymbolIcon(Symbol::checkmarkCircle, 12, accentColor, line);
  lastRequestSymbol_->setObjectName("lastRequestSymbol");
  lastRequestText_ = plainLabel("lastRequestText", fontOf(font(), 10), line);
  row->addWidget(lastRequestSymbol_, 0, Qt::AlignTop);
  row->addWidget(lastRequestText_, 1);
  return line;
}

void MainWindow::setState(const ViewState& state) {
  // What needs the user: the attention box, newly shown or with other content, and a new error.
  // The box of work under way (a spinner, nothing to press) does not: it is gone in a moment, and
  // the column would be left scrolled under the pointer.
  const bool attentionNew =
      state.attention && (state.attention->disconnectedRow || state.attention->actions.kind != PrimaryActions::connecting) &&
      (!state_.attention || state_.attention->disconnectedRow != state.attention->disconnectedRow ||
       state_.attention->text != state.attention->text);
  const bool errorNew = state.errorBanner && state.errorBanner != state_.errorBanner;
  state_ = state;

  statusBlock_->setVisible(state.statusBlock.has_value());
  if (state.statusBlock) {
    const auto& block = *state.statusBlock;
    statusSymbol_->setSymbol(block.symbol);
    statusSymbol_->setColor(block.symbolAccent ? SymbolIcon::ColorOf(accentColor) : SymbolIcon::ColorOf(secondaryText));
    statusTitle_->setText(qs(block.title));
    statusSubtitle_->setText(qs(block.subtitle));
    statusActions_->setState(block.actions.value_or(ActionsState{}));
  }

  errorBanner_->setVisible(state.errorBanner.has_value());
  errorText_->setText(state.errorBanner ? qs(*state.errorBanner) : QString());

  certificateCard_->setVisible(state.certificateCardShown && state.certificateCard.has_value());
  if (state.certificateCard) {
    card_->setState(*state.certificateCard);
  }
  accountDivider_->setVisible(state.accountDividerShown);
  accountBlock_->setVisible(state.accountBlockShown && state.account.has_value());
  if (state.account) {
    accountSection_->setState(*state.account, state.allowances);
  }
  detailsSheet_->setState(state.details);
  removalSheet_->setState(state.removal);

  attentionBox_->setVisible(state.attention.has_value());
  if (state.attention) {
    const auto& attention = *state.attention;
    disconnectedRow_->setVisible(attention.disconnectedRow);
    disconnectedResume_->setEnabled(attention.resumeEnabled);
    attentionText_->setVisible(!attention.disconnectedRow);
    attentionText_->setText(qs(attention.text));
    attentionActions_->setState(attention.disconnectedRow ? ActionsState{} : attention.actions);
  }

  lastRequestLine_->setVisible(state.lastRequest.has_value());
  if (state.lastRequest) {
    lastRequestSymbol_->setSymbol(state.lastRequest->symbol);
    lastRequestSymbol_->setColor(state.lastRequest->symbolAccent ? SymbolIcon::ColorOf(accentColor)
                                                                  : SymbolIcon::ColorOf(secondaryText));
    lastRequestText_->setText(qs(state.lastRequest->text));
  }

  updateMenuStates();
  relayout();
  if (attentionNew) {
    bringIntoView(attentionBox_);
  } else if (errorNew) {
    bringIntoView(errorBanner_);
  }
}

// Wrapped labels report their height for the width they get; the layout's cached heights of
// sections just shown or retexted are stale until it is worked out again.
void MainWindow::relayout() {
  column_->layout()->invalidate();
  column_->layout()->activate();
}

void MainWindow::rebuildMenu() {
  moreMenu_->clear();
  menuActions_.clear();
  for (const auto& entry : state_.menu) {
    if (!entry.command) {
      moreMenu_->addSeparator();
      continue;
    }
    QAction* action = moreMenu_->addAction(literalButtonText(qs(entry.text)));
    action->setEnabled(entry.enabled);
    const MenuCommand command = *entry.command;
    connect(action, &QAction::triggered, this, [this, command] {
      // The sheets are the window's own; the other commands are the model's.
      QWidget* more = header_->findChild<QWidget*>("moreButton");
      if (command == MenuCommand::howToUse) {
        showHelp(more);
      } else if (command == MenuCommand::removeFromHere) {
        showRemoval(more);
      } else if (actions_.menuCommand) {
        actions_.menuCommand(command);
      }
    });
    menuActions_[command] = action;
  }
}

// An open menu keeps its rows; a row's enabled state follows the model while it is open.
void MainWindow::updateMenuStates() {
  for (const auto& entry : state_.menu) {
    if (!entry.command) continue;
    const auto found = menuActions_.find(*entry.command);
    if (found != menuActions_.end() && found->second) {
      found->second->setEnabled(entry.enabled);
    }
  }
}

void MainWindow::sheetShown(bool shown) {
  if (shown == !header_->isEnabled()) return;
  if (shown) {
    // The control that opened it; else the one that had the keyboard.
    focusBeforeSheet_ = sheetOpener_ ? sheetOpener_.data() : focusWidget();
  }
  sheetOpener_.clear();
  for (QWidget* part : {header_, static_cast<QWidget*>(scroll_), footer_}) part->setEnabled(!shown);
  if (!shown) focusReturn_->returnTo(focusBeforeSheet_);
}

// A box that asks the user to act is scrolled to when it appears: below the fold it would go
// unnoticed, the card's badge being the only other change.
void MainWindow::bringIntoView(QWidget* section) {
  intoView_ = section;
  scrollIntoView();
  // The scroll area resizes the column on its next layout; the box's place is final then.
  QTimer::singleShot(0, this, [this] { scrollIntoView(); });
}

// A box that appeared before the window was shown or laid out is scrolled to once it is.
void MainWindow::scrollIntoView() {
  if (!intoView_ || !isVisible()) return;
  if (!intoView_->isVisibleTo(this)) {
    intoView_.clear();
    return;
  }
  relayout();
  // The scroll area sizes the column and its scroll range on a layout request of its own, posted;
  // taken now, the range is the one of the column as it is, not as it was before the box came.
  QEvent request(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(scroll_, &request);
  scroll_->ensureWidgetVisible(intoView_, 0, 0);
}

// The first sheet's opener: the focus goes back to it once all sheets are closed.
void MainWindow::rememberOpener(QWidget* opener) {
  if (header_->isEnabled()) sheetOpener_ = opener;
}

void MainWindow::showCertificateDetails(QWidget* opener) {
  rememberOpener(opener);
  detailsSheet_->present();
}

void MainWindow::showHelp(QWidget* opener) {
  rememberOpener(opener);
  helpSheet_->present();
}

void MainWindow::showRemoval(QWidget* opener) {
  rememberOpener(opener);
  removalSheet_->present();
}

void MainWindow::applyColors() {
  // Palette changes can arrive while the constructor still builds the sections.
  if (lastRequestText_ == nullptr) {
    return;
  }
  const QPalette& colors = palette();
  setTextColor(statusSubtitle_, secondaryText(colors));
  setTextColor(errorText_, errorColor(colors));
  setTextColor(disconnectedResume_, accentColor(colors));
  setTextColor(lastRequestText_, secondaryText(colors));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window closes only when the app ends, which the quit controller decides.
  event->ignore();
  if (actions_.quit) actions_.quit();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (intoView_) QTimer::singleShot(0, this, [this] { scrollIntoView(); });
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
  if (intoView_) QTimer::singleShot(0, this, [this] { scrollIntoView(); });
  if (!shownOnce_) {
    shownOnce_ = true;
    if (actions_.firstShown) actions_.firstShown();
  }
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    applyColors();
  }
}

// The desktop's palette, light or dark, gets the app's accent for selections and highlights; a
// switch of the desktop's theme brings a new palette, which is tinted again.
void MainWindow::followAccent() {
  const QPalette current = QApplication::palette();
  const QPalette wanted = tinted(current);
  if (wanted != current) QApplication::setPalette(wanted);
}

// Return presses the focused button of the window and of its picker, as Space does; a sheet's
// Return stays with its default button.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == column_ && event->type() == QEvent::Resize && intoView_) {
    QTimer::singleShot(0, this, [this] { scrollIntoView(); });
  }
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
    // Not within the change's own notification, which a new palette set there would not reach.
    QTimer::singleShot(0, this, [this] { followAccent(); });
  }
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if ((key->key() == Qt::Key_PageUp || key->key() == Qt::Key_PageDown) && watched == QApplication::focusWidget() &&
      (watched == this || isAncestorOf(static_cast<QWidget*>(watched)))) {
    scroll_->verticalScrollBar()->triggerAction(key->key() == Qt::Key_PageUp ? QAbstractSlider::SliderPageStepSub
                                                                             : QAbstractSlider::SliderPageStepAdd);
    return true;
  }
  if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
      (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
    return QWidget::eventFilter(watched, event);
  }
  auto* button = qobject_cast<QAbstractButton*>(watched);
  if (button == nullptr || !button->isEnabled() || !button->isVisible()) return QWidget::eventFilter(watched, event);
  const QWidget* top = button->window();
  if (top != this && top != accountSection_->picker()) return QWidget::eventFilter(watched, event);
  if (auto* tool = qobject_cast<QToolButton*>(button); tool != nullptr && tool->menu() != nullptr) {
    tool->showMenu();
  } else {
    button->animateClick();
  }
  return true;
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && actions_.activated) {
    actions_.activated();
  }
  return QWidget::event(event);
}

}  // namespace corvanta::ui
