/*
 * Builds the certificate details sheet and the SerialText that shows the serial number. setState
 * only stores the state while the sheet is hidden. apply rebuilds the grid of label and value rows
 * when they change, switches between the "gone" message and the facts, and refreshes the serial
 * text. Copying puts the serial on the clipboard and records it in copiedSerial_, which gives the
 * button its copied look until a single-shot timer clears it; the timer runs only while the sheet
 * is shown. applyColors re-tints the labels when the palette changes.
 */
#include "app/ui/certificate_details_sheet.hpp"

#include "app/presenter/window_texts.hpp"
#include "app/ui/buttons.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/widget_kit.hpp"

#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace corvanta::ui {

namespace texts = window_texts;

// The text is read-only but selectable, has no frame or scroll bars, wraps at the widget's width
// anywhere inside the word, and has no background of its own. The height-for-width policy lets the
// layout give it as many lines as the text needs.
SerialText::SerialText(QWidget* parent) : QTextEdit(parent) {
  setObjectName("serialNumber");
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAnywhere);
  setAcceptRichText(false);
  document()->setDocumentMargin(0);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// A clone of the document is laid out at the given width with the widget's font, so the shown
// document is untouched. The height is rounded up, for example 31.2 to 32, so the last line is not
// clipped.
int SerialText::heightForWidth(int width) const {
  std::unique_ptr<QTextDocument> copy(document()->clone());
  copy->setDefaultFont(font());
  copy->setTextWidth(width);
  return int(std::ceil(copy->size().height()));
}

// Before the widget has a width, 200 px is used.
QSize SerialText::sizeHint() const { return QSize(200, heightForWidth(width() > 0 ? width() : 200)); }

// If the new width needs a different height, updateGeometry makes the layout ask heightForWidth
// again. Comparing first avoids a relayout on every resize.
void SerialText::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  if (height() != heightForWidth(width())) updateGeometry();
}

