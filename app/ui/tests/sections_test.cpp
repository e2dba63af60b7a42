// The account, allowances, certificate, footer and sheet sections of the window, offscreen.

#include "app/lifecycle/quit_controller.hpp"
#include "app/model/tests/app_model_test_support.hpp"
#include "app/presenter/presenter.hpp"
#include "app/ui/account_section.hpp"
#include "app/ui/certificate_details_sheet.hpp"
#include "app/ui/help_sheet.hpp"
#include "app/ui/locale_formats.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/removal_sheet.hpp"
#include "app/ui/spinner.hpp"
#include "app/ui/symbol_icon.hpp"
#include "app/ui/tests/sample_states.hpp"
#include "app/ui/tests/window_over_model.hpp"
#include "app/ui/window_controller.hpp"
#include "platform/foundation/testing/polling.hpp"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvanta::ui {
namespace {

using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using Clock = std::chrono::steady_clock;

// Looks up a named child of type `T`. A missing widget is recorded as a test failure that names
// it, and the function then throws, so the calling test ends (googletest reports the exception)
// instead of dereferencing null.
template <typename T = QWidget>
T* find(QObject& root, const char* name) {
  auto* widget = root.findChild<T*>(name);
  EXPECT_NE(widget, nullptr) << name;
  if (widget == nullptr) throw std::logic_error(std::string("no widget ") + name);
  return widget;
}

// Builds all samples once per test process and returns the one whose name matches. An unknown name
// throws, which makes the calling test fail.
const testing::SampleState& sample(const std::string& name) {
  static const auto states = testing::sampleStates();
  for (const auto& state : states) {
    if (state.name == name) return state;
  }
  throw std::logic_error("no sample " + name);
}

// Turns a snapshot into the view state the window displays, formatting dates and numbers with
// `localeFormats()` as obtained at the moment of the call.
ViewState stateOf(const ViewSnapshot& snapshot) { return presenter::viewState(snapshot, localeFormats()); }

// Sends a press and a release straight to the target, without modifiers, so widgets that react to
// either event see the key.
void press(QWidget& target, Qt::Key key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(&target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(&target, &up);
}

// Lets posted events (a dialog's closing, a popup's hiding) run.
void settle() {
  // Delivers events already posted, then processes what that delivery may have queued (hiding,
  // closing, focus changes), so checks that follow see the result.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// Every interface below one, as assistive technology walks them: through children only.
void collectAccessible(QAccessibleInterface* from, std::vector<QAccessibleInterface*>& into) {
  // A depth-first, pre-order walk over `child()` only. Null children are skipped, along with
  // everything below them.
  for (int index = 0; index < from->childCount(); ++index) {
    QAccessibleInterface* child = from->child(index);
    if (child == nullptr) continue;
    into.push_back(child);
    collectAccessible(child, into);
  }
}

// The interface of the widget, found by walking from the application's; none when the walk never
// reaches it.
QAccessibleInterface* reachedFromApplication(const QObject* widget) {
  // Walks the whole tree on every call and returns the first interface whose object is `widget`. A
  // widget reachable only through its own parent chain, and not from the application, yields null;
  // the tests use this to check what assistive technology can actually get to.
  std::vector<QAccessibleInterface*> all;
  collectAccessible(QAccessible::queryAccessibleInterface(qApp), all);
  for (QAccessibleInterface* iface : all) {
    if (iface->object() == widget) return iface;
  }
  return nullptr;
}

// ---- Account and role picker ---------------------------------------------------------------------

struct PickerFixture {
  // IDs passed to `reloadForRole`, in order, so tests can check both whether a reload happened and
  // which role it was for.
  std::vector<std::string> reloads;
  // How many times the allowances retry action ran.
  int retries = 0;
  // Declared after the counters, so they are built before the window and destroyed after it, and
  // the actions' `this` captures always point at live members.
  MainWindow window;

  // Shown at once, because the picker and the sheets are checked for real visibility and window
  // activation.
  PickerFixture() : window(actions(), QString()) { window.show(); }

  // Sets only the two callbacks these tests count; all other window actions stay empty.
  WindowActions actions() {
    WindowActions actions;
    actions.reloadForRole = [this](const std::string& id) { reloads.push_back(id); };
    actions.refreshAllowances = [this] { ++retries; };
    return actions;
  }

  void show(ViewSnapshot snapshot) {
    // Every sample is passed through the presenter exactly as the app would, then settled so that
    // visibility changes have taken effect.
    window.setState(stateOf(snapshot));
    settle();
  }

  // Requires a sample with more than one role, since otherwise the account button is hidden. The
  // section appears to keep one picker object, since the keyboard test compares a reference from a
  // first opening with the window active after a second opening.
  RolePicker& openPicker() {
    auto* button = find<QAbstractButton>(window, "accountButton");
    button->click();
    settle();
    return *window.accountSection()->picker();
  }

  std::vector<RoleRow*> rows() {
    std::vector<RoleRow*> rows;
    // Rows are collected from the picker object as it stands at the call. Tests index them as 0 =
    // personal, 1 = selected company role, 2 = "Company 2".
    for (auto* row : window.accountSection()->picker()->findChildren<RoleRow*>("roleRow")) rows.push_back(row);
    return rows;
  }
};

TEST(AccountSection, WithOneRoleTheRowIsNoButton) {
  PickerFixture f;
  f.show(sample("account-one-personal-role").snapshot);
  // With a single role the account row is a plain label with no chevron, so there is nothing to
  // open.
  EXPECT_FALSE(find(f.window, "accountButton")->isVisibleTo(&f.window));
  EXPECT_TRUE(find(f.window, "accountPlain")->isVisibleTo(&f.window));
  EXPECT_FALSE(find(f.window, "accountChevron")->isVisibleTo(&f.window));
  EXPECT_EQ(find<SymbolIcon>(f.window, "accountSymbol")->symbolName(), "person.crop.circle");
  EXPECT_EQ(find<QLabel>(f.window, "accountTitle")->text(), "Personal account");
  EXPECT_EQ(find<QLabel>(f.window, "accountSubtitle")->text(), "Ada Lovelace");

  // Switching the same window to three roles must swap the plain row for the button and show the
  // chevron.
  f.show(sample("ready").snapshot);
  auto* button = find<QAbstractButton>(f.window, "accountButton");
  EXPECT_TRUE(button->isVisibleTo(&f.window));
  EXPECT_FALSE(find(f.window, "accountPlain")->isVisibleTo(&f.window));
  EXPECT_TRUE(find(f.window, "accountChevron")->isVisibleTo(&f.window));
  EXPECT_EQ(button->accessibleName(), "Change account");
  // The accessible description joins the company and the raw role name with a middle dot, while
  // the visible subtitle below shows the role name as "Signing Officer".
  EXPECT_EQ(button->accessibleDescription(), QString::fromStdString(testing::longCompany) + " \u00B7 signing_officer");
  EXPECT_EQ(button->toolTip(),
            "Change the account used for certificate requests. A paused certificate stays paused.");
  EXPECT_EQ(find<QLabel>(f.window, "accountTitle")->text(), QString::fromStdString(testing::longCompany));
  EXPECT_EQ(find<QLabel>(f.window, "accountSubtitle")->text(), "Signing Officer");

  // Busy disables the button, so the role cannot be changed while work is in progress.
  auto busy = sample("ready").snapshot;
  busy.busy = true;
  f.show(busy);
  EXPECT_FALSE(button->isEnabled());
}

TEST(AccountSection, ThePickerOpensBelowTheButtonWithARowPerRole) {
  PickerFixture f;
  f.show(sample("ready").snapshot);
  auto& picker = f.openPicker();
  ASSERT_TRUE(picker.isVisible());
  // A window of its own, not a popup, which assistive technology would not list.
  EXPECT_EQ(picker.windowType(), Qt::Tool);
  EXPECT_TRUE(picker.windowFlags().testFlag(Qt::FramelessWindowHint));
  // The picker has a fixed width of 370 pixels, whatever the role texts are.
  EXPECT_EQ(picker.width(), 370);
  auto* button = find(f.window, "accountButton");
  const QPoint below = button->mapToGlobal(QPoint(0, button->height()));
  // Below the button, at its left edge (the frame the platform may draw around a popup aside).
  EXPECT_GE(picker.geometry().top(), below.y());
  // Allows up to 4 pixels between the button's bottom edge and the picker's top, and the same
  // tolerance at the left edge.
  EXPECT_LE(picker.geometry().top(), below.y() + 4);
  EXPECT_NEAR(picker.geometry().left(), below.x(), 4);

  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 3u);
  const QStringList texts = {"Personal account",
                             QString::fromStdString(testing::longCompany) + " \u00B7 signing_officer",
                             "Company 2 \u00B7 Clerk"};
  for (std::size_t index = 0; index < rows.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(rows[index]->accessibleName(), texts[int(index)]);
    EXPECT_EQ(rows[index]->findChild<QLabel*>("roleText")->text(), texts[int(index)]);
    EXPECT_EQ(rows[index]->findChild<QLabel*>("roleText")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(rows[index]->isCheckable());
    // Only row 1 is checked and shows the checkmark, because the sample selects "role-company".
    EXPECT_EQ(rows[index]->isChecked(), index == 1);
    EXPECT_EQ(rows[index]->findChild<QWidget*>("roleCheckmark")->isVisibleTo(rows[index]), index == 1);
  }
  // Three rows need less than the limit: the list is as high as they are.
  auto* list = picker.list();
  // Three rows fit under the height limit. The list is at least as tall as its content's minimum
  // size hint, so nothing is clipped and no scrollbar is needed.
  EXPECT_LT(list->height(), RolePicker::maximumListHeight);
  EXPECT_GE(list->height(), list->widget()->minimumSizeHint().height());
  EXPECT_FALSE(list->verticalScrollBar()->isVisible());
}

// Assistive technology reaches the open picker from the application: named by its heading, each
// role one element with its checked state.
TEST(AccountSection, TheOpenPickerIsReadAsNamedRowsWithTheChosenOneChecked) {
  PickerFixture f;
  f.show(sample("ready").snapshot);
  auto& picker = f.openPicker();
  ASSERT_TRUE(picker.isVisible());
  QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
  QAccessibleInterface* window = reachedFromApplication(&picker);
  ASSERT_NE(window, nullptr) << "the open picker is not among the application's elements";
  // The picker is a top-level element directly under the application, which is what the flags
  // checked above allow.
  EXPECT_GE(application->indexOfChild(window), 0);
  EXPECT_EQ(window->parent()->object(), qApp);
  EXPECT_EQ(window->text(QAccessible::Name), "Choose an account");
  EXPECT_FALSE(window->state().invisible);

  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t index = 0; index < rows.size(); ++index) {
    SCOPED_TRACE(index);
    QAccessibleInterface* row = reachedFromApplication(rows[index]);
    ASSERT_NE(row, nullptr);
    // No children: the row's label is not exposed separately, so the row is read once, under its
    // role text.
    EXPECT_EQ(row->childCount(), 0);
    EXPECT_EQ(row->text(QAccessible::Name), rows[index]->findChild<QLabel*>("roleText")->text());
    EXPECT_TRUE(row->state().checkable);
    EXPECT_EQ(bool(row->state().checked), index == 1);
  }
  // Pressed through assistive technology, a row chooses its role as a click does.
  QAccessibleInterface* third = reachedFromApplication(rows[2]);
  ASSERT_NE(third, nullptr);
  ASSERT_NE(third->actionInterface(), nullptr);
  // Presses the third row through the accessibility action interface. The result must match a
  // click on that row: one reload for "role-2", and the picker closes.
  third->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(f.reloads, std::vector<std::string>{"role-2"});
  EXPECT_FALSE(f.window.accountSection()->pickerShown());
}

// Closed by Escape and by another window taking the activation (a click outside it); the keyboard
// starts on the chosen role and moves with the arrows.
TEST(AccountSection, ThePickerTakesTheKeyboardAndClosesOnEscapeOrWhenLeft) {
  PickerFixture f;
  f.show(sample("ready").snapshot);
  auto& picker = f.openPicker();
  // Activation is asynchronous on window systems, so the test polls for up to five seconds,
  // settling on each turn.
  ASSERT_TRUE(eventually([&] {
    settle();
    return QApplication::activeWindow() == &picker;
  }, 5s));
  auto rows = f.rows();
  // Focus starts on the selected role, row 1, and the arrow keys move it to the rows on either
  // side.
  EXPECT_EQ(QApplication::focusWidget(), rows[1]);
  press(*rows[1], Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), rows[2]);
  press(*rows[2], Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), rows[1]);
  press(*rows[1], Qt::Key_Escape);
  settle();
  EXPECT_FALSE(f.window.accountSection()->pickerShown());
  // The keyboard is back in the window the picker opened from.
  EXPECT_TRUE(eventually([&] {
    settle();
    return QApplication::activeWindow() == &f.window;
  }, 5s));

