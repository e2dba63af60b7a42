#include "app/ui/main_window.hpp"

#include "app/lifecycle/quit_controller.hpp"
#include "app/model/tests/app_model_test_support.hpp"
#include "app/ui/tests/window_over_model.hpp"
#include "app/presenter/presenter.hpp"
#include "app/ui/buttons.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/tests/sample_states.hpp"
#include "app/ui/window_controller.hpp"
#include "app/ui/account_section.hpp"
#include "app/ui/widget_kit.hpp"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QCloseEvent>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStyleFactory>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace corvanta::ui {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

template <typename T = QWidget>
T* find(QObject& root, const char* name) {
  auto* widget = root.findChild<T*>(name);
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

const testing::SampleState& sample(const std::string& name) {
  static const auto states = testing::sampleStates();
  for (const auto& state : states) {
    if (state.name == name) return state;
  }
  throw std::logic_error("no sample " + name);
}

TEST(MainWindow, SizeLimitsTitleAndNoMenuBar) {
  MainWindow window({}, QString());
  window.show();
  EXPECT_EQ(window.size(), QSize(448, 460));
  EXPECT_EQ(window.windowTitle(), "Corvanta Sign");
  window.resize(100, 100);
  EXPECT_EQ(window.size(), QSize(400, 420));
  window.resize(2000, 2000);
  EXPECT_EQ(window.size(), QSize(600, 780));
  EXPECT_TRUE(window.findChildren<QMenuBar*>().isEmpty());
}

TEST(MainWindow, WithoutTheMarkTheHeaderShowsTheKey) {
  MainWindow window({}, "/nonexistent");
  auto* mark = find<SymbolIcon>(window, "appMark");
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->symbolName(), "key.horizontal.fill");
}

TEST(MainWindow, ClosingAsksToQuitAndStaysOpen) {
  int quits = 0;
  WindowActions actions;
  actions.quit = [&] { ++quits; };
  MainWindow window(actions, QString());
  window.show();
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(quits, 1);

  auto* shortcut = find<QShortcut>(window, "quitShortcut");
  ASSERT_NE(shortcut, nullptr);
  EXPECT_EQ(shortcut->key(), QKeySequence(QKeySequence::Quit));
  Q_EMIT shortcut->activated();
  EXPECT_EQ(quits, 2);
}

// Which of the primary controls a state shows, by object name.
std::set<std::string> visibleControls(MainWindow& window) {
  std::set<std::string> shown;
  for (const char* name : {"quitThisCopyButton", "showAppFolderButton", "quitAppButton", "spinner", "cancelButton",
                           "signInButton", "refreshCertificateButton", "attentionPrimaryButton",
                           "openSystemSettingsButton", "disconnectedResumeButton"}) {
    for (auto* widget : window.findChildren<QWidget*>(name)) {
      if (widget->isVisibleTo(&window)) shown.insert(name);
    }
  }
  return shown;
}

TEST(MainWindow, EachStatesPrimaryActionsAndSymbol) {
  struct Row {
    std::string state;
    std::set<std::string> controls;
    const char* symbol;  // empty: no status block
  };
  const Row rows[] = {
      {"start-up", {"spinner"}, "circle.dotted"},
      {"signed-out", {"signInButton"}, "key.horizontal"},
      {"waiting-for-browser", {"spinner", "cancelButton"}, "circle.dotted"},
      {"ready", {}, ""},
      {"paused", {"disconnectedResumeButton"}, ""},
      {"publication-failed", {"attentionPrimaryButton", "openSystemSettingsButton"}, ""},
      {"no-certificate", {"refreshCertificateButton"}, "exclamationmark.circle"},
      {"certificate-with-issues", {"attentionPrimaryButton"}, ""},
      {"blocked-copy", {"quitThisCopyButton"}, "key.horizontal"},
      {"removal-preparing", {"spinner"}, "circle.dotted"},
      {"removal-ready", {"showAppFolderButton", "quitAppButton"}, "key.horizontal"},
  };
  MainWindow window({}, QString());
  window.show();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    const auto state = presenter::viewState(sample(row.state).snapshot);
    window.setState(state);
    EXPECT_EQ(visibleControls(window), row.controls);
    auto* status = find(window, "statusBlock");
    EXPECT_EQ(status->isVisibleTo(&window), *row.symbol != '\0');
    if (*row.symbol != '\0') {
      EXPECT_EQ(find<SymbolIcon>(window, "statusSymbol")->symbolName(), row.symbol);
      EXPECT_EQ(find<QLabel>(window, "statusTitle")->text(), qs(state.statusBlock->title));
    }
  }
}

