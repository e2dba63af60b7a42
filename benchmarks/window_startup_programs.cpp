// The two programs whose start-up the window start-up benchmark times, by its argument:
//   bare          a Qt program that shows an empty window
//   app PLACES    Corvanta Sign, its places in the folder PLACES
// Each writes "painted" once its window was first painted, then waits to be ended.
#include "app/main/app_program.hpp"
#include "app/ui/main_window.hpp"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace {

// Says "painted" after the first paint of the window it watches.
class FirstPaint : public QObject {
public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !said_) {
      said_ = true;
      std::puts("painted");
      std::fflush(stdout);
    }
    return QObject::eventFilter(watched, event);
  }

private:
  bool said_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  FirstPaint firstPaint;
  int qtArgc = 1;
  if (mode == "bare") {
    QApplication application(qtArgc, argv);
    QWidget window;
    window.resize(448, 460);
    window.installEventFilter(&firstPaint);
    window.show();
    return QApplication::exec();
  }
  if (mode == "app" && argc == 3) {
    const std::filesystem::path places = argv[2];
    corvanta::AppWiringOptions wiring;
    wiring.places = corvanta::AppPlaces{places / "run", places / "home", places / "state",
                                        places / "Corvanta Sign.app", places / "installing"};
    return corvanta::runCorvantaSign(qtArgc, argv, std::move(wiring),
                                     [&](const std::shared_ptr<corvanta::AppModel>&, corvanta::ui::MainWindow& window) {
                                       window.installEventFilter(&firstPaint);
                                     });
  }
  std::fprintf(stderr, "usage: %s bare | app PLACES\n", argv[0]);
  return 2;
}
