/*
 * Builds the window around this controller's action callbacks, keeps it redrawn from model
 * snapshots, and maps each window control to a model call or to the quit controller. Model
 * notifications go through scheduleRefresh, which merges them into one queued refresh. refresh
 * snapshots the model at options_.now(), runs it through the presenter with the locale formats,
 * and hands the view state to the window. Operations that return an awaitable are launched on the
 * main executor by run. The others are called directly.
 */
#include "app/ui/window_controller.hpp"

#include "app/presenter/presenter.hpp"
#include "app/ui/locale_formats.hpp"
#include "platform/runtime/task.hpp"

#include <QTimer>

namespace corvanta::ui {

namespace rt = platform::runtime;

WindowController::WindowController(std::shared_ptr<AppModel> model, QuitController& quit,
                                   boost::asio::any_io_executor main, Options options)
    : model_(std::move(model)), quit_(quit), main_(std::move(main)), options_(std::move(options)) {
  // window_ must exist before the subscription and the first refresh, because both of them end in
  // window_->setState.
  window_ = std::make_unique<MainWindow>(actions(), options_.resourceDirectory);
  subscription_ = model_->observe([this](AppModel::Property) { scheduleRefresh(); });
  refresh();
}

void WindowController::scheduleRefresh() {
  if (refreshPending_) {
    return;
  }
  refreshPending_ = true;
  // A zero-delay single shot runs on a later turn of the event loop, so many changes in one turn
  // cost one redraw. For example, three property notifications set the flag once and queue one
  // refresh. With `this` as the context object, Qt drops the call if the controller is destroyed
  // first.
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void WindowController::refresh() {
  // The flag is cleared before redrawing, so a model change made during the redraw queues a new
  // refresh instead of being lost.
  refreshPending_ = false;
  window_->setState(presenter::viewState(snapshotOf(*model_, options_.now()), localeFormats()));
}

void WindowController::run(boost::asio::awaitable<void> operation) {
  // The handle is dropped: the model keeps what it needs to cancel its own work.
  rt::startTask(main_, std::move(operation));
}

WindowActions WindowController::actions() {
  WindowActions actions;
  actions.signIn = [this] { model_->signIn(); };
  actions.cancel = [this] { run(model_->signOut()); };
  actions.quit = [this] { quit_.requestQuit(); };
  actions.showAppFolder = [this] {
    if (options_.showAppFolder) options_.showAppFolder();
  };
  // std::nullopt reloads without naming a role, unlike reloadForRole below.
  actions.refreshCertificate = [this] { model_->reloadCertificate(std::nullopt); };
  actions.resume = [this] { model_->resumeCertificate(); };
  actions.openSystemSettings = [this] { model_->openLoginItems(); };
  actions.menuCommand = [this](MenuCommand command) {
    switch (command) {
      case MenuCommand::pauseCertificate:
        run(model_->pauseCertificate());
        break;
      case MenuCommand::resumeCertificate:
        model_->resumeCertificate();
        break;
      case MenuCommand::refreshAccount:
        model_->reloadCertificate(std::nullopt);
        break;
      case MenuCommand::refreshAllowances:
        model_->refreshAllowances();
        break;
      case MenuCommand::signOut:
        run(model_->signOut());
        break;
      case MenuCommand::howToUse:
      case MenuCommand::removeFromHere:
        // The window opens their sheets itself.
        break;
    }
  };
  actions.reloadForRole = [this](const std::string& roleID) { model_->reloadCertificate(roleID); };
  actions.refreshAllowances = [this] { model_->refreshAllowances(); };
  actions.removeFromHere = [this] { run(model_->removeFromThisMac()); };
  // The quit controller gets its target before the model starts. The start itself waits one more
  // event-loop turn after the first show, so the window is on screen before start-up work begins.
  actions.firstShown = [this] {
    quit_.setTarget(QuitController::targetOf(model_));
    QTimer::singleShot(0, this, [this] { run(model_->start()); });
  };
  // Activation goes through the same merged redraw as model changes, so the time-dependent parts
  // of the snapshot are recomputed at options_.now().
  actions.activated = [this] { scheduleRefresh(); };
  return actions;
}

}  // namespace corvanta::ui