  // The reference from the first opening is reused, so the section must show the same picker
  // object again rather than a new one.
  f.openPicker();
  ASSERT_TRUE(eventually([&] {
    settle();
    return QApplication::activeWindow() == &picker;
  }, 5s));
  // Activating the main window stands in for a click outside the picker; the picker must close
  // when it loses activation.
  f.window.activateWindow();
  EXPECT_TRUE(eventually([&] {
    settle();
    return !f.window.accountSection()->pickerShown();
  }, 5s));
  // Neither way of closing chooses a role.
  EXPECT_TRUE(f.reloads.empty());
}

TEST(AccountSection, TwentyRolesScrollWithinTheHeightLimit) {
  PickerFixture f;
  auto many = sample("ready").snapshot;
  many.roles = testing::sampleRoles(20);
  f.show(many);
  auto& picker = f.openPicker();
  EXPECT_EQ(f.rows().size(), 20u);
  auto* list = picker.list();
  // With 20 rows the list stops at the height limit while its content is taller, so the content
  // scrolls. The whole picker stays below 340 + 120 = 460 pixels.
  EXPECT_EQ(list->height(), RolePicker::maximumListHeight);
  EXPECT_GT(list->widget()->height(), RolePicker::maximumListHeight);
  EXPECT_LT(picker.height(), 340 + 120);
}