// Every wrapped text gets the height its lines need, and no visible widget lies outside the
// window, or outside the scrolling column it is in, in every state at the smallest and the largest
// size.
TEST(MainWindow, NothingIsCutOff) {
  for (const auto& sample : testing::sampleStates()) {
    for (const QSize size : {MainWindow::minimumSize, MainWindow::defaultSize, MainWindow::maximumSize}) {
      SCOPED_TRACE(sample.name + " at " + std::to_string(size.width()));
      MainWindow window({}, QString());
      window.setState(presenter::viewState(sample.snapshot));
      window.resize(size);
      window.show();
      QCoreApplication::processEvents();
      for (auto* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || !label->wordWrap()) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
      }
      // The column scrolls: what is in it lies within it and within the width it is shown at.
      auto* column = find(window, "contentColumn");
      auto* viewport = find<QScrollArea>(window, "contentScroll")->viewport();
      EXPECT_EQ(column->width(), viewport->width());
      for (auto* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window) || widget->window() != &window || widget == column) continue;
        if (column->isAncestorOf(widget)) {
          const QRect box(widget->mapTo(column, QPoint(0, 0)), widget->size());
          EXPECT_TRUE(column->rect().contains(box)) << widget->objectName().toStdString();
        } else {
          const QRect box(widget->mapTo(&window, QPoint(0, 0)), widget->size());
          EXPECT_TRUE(window.rect().contains(box)) << widget->objectName().toStdString();
        }
      }
    }
  }
}

// A name of one long word breaks inside the word in the layout only: a copy of it, and what
// assistive technology reads, is the name as given; the picker keeps its check mark inside.
TEST(MainWindow, OneLongWordBreaksInsideAndKeepsItsWholeName) {
  const auto& names = sample("one-word-names");
  MainWindow window({}, QString());
  window.setState(presenter::viewState(names.snapshot));
  window.resize(MainWindow::minimumSize);
  window.show();
  QCoreApplication::processEvents();
  const QString holder = QString::fromStdString(testing::oneWordHolder);
  auto* subject = find<WrappingLabel>(window, "cardSubject");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(subject->text(), holder);
  EXPECT_GT(subject->heightForWidth(subject->width()), subject->fontMetrics().height() * 3 / 2) << "not broken";
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(subject);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->text(QAccessible::Name), holder);
  // Selected whole and copied with the keyboard, as a user copies it to paste it elsewhere.
  QGuiApplication::clipboard()->clear();
  subject->setSelection(0, int(subject->text().size()));
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
  QCoreApplication::sendEvent(subject, &copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), holder);
  // Painted within the label: its last letter lies on a line of its own below the first.
  const QImage painted = subject->grab().toImage();
  int inkedRows = 0;
  for (int y = 0; y < painted.height(); ++y) {
    for (int x = 0; x < painted.width(); ++x) {
      if (painted.pixelColor(x, y).lightness() < 128) {
        ++inkedRows;
        break;
      }
    }
  }
  EXPECT_GT(inkedRows, subject->fontMetrics().height()) << "drawn on one line";
  auto* details = find(window, "detailsButton");
  EXPECT_TRUE(window.rect().contains(QRect(details->mapTo(&window, QPoint(0, 0)), details->size())));

  auto* button = find(window, "accountButton");
  window.accountSection()->picker()->showAt(button);
  QCoreApplication::processEvents();
  auto* picker = window.accountSection()->picker();
  for (auto* row : picker->findChildren<RoleRow*>()) {
    auto* checkmark = row->findChild<QWidget*>("roleCheckmark");
    if (!checkmark->isVisibleTo(row)) continue;
    EXPECT_TRUE(picker->rect().contains(QRect(checkmark->mapTo(picker, QPoint(0, 0)), checkmark->size())));
  }
  picker->hide();
}

// A box that needs the user is scrolled into sight when it appears.
TEST(MainWindow, ThePausedBoxIsBroughtIntoView) {
  for (const QSize size : {MainWindow::minimumSize, MainWindow::defaultSize}) {
    MainWindow window({}, QString());
    window.setState(presenter::viewState(sample("one-word-names").snapshot));
    window.resize(size);
    window.show();
    QCoreApplication::processEvents();
    window.setState(presenter::viewState(sample("one-word-names-paused").snapshot));
    for (int round = 0; round < 4; ++round) QCoreApplication::processEvents();
    auto* box = find(window, "attentionBox");
    auto* viewport = find<QScrollArea>(window, "contentScroll")->viewport();
    const QRect place(box->mapTo(viewport, QPoint(0, 0)), box->size());
    EXPECT_TRUE(viewport->rect().contains(place)) << size.height() << ": box at " << place.y() << ".."
                                                  << place.bottom() << " of " << viewport->height();
  }
}

// The live palette, whatever the desktop gives, selects and highlights in the accent.
TEST(MainWindow, TheDesktopsPaletteTakesTheAccent) {
  QPalette desktop = lightPalette();
  desktop.setColor(QPalette::Highlight, QColor(0x30, 0x8C, 0xC6));
  QApplication::setPalette(desktop);
  MainWindow window({}, QString());
  window.show();
  EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), accentColor(desktop));
  QPalette dark = darkPalette();
  dark.setColor(QPalette::Highlight, QColor(0x30, 0x8C, 0xC6));
  QApplication::setPalette(dark);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), accentColor(dark));
  QApplication::setPalette(lightPalette());
}

