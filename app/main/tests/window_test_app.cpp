// Corvanta Sign as the window tests run it: the real app over a service stand-in on this machine.
// Everything the app reaches is in a folder of the test's, and only the wire to the service moves
// to the stand-in: the app still builds and checks the build's own service addresses.
//
//   window_test_app --places DIR --service-port N --ca-file PATH
//
// DIR holds "home", "run", "state", "Corvanta Sign.app" and the installation marker's place
// "installing". The stand-in's authority (PATH) is trusted by this program alone.
//
// It writes to its standard output, one line each, whenever the window's content changed:
//   view status=<title or -> card=<0|1> attention=<0|1> error=<message or ->
//   role <id> <1 when selected, else 0> <text>   for each role of the account section
//   subject <text>                   the certificate card's subject, while the card is shown
//   serial <number>                  the serial number the details sheet shows and copies
//   removal <before|after> <1 while it prepares, else 0>
//   window <name> <X window id>      the main window ("mainWindow") and each sheet or popup shown
//   button <name> <x> <y> <window>   for each button shown that can be pressed, its centre in its
//                                    window's coordinates; a role's row is "role:<id>", a menu row "menu:<command>"
//   focus <name> <1|0>               the control that has the keyboard focus (named as buttons are)
//                                    and whether it looks different from how it looked unfocused
//   shown                            once these lines describe the window as it now is
// (looked at every 20 ms)
#include "app/main/app_program.hpp"
#include "app/ui/main_window.hpp"
#include "connection/transport/ephemeral_http_transport.hpp"

#include "app/ui/account_section.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QCoreApplication>
#include <QMenu>
#include <QScrollBar>
#include <QTimer>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace corvanta;

// The HTTPS transport of the build's configuration, trusting also the stand-in's authority and
// carrying each request to the stand-in's port on this machine.
class StandInOriginTransport final : public HTTPTransport {
public:
  StandInOriginTransport(std::chrono::seconds timeLimit, const std::filesystem::path& authority, std::uint16_t port)
      : transport_(configuration(timeLimit, authority)), port_(port) {}

  boost::asio::awaitable<HTTPResult> send(platform::net::Request request) override {
    request.url.set_scheme("https");
    request.url.set_host_name("localhost");
    request.url.set_port_number(port_);
    return transport_.send(std::move(request));
  }

private:
  static platform::net::SessionConfiguration configuration(std::chrono::seconds timeLimit,
                                                           const std::filesystem::path& authority) {
    auto configuration = platform::net::SessionConfiguration::ephemeral(timeLimit);
    configuration.extraCertificateAuthorities = authority;
    return configuration;
  }

  EphemeralHTTPTransport transport_;
  std::uint16_t port_;
};

struct Arguments {
  std::filesystem::path places;
  std::uint16_t port = 0;
  std::filesystem::path authority;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string_view name = argv[index];
    const std::string_view value = argv[index + 1];
    if (name == "--places") {
      arguments.places = value;
    } else if (name == "--service-port") {
      if (std::from_chars(value.data(), value.data() + value.size(), arguments.port).ec != std::errc{}) {
        return std::nullopt;
      }
    } else if (name == "--ca-file") {
      arguments.authority = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 1 || arguments.places.empty() || arguments.port == 0 || arguments.authority.empty()) {
    return std::nullopt;
  }
  return arguments;
}

std::string shown(const std::optional<std::string>& text) { return text ? *text : "-"; }

std::string commandName(MenuCommand command) {
  switch (command) {
    case MenuCommand::howToUse: return "howToUse";
    case MenuCommand::pauseCertificate: return "pauseCertificate";
    case MenuCommand::resumeCertificate: return "resumeCertificate";
    case MenuCommand::refreshAccount: return "refreshAccount";
    case MenuCommand::refreshAllowances: return "refreshAllowances";
    case MenuCommand::signOut: return "signOut";
    case MenuCommand::removeFromHere: return "removeFromHere";
  }
  return "unknown";
}

std::string point(QPoint place) { return std::to_string(place.x()) + " " + std::to_string(place.y()); }

// Prints the window's content when it differs from what was printed last.
class WindowReporter {
public:
  explicit WindowReporter(ui::MainWindow& window) : window_(window) {}

