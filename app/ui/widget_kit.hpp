#pragma once

#include "app/ui/symbol_icon.hpp"

#include <QFont>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

class QAbstractButton;
class QPushButton;
class QTextDocument;

namespace corvanta::ui {

// The small pieces every section of the window is built from.

QString qs(std::string_view text);
QString qs(const std::string& text);

QFont fontOf(const QFont& base, int pixelSize, QFont::Weight weight = QFont::Normal);

// A label whose words break inside themselves where one alone is wider than the label (a company
// or holder name in one long word, in any script), so that no text widens the window beyond its
// edge. Only the layout breaks them: the text, what a copy takes and what assistive technology
// reads, is the text as given.
class WrappingLabel : public QLabel {
public:
  explicit WrappingLabel(QWidget* parent = nullptr);

  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  // The document QLabel lays selectable text out in, when it has one.
  QTextDocument* selectableDocument() const;
  void breakLongWordsInDocument() const;
};

// Every label of the window is plain text: model, service and certificate texts reach them, and
// a label left to guess would draw text that looks like markup as markup.
QLabel* plainLabel(const char* name, const QFont& font, QWidget* parent, bool selectable = false);

void setTextColor(QWidget* widget, const QColor& color);

// The look of the window's push buttons, tool buttons and scroll bars: one rounded style
// throughout, a 2 px highlight ring on the focused control while its focus shows
// (installFocusVisibility), thin bars without arrow buttons.
QString windowStyleSheet();

// A push button that Return never presses unless it is made the default.
QPushButton* defaultButton(const char* name, std::string_view text, QWidget* parent, int minimumHeight = 0);

void connectAction(QAbstractButton* button, const std::function<void()>& action);

// A rounded fill behind its content, coloured from the palette when painted.
class RoundedPanel : public QWidget {
public:
  RoundedPanel(const char* name, SymbolIcon::ColorOf fill, double radius, QWidget* parent);
  void setFill(SymbolIcon::ColorOf fill);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  SymbolIcon::ColorOf fill_;
  double radius_;
};

// A 1 px line across its parent.
class Hairline : public QWidget {
public:
  explicit Hairline(QWidget* parent);

protected:
  void paintEvent(QPaintEvent* event) override;
};

// A column of a sheet that scrolls vertically when it does not fit, over the sheet's own
// background: the stack is laid in `content`, which the scroll area shows.
struct ScrollingStack {
  QScrollArea* scroll;
  QWidget* content;
  QVBoxLayout* stack;
};
ScrollingStack scrollingStack(const char* name, int spacing, QWidget* parent);

// A section and the space the layout gives around it, hidden as one.
QWidget* spaced(QWidget* content, const char* name, QMargins margins, QWidget* parent);

}  // namespace corvanta::ui
