#pragma once

#include "app/wiring/app_wiring.hpp"

#include <functional>
#include <memory>

namespace corvanta {

namespace ui {
class MainWindow;
}

// Called on the window's thread once the model and the window exist, before the window is shown;
// what a test program of the window watches them through.
using AppWindowMade = std::function<void(const std::shared_ptr<AppModel>& model, ui::MainWindow& window)>;

// Runs Corvanta Sign: one window over the one model of the process, on the Qt event loop as the
// model's main executor, until a quit attempt answers yes (the window's close, the quit shortcut
// or buttons, SIGTERM, SIGINT, the desktop session ending: every way out asks the quit
// controller). Returns the process's exit status: 0 after a quit, 1 when the app could not be set
// up (the reason on standard error).
//
// `wiring` is what the model is made over; an empty URL opener becomes the desktop's (through
// QDesktopServices) and an empty activation brings the window to the front. Call it once, from
// main(), before any other thread exists: the quit signals are blocked for every thread made after.
int runCorvantaSign(int& argc, char** argv, AppWiringOptions wiring, const AppWindowMade& windowMade = {});

}  // namespace corvanta
