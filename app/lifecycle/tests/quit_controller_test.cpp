#include "app/lifecycle/quit_controller.hpp"

#include "app/model/tests/app_model_test_support.hpp"

#include <stdexcept>

namespace corvanta::testing {
namespace {

// A model as the quit sees it, whose clean-up the test scripts.
struct FakeTarget {
  enum class Outcome { succeeds, throws, hangs };
  Outcome outcome = Outcome::succeeds;
  int disconnects = 0;
  bool sawCancellation = false;
  rt::SharedResult<void> late;
  std::vector<std::string> failures;
  int monitorRestarts = 0;

  QuitController::Target target() {
    return {[this]() -> boost::asio::awaitable<void> {
              ++disconnects;
              if (outcome == Outcome::throws) throw std::runtime_error("removal failed");
              if (outcome == Outcome::hangs) {
                try {
                  co_await late.wait();
                } catch (const rt::CancellationError&) {
                  sawCancellation = true;
                  throw;
                }
              }
            },
            [this](std::string message) { failures.push_back(std::move(message)); },
            [this] { ++monitorRestarts; }};
  }
};

class QuitControllerTest : public ::testing::Test {
public:
  boost::asio::io_context io;
  rt::testing::ManualClock clock;
  std::vector<bool> replies;
  QuitController quit{io.get_executor(), clock, [this](bool yes) { replies.push_back(yes); }};
  FakeTarget fake;

