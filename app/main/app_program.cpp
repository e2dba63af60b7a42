#include "app/main/app_program.hpp"

#include "app/lifecycle/quit_controller.hpp"
#include "app/main/desktop_identity.hpp"
#include "app/main/desktop_url_opener.hpp"
#include "app/main/window_activation.hpp"
#include "app/ui/quit_sources.hpp"
#include "app/ui/window_controller.hpp"
#include "platform/runtime/posting_context.hpp"
#include "platform/runtime/runtime.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QUrl>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanta {

namespace rt = platform::runtime;

namespace {

// The bundle the running program lies in (…/Corvanta Sign.app/Contents/MacOS/Corvanta Sign), or
// none when it runs from elsewhere (a build folder).
std::optional<QString> bundleOfThisProgram() {
  QDir folder(QCoreApplication::applicationDirPath());
  if (folder.dirName() != "MacOS" || !folder.cdUp() || folder.dirName() != "Contents" || !folder.cdUp()) {
    return std::nullopt;
  }
  return folder.absolutePath();
}

// Holds Qt's messages back while it connects to the display. A display that is named but does not
// answer (a server gone, a Wayland socket where Qt has no Wayland plugin) ends in Qt's fatal error,
// an abort with the advice to reinstall the app; the user reads one line instead and the app ends
// with status 1, as it does without any display. Once connected, what was held back is passed on.
class DisplayConnection {
public:
  DisplayConnection() { previous_ = qInstallMessageHandler(&hold); }
  ~DisplayConnection() { release(); }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  void release() {
    if (previous_ == nullptr) return;
    qInstallMessageHandler(previous_);
    for (const auto& message : held()) {
      const QMessageLogContext context(message.file.constData(), message.line, message.function.constData(),
                                       message.category.constData());
      previous_(message.type, context, message.text);
    }
    held().clear();
    previous_ = nullptr;
  }

private:
  struct Message {
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
  };

  // Qt's message handler is a plain function: what it holds lives for the one connection.
  static std::vector<Message>& held() {
    static std::vector<Message> messages;
    return messages;
  }

  static void hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
      held().push_back({type, QByteArray(context.file), context.line, QByteArray(context.function),
                        QByteArray(context.category), text});
      return;
    }
    std::string named;
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      const char* value = std::getenv(variable);
      if (value == nullptr || *value == '\0') continue;
      named += std::string(named.empty() ? " (" : ", ") + variable + "=" + value;
    }
    if (!named.empty()) named += ")";
    std::fprintf(stderr, "Corvanta Sign cannot reach the display%s\n", named.c_str());
    std::fflush(stderr);
    // Nothing of the app exists yet: there is nothing to clean up, and returning would abort.
    std::_Exit(1);
  }

  static inline QtMessageHandler previous_ = nullptr;
};

}  // namespace

int runCorvantaSign(int& argc, char** argv, AppWiringOptions wiring, const AppWindowMade& windowMade) {
  // Blocked before Qt starts its own threads (the X11 connection reads events on one): a thread
  // that had them unblocked would take them with their default action and end the app at once.
  // The quit sources read them from the event loop.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

  std::optional<DisplayConnection> connecting(std::in_place);
  QApplication application(argc, argv);
  connecting.reset();
  // Closing the window asks the quit controller; the app ends on its answer only, never because
  // its last window went away (the clean-up would be skipped and the token left published).
  QApplication::setQuitOnLastWindowClosed(false);

  // The model's main executor is the event loop: every job runs there, in order.
  rt::PostingContext mainContext([&application](rt::PostingContext::Job job) {
    QMetaObject::invokeMethod(&application, std::move(job), Qt::QueuedConnection);
  });
  const boost::asio::any_io_executor main = mainContext.get_executor();

  // exit(), not quit(): Qt's quit() first asks every window to close, and the window answers a
  // close by asking the quit controller again, which would start the clean-up over for ever.
  QuitController quit(main, rt::ContinuousClock::system(), [](bool yes) {
    if (yes) QCoreApplication::exit(0);
  });
  // Before the runtime's threads exist, so that none of them takes the signals.
  const ui::QuitSources quitSources([&quit] { quit.requestQuit(); });

  // Outlives the runtime, whose blocking pool calls it; closed before the runtime stops.
  const auto opener = std::make_shared<DesktopURLOpener>();
  std::optional<WindowActivation> activation;

  std::optional<rt::Runtime> runtime;
  std::optional<AppWiring> model;
  std::optional<ui::WindowController> controller;
  int status = 0;
  try {
    runtime.emplace(main);
    if (!wiring.openURL) {
      wiring.openURL = [opener](const boost::urls::url& url) { return opener->open(url.buffer()); };
    }
    if (!wiring.activateApp) {
      wiring.activateApp = [&activation] {
        if (activation) activation->activateSelf();
      };
    }
    model.emplace(*runtime, std::move(wiring));

    const auto bundle = bundleOfThisProgram();
    const QString bundleFolder = bundle ? *bundle : QString::fromStdString(model->places().bundle.string());
    ui::WindowController::Options options;
    options.resourceDirectory = bundle ? QDir(*bundle).filePath("Contents/Resources") : QString();
    identifyToDesktop(options.resourceDirectory);
    options.showAppFolder = [bundleFolder] { QDesktopServices::openUrl(QUrl::fromLocalFile(bundleFolder)); };
    controller.emplace(model->model(), quit, main, std::move(options));
    activation.emplace(controller->window());
    if (windowMade) windowMade(model->model(), controller->window());
    controller->window().show();
    status = QApplication::exec();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Corvanta Sign could not start: %s\n", error.what());
    status = 1;
  }

  // No pool thread may wait on the loop that has ended.
  opener->close();
  activation.reset();
  controller.reset();
  // The quit controller holds the model for its clean-up; the model goes before the runtime its
  // parts run on.
  quit.setTarget(QuitController::Target{});
  // Work the loop never ran (start-up, when a quit came before it ended) holds the model, whose
  // parts run on the runtime: it goes now, while the runtime is still there.
  mainContext.close();
  model.reset();
  runtime.reset();
  return status;
}

}  // namespace corvanta
