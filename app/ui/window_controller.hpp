#pragma once

#include "app/lifecycle/quit_controller.hpp"
#include "app/model/app_model.hpp"
#include "app/ui/locale_formats.hpp"
#include "app/ui/main_window.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace corvanta::ui {

// Joins the window to the model: redraws the window from a fresh snapshot after the model's
// changes (once per turn of the event loop, however many properties changed), turns the window's
// controls into the model's operations, and sends every way out to the quit controller. The
// model's start-up runs once the window was first shown, and from then on a quit disconnects it.
// No Q_OBJECT: it has no signals of its own, and the model's headers are beyond moc.
class WindowController : public QObject {
public:
  struct Options {
    QString resourceDirectory;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Opens the folder the app is installed in: the running bundle's, in the file manager.
    std::function<void()> showAppFolder = [] { showFolder(runningBundleFolder()); };
  };

  WindowController(std::shared_ptr<AppModel> model, QuitController& quit, boost::asio::any_io_executor main,
                   Options options);

  MainWindow& window() { return *window_; }

  // Redraws now; what a change of the model schedules.
  void refresh();

private:
  WindowActions actions();
  void run(boost::asio::awaitable<void> operation);
  void scheduleRefresh();

  std::shared_ptr<AppModel> model_;
  QuitController& quit_;
  boost::asio::any_io_executor main_;
  Options options_;
  std::unique_ptr<MainWindow> window_;
  AppModel::Subscription subscription_;
  bool refreshPending_ = false;
};

}  // namespace corvanta::ui
