// The X11 adapters on a real X server: run it on a desktop of its own without the test apps,
//   eval "$(AMBRIX_DESKTOP_APPS=none scripts/desktop-session start)"; build/bench/bin/bench_X11Bench
// It starts its own GTK apps (10 apps with 5 windows each, then 14 more with one window for the
// icons) and stops them by pid at the end.
//
// createDisplay/removeDisplay: lighting a spare output and turning it off through the driver,
// the adapter's own time (the logic's fixed pauses are not part of it). moveWindow: one
// position change that returns once the window manager has put the window there (median and
// p99 over all calls), and the window mover's whole move onto the main display. listWindows:
// the window mover's listing of 50 windows of 10 apps. iconsFor: 24 icons read from the apps'
// windows and drawn at 64 x 64 (a fresh RunningApps each time, so every icon is drawn).

#include <benchmark/benchmark.h>

#include "AmbrixHelper/applications/RunningApps.hpp"
#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "AmbrixHelper/platform/x11/X11Displays.hpp"
#include "AmbrixHelper/platform/x11/X11Windows.hpp"
#include "AmbrixHelper/platform/x11/X11Workspace.hpp"
#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "AmbrixHelper/windows/LayoutStore.hpp"
#include "AmbrixHelper/windows/MovedWindowStore.hpp"
#include "AmbrixHelper/windows/WindowMover.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Handed to the spawned apps so that they inherit DISPLAY and open their windows on the same X
// server.
extern char** environ;

using namespace ambrix;
using Clock = std::chrono::steady_clock;

namespace {

// Holds the adapters, which share one X session, and the pids of the apps started here. It is a
// local of main, so the apps are also stopped when main returns early because their windows did
// not appear.
struct Desktop {
  std::shared_ptr<x11::X11Session> session;
  std::shared_ptr<x11::X11Displays> displays;
  std::shared_ptr<x11::X11Windows> windows;
  std::shared_ptr<x11::X11Workspace> workspace;
  std::unique_ptr<AccessibilityAccess> access;
  std::vector<pid_t> apps;
  std::size_t base = 0;  // windows the desktop had before the benchmark's apps

  // Counts through the same accessibility calls that the window mover relies on, so a window is
  // counted once the adapter can see it. An app whose list can't be read adds nothing, which suits
  // polling while apps are still starting.
  std::size_t windowCount() {
    std::size_t count = 0;
    for (const auto& app : workspace->runningApplications()) {
      auto list = windows->copyAttributeValue(windows->createApplication(app.processIdentifier), AXAttribute::windows);
      if (list.value) count += std::get<std::vector<AXUIElement>>(*list.value).size();
    }
    return count;
  }

  void start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), AMBRIX_X11_TEST_APP);
    std::vector<char*> argv;
    // These pointers lead into the strings of the by-value parameter, so they are taken after the
    // insertion above, which may move the strings, and hold until the spawn returns. The list must
    // end with a null pointer.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A failed spawn is not reported here: no pid is kept, and the missing windows make
    // waitForWindows run out of time.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) apps.push_back(pid);
  }

  bool waitForWindows(std::size_t count) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      // At least, not exactly, so that an extra window opened by something else on the desktop
      // doesn't hold up the start.
      if (windowCount() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ~Desktop() {
    // All apps get the signal before the first wait, so they close side by side instead of one
    // after another. The waits then reap them, and block until each one has ended.
    for (pid_t pid : apps) kill(pid, SIGTERM);
    for (pid_t pid : apps) waitpid(pid, nullptr, 0);
  }
};

// Set by main before the benchmarks run. They are registered during static initialization, when no
// desktop exists yet, so they may use this only inside their bodies.
Desktop* desktop = nullptr;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy because sorting would lose the order of the calls. With 500 samples the
// median is times[250] and p99 is times[495]; with 100 samples p99 is times[99], the same value as
// the maximum. No samples, as after an early failure, leaves the counters out.
void reportSpread(benchmark::State& state, std::vector<double> times) {
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  state.counters["max_ms"] = times.back();
}

