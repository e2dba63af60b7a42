/*
 * Builds the account area: a heading, a row showing the selected role, a role picker in its own
 * tool window, and the allowances below. The outside calls AccountSection::setState with the
 * model's state. setState moves the row into the clickable AccountButton when a choice is offered,
 * or into a plain container otherwise, and hands the roles to RolePicker::setRoles. That reuses
 * one RoleRow per role. Clicking the button opens the picker. Clicking a row calls back to
 * chooseRole, which closes the picker and asks for a reload only for a different role. A row's
 * checked state comes only from the model.
 */
#include "app/ui/account_section.hpp"

#include "app/presenter/window_texts.hpp"
#include "app/ui/allowances_section.hpp"
#include "app/ui/buttons.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/focus_visibility.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/widget_kit.hpp"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace corvanta::ui {

namespace texts = window_texts;

namespace {

// Padding applies on all four sides of a role row.
constexpr int rowPadding = 10;
constexpr int rowSpacing = 10;
// A 16 px symbol is centred in this fixed 24 px box, so every row's text starts 10 + 24 + 10 = 44
// px from its left edge, whatever the symbol.
constexpr int rowSymbolWidth = 24;

}  // namespace

// ---- Role rows -----------------------------------------------------------------------------------

RoleRow::RoleRow(QWidget* parent) : QAbstractButton(parent) {
  setObjectName("roleRow");
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(rowPadding, rowPadding, rowPadding, rowPadding);
  row->setSpacing(rowSpacing);
  symbol_ = new SymbolIcon(Symbol::building2, 16, secondaryText, this);
  symbol_->setObjectName("roleSymbol");
  auto* symbolBox = new QWidget(this);
  symbolBox->setFixedWidth(rowSymbolWidth);
  auto* box = new QHBoxLayout(symbolBox);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(symbol_, 0, Qt::AlignCenter);
  text_ = plainLabel("roleText", fontOf(font(), 12), this);
  // Presses over the text pass straight to the row, the button.
  text_->setAttribute(Qt::WA_TransparentForMouseEvents);
  checkmark_ = new SymbolIcon(Symbol::checkmark, 12, accentColor, this);
  checkmark_->setObjectName("roleCheckmark");
  row->addWidget(symbolBox, 0, Qt::AlignVCenter);
  row->addWidget(text_, 1, Qt::AlignVCenter);
  row->addWidget(checkmark_, 0, Qt::AlignVCenter);
}

// The id is stored here for the click handler to read. The accessible name is the same text, which
// OneElement prefers over the labels' texts.
void RoleRow::setState(const RoleRowState& state) {
  id_ = state.id;
  symbol_->setSymbol(state.symbol);
  text_->setText(qs(state.text));
  checkmark_->setVisible(state.selected);
  setChecked(state.selected);
  setAccessibleName(qs(state.text));
  update();
}

// A bare QAbstractButton has no useful size hint, so the sizes come from the row's layout.
// heightForWidth then lets a wrapping role text make the row taller.
QSize RoleRow::sizeHint() const { return layout()->sizeHint(); }
QSize RoleRow::minimumSizeHint() const { return layout()->minimumSize(); }
int RoleRow::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

void RoleRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The background is painted only when the row is checked or pressed. Pressed takes precedence,
  // at 7% primary versus 8% accent, and the radius of 8 matches the focus ring.
  if (isChecked() || isDown()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(isDown() ? primaryAt(palette(), 0.07) : withOpacity(accentColor(palette()), 0.08));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  if (focusShown(*this)) paintFocusRing(painter, *this, 8);
}

// ---- Picker --------------------------------------------------------------------------------------

