// Writes a PNG of the window in each sample state, light and dark, at the smallest and the largest
// size, into the folder given as the only argument; and per state one sheet of the four, for a
// person to look at. Run by the target "window_screenshots", not by the tests.

#include "app/presenter/presenter.hpp"
#include "app/ui/account_section.hpp"
#include "app/ui/certificate_details_sheet.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/help_sheet.hpp"
#include "app/ui/locale_formats.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/removal_sheet.hpp"
#include "app/ui/tests/sample_states.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QStyleFactory>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace {

// A state change asks for layouts over several rounds of posted events (a section shown, then the
// column that holds it); a picture taken after the first round shows heights of the state before.
// On a screen the event loop goes on at once and the window is laid out again within that turn.
void settle() {
  for (int round = 0; round < 8; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  using corvanta::ui::testing::Overlay;
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(".")) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  using corvanta::ui::MainWindow;
  struct Variant {
    const char* name;
    QPalette palette;
    QSize size;
  };
  const Variant variants[] = {
      {"light-min", corvanta::ui::lightPalette(), MainWindow::minimumSize},
      {"light-default", corvanta::ui::lightPalette(), MainWindow::defaultSize},
      {"light-max", corvanta::ui::lightPalette(), MainWindow::maximumSize},
      {"dark-min", corvanta::ui::darkPalette(), MainWindow::minimumSize},
      {"dark-default", corvanta::ui::darkPalette(), MainWindow::defaultSize},
      {"dark-max", corvanta::ui::darkPalette(), MainWindow::maximumSize},
  };
  int written = 0;
  for (const auto& sample : corvanta::ui::testing::sampleStates()) {
    QList<QImage> shots;
    for (const auto& variant : variants) {
      QApplication::setPalette(variant.palette);
      QCoreApplication::sendPostedEvents();
      MainWindow window({}, QString());
      auto state = corvanta::presenter::viewState(sample.snapshot, corvanta::ui::localeFormats());
      if (state.details.serialNumber) {
        // The longest serial number a conforming certificate has: 20 octets.
        state.details.serialNumber = "7A3F19C4D2E85B61009F3C2E1D4B5A69788796A5";
      }
      window.setState(state);
      window.resize(variant.size);
      window.show();
      settle();
      QImage shot = window.grab().toImage();
      // A sheet or the picker drawn where it opens: a sheet at the top in the middle, the picker
      // below the account button.
      QWidget* overlay = nullptr;
      QPoint place;
      switch (sample.overlay) {
        case Overlay::none:
          break;
        case Overlay::picker: {
          auto* button = window.findChild<QWidget*>("accountButton");
          window.accountSection()->picker()->showAt(button);
          overlay = window.accountSection()->picker();
          place = button->mapTo(&window, QPoint(0, button->height()));
          break;
        }
        case Overlay::details:
          window.showCertificateDetails();
          overlay = window.detailsSheet();
          break;
        case Overlay::help:
          window.showHelp();
          overlay = window.helpSheet();
          break;
        case Overlay::removal:
          window.showRemoval();
          overlay = window.removalSheet();
          break;
      }
      if (overlay != nullptr) {
        settle();
        const QImage top = overlay->grab().toImage();
        if (sample.overlay != Overlay::picker) place = QPoint((shot.width() - top.width()) / 2, 38);
        // The picker and the sheets may reach beyond the window, as they do on a screen.
        QImage both(std::max(shot.width(), place.x() + top.width()), std::max(shot.height(), place.y() + top.height()),
                    QImage::Format_ARGB32);
        both.fill(QColor(0x80, 0x80, 0x80));
        QPainter painter(&both);
        painter.drawImage(0, 0, shot);
        painter.fillRect(shot.rect(), QColor(0, 0, 0, 40));
        painter.drawImage(place, top);
        painter.end();
        shot = both;
        overlay->hide();
      }
      const QString file = out.filePath(QString::fromStdString(sample.name) + "-" + variant.name + ".png");
      if (!shot.save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return 1;
      }
      shots.push_back(shot);
      ++written;
    }
    // The four side by side, on grey, the largest height.
    int width = 0, height = 0;
    for (const auto& shot : shots) {
      width += shot.width() + 10;
      height = std::max(height, shot.height());
    }
    QImage sheet(width + 10, height + 20, QImage::Format_ARGB32);
    sheet.fill(QColor(0x80, 0x80, 0x80));
    QPainter painter(&sheet);
    int x = 10;
    for (const auto& shot : shots) {
      painter.drawImage(x, 10, shot);
      x += shot.width() + 10;
    }
    painter.end();
    sheet.save(out.filePath("sheet-" + QString::fromStdString(sample.name) + ".png"));
  }
  // The keyboard focus on each control that takes it, in both appearances.
  for (const char* name : {"signed-out", "one-word-names", "publication-failed", "paused"}) {
    for (const auto& [appearance, palette] :
         {std::pair{"light", corvanta::ui::lightPalette()}, std::pair{"dark", corvanta::ui::darkPalette()}}) {
      QApplication::setPalette(palette);
      QCoreApplication::sendPostedEvents();
      const auto samples = corvanta::ui::testing::sampleStates();
      const auto sample = std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.name == name; });
      MainWindow window({}, QString());
      window.setState(corvanta::presenter::viewState(sample->snapshot, corvanta::ui::localeFormats()));
      window.resize(MainWindow::defaultSize);
      window.show();
      QApplication::setActiveWindow(&window);
      settle();
      // Moved by Tab, as a keyboard user moves it: each stop until the first comes round again.
      std::set<QWidget*> visited;
      for (int stop = 0; stop < 20; ++stop) {
        QWidget* from = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &window;
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(from, &tab);
        settle();
        QWidget* control = QApplication::focusWidget();
        if (control == nullptr || !visited.insert(control).second) break;
        const QString file = out.filePath(QStringLiteral("focus-%1-%2-%3.png")
                                              .arg(QString::fromUtf8(name), QString::fromUtf8(appearance),
                                                   control->objectName()));
        if (!window.grab().toImage().save(file)) {
          std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
          return 1;
        }
        ++written;
      }
    }
  }
  std::printf("%d screenshots in %s\n", written, argv[1]);
  return 0;
}