TEST(AccountSection, ChoosingTheSelectedRoleOnlyClosesChoosingAnotherReloads) {
  PickerFixture f;
  f.show(sample("ready").snapshot);
  f.openPicker();
  // Clicking the role that is already selected only closes the picker; no reload is requested.
  f.rows()[1]->click();
  settle();
  EXPECT_FALSE(f.window.accountSection()->pickerShown());
  EXPECT_TRUE(f.reloads.empty());
  // The click changes nothing of the selection, which is the model's.
  EXPECT_TRUE(f.rows()[1]->isChecked());

  f.openPicker();
  f.rows()[2]->click();
  settle();
  EXPECT_FALSE(f.window.accountSection()->pickerShown());
  EXPECT_EQ(f.reloads, std::vector<std::string>{"role-2"});
  // After a reload for "role-2", row 2 is still unchecked, because the fixture never shows a new
  // snapshot and the checks follow the model, not the click.
  EXPECT_FALSE(f.rows()[2]->isChecked());
}

// ---- Allowances ----------------------------------------------------------------------------------

TEST(AllowancesSection, RowsReadAsOneElementAndRetryAsks) {
  PickerFixture f;
  f.show(sample("ready").snapshot);
  // The signatures value appears grouped, as "12,500", inside the row's single accessible name.
  EXPECT_EQ(find(f.window, "signaturesRow")->accessibleName(), "Signatures remaining: 12,500");
  EXPECT_EQ(find(f.window, "authenticationRow")->accessibleName(), "Authentication: Not included");
  EXPECT_EQ(find<QLabel>(f.window, "creditsNote")->text(), "3 more signature credits available from other roles.");
  EXPECT_TRUE(find(f.window, "authenticationNote")->isVisibleTo(&f.window));
  EXPECT_FALSE(find(f.window, "allowancesUnavailable")->isVisibleTo(&f.window));

  // While loading, the spinner turns and the loaded rows are hidden.
  f.show(sample("allowances-loading").snapshot);
  EXPECT_TRUE(find(f.window, "allowancesLoading")->isVisibleTo(&f.window));
  EXPECT_TRUE(find<Spinner>(f.window, "allowancesSpinner")->isTurning());
  EXPECT_FALSE(find(f.window, "allowancesLoaded")->isVisibleTo(&f.window));

  f.show(sample("allowances-unavailable").snapshot);
  auto* retry = find<QToolButton>(f.window, "retryAllowancesButton");
  EXPECT_TRUE(retry->isVisibleTo(&f.window));
  EXPECT_TRUE(retry->isEnabled());
  // The retry action runs directly from the click: the count is checked without settling first.
  retry->click();
  EXPECT_EQ(f.retries, 1);
}

