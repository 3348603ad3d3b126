// Serving the icons of 24 running apps: cold (every icon drawn from a 512 × 512 image into a
// 64 × 64 PNG) and cached (the kept PNG data only), and drawing one icon by source size.

#include "AmbrixHelper/applications/IconDrawing.hpp"
#include "AmbrixHelper/applications/RunningApps.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

using namespace ambrix;

namespace {

// A gradient with a soft round edge, so that the PNG is as busy as a real icon's.
std::shared_ptr<const RGBAImage> iconImage(int size, int seed) {
  auto image = std::make_shared<RGBAImage>();
  image->width = size;
  image->height = size;
  image->pixels.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  const double r = size / 2.0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      auto* p = &image->pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4];
      const double d = std::hypot(x + 0.5 - r, y + 0.5 - r);
      // The seed shifts where the ramp starts and the mask wraps it round: 37 is odd, so the 24
      // seeds of the cold and cached runs each start red at a different value. Seed 3 starts it at
      // 111, seed 23 at 851 & 0xFF = 83.
      p[0] = static_cast<std::uint8_t>((x * 255 / size + seed * 37) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / size + seed * 11) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x ^ y) + seed) & 0xFF);
      // Opacity climbs by 64 for each pixel inwards from the circle, so the edge fades over about
      // four pixels whatever the image size. At 512 (r = 256), d = 255 gives 64, d = 252 gives
      // 256, clamped to 255, and the corners beyond the circle stay at 0.
      p[3] = static_cast<std::uint8_t>(std::clamp((r - d) * 64.0, 0.0, 255.0));
    }
  return image;
}

// Built before the timing loop, so drawing the 24 source images costs the results nothing. A
// RunningApps made from it refers to the workspace and the access object here, so the Setup has to
// outlive it.
struct Setup {
  Setup() {
    SimulatedMac::Builder builder;
    for (int i = 0; i < 24; ++i) {
      std::string id = "com.example.App" + std::to_string(i);
      builder.app(SimulatedApplication::regular(1000 + i, id, "App " + std::to_string(i)).withIcon(iconImage(512, i)));
      keys.push_back(id);
    }
    mac = builder.build();
    ax = std::make_unique<AccessibilityAccess>(mac->platform().accessibility);
  }
  std::unique_ptr<SimulatedMac> mac;
  std::unique_ptr<AccessibilityAccess> ax;
  std::vector<std::string> keys;
};

std::size_t bytesOf(const std::vector<AppIcon>& icons) {
  std::size_t total = 0;
  for (const auto& icon : icons) total += icon.png.size();
  return total;
}

void iconsCold(benchmark::State& state) {
  Setup setup;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Made anew inside the loop because a kept instance would answer from its cache after the
    // first pass. Its construction is therefore part of the measured time.
    RunningApps apps(*setup.mac->platform().workspace, *setup.ax);
    auto icons = apps.iconsFor(setup.keys);
    bytes = bytesOf(icons);
    benchmark::DoNotOptimize(icons.data());
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}

void iconsCached(benchmark::State& state) {
  Setup setup;
  RunningApps apps(*setup.mac->platform().workspace, *setup.ax);
  // This untimed first call draws and keeps the icons, so the loop below meets only kept data. It
  // also yields the byte count, which leaves the summing out of the microseconds measured.
  std::size_t bytes = bytesOf(apps.iconsFor(setup.keys));
  for (auto _ : state) {
    auto icons = apps.iconsFor(setup.keys);
    benchmark::DoNotOptimize(icons.data());
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}

void drawOne(benchmark::State& state) {
  auto image = iconImage(static_cast<int>(state.range(0)), 3);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = drawIcon(*image, RunningApps::iconPixels);
    // A drawing that fails reports 0 bytes instead of stopping the run, so a pngBytes of 0 means
    // that the time is not that of a finished PNG.
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["pngBytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(iconsCold)->Unit(benchmark::kMillisecond);
BENCHMARK(iconsCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(drawOne)->Arg(32)->Arg(128)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
