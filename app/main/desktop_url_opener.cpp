#include "app/main/desktop_url_opener.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvanta {

struct DesktopURLOpener::State {
  std::mutex mutex;
  std::condition_variable answered;
  bool closed = false;
};

namespace {

bool openOnThisThread(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  // Only web addresses: the desktop would hand anything else (a file, a program's scheme) to
  // whatever handles it.
  if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http")) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace

DesktopURLOpener::DesktopURLOpener() : state_(std::make_shared<State>()), receiver_(std::make_unique<QObject>()) {}

DesktopURLOpener::~DesktopURLOpener() { close(); }

void DesktopURLOpener::close() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->answered.notify_all();
}

bool DesktopURLOpener::open(std::string_view url) {
  const auto text = QString::fromUtf8(url.data(), qsizetype(url.size()));
  if (QThread::currentThread() == receiver_->thread()) {
    return !state_->closed && openOnThisThread(text);
  }
  // Shared with the queued call, which may run after this caller gave up, or never.
  auto answer = std::make_shared<std::optional<bool>>();
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
  }
  QMetaObject::invokeMethod(
      receiver_.get(),
      [state = state_, answer, text] {
        const bool opened = openOnThisThread(text);
        {
          const std::lock_guard lock(state->mutex);
          *answer = opened;
        }
        state->answered.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(state_->mutex);
  state_->answered.wait(lock, [&] { return answer->has_value() || state_->closed; });
  return answer->value_or(false);
}

}  // namespace corvanta