  void report() {
    const auto& state = window_.state();
    std::string lines = "view status=" + shown(state.statusBlock ? std::optional(state.statusBlock->title) : std::nullopt) +
                        " card=" + (state.certificateCardShown ? "1" : "0") +
                        " attention=" + (state.attention ? "1" : "0") + " error=" + shown(state.errorBanner) + "\n";
    if (state.account) {
      for (const auto& role : state.account->roles) {
        lines += "role " + role.id + (role.selected ? " 1 " : " 0 ") + role.text + "\n";
      }
    }
    if (state.certificateCardShown && state.certificateCard) {
      lines += "subject " + state.certificateCard->subject + "\n";
    }
    if (state.details.serialNumber) lines += "serial " + *state.details.serialNumber + "\n";
    lines += std::string("removal ") + (state.removal.phase == RemovalPhase::after ? "after" : "before") +
             (state.removal.spinnerShown ? " 1" : " 0") + "\n";

    // Sheets and popups are windows of their own: a button's place is given in its own window, and
    // the window by its X id, so that a click lands there whatever the window manager did.
    std::set<QWidget*> windows{&window_};
    for (auto* button : window_.findChildren<QAbstractButton*>()) {
      if (button->objectName().isEmpty() || !button->isVisible() || !button->isEnabled()) continue;
      std::string name = button->objectName().toStdString();
      if (const auto* row = qobject_cast<const ui::RoleRow*>(button)) name = "role:" + row->roleID();
      QWidget* top = button->window();
      windows.insert(top);
      lines += "button " + name + " " + point(button->mapTo(top, button->rect().center())) + " " +
               top->objectName().toStdString() + "\n";
    }
    // The menu's rows are its actions, made again from the state's entries each time it opens.
    if (QMenu* menu = window_.moreMenu(); menu->isVisible() && menu->actions().size() == qsizetype(state.menu.size())) {
      windows.insert(menu);
      for (qsizetype index = 0; index < menu->actions().size(); ++index) {
        const auto& entry = state.menu[std::size_t(index)];
        QAction* action = menu->actions()[index];
        if (!entry.command || action->isSeparator() || !action->isEnabled()) continue;
        lines += "button menu:" + commandName(*entry.command) + " " + point(menu->actionGeometry(action).center()) +
                 " " + menu->objectName().toStdString() + "\n";
      }
    }
    // A focused control must show it: its picture now differs from its picture without the focus.
    QWidget* focused = QApplication::focusWidget();
    for (auto* button : window_.findChildren<QAbstractButton*>()) {
      if (button != focused && button->isVisible() && !button->underMouse()) {
        unfocused_[button] = button->grab().toImage();
      }
    }
    if (focused != nullptr && !focused->objectName().isEmpty()) {
      std::string name = focused->objectName().toStdString();
      if (const auto* row = qobject_cast<const ui::RoleRow*>(focused)) name = "role:" + row->roleID();
      const auto before = unfocused_.find(focused);
      const bool shows = before != unfocused_.end() && before->second != focused->grab().toImage();
      lines += "focus " + name + (shows ? " 1" : " 0") + "\n";
    }
    for (QWidget* top : windows) {
      lines += "window " + top->objectName().toStdString() + " " + std::to_string(top->winId()) + "\n";
    }
    // Printed once it held, with the windows' places and the column's scroll position, for ten
    // looks in a row: the window lays itself out again after it was shown (wrapped texts, the
    // window manager's placing, a box scrolled into view), and a button's place seen in between
    // would be clicked beside it.
    std::string settled = lines;
    for (QWidget* top : windows) {
      const QRect place = top->geometry();
      settled += std::to_string(place.x()) + "," + std::to_string(place.y()) + " " + std::to_string(place.width()) +
                 "x" + std::to_string(place.height()) + "\n";
    }
    for (auto* area : window_.findChildren<QAbstractScrollArea*>()) {
      settled += std::to_string(area->verticalScrollBar()->value()) + "\n";
    }
    if (settled != seen_) {
      seen_ = settled;
      looksAlike_ = 0;
      return;
    }
    if (++looksAlike_ < 10) return;
    if (lines == last_) return;
    last_ = lines;
    std::cout << lines << "shown" << std::endl;
  }

private:
  ui::MainWindow& window_;
  std::map<const QWidget*, QImage> unfocused_;
  std::string seen_;
  int looksAlike_ = 0;
  std::string last_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: %s --places DIR --service-port N --ca-file PATH\n", argv[0]);
    return 2;
  }
  AppWiringOptions wiring;
  wiring.places = AppPlaces{arguments->places / "run", arguments->places / "home", arguments->places / "state",
                            arguments->places / "Corvanta Sign.app", arguments->places / "installing"};
  wiring.makeTransport = [arguments = *arguments](std::chrono::seconds timeLimit) {
    return std::make_shared<StandInOriginTransport>(timeLimit, arguments.authority, arguments.port);
  };

  std::optional<WindowReporter> reporter;
  std::optional<QTimer> watch;
  int qtArgc = 1;
  const int status =
      runCorvantaSign(qtArgc, argv, std::move(wiring), [&](const std::shared_ptr<AppModel>&, ui::MainWindow& window) {
        // Looked at often rather than on the model's changes: the window also moves its buttons
        // when it lays wrapped texts out again after it was shown.
        reporter.emplace(window);
        watch.emplace();
        QObject::connect(&*watch, &QTimer::timeout, &window, [&] { reporter->report(); });
        watch->start(20);
      });
  watch.reset();
  return status;
}