CertificateDetailsSheet::CertificateDetailsSheet(QWidget* window, std::chrono::milliseconds copied)
    : Sheet("certificateDetailsSheet", window) {
  setWindowTitle(qs(texts::certificateDetails));
  setFixedSize(400, 460);
  setFont(fontOf(font(), 12));
  copiedReset_ = new QTimer(this);
  copiedReset_->setObjectName("copiedReset");
  copiedReset_->setSingleShot(true);
  // Never sooner than the while: a coarse timer may end up to a twentieth early.
  copiedReset_->setTimerType(Qt::PreciseTimer);
  // The timer's interval is the copied duration in milliseconds, set once here.
  copiedReset_->setInterval(int(copied.count()));
  // When the timer fires, copiedSerial_ is cleared through setCopiedSerial, which also restores
  // the button's normal look.
  connect(copiedReset_, &QTimer::timeout, this, [this] { setCopiedSerial(std::nullopt); });

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(22);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  auto* seal = new SymbolIcon(Symbol::seal, 17, primaryText, this);
  seal->setObjectName("detailsSymbol");
  auto* title = plainLabel("detailsTitle", fontOf(font(), 17, QFont::DemiBold), this);
  title->setText(qs(texts::certificateDetails));
  auto* done = defaultButton("detailsDoneButton", texts::done, this);
  // As the default button, Done is activated by Enter and closes the sheet through accept.
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  header->addWidget(seal, 0, Qt::AlignVCenter);
  header->addWidget(title, 1, Qt::AlignVCenter);
  header->addWidget(done, 0, Qt::AlignVCenter);
  column->addLayout(header);

  const auto [scroll, content, stack] = scrollingStack("detailsScroll", 22, this);

  gone_ = plainLabel("detailsGone", fontOf(font(), 12), content);
  gone_->setText(qs(texts::noLongerConnected));
  stack->addWidget(gone_);

  facts_ = new QWidget(content);
  facts_->setObjectName("detailsFacts");
  grid_ = new QGridLayout(facts_);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(14);
  grid_->setVerticalSpacing(14);
  // The label column is at least 88 px wide and the value column takes the rest; apply also fixes
  // each label at 88 px.
  grid_->setColumnMinimumWidth(0, 88);
  grid_->setColumnStretch(1, 1);
  stack->addWidget(facts_);

  serialSection_ = new QWidget(content);
  serialSection_->setObjectName("serialSection");
  {
    auto* serialColumn = new QVBoxLayout(serialSection_);
    serialColumn->setContentsMargins(0, 0, 0, 0);
    serialColumn->setSpacing(10);
    serialColumn->addWidget(new Hairline(serialSection_));
    serialColumn->addSpacing(12);
    auto* row = new QHBoxLayout();
    serialHeading_ = plainLabel("serialHeading", fontOf(font(), 12), serialSection_);
    serialHeading_->setText(qs(texts::certificateSerialNumber));
    copy_ = new QToolButton(serialSection_);
    copy_->setObjectName("copySerialButton");
    copy_->setAutoRaise(true);
    copy_->setCursor(Qt::PointingHandCursor);
    copy_->setToolTip(qs(texts::copySerialTip));
    // The tool button has no text of its own; its symbol and label sit in this layout.
    auto* inside = new QHBoxLayout(copy_);
    inside->setContentsMargins(6, 2, 6, 2);
    inside->setSpacing(4);
    copySymbol_ = new SymbolIcon(Symbol::docOnDoc, 12, accentColor, copy_);
    copySymbol_->setObjectName("copySymbol");
    copyText_ = plainLabel("copyText", fontOf(font(), 12), copy_);
    copyText_->setWordWrap(false);
    // The label lets mouse presses through, so a press on the word reaches the button.
    copyText_->setAttribute(Qt::WA_TransparentForMouseEvents);
    inside->addWidget(copySymbol_);
    inside->addWidget(copyText_);
    connect(copy_, &QToolButton::clicked, this, [this] { copySerialNumber(); });
    row->addWidget(serialHeading_, 1);
    row->addWidget(copy_);
    serialColumn->addLayout(row);
    auto* serialPanel =
        new RoundedPanel("serialPanel", [](const QPalette& palette) { return primaryAt(palette, 0.04); }, 8,
                         serialSection_);
    auto* panel = new QVBoxLayout(serialPanel);
    panel->setContentsMargins(12, 12, 12, 12);
    // The serial uses the system's fixed-width font at 12 px.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    serial_ = new SerialText(serialPanel);
    serial_->setFont(mono);
    panel->addWidget(serial_);
    serialColumn->addWidget(serialPanel);
  }
  stack->addWidget(serialSection_);
  stack->addStretch();
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
  applyColors();
  // apply runs once here, so the sheet starts with its default state applied and applied_ set.
  apply();
}

void CertificateDetailsSheet::setState(const DetailsState& state) {
  // A closed sheet takes its content when it opens: the window redraws on every change of the
  // model, and most of them happen with the sheet closed.
  if (state == state_ && applied_) return;
  // Clearing applied_ marks the stored state as pending, so showEvent applies it when the sheet
  // next opens.
  state_ = state;
  applied_ = false;
  if (isVisible()) apply();
}

