// Redrawing the window after a change of the model: the view state worked out again from a
// snapshot, the widgets updated in place, and the window painted, offscreen. The changes
// alternate between two accounts (role and allowances) and two certificates (holder and
// validity), as the model's notifications bring them.

#include "app/presenter/presenter.hpp"
#include "app/ui/colors.hpp"
#include "app/ui/locale_formats.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/tests/sample_states.hpp"

#include <QApplication>
#include <QStyleFactory>

#include <benchmark/benchmark.h>

#include <array>
#include <stdexcept>

namespace {

using namespace corvanta;

ViewSnapshot readySample() {
  for (const auto& sample : ui::testing::sampleStates()) {
    if (sample.name == "ready") return sample.snapshot;
  }
  throw std::logic_error("no ready sample");
}

void redraw(benchmark::State& state, const std::array<ViewSnapshot, 2>& snapshots) {
  ui::MainWindow window({}, QString());
  window.show();
  QCoreApplication::processEvents();
  const auto formats = ui::localeFormats();
  std::size_t turn = 0;
  for (auto _ : state) {
    window.setState(presenter::viewState(snapshots[turn++ % 2], formats));
    window.repaint();
  }
}

void AccountChanges(benchmark::State& state) {
  auto first = readySample();
  auto second = first;
  second.selectedRoleID = "role-personal";
  second.allowances = RoleAllowances(7, 1, std::nullopt, std::nullopt);
  redraw(state, {first, second});
}

void CertificateChanges(benchmark::State& state) {
  auto first = readySample();
  auto second = first;
  second.certificate = ui::testing::sampleCertificate(true, ui::testing::longHolder);
  redraw(state, {first, second});
}

BENCHMARK(AccountChanges)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(CertificateChanges)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(corvanta::ui::lightPalette());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
