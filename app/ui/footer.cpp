/*
 * Builds the strip under the content: a hairline, then a row with the private-key note, which is a
 * lock symbol beside a label taking the spare width, and a fixed 24-pixel help button that calls
 * showHelp. The label's colour is set once at construction and again on every palette change.
 */
#include "app/ui/footer.hpp"

#include "app/presenter/window_texts.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/widget_kit.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvanta::ui {

namespace texts = window_texts;

Footer::Footer(std::function<void()> showHelp, QWidget* parent) : QWidget(parent) {
  setObjectName("footerContent");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new Hairline(this));

  auto* row = new QHBoxLayout();
  row->setContentsMargins(20, 13, 20, 13);
  row->setSpacing(12);
  auto* note = new QWidget(this);
  note->setObjectName("privateKeyNote");
  note->setToolTip(qs(texts::privateKeyTip));
  auto* noteRow = new QHBoxLayout(note);
  noteRow->setContentsMargins(0, 0, 0, 0);
  noteRow->setSpacing(5);
  // Takes the colour function itself rather than a colour already worked out.
  auto* lock = new SymbolIcon(Symbol::lock, 11, secondaryText, note);
  lock->setObjectName("privateKeySymbol");
  text_ = plainLabel("privateKeyText", fontOf(font(), 11), note);
  text_->setText(qs(texts::privateKeyStays));
  noteRow->addWidget(lock, 0, Qt::AlignVCenter);
  noteRow->addWidget(text_, 1);
  row->addWidget(note, 1);

  auto* help = new QToolButton(this);
  help->setObjectName("helpButton");
  help->setAutoRaise(true);
  help->setFixedSize(24, 24);
  help->setAccessibleName(qs(texts::help));
  help->setToolTip(qs(texts::usingYourCertificate));
  help->setCursor(Qt::PointingHandCursor);
  auto* symbol = new SymbolIcon(Symbol::questionmarkCircle, 15, secondaryText, help);
  symbol->setObjectName("helpSymbol");
  // Centres the 15-pixel symbol by hand: (24 − 15) / 2 is 4 in integer division, leaving the extra
  // pixel on the right and bottom.
  symbol->move((24 - 15) / 2, (24 - 15) / 2);
  connectAction(help, showHelp);
  row->addWidget(help, 0, Qt::AlignVCenter);
  column->addLayout(row);
  applyColors();
}

void Footer::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Both a palette set on this widget and one set for the whole application recolour the label.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColors();
}

void Footer::applyColors() {
  // The guard covers palette changes that arrive before the constructor has created the label.
  if (text_ != nullptr) setTextColor(text_, secondaryText(palette()));
}

}  // namespace corvanta::ui