// An allowance row and the status badge are one element each, named with the texts they show.
TEST(AllowancesSection, RowsAndTheBadgeAreOneElementNamedWithTheirTexts) {
  PickerFixture f;
  f.show(sample("ready").snapshot);
  // The same rule is checked for the two allowance rows and the certificate badge.
  for (const char* name : {"signaturesRow", "authenticationRow", "statusBadge"}) {
    SCOPED_TRACE(name);
    QWidget* widget = find(f.window, name);
    QAccessibleInterface* element = reachedFromApplication(widget);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->childCount(), 0);
    const QString spoken = element->text(QAccessible::Name);
    int shown = 0;
    for (const QLabel* label : widget->findChildren<QLabel*>()) {
      // Only visible, non-empty labels count. Each one's text must appear in the element's spoken
      // name.
      if (!label->isVisibleTo(widget) || label->text().isEmpty()) continue;
      ++shown;
      EXPECT_TRUE(spoken.contains(label->text())) << spoken.toStdString() << " lacks " << label->text().toStdString();
    }
    // At least one label must have been checked, so the check cannot pass with nothing shown.
    EXPECT_GT(shown, 0);
    // None of its labels is an element of its own.
    for (const QLabel* label : widget->findChildren<QLabel*>()) EXPECT_EQ(reachedFromApplication(label), nullptr);
  }
}

// ---- Certificate card and details ----------------------------------------------------------------

TEST(CertificateCard, BadgeIssuesAndTheDetailsButton) {
  // Empty actions: this test only clicks the details button, which opens the sheet inside the
  // window itself.
  MainWindow window({}, QString());
  window.show();
  window.setState(stateOf(sample("ready").snapshot));
  settle();
  EXPECT_EQ(find(window, "statusBadge")->accessibleName(), "Certificate status: Ready");
  EXPECT_EQ(find<SymbolIcon>(window, "badgeSymbol")->symbolName(), "checkmark.circle.fill");
  // The date is the ready sample's `notAfter`, 365 days after `sampleToday`, written in the
  // default locale's short form.
  EXPECT_EQ(find<QLabel>(window, "cardValidUntil")->text(), "Valid until Jun 14, 2032");
  EXPECT_FALSE(find(window, "cardIssues")->isVisibleTo(&window));

  // No settle here: the badge and the issue list update as soon as the state is set.
  window.setState(stateOf(sample("certificate-with-issues").snapshot));
  EXPECT_EQ(find(window, "statusBadge")->accessibleName(), "Certificate status: Needs attention");
  const auto issues = window.findChildren<QLabel*>("cardIssueText");
  ASSERT_EQ(issues.size(), 1);
  EXPECT_EQ(issues[0]->text(), "This certificate has expired.");

  auto* details = find<QToolButton>(window, "detailsButton");
  EXPECT_EQ(details->accessibleName(), "Certificate details");
  details->click();
  settle();
  EXPECT_TRUE(window.detailsSheet()->isVisible());
  // Over the window, as a dialog without minimise and maximise.
  EXPECT_EQ(window.detailsSheet()->parentWidget(), &window);
  const Qt::WindowFlags flags = window.detailsSheet()->windowFlags();
  // The sheet is parented to the window as a dialog with a close button and no minimise or
  // maximise buttons.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
}

