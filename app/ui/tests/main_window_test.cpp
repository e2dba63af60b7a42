#include "app/ui/main_window.hpp"

#include "app/lifecycle/quit_controller.hpp"
#include "app/model/tests/app_model_test_support.hpp"
#include "app/ui/tests/window_over_model.hpp"
#include "app/presenter/presenter.hpp"
#include "app/ui/buttons.hpp"
#include "app/ui/certificate_details_sheet.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/tests/sample_states.hpp"
#include "app/ui/window_controller.hpp"
#include "app/ui/account_section.hpp"
#include "app/ui/widget_kit.hpp"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QTimer>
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
#include <functional>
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

// A box that needs the user is scrolled into sight when it appears, whole above the footer: the
// paused box, and the expired certificate's box after a sign-in.
TEST(MainWindow, ABoxThatAppearsIsBroughtWholeIntoView) {
  const std::pair<const char*, const char*> changes[] = {
      {"one-word-names", "one-word-names-paused"},
      {"waiting-for-browser", "certificate-with-issues"},
      {"signed-out", "certificate-with-issues"},
  };
  for (const auto& [from, to] : changes) {
    for (const QSize size : {MainWindow::minimumSize, MainWindow::defaultSize}) {
      SCOPED_TRACE(std::string(from) + " to " + to + " at " + std::to_string(size.height()));
      MainWindow window({}, QString());
      window.setState(presenter::viewState(sample(from).snapshot));
      window.resize(size);
      window.show();
      QCoreApplication::processEvents();
      window.setState(presenter::viewState(sample(to).snapshot));
      for (int round = 0; round < 4; ++round) QCoreApplication::processEvents();
      auto* box = find(window, "attentionBox");
      auto* viewport = find<QScrollArea>(window, "contentScroll")->viewport();
      const QRect place(box->mapTo(viewport, QPoint(0, 0)), box->size());
      EXPECT_TRUE(viewport->rect().contains(place))
          << "box at " << place.y() << ".." << place.bottom() << " of " << viewport->height();
      auto* footer = find(window, "footer");
      for (auto* button : box->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window)) continue;
        EXPECT_LE(button->mapTo(&window, QPoint(0, button->height())).y(), footer->mapTo(&window, QPoint(0, 0)).y())
            << button->objectName().toStdString() << " under the footer";
      }
    }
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