RolePicker::RolePicker(std::function<void(const std::string&)> choose, QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint), choose_(std::move(choose)) {
  setObjectName("rolePicker");
  setAccessibleName(qs(texts::chooseAnAccount));
  // With the 14 px margins set below, the list is 370 − 14 − 14 = 342 px wide; fitHeight computes
  // the same figure.
  setFixedWidth(fixedWidth);
  setAttribute(Qt::WA_TranslucentBackground, false);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(12);
  auto* heading = plainLabel("pickerHeading", fontOf(font(), 13, QFont::Bold), this);
  heading->setText(qs(texts::chooseAnAccount));
  heading->setContentsMargins(8, 0, 8, 0);
  column->addWidget(heading);

  list_ = new QScrollArea(this);
  list_->setObjectName("pickerList");
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The viewport does not fill its background, so the frame's Base background shows behind the
  // rows.
  list_->viewport()->setAutoFillBackground(false);
  // The keyboard goes from row to row; the list itself is no stop.
  list_->setFocusPolicy(Qt::NoFocus);
  rows_ = new QWidget(list_);
  rows_->setAutoFillBackground(false);
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(4);
  // The stretch stays last: new rows are inserted at index rowWidgets_.size(), just before it, so
  // rows pack at the top.
  rowsLayout_->addStretch();
  list_->setWidget(rows_);
  column->addWidget(list_);
}

// Unchanged roles return early, but only once rows exist. Otherwise existing row widgets are
// reused: rows are added or deleted from the end to match the count, then every row is given its
// new state. For example, with 3 rows and 5 roles, 2 rows are added; with 3 rows and 2 roles, 1
// row is deleted.
void RolePicker::setRoles(const std::vector<RoleRowState>& roles) {
  if (roles == roles_ && !rowWidgets_.empty()) return;
  roles_ = roles;
  while (rowWidgets_.size() < roles.size()) {
    auto* row = new RoleRow(rows_);
    // Each row is connected once, when it is created. A reused row keeps its connection and reads
    // its current id at click time.
    connect(row, &QAbstractButton::clicked, this, [this, row] {
      // Copied: choosing may change the rows.
      const std::string id = row->roleID();
      if (choose_) choose_(id);
    });
    rowsLayout_->insertWidget(int(rowWidgets_.size()), row);
    rowWidgets_.push_back(row);
  }
  while (rowWidgets_.size() > roles.size()) {
    // Deleting a widget removes it from the layout and drops its connections.
    delete rowWidgets_.back();
    rowWidgets_.pop_back();
  }
  for (std::size_t index = 0; index < roles.size(); ++index) rowWidgets_[index]->setState(roles[index]);
  // A hidden picker is fitted when showAt opens it.
  if (isVisible()) fitHeight();
}

void RolePicker::fitHeight() {
  const QMargins margins = layout()->contentsMargins();
  const int listWidth = fixedWidth - margins.left() - margins.right();
  // The layout is invalidated so that rows just added or removed count in the height.
  rowsLayout_->invalidate();
  const int content = rowsLayout_->hasHeightForWidth() ? rowsLayout_->totalHeightForWidth(listWidth)
                                                       : rowsLayout_->sizeHint().height();
  // The list is capped at 340 px; for example, 500 px of rows gives a 340 px list that scrolls.
  list_->setFixedHeight(std::min(maximumListHeight, content));
  layout()->invalidate();
  // The outer layout is invalidated and then adjustSize is called, so the frame's own height
  // follows the new list height.
  adjustSize();
}

void RolePicker::showAt(QWidget* anchor) {
  // The picker is fitted before placement, because the flip test below uses height().
  fitHeight();
  // Global coordinates are used because the picker is its own window.
  QPoint place = anchor->mapToGlobal(QPoint(0, anchor->height()));
  if (const QScreen* screen = anchor->screen()) {
    const QRect room = screen->availableGeometry();
    // The picker flips above only when it overflows below and fits above. For example, an anchor
    // spanning y 860–900 with a 300 px picker and a screen bottom of 1079 gives 900 + 300 > 1079
    // and 860 − 300 ≥ 0, so y = 560. If it fits neither way, it stays below.
    if (place.y() + height() > room.bottom() && anchor->mapToGlobal(QPoint(0, 0)).y() - height() >= room.top()) {
      place.setY(anchor->mapToGlobal(QPoint(0, 0)).y() - height());
    }
  }
  move(place);
  show();
  // Active, so that it has the keyboard and closes when another window takes the activation.
  activateWindow();
  // The keyboard starts on the chosen role, as a menu starts on its current item.
  RoleRow* start = rowWidgets_.empty() ? nullptr : rowWidgets_.front();
  // The last checked row wins; with none checked, the first row is used.
  for (RoleRow* row : rowWidgets_) {
    if (row->isChecked()) start = row;
  }
  if (start != nullptr) {
    // Its ring shows when the keyboard opened the picker.
    start->setFocus(Qt::OtherFocusReason);
    list_->ensureWidgetVisible(start, 0, 0);
  }
}

