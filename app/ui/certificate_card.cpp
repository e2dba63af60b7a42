/*
 * Builds the certificate card: a header holding a heading and a StatusBadge, the holder and an
 * optional issuer, a validity line with a details button, and a list of warning lines.
 * CertificateCard::setState passes the badge part on to StatusBadge::setState and rebuilds the
 * warning lines only when their texts change. Colours come from the palette through toneColor and
 * the colour helpers, and both widgets reapply them when the palette changes.
 */
#include "app/ui/certificate_card.hpp"

#include "app/presenter/window_texts.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/widget_kit.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvanta::ui {

namespace texts = window_texts;

namespace {

// Tone::secondary, and any value the switch does not list, fall through to the secondary text
// colour, so every call returns a colour.
QColor toneColor(Tone tone, const QPalette& palette) {
  switch (tone) {
    case Tone::ready:
      return readyColor(palette);
    case Tone::warning:
      return warningColor(palette);
    case Tone::secondary:
      break;
  }
  return secondaryText(palette);
}

}  // namespace

// ---- Badge ---------------------------------------------------------------------------------------

StatusBadge::StatusBadge(QWidget* parent) : QWidget(parent) {
  setObjectName("statusBadge");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(7, 4, 7, 4);
  row->setSpacing(4);
  // The symbol's colour is read from state_ each time the icon asks for it, so it follows the
  // latest setState. The icon is the badge's child, so the captured this lives as long as it does.
  symbol_ = new SymbolIcon(Symbol::circleDotted, 11, [this](const QPalette& palette) {
    return toneColor(state_.foreground, palette);
  }, this);
  symbol_->setObjectName("badgeSymbol");
  word_ = plainLabel("badgeWord", fontOf(font(), 11, QFont::Medium), this);
  word_->setWordWrap(false);
  word_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  row->addWidget(symbol_, 0, Qt::AlignVCenter);
  row->addWidget(word_, 0, Qt::AlignVCenter);
  // The fixed policy keeps the badge at its own size instead of being stretched by the header row.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The state is stored first, because applyColors and paintEvent both read state_. update then
// repaints the fill in the new tone and opacity.
void StatusBadge::setState(const BadgeState& state) {
  state_ = state;
  symbol_->setSymbol(state.symbol);
  word_->setText(qs(state.word));
  setAccessibleName(qs(state.accessibleName));
  applyColors();
  update();
}

void StatusBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The fill tone and its opacity come from the state independently of the foreground tone used
  // for the symbol and word.
  painter.setBrush(withOpacity(toneColor(state_.fill, palette()), state_.fillOpacity));
  painter.drawRoundedRect(QRectF(rect()), 6, 6);
}

void StatusBadge::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColors();
}

// changeEvent may call this before the constructor has created word_, hence the null check.
void StatusBadge::applyColors() {
  if (word_ != nullptr) setTextColor(word_, toneColor(state_.foreground, palette()));
}

// ---- Card ----------------------------------------------------------------------------------------

