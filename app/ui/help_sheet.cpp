/*
 * Builds the fixed 400×470 help sheet: a title, a scrolling stack of three numbered steps, a
 * hairline and two notes, and a bottom row with the version label and a Done button that accepts
 * the dialog. Each step pairs a StepNumber disc with a title over a detail label. applyColors
 * finds the detail labels again by their object name, so the name set in step must match the one
 * it searches for. buildVersion supplies the constructor's default version from a compile-time
 * macro.
 */
#include "app/ui/help_sheet.hpp"

#include "app/presenter/presenter.hpp"
#include "app/presenter/window_texts.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/widget_kit.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace corvanta::ui {

namespace texts = window_texts;

namespace {

// The step's number on a faint disc of the accent colour.
class StepNumber : public QWidget {
public:
  // The fixed square size is what makes the ellipse drawn over the whole rect a circle.
  StepNumber(QString number, QWidget* parent) : QWidget(parent), number_(std::move(number)) {
    setFixedSize(26, 26);
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Both the disc and the number take the accent from the current palette at each paint, so a
    // change of appearance shows on the next repaint.
    painter.setBrush(withOpacity(accentColor(palette()), 0.08));
    painter.drawEllipse(QRectF(rect()));
    QFont font = this->font();
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(accentColor(palette()));
    painter.drawText(rect(), Qt::AlignCenter, number_);
  }

private:
  QString number_;
};

}  // namespace

std::optional<std::string> HelpSheet::buildVersion() {
#ifdef CORVANTA_SHORT_VERSION
  // Present only when the build defines CORVANTA_SHORT_VERSION; otherwise the version is empty,
  // and helpVersionText gets nullopt.
  return std::string(CORVANTA_SHORT_VERSION);
#else
  return std::nullopt;
#endif
}

HelpSheet::HelpSheet(QWidget* window, std::optional<std::string> shortVersion) : Sheet("helpSheet", window) {
  setWindowTitle(qs(texts::usingYourCertificate));
  setFixedSize(400, 470);
  setFont(fontOf(font(), 12));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(20);

  auto* title = plainLabel("helpTitle", fontOf(font(), 18, QFont::DemiBold), this);
  title->setText(qs(texts::usingYourCertificate));
  column->addWidget(title);

  const auto [scroll, content, stack] = scrollingStack("helpScroll", 20, this);
  stack->addWidget(step("1", texts::stepConnectTitle, texts::stepConnectDetail, content));
  stack->addWidget(step("2", texts::stepUseTitle, texts::stepUseDetail, content));
  stack->addWidget(step("3", texts::stepCodeTitle, texts::stepCodeDetail, content));
  stack->addWidget(new Hairline(content));
  for (const auto& [name, text] : {std::pair{"keepRunningNote", texts::keepRunningNote},
                                   std::pair{"cancelledRequestNote", texts::cancelledRequestNote}}) {
    auto* note = plainLabel(name, fontOf(font(), 12), content);
    note->setText(qs(text));
    stack->addWidget(note);
  }
  // The stretch keeps the steps at the top when they are shorter than the scroll area.
  stack->addStretch();
  scroll->setWidget(content);
  column->addWidget(scroll, 1);

  auto* bottom = new QHBoxLayout();
  version_ = plainLabel("helpVersion", fontOf(font(), 10), this);
  version_->setText(qs(presenter::helpVersionText(shortVersion)));
  auto* done = defaultButton("helpDoneButton", texts::done, this);
  // As the default button, Done is pressed by Return anywhere in the sheet.
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  bottom->addWidget(version_, 1, Qt::AlignVCenter);
  bottom->addWidget(done, 0, Qt::AlignVCenter);
  column->addLayout(bottom);
  applyColors();
}

QWidget* HelpSheet::step(const char* number, std::string_view title, std::string_view detail, QWidget* parent) {
  auto* step = new QWidget(parent);
  step->setObjectName("helpStep");
  // A screen reader reads the whole step as one name, for example "1" followed by the title and
  // the detail, separated by spaces.
  step->setAccessibleName(QString::fromLatin1(number) + " " + qs(title) + " " + qs(detail));
  auto* row = new QHBoxLayout(step);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // Top alignment keeps the disc beside the title when the detail wraps onto several lines.
  row->addWidget(new StepNumber(QString::fromLatin1(number), step), 0, Qt::AlignTop);
  auto* words = new QVBoxLayout();
  words->setSpacing(2);
  auto* titleLabel = plainLabel("helpStepTitle", fontOf(font(), 12, QFont::Medium), step);
  titleLabel->setText(qs(title));
  auto* detailLabel = plainLabel("helpStepDetail", fontOf(font(), 10), step);
  detailLabel->setText(qs(detail));
  words->addWidget(titleLabel);
  words->addWidget(detailLabel);
  row->addLayout(words, 1);
  return step;
}

void HelpSheet::changeEvent(QEvent* event) {
  Sheet::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColors();
}

void HelpSheet::applyColors() {
  // The null check skips calls that arrive before the constructor has created the version label.
  if (version_ == nullptr) return;
  setTextColor(version_, secondaryText(palette()));
  // findChildren searches recursively, so it reaches the detail labels nested inside the steps in
  // the scrolled content.
  for (auto* detail : findChildren<QLabel*>("helpStepDetail")) setTextColor(detail, secondaryText(palette()));
}

}  // namespace corvanta::ui