void RolePicker::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // Not isActiveWindow(): a style may count a tool window active while the window below it is.
  if (event->type() == QEvent::ActivationChange && isVisible() && QApplication::activeWindow() != this) hide();
}

// Only keys the focused row does not take reach here. The list is not a focus stop, so Up and Down
// step between rows.
void RolePicker::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      dismiss();
      return;
    case Qt::Key_Down:
      focusNextPrevChild(true);
      return;
    case Qt::Key_Up:
      focusNextPrevChild(false);
      return;
    default:
      QFrame::keyPressEvent(event);
  }
}

void RolePicker::dismiss() {
  // Closed from within (Escape, a role chosen), the keyboard goes back to the window it opened
  // from; closed because another window was activated, that window keeps it.
  const bool active = QApplication::activeWindow() == this;
  hide();
  if (active && parentWidget() != nullptr) parentWidget()->window()->activateWindow();
}

void RolePicker::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  // This runs on every hide: Escape, a chosen role, lost activation, or setState hiding it.
  if (onHidden) onHidden();
}

void RolePicker::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  // A border of 3:1 against the background, so that the picker stands clear of the window below.
  QPainter painter(this);
  painter.setPen(primaryAt(palette(), 0.5));
  // The rectangle is shrunk by one pixel so that the 1 px pen stays inside the widget.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---- Section -------------------------------------------------------------------------------------

AccountSection::AccountSection(std::function<void(const std::string&)> reloadForRole,
                               std::function<void()> retryAllowances, QWidget* parent)
    : QWidget(parent), reloadForRole_(std::move(reloadForRole)) {
  setObjectName("accountSection");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  heading_ = plainLabel("accountHeading", fontOf(font(), 11), this);
  heading_->setText(qs(texts::account));
  column->addWidget(heading_);

  // The row is built once; setState later reparents it between the button and plain_.
  row_ = new QWidget(this);
  row_->setObjectName("accountRow");
  {
    auto* row = new QHBoxLayout(row_);
    row->setContentsMargins(6, 9, 6, 9);
    row->setSpacing(10);
    auto* symbolBox = new QWidget(row_);
    symbolBox->setFixedSize(28, 35);
    auto* box = new QHBoxLayout(symbolBox);
    box->setContentsMargins(0, 0, 0, 0);
    symbol_ = new SymbolIcon(Symbol::building2, 18, accentColor, symbolBox);
    symbol_->setObjectName("accountSymbol");
    box->addWidget(symbol_, 0, Qt::AlignCenter);
    auto* words = new QWidget(row_);
    words->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* stack = new QVBoxLayout(words);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    title_ = plainLabel("accountTitle", fontOf(font(), 13, QFont::DemiBold), words);
    subtitle_ = plainLabel("accountSubtitle", fontOf(font(), 12), words);
    stack->addWidget(title_);
    stack->addWidget(subtitle_);
    chevron_ = new SymbolIcon(Symbol::chevronUpChevronDown, 10, secondaryText, row_);
    chevron_->setObjectName("accountChevron");
    row->addWidget(symbolBox, 0, Qt::AlignVCenter);
    row->addWidget(words, 1);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
  }

  button_ = new AccountButton(this);
  button_->setObjectName("accountButton");
  button_->setAccessibleName(qs(texts::changeAccount));
  button_->setToolTip(qs(texts::changeAccountTip));
  button_->setCursor(Qt::PointingHandCursor);
  auto* inButton = new QVBoxLayout(button_);
  inButton->setContentsMargins(0, 0, 0, 0);
  plain_ = new QWidget(this);
  plain_->setObjectName("accountPlain");
  auto* inPlain = new QVBoxLayout(plain_);
  inPlain->setContentsMargins(0, 0, 0, 0);
  // The row starts in plain_ with the button hidden, matching inButton_ being false.
  inPlain->addWidget(row_);
  column->addWidget(button_);
  column->addWidget(plain_);
  button_->hide();

  // The picker's parent is this section, but its window flags make it a separate window. dismiss
  // uses the parent to reactivate this window.
  picker_ = new RolePicker([this](const std::string& id) { chooseRole(id); }, this);
  picker_->hide();
  focusReturn_ = new FocusReturn(this);
  connect(button_, &QAbstractButton::clicked, this, [this] { picker_->showAt(button_); });

  allowances_ = new AllowancesSection(std::move(retryAllowances), this);
  // The allowances sit in a wrapper with an 8 px top margin. setState hides that wrapper through
  // allowances_->parentWidget(), so the margin disappears too, and the wrapper must stay the
  // direct parent.
  auto* allowancesBox = spaced(allowances_, "allowancesBox", QMargins(0, 8, 0, 0), this);
  column->addWidget(allowancesBox);
  applyColors();
}

