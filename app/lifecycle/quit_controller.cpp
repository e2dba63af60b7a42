/*
 * Runs one quit attempt at a time: it starts a task that awaits the target's disconnect and a task
 * that sleeps for timeLimit, both on the main executor, and whichever ends first calls finish with
 * the attempt's id. finish clears the attempt, cancels both tasks and calls reply with the
 * outcome; on failure it also shows a text and restarts the monitor through the target. The tasks
 * hold only weak pointers to the shared core, so once the core is gone neither calls finish.
 */
#include "app/lifecycle/quit_controller.hpp"

#include "app/model/app_model.hpp"
#include "app/model/app_texts.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/sleep.hpp"

#include <utility>

namespace corvanta {

namespace asio = boost::asio;
namespace rt = platform::runtime;

struct QuitController::Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor main, const rt::ContinuousClock& clock, Reply reply)
      : main(std::move(main)), clock(clock), reply(std::move(reply)) {}

  // A request while an attempt runs is ignored; each attempt gets a new id, which lets finish drop
  // calls from the other task.
  void begin() {
    if (attempt) {
      return;
    }
    const std::uint64_t id = ++lastAttempt;
    attempt = id;
    std::weak_ptr<Core> weak = weak_from_this();
    // The target is read here: with no target, disconnect is empty and the shutdown task reports
    // success without waiting.
    shutdown = rt::startTask(main, shutdownTask(weak, id, target ? target->disconnect : nullptr));
    timeout = rt::startTask(main, timeoutTask(weak, id, clock));
  }

  // Both tasks end here; the later of the two finds its attempt gone and is dropped.
  void finish(std::uint64_t id, bool success) {
    if (attempt != id) {
      return;
    }
    attempt.reset();
    // Cancelling the shutdown makes the disconnect stop at its next check, so that a clean-up
    // given up on takes no further steps behind the user's back.
    for (auto* task : {&shutdown, &timeout}) {
      if (task->isValid()) {
        task->cancel();
      }
      *task = rt::Task<void>();
    }
    // A timeout counts as a failure too.
    if (!success && target) {
      target->showFailure(std::string(app_texts::quitDisconnectFailed));
      target->restartMonitor();
    }
    reply(success);
  }

  static asio::awaitable<void> shutdownTask(std::weak_ptr<Core> weak, std::uint64_t id,
                                            std::function<asio::awaitable<void>()> disconnect) {
    bool success = true;
    if (disconnect) {
      try {
        co_await disconnect();
      } catch (...) {
        success = false;
      }
    }
    if (const auto core = weak.lock()) {
      core->finish(id, success);
    }
  }

  static asio::awaitable<void> timeoutTask(std::weak_ptr<Core> weak, std::uint64_t id,
                                           const rt::ContinuousClock& clock) {
    try {
      co_await rt::sleep(clock, timeLimit);
    } catch (const rt::CancellationError&) {
      co_return;
    }
    if (const auto core = weak.lock()) {
      core->finish(id, false);
    }
  }

  asio::any_io_executor main;
  const rt::ContinuousClock& clock;
  Reply reply;
  std::optional<Target> target;
  std::optional<std::uint64_t> attempt;
  std::uint64_t lastAttempt = 0;
  rt::Task<void> shutdown;
  rt::Task<void> timeout;
};

QuitController::QuitController(asio::any_io_executor main, const rt::ContinuousClock& clock, Reply reply)
    : core_(std::make_shared<Core>(std::move(main), clock, std::move(reply))) {}

// Pending tasks are cancelled without any reply.
QuitController::~QuitController() {
  for (auto* task : {&core_->shutdown, &core_->timeout}) {
    if (task->isValid()) {
      task->cancel();
    }
  }
}

QuitController::Target QuitController::targetOf(std::shared_ptr<AppModel> model) {
  Target target;
  // Only disconnect holds the model strongly; the other two do nothing once it is gone.
  target.disconnect = [model] { return model->disconnect(); };
  target.showFailure = [weak = std::weak_ptr<AppModel>(model)](std::string message) {
    if (const auto model = weak.lock()) {
      model->setErrorMessage(std::move(message));
    }
  };
  target.restartMonitor = [weak = std::weak_ptr<AppModel>(model)] {
    if (const auto model = weak.lock()) {
      model->restartMonitorIfOwned();
    }
  };
  return target;
}

void QuitController::setTarget(Target target) { core_->target = std::move(target); }

void QuitController::requestQuit() { core_->begin(); }

bool QuitController::attemptRunning() const { return core_->attempt.has_value(); }

}  // namespace corvanta