void createDisplay(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    auto display = desktop->displays->makeDisplay(*desktop->displays->makeDescriptor());
    // The clock starts after the display object exists, so only applying the mode is measured.
    const auto start = Clock::now();
    const bool lit = display && display->applySettings({0, {{1194, 834, 60}}});
    const auto elapsed = Clock::now() - start;
    if (!lit) {
      state.SkipWithError("no spare output could be lit");
      // SkipWithError marks the run as failed but does not leave the loop by itself.
      break;
    }
    // With UseManualTime the library takes its time from this value alone, in seconds, so each
    // finished iteration has to set it.
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    times.push_back(milliseconds(elapsed));
    // Turns the output off again outside the measured span, so that the next iteration finds a
    // spare one.
    display.reset();
  }
  reportSpread(state, times);
}
BENCHMARK(createDisplay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void removeDisplay(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    auto display = desktop->displays->makeDisplay(*desktop->displays->makeDescriptor());
    // Lighting the output is preparation here and stays outside the clock, which covers only the
    // release below.
    if (!display || !display->applySettings({0, {{1194, 834, 60}}})) {
      state.SkipWithError("no spare output could be lit");
      break;
    }
    const auto start = Clock::now();
    display.reset();
    const auto elapsed = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    times.push_back(milliseconds(elapsed));
  }
  reportSpread(state, times);
}
BENCHMARK(removeDisplay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// The first window of the first app that has one, which may be a window the desktop had before.
// Returns an empty element when there is none.
AXUIElement someWindow() {
  for (const auto& app : desktop->workspace->runningApplications()) {
    auto list = desktop->windows->copyAttributeValue(desktop->windows->createApplication(app.processIdentifier),
                                                     AXAttribute::windows);
    if (list.value && !std::get<std::vector<AXUIElement>>(*list.value).empty())
      return std::get<std::vector<AXUIElement>>(*list.value).front();
  }
  return {};
}

void setPosition(benchmark::State& state) {
  const AXUIElement window = someWindow();
  std::vector<double> times;
  int i = 0;
  for (auto _ : state) {
    // The two targets alternate, starting with 600, 400, so that each call after the first has a
    // real distance to move the window.
    const Point target = (i++ % 2) ? Point{200, 150} : Point{600, 400};
    const auto start = Clock::now();
    desktop->windows->setAttributeValue(window, AXAttribute::position, AXValue(target));
    const auto elapsed = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    times.push_back(milliseconds(elapsed));
    // Read back after the clock has stopped, so the check adds nothing to the time. It demands the
    // exact position: a call that returned before the window got there would give a time that is
    // too short.
    const auto now = desktop->access->position(window);
    if (!now || !(*now == target)) {
      state.SkipWithError("the window was not where it was asked to be when the call returned");
      break;
    }
  }
  reportSpread(state, times);
}
BENCHMARK(setPosition)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

// The members are built in the order they stand in, and the later ones use the earlier: the store
// and the layouts need the folder and the log, and the mover refers to the catalogue, store and
// layouts. The pid in the folder name keeps two runs at once from sharing records.
struct Mover {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("ambrix-x11bench-" + std::to_string(getpid()));
  RecordingLog log;
  DisplayCatalogue catalogue{*desktop->displays, *desktop->displays};
  MovedWindowStore store{folder / MovedWindowStore::fileName, log};
  LayoutStore layouts = LayoutStore::load(folder / LayoutStore::fileName, log);
  WindowMover mover{*desktop->workspace, *desktop->access, catalogue, store, layouts};
  ~Mover() { std::filesystem::remove_all(folder); }
};

void moveWindow(benchmark::State& state) {
  Mover m;
  const AXUIElement window = someWindow();
  const pid_t pid = static_cast<pid_t>(desktop->workspace->runningApplications().front().processIdentifier);
  const auto app = desktop->workspace->runningApplication(pid);
  const DisplayID main = desktop->displays->mainDisplayID();
  std::vector<double> times;
  for (auto _ : state) {
    // Somewhere else first, so that every measured move moves the window.
    state.PauseTiming();
    desktop->windows->setAttributeValue(window, AXAttribute::position, AXValue(Point{300, 300}));
    state.ResumeTiming();
    // A clock of its own besides the library's, because the median and p99 need the time of each
    // single call and the library reports only the mean.
    const auto start = Clock::now();
    auto info = m.mover.moveWindow(AXWindow{window, pid}, *app, main, false, std::nullopt);
    times.push_back(milliseconds(Clock::now() - start));
    benchmark::DoNotOptimize(info);
  }
  reportSpread(state, times);
}
BENCHMARK(moveWindow)->Unit(benchmark::kMillisecond)->Iterations(200);

void listWindows(benchmark::State& state) {
  Mover m;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto windows = m.mover.listWindows();
    listed = windows.size();
    benchmark::DoNotOptimize(windows.data());
  }
  state.counters["windows"] = static_cast<double>(listed);
  state.counters["apps"] = static_cast<double>(desktop->workspace->runningApplications().size());
}
BENCHMARK(listWindows)->Unit(benchmark::kMillisecond);