bool AccountSection::pickerShown() const { return picker_->isVisible(); }

void AccountSection::setState(const AccountState& account, const AllowancesState& allowances) {
  // The first selected role wins. With none selected, the id stays empty, so any choice differs
  // and reloads.
  selectedRoleID_.clear();
  for (const auto& role : account.roles) {
    if (role.selected) {
      selectedRoleID_ = role.id;
      break;
    }
  }
  symbol_->setSymbol(account.symbol);
  // This is computed before the texts are set, so it compares old against new.
  const bool retexted = title_->text() != qs(account.title) || subtitle_->text() != qs(account.subtitle) ||
                        account.pickerOffered != inButton_;
  title_->setText(qs(account.title));
  subtitle_->setText(qs(account.subtitle));
  chevron_->setVisible(account.pickerOffered);
  if (account.pickerOffered != inButton_) {
    inButton_ = account.pickerOffered;
    (inButton_ ? button_->layout() : plain_->layout())->addWidget(row_);
    button_->setVisible(inButton_);
    plain_->setVisible(!inButton_);
    // Inside the button, presses on the row pass through to the button.
    row_->setAttribute(Qt::WA_TransparentForMouseEvents, inButton_);
  }
  // The picker never stays open when no choice is offered.
  if (!inButton_) picker_->hide();
  button_->setEnabled(account.buttonEnabled);
  button_->setAccessibleDescription(qs(account.accessibilityValue));
  picker_->setRoles(account.roles);
  // The row's height follows its wrapped texts; the button around it keeps a cached height
  // otherwise.
  for (QWidget* widget = title_->parentWidget(); retexted && widget != this; widget = widget->parentWidget()) {
    widget->updateGeometry();
  }
  allowances_->setState(allowances);
  allowances_->parentWidget()->setVisible(allowances.kind != AllowancesKind::hidden);
}

// The picker is dismissed before the reload, so the reload's setState and row changes happen with
// the picker closed. Choosing the role that is already selected only closes the picker.
void AccountSection::chooseRole(const std::string& roleID) {
  picker_->dismiss();
  focusReturn_->returnTo(button_);
  if (roleID != selectedRoleID_ && reloadForRole_) reloadForRole_(roleID);
}

void AccountSection::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    applyColors();
  }
}

void AccountSection::applyColors() {
  // Palette changes can arrive before the constructor has made the labels. subtitle_ is made after
  // heading_, so when it is set, both exist.
  if (subtitle_ == nullptr) return;
  setTextColor(heading_, secondaryText(palette()));
  setTextColor(subtitle_, secondaryText(palette()));
}

}  // namespace corvanta::ui
