#pragma once

#include "app/lifecycle/quit_controller.hpp"
#include "app/model/tests/app_model_test_support.hpp"
#include "app/ui/window_controller.hpp"

#include <QCoreApplication>

#include <memory>
#include <vector>

namespace corvanta::testing {

// The window and its quit controller over a model of the model's tests. A test opens the window in
// its SetUp, after whatever the model's doubles must answer first.
class WindowOverModelTest : public AppModelTest {
public:
  std::vector<bool> replies;
  std::unique_ptr<QuitController> quit;
  std::unique_ptr<ui::WindowController> controller;

  void openWindow(ui::WindowController::Options options = {}) {
    quit = std::make_unique<QuitController>(io.get_executor(), clock, [this](bool yes) { replies.push_back(yes); });
    options.now = [this] { return now; };
    controller = std::make_unique<ui::WindowController>(model, *quit, io.get_executor(), std::move(options));
  }
  void TearDown() override {
    controller.reset();
    quit.reset();
    AppModelTest::TearDown();
  }
  // Runs the model's work and the window's redraws until neither has anything left.
  void turn() {
    for (int round = 0; round < 5; ++round) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      settle();
    }
  }
};

}  // namespace corvanta::testing