void CertificateDetailsSheet::apply() {
  applied_ = true;
  const DetailsState& state = state_;
  // The grid is rebuilt when the rows differ from those last built. The count check also forces a
  // rebuild whenever the grid is empty, as on the first apply.
  if (state.rows != shownRows_ || grid_->count() == 0) {
    shownRows_ = state.rows;
    while (QLayoutItem* item = grid_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    int line = 0;
    for (const auto& row : state.rows) {
      auto* label = plainLabel("detailLabel", fontOf(font(), 12), facts_);
      label->setText(qs(row.label));
      // Each label is fixed at 88 px and coloured at creation, because applyColors runs only on
      // palette changes.
      label->setFixedWidth(88);
      setTextColor(label, secondaryText(palette()));
      auto* value = plainLabel("detailValue", fontOf(font(), 12), facts_, true);
      value->setText(qs(row.value));
      // Top alignment keeps a label level with the first line of a value that wraps.
      grid_->addWidget(label, line, 0, Qt::AlignTop);
      grid_->addWidget(value, line, 1, Qt::AlignTop);
      ++line;
    }
  }
  // A disconnected certificate shows only the "gone" message. The serial section needs both a
  // connection and a serial number.
  gone_->setVisible(!state.connected);
  facts_->setVisible(state.connected);
  serialSection_->setVisible(state.connected && state.serialNumber.has_value());
  // The text is replaced only when it differs, so repeated applies keep any selection.
  // updateGeometry then has the layout recompute the height.
  if (serial_->toPlainText() != qs(state.serialNumber.value_or(std::string()))) {
    serial_->setPlainText(qs(state.serialNumber.value_or(std::string())));
    serial_->updateGeometry();
  }
  // The copied look depends on the current serial, so it is re-evaluated after every apply.
  updateCopyButton();
}

void CertificateDetailsSheet::copySerialNumber() {
  // Without a serial number nothing is copied and the button stays as it is.
  if (!state_.serialNumber) return;
  const QString serial = qs(*state_.serialNumber);
  QGuiApplication::clipboard()->setText(serial);
  setCopiedSerial(serial);
}

void CertificateDetailsSheet::setCopiedSerial(std::optional<QString> serial) {
  // The reset runs for the value it was started for: copying the same number again changes
  // nothing and so does not lengthen it.
  if (serial == copiedSerial_) return;
  copiedSerial_ = std::move(serial);
  // Any running reset stops. It starts again only for a new copied value while the sheet is
  // visible; otherwise showEvent starts it.
  copiedReset_->stop();
  if (copiedSerial_ && isVisible()) copiedReset_->start();
  updateCopyButton();
}

void CertificateDetailsSheet::updateCopyButton() {
  // The copied look shows only while the copied value equals the current serial. If the state's
  // serial changes, the button goes back to "Copy" before the timer ends.
  const bool copied = copiedSerial_ && state_.serialNumber && *copiedSerial_ == qs(*state_.serialNumber);
  copySymbol_->setSymbol(copied ? Symbol::checkmark : Symbol::docOnDoc);
  copyText_->setText(qs(copied ? texts::copied : texts::copy));
  // The accessible name follows the visible word.
  copy_->setAccessibleName(copyText_->text());
  // A tool button sizes itself by its own text, which it has none of: its size is its row's.
  copy_->layout()->activate();
  copy_->setFixedSize(copy_->layout()->sizeHint());
}

void CertificateDetailsSheet::showEvent(QShowEvent* event) {
  // Pending state is applied before the base class shows the sheet, so it opens with current
  // content.
  if (!applied_) apply();
  Sheet::showEvent(event);
  // A "Copied" left from before the sheet was hidden gets its full duration again.
  if (copiedSerial_) copiedReset_->start();
}

void CertificateDetailsSheet::hideEvent(QHideEvent* event) {
  // Closing leaves "Copied" as it is; the next opening gives it its whole while again.
  copiedReset_->stop();
  Sheet::hideEvent(event);
}

void CertificateDetailsSheet::changeEvent(QEvent* event) {
  Sheet::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColors();
}

void CertificateDetailsSheet::applyColors() {
  // serial_ is the last widget the constructor creates before calling this, so a null value means
  // construction is not finished.
  if (serial_ == nullptr) return;
  const QPalette& colors = palette();
  for (QLabel* label : {gone_, serialHeading_}) setTextColor(label, secondaryText(colors));
  setTextColor(copyText_, accentColor(colors));
  // Detail labels are found by object name because apply recreates them.
  for (auto* label : facts_->findChildren<QLabel*>("detailLabel")) setTextColor(label, secondaryText(colors));
}

}  // namespace corvanta::ui