// A date and a date with its time as each locale writes them: its own order, abbreviations and
// separators, and its own way of joining date and time (the tests run in UTC). Hungarian's long
// date ends in a weekday after a comma, which a form taken from it must not leave behind.
TEST(LocaleFormats, DatesAndTimesAreWrittenInTheLocalesOwnForms) {
  struct Row {
    QLocale locale;
    const char* date;
    const char* dateTime;
  };
  const Row rows[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), "Dec 14, 2026", "Dec 14, 2026, 6:50\u202FAM"},
      {QLocale(QLocale::English, QLocale::UnitedKingdom), "14 Dec 2026", "14 Dec 2026, 06:50"},
      {QLocale(QLocale::German, QLocale::Germany), "14. Dez. 2026", "14. Dez. 2026, 06:50"},
      {QLocale(QLocale::Hungarian, QLocale::Hungary), "2026. dec. 14.", "2026. dec. 14. 6:50"},
      {QLocale(QLocale::Japanese, QLocale::Japan), "2026年12月14日", "2026年12月14日 6:50"},
      {QLocale(QLocale::French, QLocale::France), "14 déc. 2026", "14 déc. 2026, 06:50"},
  };
  // Keeps the default locale so it can be restored at the end. The loop uses only `EXPECT`s, so
  // the restore is always reached.
  const QLocale before;
  const std::chrono::sys_seconds moment =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(6) + std::chrono::minutes(50);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.locale.name().toStdString());
    // `localeFormats()` is called after changing the default locale, so each row is formatted in
    // that row's locale.
    QLocale::setDefault(row.locale);
    const auto formats = localeFormats();
    EXPECT_EQ(formats.date(moment), row.date);
    // In the US form, a narrow no-break space (U+202F) comes before AM/PM; the other locales shown
    // use 24-hour times.
    EXPECT_EQ(formats.dateTime(moment), row.dateTime);
  }
  QLocale::setDefault(before);
}

TEST(CertificateDetails, RowsAndTheSheetWithoutACertificate) {
  MainWindow window({}, QString());
  window.show();
  window.setState(stateOf(sample("ready").snapshot));
  // Opened directly, without the card's button; the sheet shows the ready sample's certificate.
  window.showCertificateDetails();
  settle();
  auto& sheet = *window.detailsSheet();
  QStringList rows;
  for (auto* label : sheet.findChildren<QLabel*>("detailLabel")) rows << label->text();
  EXPECT_EQ(rows, (QStringList{"Holder", "Issued by", "Valid from", "Valid until", "Key", "Use"}));
  QStringList values;
  for (auto* label : sheet.findChildren<QLabel*>("detailValue")) values << label->text();
  // Holder and issuer are the same because the certificate is self-signed. The two validity times
  // are 30 days before and 365 days after `sampleToday`, both at noon. The key row comes from the
  // shared P-256 key.
  EXPECT_EQ(values, (QStringList{"Ada Lovelace", "Ada Lovelace", "May 16, 2031, 12:00\u202FPM", "Jun 14, 2032, 12:00\u202FPM",
                                 "ECDSA \u00B7 256-bit", "Signing and authentication"}));
  EXPECT_EQ(find<QTextEdit>(sheet, "serialNumber")->toPlainText(), "7A3F19C4D2E85B61");
  EXPECT_FALSE(find(sheet, "detailsGone")->isVisibleTo(&sheet));

  // Changing the state while the sheet is open switches it to the "gone" view and hides both the
  // facts and the serial.
  window.setState(stateOf(sample("details-sheet-no-certificate").snapshot));
  EXPECT_TRUE(find(sheet, "detailsGone")->isVisibleTo(&sheet));
  EXPECT_FALSE(find(sheet, "detailsFacts")->isVisibleTo(&sheet));
  EXPECT_FALSE(find(sheet, "serialSection")->isVisibleTo(&sheet));
}

// The smallest details state these copy tests need: connected, one row, and the serial to copy.
DetailsState detailsWithSerial(std::string serial) {
  DetailsState state;
  state.connected = true;
  state.rows = {{"Holder", "Ada"}};
  state.serialNumber = std::move(serial);
  return state;
}

QString copyLabel(QWidget& sheet) { return find<QLabel>(sheet, "copyText")->text(); }

TEST(CertificateDetails, CopyPutsTheSerialOnTheClipboardAndASecondCopyDoesNotExtendCopied) {
  QWidget window;
  // The second argument is how long "Copied" stays before the button turns back to "Copy"; 5000 ms
  // here.
  CertificateDetailsSheet sheet(&window, 5000ms);
  sheet.setState(detailsWithSerial("7A3F19C4D2E85B61009F3C2E1D4B5A69788796A5"));
  sheet.present();
  settle();
  // Cleared first, so the clipboard text compared below can only come from the click.
  QGuiApplication::clipboard()->clear();
  auto* copy = find<QToolButton>(sheet, "copySerialButton");
  EXPECT_EQ(copyLabel(sheet), "Copy");
  EXPECT_EQ(find<SymbolIcon>(sheet, "copySymbol")->symbolName(), "doc.on.doc");
  EXPECT_EQ(copy->toolTip(), "Copy certificate serial number");

  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "7A3F19C4D2E85B61009F3C2E1D4B5A69788796A5");
  EXPECT_EQ(copyLabel(sheet), "Copied");
  EXPECT_EQ(find<SymbolIcon>(sheet, "copySymbol")->symbolName(), "checkmark");
  // The sheet keeps one named single timer for the "Copied" period, which the test inspects
  // directly.
  auto* reset = sheet.findChild<QTimer*>("copiedReset");
  ASSERT_NE(reset, nullptr);
  ASSERT_TRUE(reset->isActive());
  // Once some of the while has passed, a second copy leaves the rest as it was.
  ASSERT_TRUE(eventually([&] { return reset->remainingTime() <= 4900; }, 10s));
  copy->click();
  EXPECT_TRUE(reset->isActive());
  // The second copy must not restart the timer: what remains is still at most 4900 ms.
  EXPECT_LE(reset->remainingTime(), 4900);
  EXPECT_EQ(copyLabel(sheet), "Copied");

  // Closed, the while stops and "Copied" stays; reopened, it runs again in full.
  sheet.accept();
  settle();
  // Accepting the sheet stops the timer without turning the label back.
  EXPECT_FALSE(reset->isActive());
  EXPECT_EQ(copyLabel(sheet), "Copied");
  sheet.present();
  settle();
  EXPECT_TRUE(reset->isActive());
  // On presenting again, the timer starts over with more than 4900 ms, that is, close to the full
  // 5000.
  EXPECT_GT(reset->remainingTime(), 4900);
}

