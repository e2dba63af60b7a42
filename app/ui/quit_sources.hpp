#pragma once

#include "platform/foundation/unique_fd.hpp"

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace corvanta::ui {

// The ways out that do not pass through the window: SIGTERM and SIGINT (a session's logout, a
// terminal's Ctrl+C) and the desktop session asking the app to end. Each calls `quit`, which asks
// the quit controller; none ends the app by itself.
//
// The signals are blocked and read from a signal descriptor on the event loop, so no handler runs
// at an arbitrary point. Make it before any other thread starts: threads inherit the blocked set,
// and a thread that did not would take the signal with its default action.
class QuitSources : public QObject {
  Q_OBJECT

public:
  explicit QuitSources(std::function<void()> quit);
  ~QuitSources() override;

private:
  std::function<void()> quit_;
  platform::foundation::UniqueFd signals_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace corvanta::ui
