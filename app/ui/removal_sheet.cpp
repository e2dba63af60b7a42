/*
 * Shows the removal dialog, a heading, explanation, note and optional error above a right-aligned
 * column of controls, all driven by the RemovalState handed to setState. Before the removal phase
 * ends, "Disconnect & prepare" is shown; after it, "Show app folder" and "Quit" take its place.
 * Escape, the title bar's close and reject are all refused while closingEnabled is false. The
 * height is refit to the content on show and on each state change while visible. "Quit" only sets
 * a flag and rejects; the finished handler then asks for the quit.
 */
#include "app/ui/removal_sheet.hpp"

#include "app/presenter/window_texts.hpp"
#include "app/ui/buttons.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/spinner.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/widget_kit.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvanta::ui {

namespace texts = window_texts;

RemovalSheet::RemovalSheet(QWidget* window, Actions actions) : Sheet("removalSheet", window), actions_(std::move(actions)) {
  setWindowTitle(qs(texts::removeTitle));
  setFixedWidth(400);
  setFont(fontOf(font(), 13));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(18);
  // The layout follows the content's height; the sheet's height is set from it.
  column->setSizeConstraint(QLayout::SetNoConstraint);

  auto* heading = new QHBoxLayout();
  heading->setSpacing(8);
  symbol_ = new SymbolIcon(Symbol::shippingbox, 18, primaryText, this);
  symbol_->setObjectName("removalSymbol");
  title_ = plainLabel("removalTitle", fontOf(font(), 18, QFont::DemiBold), this);
  heading->addWidget(symbol_, 0, Qt::AlignVCenter);
  heading->addWidget(title_, 1);
  column->addLayout(heading);

  explanation_ = plainLabel("removalExplanation", fontOf(font(), 13), this);
  note_ = plainLabel("removalNote", fontOf(font(), 13), this);
  note_->setText(qs(texts::remainAvailableElsewhere));
  error_ = plainLabel("removalError", fontOf(font(), 13), this, true);
  column->addWidget(explanation_);
  column->addWidget(note_);
  column->addWidget(error_);

  auto* controls = new QVBoxLayout();
  controls->setSpacing(12);
  spinner_ = new Spinner(16, this);
  spinner_->setObjectName("removalSpinner");
  closing_ = defaultButton("removalClosingButton", texts::cancel, this);
  // Calls the base reject and skips this class's closingEnabled check; setState disables the
  // button itself whenever closing is not allowed.
  connect(closing_, &QPushButton::clicked, this, [this] { QDialog::reject(); });
  disconnect_ = new SignPrimaryButton(qs(texts::disconnectAndPrepare), std::nullopt, this);
  disconnect_->setObjectName("disconnectAndPrepareButton");
  connectAction(disconnect_, actions_.removeFromHere);
  showAppFolder_ = defaultButton("removalShowAppFolderButton", texts::showAppFolder, this);
  connectAction(showAppFolder_, actions_.showAppFolder);
  quit_ = defaultButton("removalQuitButton", texts::quit, this);
  connect(quit_, &QPushButton::clicked, this, [this] {
    // The finished handler below reads this flag, so the quit is asked for only after the dialog
    // has closed.
    quitAfterRemoval_ = true;
    QDialog::reject();
  });
  for (QWidget* control : {static_cast<QWidget*>(spinner_), static_cast<QWidget*>(closing_),
                           static_cast<QWidget*>(disconnect_), static_cast<QWidget*>(showAppFolder_),
                           static_cast<QWidget*>(quit_)}) {
    controls->addWidget(control, 0, Qt::AlignRight);
  }
  column->addLayout(controls);

  // The flag is cleared before the quit is asked for: a quit that fails leaves the app open, and
  // the next "Done" must then only close the sheet.
  connect(this, &QDialog::finished, this, [this] {
    if (!quitAfterRemoval_) return;
    quitAfterRemoval_ = false;
    if (actions_.quit) actions_.quit();
  });
  applyColors();
  // applied_ is still false here, so this default state is applied even if it equals the
  // default-built state_.
  setState(RemovalState{});
}

void RemovalSheet::setState(const RemovalState& state) {
  if (state == state_ && applied_) return;
  applied_ = true;
  state_ = state;
  const bool after = state.phase == RemovalPhase::after;
  symbol_->setSymbol(state.symbol);
  title_->setText(qs(state.title));
  setWindowTitle(qs(state.title));
  explanation_->setText(qs(state.explanation));
  error_->setVisible(state.error.has_value());
  error_->setText(qs(state.error.value_or(std::string())));
  spinner_->setVisible(state.spinnerShown);
  closing_->setText(literalButtonText(qs(state.closingText)));
  closing_->setEnabled(state.closingEnabled);
  disconnect_->setVisible(!after);
  disconnect_->setEnabled(state.disconnectEnabled);
  showAppFolder_->setVisible(after);
  quit_->setVisible(after);
  // Return presses "Quit" after the removal and nothing before it.
  quit_->setDefault(after);
  // A hidden sheet gets its height in showEvent instead.
  if (isVisible()) fitHeight();
}

void RemovalSheet::showEvent(QShowEvent* event) {
  fitHeight();
  Sheet::showEvent(event);
}

void RemovalSheet::fitHeight() {
  layout()->invalidate();
  layout()->activate();
  // With SetNoConstraint the layout does not size the sheet, so the height for the fixed 400 width
  // is computed and fixed here. The invalidate drops size hints cached from earlier texts.
  setFixedHeight(layout()->totalHeightForWidth(400));
}

void RemovalSheet::reject() {
  // While the removal prepares the sheet stays: its result is shown here.
  if (!state_.closingEnabled) return;
  QDialog::reject();
}

void RemovalSheet::closeEvent(QCloseEvent* event) {
  // Refused for the same reason as reject, so the title bar's close cannot end the sheet while the
  // removal prepares.
  if (!state_.closingEnabled) {
    event->ignore();
    return;
  }
  Sheet::closeEvent(event);
}

void RemovalSheet::changeEvent(QEvent* event) {
  Sheet::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColors();
}

void RemovalSheet::applyColors() {
  // quit_ is made only after note_ and error_, so a palette change that arrives before that
  // returns here.
  if (quit_ == nullptr) return;
  setTextColor(note_, secondaryText(palette()));
  setTextColor(error_, errorColor(palette()));
}

}  // namespace corvanta::ui