TEST(CertificateDetails, CopiedTurnsBackToCopyAfterItsWhile) {
  constexpr auto shortWhile = 150ms;
  QWidget window;
  CertificateDetailsSheet sheet(&window, shortWhile);
  sheet.setState(detailsWithSerial("0A"));
  sheet.present();
  settle();
  const auto started = Clock::now();
  find<QToolButton>(sheet, "copySerialButton")->click();
  ASSERT_EQ(copyLabel(sheet), "Copied");
  // Polls every 5 ms for up to 30 s. `processEvents` inside the poll lets the 150 ms timer fire
  // and update the label.
  ASSERT_TRUE(eventually(
      [&] {
        QCoreApplication::processEvents();
        return copyLabel(sheet) == "Copy";
      },
      30s, 5ms));
  const auto waited = Clock::now() - started;
  // The label must not turn back before the full period has passed; the 20 s ceiling only catches
  // a timer that fires much too late.
  EXPECT_GE(waited, shortWhile);
  EXPECT_LT(waited, 20s);
  // Turning back also clears the stored copied serial.
  EXPECT_EQ(sheet.copiedSerial(), std::nullopt);
}

// ---- Footer and help -----------------------------------------------------------------------------

TEST(Footer, TheHelpButtonOpensTheHelpSheet) {
  MainWindow window({}, QString());
  window.show();
  auto* help = find<QToolButton>(window, "helpButton");
  EXPECT_EQ(help->accessibleName(), "Help");
  EXPECT_EQ(help->toolTip(), "Using your certificate");
  EXPECT_EQ(find(window, "privateKeyNote")->toolTip(),
            "Keep Corvanta Sign running while using your certificate. Quitting signs you out.");
  help->click();
  settle();
  EXPECT_TRUE(window.helpSheet()->isVisible());
}

TEST(HelpSheet, StepsReadAsOneElementAndTheVersionLine) {
  QWidget window;
  // With a version, the version line is "Beta " followed by that version.
  HelpSheet withVersion(&window, "2.1.0");
  EXPECT_EQ(find<QLabel>(withVersion, "helpVersion")->text(), "Beta 2.1.0");
  QStringList steps;
  // Each step is one element whose name is its number, title and text, joined by spaces.
  for (auto* step : withVersion.findChildren<QWidget*>("helpStep")) steps << step->accessibleName();
  EXPECT_EQ(steps, (QStringList{
                       "1 Connect your account Sign in to Corvanta. Your certificate becomes available automatically.",
                       "2 Use your certificate Select your Corvanta certificate in a compatible website or app.",
                       "3 Enter your authenticator code The PIN prompt needs your current six-digit code.",
                   }));
  HelpSheet withoutVersion(&window, std::nullopt);
  // Without a version the line keeps its trailing space.
  EXPECT_EQ(find<QLabel>(withoutVersion, "helpVersion")->text(), "Beta ");
}

// ---- Return and Escape in the sheets -------------------------------------------------------------

struct SheetFixture {
  // These count the quit, remove-from-here and show-app-folder actions, so tests can tell which
  // buttons or keys triggered which action.
  int quits = 0;
  int removals = 0;
  int folders = 0;
  // Declared last for the same reason as in `PickerFixture`: the counters outlive the window whose
  // actions capture them.
  MainWindow window;

  SheetFixture() : window(actions(), QString()) { window.show(); }

  WindowActions actions() {
    WindowActions actions;
    actions.quit = [this] { ++quits; };
    actions.removeFromHere = [this] { ++removals; };
    actions.showAppFolder = [this] { ++folders; };
    return actions;
  }

  void show(const ViewSnapshot& snapshot) {
    window.setState(stateOf(snapshot));
    settle();
  }
};