CertificateCard::CertificateCard(std::function<void()> showDetails, QWidget* parent) : QWidget(parent) {
  setObjectName("certificateCardContent");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout();
  QFont headingFont = fontOf(font(), 11, QFont::DemiBold);
  headingFont.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  heading_ = plainLabel("cardHeading", headingFont, this);
  heading_->setWordWrap(false);
  heading_->setText(qs(texts::yourCertificate));
  badge_ = new StatusBadge(this);
  // Stretch 1 on the heading pushes the badge to the right end of the header.
  header->addWidget(heading_, 1, Qt::AlignVCenter);
  header->addWidget(badge_, 0, Qt::AlignVCenter);
  column->addLayout(header);

  column->addSpacing(13);
  QFont subjectFont = fontOf(font(), 27, QFont::DemiBold);
  subjectFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  subject_ = plainLabel("cardSubject", subjectFont, this, true);
  issuer_ = plainLabel("cardIssuer", fontOf(font(), 12), this, true);
  column->addWidget(subject_);
  // The gap belongs to the issuer: without one, the holder is followed by the validity row only.
  issuer_->setContentsMargins(0, 6, 0, 0);
  column->addWidget(issuer_);

  column->addSpacing(20);
  auto* validity = new QHBoxLayout();
  validity->setSpacing(12);
  validUntil_ = plainLabel("cardValidUntil", fontOf(font(), 12), this, true);
  details_ = new QToolButton(this);
  details_->setObjectName("detailsButton");
  details_->setText(qs(texts::details));
  details_->setAutoRaise(true);
  details_->setFont(fontOf(font(), 12, QFont::Medium));
  details_->setCursor(Qt::PointingHandCursor);
  details_->setAccessibleName(qs(texts::certificateDetails));
  connectAction(details_, showDetails);
  validity->addWidget(validUntil_, 1);
  validity->addWidget(details_, 0, Qt::AlignVCenter);
  column->addLayout(validity);

  // This container starts empty; setState fills it with one warning line per issue.
  issues_ = new QWidget(this);
  issues_->setObjectName("cardIssues");
  issuesLayout_ = new QVBoxLayout(issues_);
  issuesLayout_->setContentsMargins(0, 0, 0, 0);
  issuesLayout_->setSpacing(0);
  column->addWidget(issues_);
  // issues_ is the last widget created, and applyColors uses it to tell whether construction is
  // complete.
  applyColors();
}

// The badge, the texts and the issuer's visibility are refreshed on every call; an absent issuer
// is hidden and cleared.
void CertificateCard::setState(const CertificateCardState& state) {
  badge_->setState(state.badge);
  subject_->setText(qs(state.subject));
  issuer_->setVisible(state.issuer.has_value());
  issuer_->setText(qs(state.issuer.value_or(std::string())));
  validUntil_->setText(qs(state.validUntil));
  // Lines are rebuilt only when the list of texts differs from the one last built, so repeated
  // calls with the same issues keep the existing widgets.
  if (state.issues != shownIssues_) {
    shownIssues_ = state.issues;
    // takeAt(0) is repeated until the layout is empty. Each item's widget and the item itself are
    // deleted, because the layout releases both.
    while (QLayoutItem* item = issuesLayout_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const auto& issue : state.issues) {
      auto* line = new QWidget(issues_);
      line->setObjectName("cardIssue");
      auto* row = new QHBoxLayout(line);
      // The 12 px top margin separates each line from the validity row or from the line before it.
      row->setContentsMargins(0, 12, 0, 0);
      row->setSpacing(6);
      auto* symbol = new SymbolIcon(Symbol::exclamationmarkTriangleFill, 12, warningColor, line);
      auto* text = plainLabel("cardIssueText", fontOf(font(), 12), line);
      text->setText(qs(issue));
      // The label is coloured at creation, because applyColors runs only on palette changes.
      // applyColors later finds these labels again by object name.
      setTextColor(text, warningColor(palette()));
      row->addWidget(symbol, 0, Qt::AlignTop);
      row->addWidget(text, 1);
      issuesLayout_->addWidget(line);
    }
  }
  // Visibility follows the list on every call, even when nothing was rebuilt. An empty list hides
  // the container, so it adds no height.
  issues_->setVisible(!state.issues.empty());
}

void CertificateCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColors();
}

void CertificateCard::applyColors() {
  if (issues_ == nullptr) return;
  const QPalette& colors = palette();
  // The heading, issuer and validity take the secondary colour; the subject keeps its default
  // colour.
  for (QLabel* label : {heading_, issuer_, validUntil_}) setTextColor(label, secondaryText(colors));
  setTextColor(details_, accentColor(colors));
  for (auto* text : issues_->findChildren<QLabel*>("cardIssueText")) setTextColor(text, warningColor(colors));
}

}  // namespace corvanta::ui
