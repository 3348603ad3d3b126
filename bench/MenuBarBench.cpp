// Reading a front app's menu bar of 600 items: the whole bar (stopped by the 400-item budget),
// one top-level menu, and a slow app whose read the 0.3 s time budget ends; plus the title and
// shortcut rules that run once per item.

#include "AmbrixHelper/applications/MenuBarAccess.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"

#include <benchmark/benchmark.h>

using namespace ambrix;

namespace {

constexpr pid_t pid = 800;

// Eight menus of 75 items each (600 in all); every fifth item has a submenu of 4 items, counted
// among the 75.
std::vector<SimulatedMenuItem> bigBar() {
  std::vector<SimulatedMenuItem> bar;
  for (int m = 0; m < 8; ++m) {
    std::vector<SimulatedMenuItem> items;
    int count = 0;
    // Runs until 75 items are counted, not for a set number of titles. Five steps add 4 plain
    // items and one submenu worth 5, so 9: after i = 39 the count is 72, and i = 40 to 42 bring it
    // to 75. That gives 43 direct entries, 8 of them submenus holding 32 options.
    for (int i = 0; count < 75; ++i) {
      std::string title = "Menu " + std::to_string(m) + " item " + std::to_string(i);
      // The second test keeps a submenu from pushing the count past 75, since it adds its own
      // title and 4 options at once.
      if (i % 5 == 4 && count + 5 <= 75) {
        std::vector<SimulatedMenuItem> sub;
        for (int s = 0; s < 4; ++s) sub.push_back(SimulatedMenuItem::item(title + " option " + std::to_string(s)));
        items.push_back(SimulatedMenuItem::menu(title, std::move(sub)));
        count += 5;
      } else {
        items.push_back(SimulatedMenuItem::item(title).shortcut(std::string(1, static_cast<char>('a' + i % 26)), i % 4));
        count += 1;
      }
    }
    bar.push_back(SimulatedMenuItem::menu("Menu " + std::to_string(m), std::move(items)));
  }
  return bar;
}

struct Setup {
  explicit Setup(double callDelay = 0) {
    mac = SimulatedMac::Builder()
              .app(SimulatedApplication::regular(pid, "com.example.Big", "Big").withMenuBar(bigBar()).withCallDelay(callDelay))
              .frontmost(pid)
              .build();
    ax = std::make_unique<AccessibilityAccess>(mac->platform().accessibility);
    menus = std::make_unique<MenuBarAccess>(*mac->platform().workspace, *ax);
  }
  // Members are destroyed in reverse order, so menus goes first and mac last; keep this order, as
  // each is built from those above it.
  std::unique_ptr<SimulatedMac> mac;
  std::unique_ptr<AccessibilityAccess> ax;
  std::unique_ptr<MenuBarAccess> menus;
};

// Counts a node and everything below it, so a submenu with 4 options adds 5. It only ever turns
// partial on, so the caller must clear it first.
std::size_t countNodes(const std::vector<MenuNode>& nodes, bool& partial) {
  std::size_t count = 0;
  for (const auto& node : nodes) {
    partial = partial || node.isPartial;
    count += 1;
    if (node.submenu) count += countNodes(*node.submenu, partial);
  }
  return count;
}

void readBench(benchmark::State& state, std::optional<std::int64_t> topLevel, double callDelay) {
  // Built before the timing loop, so creating the 600 items is not measured.
  Setup setup(callDelay);
  std::size_t nodes = 0;
  bool partial = false;
  for (auto _ : state) {
    auto menus = setup.menus->readMenus(pid, topLevel);
    // Cleared on each pass so that the counters describe the last read alone. The counting itself
    // is inside the timed loop.
    partial = false;
    nodes = countNodes(menus, partial);
    benchmark::DoNotOptimize(menus.data());
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["partial"] = partial ? 1 : 0;
}

void displayTitleBench(benchmark::State& state, const std::string& title) {
  for (auto _ : state) {
    auto shown = MenuBarAccess::displayTitle(title);
    benchmark::DoNotOptimize(shown.data());
  }
}

void shortcutBench(benchmark::State& state, const std::string& cmdChar) {
  MenuElementInfo info;
  info.cmdChar = cmdChar;
  info.cmdModifiers = 1;
  for (auto _ : state) {
    auto shortcut = MenuBarAccess::shortcutOf(info);
    benchmark::DoNotOptimize(&shortcut);
  }
}

std::string longTitle() {
  std::string title;
  // The thumb and its skin tone are two code points shown as one character. Each round takes 15
  // bytes in UTF-8, 450 in all.
  for (int i = 0; i < 30; ++i) title += "Caf\u00E9 \U0001F44D\U0001F3FD ";
  return title;
}

}  // namespace

BENCHMARK_CAPTURE(readBench, wholeBar600Items, std::nullopt, 0.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readBench, oneMenuOf600Items, std::int64_t{3}, 0.0)->Unit(benchmark::kMillisecond);
// Wall-clock time is reported because waiting uses little CPU time, and the fixed iteration count
// keeps the library from choosing its own number of slow reads.
BENCHMARK_CAPTURE(readBench, wholeBarSlowApp1ms, std::nullopt, 0.001)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(readBench, oneMenuSlowApp15ms, std::int64_t{3}, 0.015)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(displayTitleBench, short, std::string("Open Recent"));
// The argument is evaluated before the benchmark function starts, so building the title is not
// timed.
BENCHMARK_CAPTURE(displayTitleBench, long150Characters, longTitle());
BENCHMARK_CAPTURE(shortcutBench, ascii, std::string("s"));
BENCHMARK_CAPTURE(shortcutBench, accented, std::string("\u00E9"));

BENCHMARK_MAIN();