TEST(Sheets, ReturnPressesOnlyTheDefaultAndEscapeCloses) {
  struct Row {
    const char* name;
    const char* state;
    // Opens the sheet through the window's own method and returns it, so each row tests the dialog
    // the window actually shows.
    std::function<QDialog*(MainWindow&)> open;
    Qt::Key key;
    // `stillOpen` is the sheet's visibility after the key. `removals` and `quits` are the counts
    // expected after that single key press.
    bool stillOpen;
    int removals;
    int quits;
  };
  const auto details = [](MainWindow& w) -> QDialog* {
    w.showCertificateDetails();
    return w.detailsSheet();
  };
  const auto help = [](MainWindow& w) -> QDialog* {
    w.showHelp();
    return w.helpSheet();
  };
  const auto removal = [](MainWindow& w) -> QDialog* {
    w.showRemoval();
    return w.removalSheet();
  };
  // While removal is being prepared, neither key may close the sheet. In the state after removal,
  // Return quits and Escape closes without quitting.
  const Row rows[] = {
      {"details: Return is Done", "ready", details, Qt::Key_Return, false, 0, 0},
      {"details: Escape", "ready", details, Qt::Key_Escape, false, 0, 0},
      {"help: Return is Done", "ready", help, Qt::Key_Return, false, 0, 0},
      {"help: Enter is Done", "ready", help, Qt::Key_Enter, false, 0, 0},
      {"help: Escape", "ready", help, Qt::Key_Escape, false, 0, 0},
      {"removal before: Return presses nothing", "ready", removal, Qt::Key_Return, true, 0, 0},
      {"removal before: Escape is Cancel", "ready", removal, Qt::Key_Escape, false, 0, 0},
      {"removal preparing: Escape is ignored", "removal-preparing", removal, Qt::Key_Escape, true, 0, 0},
      {"removal preparing: Return presses nothing", "removal-preparing", removal, Qt::Key_Return, true, 0, 0},
      {"removal after: Return is Quit", "removal-ready", removal, Qt::Key_Return, false, 0, 1},
      {"removal after: Escape is Done", "removal-ready", removal, Qt::Key_Escape, false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fixture for each row, so counts start at zero and no sheet is left open from the row
    // before.
    SheetFixture f;
    f.show(sample(row.state).snapshot);
    QDialog* sheet = row.open(f.window);
    settle();
    ASSERT_TRUE(sheet->isVisible());
    // Every button of the sheet has had the focus, the closing button last: a focused push button
    // that is an automatic default would take Return for itself.
    for (auto* button : sheet->findChildren<QAbstractButton*>()) {
      if (button->isVisibleTo(sheet) && button->isEnabled()) button->setFocus();
    }
    // The removal sheet's closing button is given the focus last when it is enabled, so the key
    // goes to it in the states where it can act.
    if (auto* closing = sheet->findChild<QPushButton*>("removalClosingButton"); closing && closing->isEnabled()) {
      closing->setFocus();
    }
    // When nothing in the sheet has the focus (while preparing, every button is disabled), the key
    // goes to the sheet itself.
    QWidget* target = sheet->focusWidget() != nullptr ? sheet->focusWidget() : sheet;
    press(*target, row.key);
    settle();
    EXPECT_EQ(sheet->isVisible(), row.stillOpen);
    EXPECT_EQ(f.removals, row.removals);
    EXPECT_EQ(f.quits, row.quits);
  }
}

TEST(RemovalSheet, WhilePreparingNothingClosesItAndTheSpinnerShows) {
  SheetFixture f;
  f.show(sample("removal-sheet-before").snapshot);
  f.window.showRemoval();
  settle();
  auto& sheet = *f.window.removalSheet();
  auto* disconnect = find<QAbstractButton>(sheet, "disconnectAndPrepareButton");
  EXPECT_EQ(disconnect->accessibleName(), "Disconnect & prepare removal");
  // No shortcut: the "&" in the button's text is shown as written and does not create a keyboard
  // mnemonic.
  EXPECT_TRUE(disconnect->shortcut().isEmpty());
  EXPECT_FALSE(find(sheet, "removalSpinner")->isVisibleTo(&sheet));
  disconnect->click();
  // The click reaches the action right away; the preparing state is then shown through the sample,
  // just as the model would report it.
  EXPECT_EQ(f.removals, 1);

  f.show(sample("removal-preparing").snapshot);
  auto* closing = find<QPushButton>(sheet, "removalClosingButton");
  EXPECT_EQ(closing->text(), "Cancel");
  EXPECT_FALSE(closing->isEnabled());
  EXPECT_TRUE(find(sheet, "removalSpinner")->isVisibleTo(&sheet));
  EXPECT_FALSE(disconnect->isEnabled());
  // While preparing, both `close()` and `reject()` are refused, and the sheet stays visible.
  EXPECT_FALSE(sheet.close());
  sheet.reject();
  settle();
  EXPECT_TRUE(sheet.isVisible());

  auto failed = sample("removal-sheet-failed").snapshot;
  f.show(failed);
  // A failed removal enables both buttons again, shows the error text and restores the title from
  // before.
  EXPECT_TRUE(closing->isEnabled());
  EXPECT_TRUE(disconnect->isEnabled());
  EXPECT_EQ(find<QLabel>(sheet, "removalError")->text(), QString::fromStdString(*failed.errorMessage));
  EXPECT_EQ(find<QLabel>(sheet, "removalTitle")->text(), "Remove from this computer");
}

TEST(RemovalSheet, AfterTheRemovalOnlyQuitQuitsAlsoAfterAQuitThatFailed) {
  SheetFixture f;
  f.show(sample("removal-ready").snapshot);
  f.window.showRemoval();
  settle();
  auto& sheet = *f.window.removalSheet();
  EXPECT_EQ(find<QLabel>(sheet, "removalTitle")->text(), "Certificate integration removed");
  EXPECT_EQ(find<SymbolIcon>(sheet, "removalSymbol")->symbolName(), "checkmark.circle");
  auto* closing = find<QPushButton>(sheet, "removalClosingButton");
  EXPECT_EQ(closing->text(), "Done");
  // Showing the app folder leaves the sheet open.
  find<QPushButton>(sheet, "removalShowAppFolderButton")->click();
  EXPECT_EQ(f.folders, 1);
  EXPECT_TRUE(sheet.isVisible());

  // Done closes the sheet without quitting, even after removal.
  closing->click();
  settle();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(f.quits, 0);

  f.window.showRemoval();
  settle();
  // Quit closes the sheet and calls the quit action once.
  find<QPushButton>(sheet, "removalQuitButton")->click();
  settle();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(f.quits, 1);

  // The quit failed: the app stays open and the sheet can be opened again.
  auto failedQuit = sample("removal-ready").snapshot;
  failedQuit.errorMessage = std::string(app_texts::quitDisconnectFailed);
  f.show(failedQuit);
  // Each way of closing is tried on a freshly reopened sheet. After a failed quit, neither Done
  // nor Escape may quit again, so the count stays at 1.
  for (const auto& close : std::vector<std::function<void()>>{[&] { closing->click(); },
                                                              [&] { press(sheet, Qt::Key_Escape); }}) {
    f.window.showRemoval();
    settle();
    close();
    settle();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(f.quits, 1);
  }
}

// ---- Over the model ------------------------------------------------------------------------------

class SectionsOverModel : public corvanta::testing::WindowOverModelTest {
public:
  int folders = 0;

  // The role list is answered before the window opens, so signing in has two roles to load, with
  // "personal" selected first.
  void SetUp() override {
    AppModelTest::SetUp();
    client->roleList.answer({corvanta::testing::role("personal", true), corvanta::testing::role("company")});
    WindowController::Options options;
    options.showAppFolder = [this] { ++folders; };
    openWindow(std::move(options));
  }
  // Drives the real sign-in through the window's button, with a `turn()` after showing the window
  // and after clicking. The `ASSERT` ends only this helper, not the test that called it.
  void signIn() {
    auto& window = controller->window();
    window.show();
    turn();
    static_cast<QAbstractButton*>(find(window, "signInButton"))->click();
    turn();
    ASSERT_TRUE(model->tokenEnabled());
  }
};

TEST_F(SectionsOverModel, ChoosingAnotherRoleLoadsItsCertificate) {
  signIn();
  auto& window = controller->window();
  ASSERT_EQ(model->selectedRoleID(), "personal");
  find<QAbstractButton>(window, "accountButton")->click();
  turn();
  auto rows = window.accountSection()->picker()->findChildren<RoleRow*>("roleRow");
  ASSERT_EQ(rows.size(), 2);
  // Row 1 is the company role; choosing it goes through the model instead of the test's recorded
  // actions.
  rows[1]->click();
  turn();
  EXPECT_EQ(model->selectedRoleID(), "company");
  // The model's last certificate request to the client was made for the newly chosen role.
  EXPECT_EQ(client->certificateRoles.back(), "company");
  // "Co" and "Role Company" are what the test support's company role yields once the window shows
  // it.
  EXPECT_EQ(find<QLabel>(window, "accountTitle")->text(), "Co");
  EXPECT_EQ(find<QLabel>(window, "accountSubtitle")->text(), "Role Company");
}

TEST_F(SectionsOverModel, RemovedFromTheMenuThenQuit) {
  signIn();
  auto& window = controller->window();
  // Emits the menu's about-to-show signal first, so any actions filled in when the menu shows
  // exist before they are searched.
  Q_EMIT window.moreMenu()->aboutToShow();
  QAction* remove = nullptr;
  for (auto* action : window.moreMenu()->actions()) {
    // The action is found by its visible text, including the ellipsis.
    if (action->text() == "Remove from this computer…") remove = action;
  }
  ASSERT_NE(remove, nullptr);
  remove->trigger();
  turn();
  auto& sheet = *window.removalSheet();
  ASSERT_TRUE(sheet.isVisible());
  find<QAbstractButton>(sheet, "disconnectAndPrepareButton")->click();
  turn();
  // After disconnecting, the model is ready for removal and the integration is no longer
  // published; the same sheet stays open in its after-removal state.
  ASSERT_TRUE(model->removalReady());
  EXPECT_FALSE(integration->published);
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(find<QLabel>(sheet, "removalTitle")->text(), "Certificate integration removed");
  find<QPushButton>(sheet, "removalShowAppFolderButton")->click();
  EXPECT_EQ(folders, 1);
  find<QPushButton>(sheet, "removalQuitButton")->click();
  turn();
  // Quitting through the sheet produces exactly one reply, and it is `true`.
  EXPECT_EQ(replies, std::vector<bool>{true});
}

}  // namespace
}  // namespace corvanta::ui
