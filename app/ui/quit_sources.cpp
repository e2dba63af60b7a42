/*
 * Turns SIGTERM, SIGINT and the session manager's commit-data request into calls of the quit
 * callback, all run on the event loop. The constructor blocks both signals for the calling thread,
 * opens a non-blocking signal descriptor for them and watches it with a socket notifier. The
 * destructor drops the notifier before it unblocks the signals.
 */
#include "app/ui/quit_sources.hpp"

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvanta::ui {

QuitSources::QuitSources(std::function<void()> quit) : quit_(std::move(quit)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // pthread_sigmask returns its error instead of setting errno, so the returned value goes
  // straight into the exception.
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "blocking the quit signals");
  }
  signals_ = platform::foundation::UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    throw std::system_error(errno, std::generic_category(), "signalfd");
  }
  notifier_ = std::make_unique<QSocketNotifier>(signals_.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    signalfd_siginfo info{};
    bool received = false;
    // The descriptor is non-blocking, so this drains every queued signal and stops once read comes
    // up short. A burst of several signals gives a single quit call.
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      received = true;
    }
    if (received && quit_) quit_();
  });

  // The session ends: the session manager waits while the app cleans up, and the cleanup decides.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      if (quit_) quit_();
    });
  }
}

QuitSources::~QuitSources() {
  notifier_.reset();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace corvanta::ui