// Registered last, since benchmarks run in that order and the apps added here stay open:
// listWindows would otherwise list 14 more windows.
void iconsFor(benchmark::State& state) {
  // 14 more apps with icons of their own: 24 in all.
  if (desktop->workspace->runningApplications().size() < 24) {
    // The library may call this function several times while it looks for an iteration count. The
    // check on the number of apps keeps a later call from starting the 14 again.
    for (int i = 0; i < 14; ++i)
      desktop->start({"--id", "org.ambrix.BenchIcon" + std::to_string(i), "--title", "Icon " + std::to_string(i),
                      "--icon", "--at", "50,50"});
    // 64 is the 50 windows opened by main plus one for each of the 14 icon apps.
    if (!desktop->waitForWindows(desktop->base + 64)) state.SkipWithError("the icon apps did not start");
  }
  std::vector<std::string> keys;
  std::size_t withIcons = 0;
  for (const auto& app : desktop->workspace->runningApplications()) {
    // Apps without an identifier can't be asked for by key and are passed over, and the keys stop
    // at 24. The icon count below takes in every running app, so it can be higher than the number
    // of keys.
    if (app.bundleIdentifier && keys.size() < 24) keys.push_back(*app.bundleIdentifier);
    withIcons += app.icon != nullptr;
  }
  state.counters["keys"] = static_cast<double>(keys.size());
  state.counters["appsWithIcons"] = static_cast<double>(withIcons);
  std::size_t served = 0, bytes = 0;
  for (auto _ : state) {
    RunningApps apps(*desktop->workspace, *desktop->access);
    auto icons = apps.iconsFor(keys);
    served = icons.size();
    // Reset on each pass so that the counter gives the size of one reply, not the sum over all
    // iterations.
    bytes = 0;
    for (const auto& icon : icons) bytes += icon.png.size();
    benchmark::DoNotOptimize(icons.data());
  }
  state.counters["icons"] = static_cast<double>(served);
  state.counters["pngBytes"] = static_cast<double>(bytes);
}
BENCHMARK(iconsFor)->Unit(benchmark::kMillisecond);

}  // namespace

// Exits with 0 when there is no display to use, 2 when the X session can't be opened and 1 when
// the apps' windows don't appear in time.
int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    // Not a failure for scripts/bench, which runs every benchmark.
    std::cerr << "bench_X11Bench: skipped, DISPLAY is unset; run it on a desktop of scripts/desktop-session\n";
    return 0;
  }
  std::string why;
  Desktop d;
  d.session = x11::X11Session::open(display, why);
  if (!d.session) {
    std::cerr << "bench_X11Bench: " << why << "\n";
    return 2;
  }
  d.displays = std::make_shared<x11::X11Displays>(d.session);
  d.windows = std::make_shared<x11::X11Windows>(d.session);
  d.workspace = std::make_shared<x11::X11Workspace>(d.session, x11::X11Workspace::Options{});
  d.access = std::make_unique<AccessibilityAccess>(d.windows);
  desktop = &d;
  // Counted before any app is started, so that the waits can ask for this number plus the windows
  // they expect.
  d.base = d.windowCount();
  const std::size_t before = d.base;
  for (int i = 0; i < 10; ++i)
    d.start({"--id", "org.ambrix.Bench" + std::to_string(i), "--title", "Bench " + std::to_string(i), "--windows", "5",
             "--at", std::to_string(100 + 20 * i) + ",100"});
  // Nothing is measured until all 50 windows are there, or the listing would vary with how fast
  // the apps start.
  if (!d.waitForWindows(before + 50)) {
    std::cerr << "bench_X11Bench: the benchmark's apps did not open their windows\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