  void settle() {
    io.restart();
    io.poll();
  }
};

TEST_F(QuitControllerTest, WithoutAModelTheAnswerIsYesAtOnce) {
  quit.requestQuit();
  settle();
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_FALSE(quit.attemptRunning());
}

TEST_F(QuitControllerTest, RequestsDuringAnAttemptJoinIt) {
  fake.outcome = FakeTarget::Outcome::hangs;
  quit.setTarget(fake.target());
  quit.requestQuit();
  settle();
  quit.requestQuit();
  quit.requestQuit();
  settle();
  EXPECT_EQ(fake.disconnects, 1);
  EXPECT_TRUE(replies.empty());
  fake.late.setValue();
  settle();
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_TRUE(fake.failures.empty());
}

TEST_F(QuitControllerTest, AFailedCleanUpKeepsTheAppWithTheMessageAndTheMonitor) {
  fake.outcome = FakeTarget::Outcome::throws;
  quit.setTarget(fake.target());
  quit.requestQuit();
  settle();
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(fake.failures, std::vector<std::string>{std::string(app_texts::quitDisconnectFailed)});
  EXPECT_EQ(fake.monitorRestarts, 1);
  EXPECT_FALSE(quit.attemptRunning());

  // The next request is a new attempt.
  fake.outcome = FakeTarget::Outcome::succeeds;
  quit.requestQuit();
  settle();
  EXPECT_EQ(fake.disconnects, 2);
  EXPECT_EQ(replies, (std::vector<bool>{false, true}));
}

TEST_F(QuitControllerTest, AHungCleanUpIsAbandonedAtTheTimeLimitAndItsLateEndIgnored) {
  fake.outcome = FakeTarget::Outcome::hangs;
  quit.setTarget(fake.target());
  quit.requestQuit();
  settle();
  clock.advance(QuitController::timeLimit - std::chrono::milliseconds(1));
  settle();
  EXPECT_TRUE(replies.empty());
  clock.advance(std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(fake.failures.size(), 1u);
  EXPECT_EQ(fake.monitorRestarts, 1);
  // The abandoned clean-up was told to stop, and its end changes nothing.
  EXPECT_TRUE(fake.sawCancellation);
  fake.late.setValue();
  settle();
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(fake.failures.size(), 1u);
}

// The user waits ten seconds for a quit, not longer: read as a number, not from the controller.
TEST_F(QuitControllerTest, TheTimeLimitIsTenSeconds) {
  fake.outcome = FakeTarget::Outcome::hangs;
  quit.setTarget(fake.target());
  quit.requestQuit();
  settle();
  clock.advance(std::chrono::milliseconds(9999));
  settle();
  EXPECT_TRUE(replies.empty());
  clock.advance(std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(replies, std::vector<bool>{false});
}

// A clean-up that does not stop when told ends after the user asked again: its end belongs to the
// abandoned attempt and must neither answer nor stop the new one.
TEST_F(QuitControllerTest, TheLateEndOfAnAbandonedCleanUpLeavesTheNextAttemptAlone) {
  std::vector<rt::SharedResult<void>> holds;
  holds.reserve(2);
  int cancelledWaits = 0;
  QuitController::Target target = fake.target();
  target.disconnect = [&]() -> boost::asio::awaitable<void> {
    ++fake.disconnects;
    auto& held = holds.emplace_back();
    try {
      co_await held.wait();
    } catch (const rt::CancellationError&) {
      ++cancelledWaits;
      // Goes on to its end regardless, as a blocking step would.
    }
    co_await holds.front().waitIgnoringCancellation();
  };
  quit.setTarget(target);
  quit.requestQuit();
  settle();
  clock.advance(std::chrono::seconds(10));
  settle();
  ASSERT_EQ(replies, std::vector<bool>{false});

  quit.requestQuit();
  settle();
  ASSERT_EQ(fake.disconnects, 2);
  ASSERT_TRUE(quit.attemptRunning());
  holds[0].setValue();
  settle();
  EXPECT_EQ(replies, std::vector<bool>{false}) << "the abandoned attempt answered the new request";
  EXPECT_TRUE(quit.attemptRunning());
  EXPECT_EQ(cancelledWaits, 1) << "the new attempt's clean-up was told to stop";

  holds[1].setValue();
  settle();
  EXPECT_EQ(replies, (std::vector<bool>{false, true}));
}

TEST_F(QuitControllerTest, ASuccessStopsTheTimer) {
  quit.setTarget(fake.target());
  quit.requestQuit();
  settle();
  EXPECT_EQ(replies, std::vector<bool>{true});
  clock.advance(QuitController::timeLimit * 2);
  settle();
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_TRUE(fake.failures.empty());
  EXPECT_EQ(fake.monitorRestarts, 0);
}

// The controller over the real model: a failed quit of the copy that owns the installation leaves
// its monitor running again, so an expired sign-in is still signed out.
TEST_F(AppModelTest, AFailedQuitLeavesTheModelsMonitorRunning) {
  std::vector<bool> replies;
  QuitController quit(io.get_executor(), clock, [&](bool yes) { replies.push_back(yes); });
  signedInAndPublished();
  ASSERT_TRUE(model->ownsInstallation());
  ASSERT_TRUE(model->monitor().isValid());
  integration->remove.fail(std::runtime_error("unregistration failed"));
  quit.setTarget(QuitController::targetOf(model));
  quit.requestQuit();
  settle();
  ASSERT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(model->errorMessage(), std::string(app_texts::quitDisconnectFailed));
  ASSERT_TRUE(model->monitor().isValid());

  // Signed in again, the monitor notices the sign-in can no longer be refreshed.
  model->signIn();
  settle();
  ASSERT_TRUE(model->account());
  session->authorize.answer(false);
  clock.advance(std::chrono::seconds(1));
  settle();
  EXPECT_FALSE(model->account());
  EXPECT_EQ(model->status(), app_texts::sessionEnded);
}

TEST_F(AppModelTest, AQuitOfACopyThatOwnsNothingStartsNoMonitor) {
  runningCopies = {1, ownPID};
  run(model->start());
  ASSERT_FALSE(model->ownsInstallation());
  model->restartMonitorIfOwned();
  EXPECT_FALSE(model->monitor().isValid());
}

}  // namespace
}  // namespace corvanta::testing
