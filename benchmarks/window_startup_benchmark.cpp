// Start-up to the first painted window: Corvanta Sign beside a bare Qt program that shows an empty
// window, in the same run, each started afresh per iteration on Qt's offscreen platform (no
// display needed; a display's compositor would add the same to both). Reported as the median of
// the repetitions; the bar is 300 ms for the app.
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::foundation::testing::TemporaryDirectory;
using platform::foundation::testing::TestProgram;
using namespace std::chrono_literals;

// One start: from asking for the process to the line that says its window was painted.
double secondsToFirstPaint(std::vector<std::string> arguments) {
  std::vector<std::string> command{"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", WINDOW_STARTUP_PROGRAMS};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto start = std::chrono::steady_clock::now();
  TestProgram program(std::move(command));
  const auto line = program.nextLine(60s);
  const auto end = std::chrono::steady_clock::now();
  program.signal(SIGKILL);
  program.reap();
  if (line != "painted") throw std::runtime_error("the program never said its window was painted");
  return std::chrono::duration<double>(end - start).count();
}

void BareQtWindow(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(secondsToFirstPaint({"bare"}));
}

void CorvantaSignWindow(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh user each time: nothing of an earlier start is found.
    const TemporaryDirectory places{"/tmp"};
    for (const char* name : {"home", "run", "state"}) {
      std::filesystem::create_directory(places.path() / name);
      std::filesystem::permissions(places.path() / name, std::filesystem::perms::owner_all);
    }
    state.SetIterationTime(secondsToFirstPaint({"app", places.path().string()}));
  }
}

BENCHMARK(BareQtWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(CorvantaSignWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
