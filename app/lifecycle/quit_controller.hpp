#pragma once

#include "platform/runtime/continuous_clock.hpp"
#include "platform/runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvanta {

class AppModel;

// Decides whether the app may end: every way out (the window's close, the quit shortcut, the quit
// buttons, a termination signal, the desktop session ending) asks here, and the app ends only on
// the answer yes. An attempt disconnects the model (sign-out, withdrawal and, for the copy that
// owns the installation, the removal of the token integration) and answers yes when that
// succeeded; no when it failed or did not end within the time limit, after putting the failure in
// the error banner. While an attempt runs, further requests join it: one attempt, one answer.
//
// Lives on the app's main executor; call it there only.
class QuitController {
public:
  // What an attempt works on; the model, once the window has shown it.
  struct Target {
    // Throws when the clean-up failed, CancellationError when the attempt gave up on it first.
    std::function<boost::asio::awaitable<void>()> disconnect;
    std::function<void(std::string message)> showFailure;
    // The disconnect stopped the model's monitor; an app that stays open needs it again.
    std::function<void()> restartMonitor;
  };

  // True: end the app now. False: the app stays open.
  using Reply = std::function<void(bool quit)>;

  static constexpr std::chrono::seconds timeLimit{10};

  QuitController(boost::asio::any_io_executor main, const platform::runtime::ContinuousClock& clock, Reply reply);
  ~QuitController();

  QuitController(const QuitController&) = delete;
  QuitController& operator=(const QuitController&) = delete;

  static Target targetOf(std::shared_ptr<AppModel> model);

  // Replaces any earlier target; an attempt already running keeps its own.
  void setTarget(Target target);
  void requestQuit();
  bool attemptRunning() const;

private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace corvanta