// The error message stands 4.5:1 on the banner's fill as the window draws it, over the desktop's
// palettes of both appearances.
TEST(MainWindow, TheErrorBannersTextStandsOutInBothAppearances) {
  for (const auto& [name, palette] : {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
    SCOPED_TRACE(name);
    setAppearance(palette);
    MainWindow window({}, QString());
    window.setState(presenter::viewState(sample("error-banner").snapshot));
    window.show();
    QCoreApplication::processEvents();
    auto* panel = find(window, "errorPanel");
    auto* text = find<QLabel>(window, "errorText");
    ASSERT_TRUE(panel != nullptr && text != nullptr);
    const QColor ink = text->palette().color(QPalette::WindowText);
    // Beside the symbol, inside the rounded fill.
    const QColor fill = window.grab().toImage().pixelColor(panel->mapTo(&window, QPoint(6, panel->height() / 2)));
    EXPECT_GE(contrastRatio(ink, fill), 4.5) << ink.name().toStdString() << " on " << fill.name().toStdString();
  }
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

// ---- Where the focus shows -------------------------------------------------------------------------

// Runs the event loop until `done` holds (a button pressed by Return clicks after a short animation).
bool within(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Makes the window the active one, as the window manager does once the window below a closed
// sheet or picker is in front again.
void activate(QWidget& window) {
  for (int round = 0; round < 5; ++round) {
    QApplication::setActiveWindow(&window);
    QCoreApplication::processEvents();
  }
}

// A click as the display delivers it: to the window, which gives the focus by the control's
// policy and passes the click on.
void press(QWidget& widget) {
  QWindow* window = widget.window()->windowHandle();
  ASSERT_NE(window, nullptr);
  const QPointF place = widget.mapTo(widget.window(), QRectF(widget.rect()).center());
  const QPointF global = widget.mapToGlobal(QRectF(widget.rect()).center());
  QMouseEvent down(QEvent::MouseButtonPress, place, place, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &down);
  QMouseEvent up(QEvent::MouseButtonRelease, place, place, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &up);
}

void key(QWidget& widget, int code) {
  QKeyEvent down(QEvent::KeyPress, code, Qt::NoModifier);
  QCoreApplication::sendEvent(&widget, &down);
  QKeyEvent up(QEvent::KeyRelease, code, Qt::NoModifier);
  QCoreApplication::sendEvent(&widget, &up);
}

// Whether the focused control looks different from itself without the focus.
bool wearsRing(QWidget& widget) {
  const QImage focused = widget.grab().toImage();
  QWidget* window = widget.window();
  window->setFocus(Qt::OtherFocusReason);
  const QImage unfocused = widget.grab().toImage();
  widget.setFocus(Qt::OtherFocusReason);
  return focused != unfocused;
}

// Pressed with the pointer, the window shows no focus ring: not where the focus falls once the
// pressed button goes (signed in), nor on the control a closed sheet gives it back to. The keyboard
// then shows it on each control it moves to.
TEST(MainWindow, TheFocusShowsOnlyWhereTheKeyboardMovedIt) {
  MainWindow* shown = nullptr;
  WindowActions actions;
  actions.signIn = [&] { shown->setState(presenter::viewState(sample("ready").snapshot)); };
  MainWindow window(actions, QString());
  shown = &window;
  window.setState(presenter::viewState(sample("signed-out").snapshot));
  window.show();
  activate(window);

  auto* signIn = find(window, "signInButton");
  press(*signIn);
  QCoreApplication::processEvents();
  QWidget* focused = window.focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_FALSE(wearsRing(*focused)) << "after a sign-in by the pointer: " << focused->objectName().toStdString();

  auto* details = find(window, "detailsButton");
  press(*details);
  ASSERT_TRUE(within([&] { return window.detailsSheet()->isVisible(); }));
  press(*find(*window.detailsSheet(), "detailsDoneButton"));
  ASSERT_TRUE(within([&] { return !window.detailsSheet()->isVisible(); }));
  activate(window);
  EXPECT_EQ(window.focusWidget(), details) << "the sheet gave the focus to another control";
  EXPECT_FALSE(wearsRing(*details)) << "after a sheet closed by the pointer";

  key(*details, Qt::Key_Tab);
  focused = window.focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_NE(focused, details);
  EXPECT_TRUE(wearsRing(*focused)) << focused->objectName().toStdString() << " took the keyboard without showing it";
  // No scrolling column, the window's or a sheet's, is a Tab stop: every stop is a control that
  // shows it.
  for (auto* area : window.findChildren<QScrollArea*>()) {
    EXPECT_EQ(area->focusPolicy(), Qt::NoFocus) << area->objectName().toStdString();
  }
}

// The picker opened by Return shows where the keyboard is, also after the pointer opened it once;
// a role chosen by the keyboard gives the focus back to the account button once the account is
// loaded again (it is disabled meanwhile, and the focus falls elsewhere).
TEST(MainWindow, ThePickersKeyboardFocusShowsAndComesBackToTheAccountButton) {
  MainWindow* shown = nullptr;
  std::string chosen;
  WindowActions actions;
  actions.reloadForRole = [&](const std::string& roleID) {
    chosen = roleID;
    auto busy = sample("ready").snapshot;
    busy.busy = true;
    shown->setState(presenter::viewState(busy));
    QTimer::singleShot(100, shown, [&, roleID] {
      auto loaded = sample("ready").snapshot;
      loaded.selectedRoleID = roleID;
      shown->setState(presenter::viewState(loaded));
    });
  };
  MainWindow window(actions, QString());
  shown = &window;
  window.setState(presenter::viewState(sample("ready").snapshot));
  window.show();
  activate(window);
  auto* button = find(window, "accountButton");
  auto* picker = window.accountSection()->picker();

  press(*button);
  ASSERT_TRUE(within([&] { return picker->isVisible(); }));
  key(*picker, Qt::Key_Escape);
  ASSERT_TRUE(within([&] { return !picker->isVisible(); }));
  activate(window);
  button->setFocus(Qt::OtherFocusReason);
  key(*button, Qt::Key_Return);
  ASSERT_TRUE(within([&] { return picker->isVisible(); }));
  activate(*picker);
  auto* start = picker->focusWidget();
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(wearsRing(*start)) << "the picker opened by Return shows no focused row";

  auto rows = picker->findChildren<RoleRow*>();
  ASSERT_GE(rows.size(), 2);
  RoleRow* other = rows.front()->isChecked() ? rows.at(1) : rows.front();
  other->setFocus(Qt::OtherFocusReason);
  key(*other, Qt::Key_Return);
  ASSERT_TRUE(within([&] { return !chosen.empty(); }));
  activate(window);
  ASSERT_TRUE(within([&] { return button->isEnabled() && window.focusWidget() == button; }))
      << "the focus is on " << (window.focusWidget() ? window.focusWidget()->objectName().toStdString() : "nothing");
  EXPECT_TRUE(wearsRing(*button));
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
