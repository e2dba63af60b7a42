/*
 * Builds the allowances area as three stacked panes: a loading line with a spinner, an unavailable
 * line with a retry button, and a loaded pane of two AllowanceRow widgets followed by two optional
 * notes. setState shows the pane that matches the state's kind, or hides the whole section. The
 * retry callback passed to the constructor is bound to the retry button once, when it is created.
 * Every pane starts hidden, so nothing of the section shows until the first setState. Text colours
 * come from the palette in applyColors, which runs at the end of construction and again on each
 * palette change.
 */
#include "app/ui/allowances_section.hpp"

#include "app/presenter/window_texts.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/spinner.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/widget_kit.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvanta::ui {

namespace texts = window_texts;

// The expanding spacer between the title and the checkmark-and-value group takes all spare width,
// so the value stays at the row's right edge.
AllowanceRow::AllowanceRow(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 6, 0, 6);
  row->setSpacing(12);
  title_ = plainLabel("allowanceTitle", fontOf(font(), 12), this);
  title_->setWordWrap(false);
  title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  checkmark_ = new SymbolIcon(Symbol::checkmark, 11, readyColor, this);
  checkmark_->setObjectName("allowanceCheckmark");
  value_ = plainLabel("allowanceValue", fontOf(font(), 13, QFont::Medium), this);
  value_->setWordWrap(false);
  value_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  row->addWidget(title_);
  // At least 8 px between the title and the value, however narrow the row.
  row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  // Grouping the checkmark with the value keeps the two 5 px apart at the right end. When setState
  // hides the checkmark, the layout gives it no space and the value stays right-aligned.
  auto* value = new QHBoxLayout();
  value->setSpacing(5);
  value->addWidget(checkmark_, 0, Qt::AlignVCenter);
  value->addWidget(value_);
  row->addLayout(value);
}

// The accessible name is set on the row as a whole rather than on either label. The checkmark
// shows only when state.checkmark is true.
void AllowanceRow::setState(const AllowanceRowState& state) {
  title_->setText(qs(state.title));
  value_->setText(qs(state.value));
  checkmark_->setVisible(state.checkmark);
  setAccessibleName(qs(state.accessibleName));
}