TEST(MainWindow, TextsThatLookLikeMarkupOrShortcutsAreShownAsTheyAre) {
  MainWindow window({}, QString());
  window.show();
  const auto& error = sample("error-banner");
  window.setState(presenter::viewState(error.snapshot));
  auto* banner = find<QLabel>(window, "errorText");
  EXPECT_TRUE(find(window, "errorBanner")->isVisibleTo(&window));
  EXPECT_EQ(banner->text(), QString::fromStdString(*error.snapshot.errorMessage));
  for (auto* label : window.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }

  SignPrimaryButton primary("Disconnect & prepare removal");
  EXPECT_EQ(primary.label(), "Disconnect & prepare removal");
  EXPECT_TRUE(primary.shortcut().isEmpty());
  QPushButton plain(literalButtonText("Müller & Söhne"));
  EXPECT_TRUE(plain.shortcut().isEmpty());
  EXPECT_EQ(plain.text(), "Müller && Söhne");
}

// The application's palette reaches the widgets through posted events, as it does in the app.
void setAppearance(const QPalette& palette) {
  QApplication::setPalette(palette);
  QCoreApplication::sendPostedEvents();
}

QColor fillOf(QWidget& button) { return button.grab().toImage().pixelColor(4, button.height() / 2); }

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
}

TEST(MainWindow, SwitchingTheAppearanceRecoloursWithoutNewWidgets) {
  MainWindow window({}, QString());
  window.setState(presenter::viewState(sample("signed-out").snapshot));
  window.show();
  auto* button = find<SignPrimaryButton>(window, "signInButton");
  ASSERT_NE(button, nullptr);
  setAppearance(lightPalette());
  EXPECT_TRUE(near(fillOf(*button), QColor(0x00, 0x6E, 0x7D))) << fillOf(*button).name().toStdString();
  setAppearance(darkPalette());
  EXPECT_TRUE(near(fillOf(*button), QColor(0x33, 0xCC, 0xD9))) << fillOf(*button).name().toStdString();
  EXPECT_EQ(find<SignPrimaryButton>(window, "signInButton"), button);
  setAppearance(lightPalette());
}

TEST(MainWindow, TheMenuFollowsTheState) {
  MainWindow window({}, QString());
  window.show();
  window.setState(presenter::viewState(sample("ready").snapshot));
  Q_EMIT window.moreMenu()->aboutToShow();
  QStringList texts;
  for (auto* action : window.moreMenu()->actions()) {
    if (!action->isSeparator()) texts << action->text() + (action->isEnabled() ? "" : "!");
  }
  EXPECT_EQ(texts, (QStringList{"How to use your certificate…", "Pause certificate", "Refresh account",
                                "Refresh allowances", "Sign out", "Remove from this computer…"}));
  // An open menu's rows follow the model.
  auto busy = sample("ready").snapshot;
  busy.busy = true;
  window.setState(presenter::viewState(busy));
  for (auto* action : window.moreMenu()->actions()) {
    if (!action->isSeparator() && action->text() != "How to use your certificate…") {
      EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
  }
}

// ---- The window over the model ---------------------------------------------------------------------

class WindowOverModel : public corvanta::testing::WindowOverModelTest {
public:
  void SetUp() override {
    AppModelTest::SetUp();
    openWindow();
  }
};

TEST_F(WindowOverModel, StartsOnFirstShowSignsInAndQuitsOnlyWhenTheCleanUpEnds) {
  auto& window = controller->window();
  window.show();
  turn();
  ASSERT_TRUE(model->started());
  ASSERT_TRUE(find(window, "signInButton")->isVisibleTo(&window));
  static_cast<QAbstractButton*>(find(window, "signInButton"))->click();
  turn();
  ASSERT_TRUE(model->tokenEnabled());
  EXPECT_FALSE(find(window, "statusBlock")->isVisibleTo(&window));

  auto held = integration->remove.hold();
  EXPECT_FALSE(window.close());
  turn();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(replies.empty());
  held.setValue();
  turn();
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_FALSE(integration->published);
}

TEST_F(WindowOverModel, AFailedQuitKeepsTheWindowWithTheMessage) {
  auto& window = controller->window();
  window.show();
  turn();
  integration->remove.fail(std::runtime_error("unregistration failed"));
  window.close();
  turn();
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(find(window, "errorBanner")->isVisibleTo(&window));
  EXPECT_EQ(find<QLabel>(window, "errorText")->text(), qs(app_texts::quitDisconnectFailed));
}

}  // namespace
}  // namespace corvanta::ui

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Dates and numbers as the tests expect them.
  qputenv("TZ", "UTC");
  QApplication app(argc, argv);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(corvanta::ui::lightPalette());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
