// The window mover on a busy simulated Mac: 40 regular apps with 500 windows in all, a built-in
// display and a device display. Measures a whole listing (what every `listWindows` request
// costs), finding the last window by number (what every `moveWindow` request does first) and
// moving a moved window again.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "AmbrixHelper/windows/WindowMover.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"

using namespace ambrix;

namespace {

constexpr int appCount = 40;
constexpr int windowCount = 500;

struct BusyMac {
  BusyMac() {
    SimulatedMac::Builder builder;
    builder.displays(std::make_shared<SimulatedDisplays>(std::vector<SimulatedDisplay>{
        SimulatedDisplay::builtIn(1), SimulatedDisplay::external(2, {1512, 0, 1194, 834})}));
    std::uint32_t number = 1000;
    for (int a = 0; a < appCount; ++a) {
      auto app = SimulatedApplication::regular(500 + a, "com.example.app" + std::to_string(a), "App " + std::to_string(a));
      // Windows spread as evenly as they go: the first apps get one more.
      const int windows = windowCount / appCount + (a < windowCount % appCount ? 1 : 0);
      for (int w = 0; w < windows; ++w, ++number) {
        const double x = (number % 2 == 0) ? 40.0 * w : 1512 + 20.0 * w;
        app.windows.push_back(SimulatedWindow::standard(number, "Window " + std::to_string(number), {x, 60, 640, 480}));
      }
      builder.app(std::move(app));
    }
    mac = builder.build();
    Platform platform = mac->platform();
    ax = std::make_unique<AccessibilityAccess>(platform.accessibility);
    catalogue = std::make_unique<DisplayCatalogue>(*platform.displayServices, *platform.screens);
    store = std::make_unique<MovedWindowStore>(mac->stateFolder() / MovedWindowStore::fileName, mac->log());
    layouts = std::make_unique<LayoutStore>(LayoutStore::load(mac->stateFolder() / LayoutStore::fileName, mac->log()));
    mover = std::make_unique<WindowMover>(*platform.workspace, *ax, *catalogue, *store, *layouts);
    lastWindow = number - 1;
  }

  std::unique_ptr<SimulatedMac> mac;
  std::unique_ptr<AccessibilityAccess> ax;
  std::unique_ptr<DisplayCatalogue> catalogue;
  std::unique_ptr<MovedWindowStore> store;
  std::unique_ptr<LayoutStore> layouts;
  std::unique_ptr<WindowMover> mover;
  std::uint32_t lastWindow = 0;
};

void listWindows(benchmark::State& state) {
  BusyMac busy;
  std::size_t listed = 0;
  const int callsBefore = busy.mac->apps().accessibilityCalls();
  for (auto _ : state) {
    auto windows = busy.mover->listWindows();
    listed = windows.size();
    benchmark::DoNotOptimize(windows.data());
  }
  if (listed != windowCount) state.SkipWithError("not every window was listed");
  const double calls = busy.mac->apps().accessibilityCalls() - callsBefore;
  state.counters["windows"] = static_cast<double>(listed);
  state.counters["axCallsPerList"] = calls / static_cast<double>(state.iterations());
  state.counters["windowsPerSecond"] =
      benchmark::Counter(static_cast<double>(listed) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(listWindows)->Unit(benchmark::kMillisecond);

void findLastWindow(benchmark::State& state) {
  BusyMac busy;
  for (auto _ : state) {
    auto found = busy.mover->findWindow(busy.lastWindow, std::nullopt);
    if (!found) state.SkipWithError("the last window was not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(findLastWindow)->Unit(benchmark::kMicrosecond);

// Moving an already moved window back and forth between the two displays, with the record saved
// (whole and flushed to disk) after each move: what a device that keeps moving one window costs.
void moveAgain(benchmark::State& state) {
  BusyMac busy;
  auto found = busy.mover->findWindow(busy.lastWindow, std::nullopt);
  if (!found) {
    state.SkipWithError("the last window was not found");
    return;
  }
  // Another moved window, so that the file never goes empty in between.
  auto other = busy.mover->findWindow(busy.lastWindow - 1, std::nullopt);
  if (other) busy.mover->moveWindow(other->window, other->app, 2, true, std::nullopt);
  busy.mover->moveWindow(found->window, found->app, 2, true, std::nullopt);
  DisplayID target = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(busy.mover->moveWindow(found->window, found->app, target, false, std::nullopt));
    target = target == 1 ? 2 : 1;
  }
  if (busy.mover->moved().size() != 2) state.SkipWithError("a window has more than one record");
}
BENCHMARK(moveAgain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