// All three panes are built here and only their visibility changes later, so setState never
// creates widgets.
AllowancesSection::AllowancesSection(std::function<void()> retry, QWidget* parent) : QWidget(parent) {
  setObjectName("allowancesSection");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  loading_ = new QWidget(this);
  loading_->setObjectName("allowancesLoading");
  // The loading line has a fixed height of 44 px, while the unavailable line below uses 44 px only
  // as a minimum and may grow taller.
  loading_->setFixedHeight(44);
  {
    auto* row = new QHBoxLayout(loading_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    spinner_ = new Spinner(10, loading_);
    spinner_->setObjectName("allowancesSpinner");
    loadingText_ = plainLabel("allowancesLoadingText", fontOf(font(), 10), loading_);
    loadingText_->setText(qs(texts::updatingAllowances));
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    // Stretch 1 gives the text the spare width and keeps the spinner at its own size.
    row->addWidget(loadingText_, 1, Qt::AlignVCenter);
  }

  unavailable_ = new QWidget(this);
  unavailable_->setObjectName("allowancesUnavailable");
  unavailable_->setMinimumHeight(44);
  {
    auto* row = new QHBoxLayout(unavailable_);
    row->setContentsMargins(0, 0, 0, 0);
    unavailableText_ = plainLabel("allowancesUnavailableText", fontOf(font(), 10), unavailable_);
    unavailableText_->setText(qs(texts::allowancesUnavailable));
    retry_ = new QToolButton(unavailable_);
    retry_->setObjectName("retryAllowancesButton");
    retry_->setText(qs(texts::retry));
    retry_->setAutoRaise(true);
    retry_->setFont(fontOf(font(), 10));
    retry_->setCursor(Qt::PointingHandCursor);
    connectAction(retry_, retry);
    // The message takes the spare width, which keeps the retry button at the right end.
    row->addWidget(unavailableText_, 1);
    row->addWidget(retry_);
  }

  loaded_ = new QWidget(this);
  loaded_->setObjectName("allowancesLoaded");
  {
    auto* column = new QVBoxLayout(loaded_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The loop fills rows_ through the reference, so both array slots hold a row before indexes 0
    // and 1 are named below.
    for (auto& row : rows_) {
      row = new AllowanceRow(loaded_);
      column->addWidget(row);
    }
    rows_[0]->setObjectName("signaturesRow");
    rows_[1]->setObjectName("authenticationRow");
    creditsNote_ = plainLabel("creditsNote", fontOf(font(), 11), loaded_);
    creditsNote_->setContentsMargins(0, 10, 0, 0);
    column->addWidget(creditsNote_);
    authenticationNote_ = new QWidget(loaded_);
    authenticationNote_->setObjectName("authenticationNote");
    auto* note = new QHBoxLayout(authenticationNote_);
    note->setContentsMargins(0, 10, 0, 0);
    note->setSpacing(5);
    auto* symbol = new SymbolIcon(Symbol::checkmarkCircle, 11, secondaryText, authenticationNote_);
    authenticationNoteText_ = plainLabel("authenticationNoteText", fontOf(font(), 11), authenticationNote_);
    note->addWidget(symbol, 0, Qt::AlignTop);
    note->addWidget(authenticationNoteText_, 1);
    column->addWidget(authenticationNote_);
  }
  // Each pane is hidden right after it is added, so no pane shows until setState picks one.
  for (QWidget* part : {loading_, unavailable_, loaded_}) {
    stack->addWidget(part);
    part->hide();
  }
  // This runs after every label exists; applyColors checks that through authenticationNoteText_,
  // the last label created above.
  applyColors();
}

// The loading, unavailable and loaded kinds each show only their own pane. The hidden kind sets
// all three panes invisible and hides the section itself. Rows past state.rows.size() are hidden
// and keep their old texts, and entries in state.rows beyond the two rows are ignored. For
// example, with one entry, row 0 shows and takes it and row 1 hides.
void AllowancesSection::setState(const AllowancesState& state) {
  loading_->setVisible(state.kind == AllowancesKind::loading);
  unavailable_->setVisible(state.kind == AllowancesKind::unavailable);
  loaded_->setVisible(state.kind == AllowancesKind::loaded);
  setVisible(state.kind != AllowancesKind::hidden);
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    rows_[index]->setVisible(index < state.rows.size());
    if (index < state.rows.size()) rows_[index]->setState(state.rows[index]);
  }
  // A note shows only when its optional holds a value; an absent note is hidden and its text
  // cleared to an empty string.
  creditsNote_->setVisible(state.creditsNote.has_value());
  creditsNote_->setText(qs(state.creditsNote.value_or(std::string())));
  authenticationNote_->setVisible(state.authenticationNote.has_value());
  authenticationNoteText_->setText(qs(state.authenticationNote.value_or(std::string())));
}

// The base class handles the event first. A palette change on this widget or on the whole
// application then re-tints the labels.
void AllowancesSection::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    applyColors();
  }
}

void AllowancesSection::applyColors() {
  // changeEvent can call this before the constructor has created the labels; returning here avoids
  // using null pointers.
  if (authenticationNoteText_ == nullptr) return;
  const QPalette& colors = palette();
  // The status lines and both notes take the secondary text colour; the retry button takes the
  // accent colour.
  for (QLabel* label : {loadingText_, unavailableText_, creditsNote_, authenticationNoteText_}) {
    setTextColor(label, secondaryText(colors));
  }
  setTextColor(retry_, accentColor(colors));
  // Titles are found by the object name passed to plainLabel, because the section holds no pointer
  // to a row's labels. Values are not re-coloured here.
  for (auto* row : rows_) {
    for (auto* title : row->findChildren<QLabel*>("allowanceTitle")) setTextColor(title, secondaryText(colors));
  }
}

}  // namespace corvanta::ui
