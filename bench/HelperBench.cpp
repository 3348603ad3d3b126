// A device's display round trip through the whole helper on a simulated Mac: `createDisplay`,
// `moveWindow` of one window onto it, `removeDisplay`, each a request over TLS on loopback that
// the helper model serves on its main loop. Once with the display pauses the helper really
// waits (so the figure is what a device sees) and once with no pauses (so what is left is the
// helper's own cost: the link, the model, the mover and the simulated system).
//
// Moving a window and putting it back each write the moved-window record with an fsync, so on a
// disk the no-pause figure carries that cost and its tail; TMPDIR on a tmpfs leaves it out.
//
// The main loop runs on a thread of its own here, and the benchmark thread waits for each reply
// on a future, so no polling granularity enters the figures.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AmbrixHelper/model/HelperModel.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "link/control/AmbrixLinkClient.hpp"

using namespace ambrix;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr Rect notesFrame{200, 150, 700, 500};

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A helper model on a simulated Mac with two apps, its main loop on its own thread, and one
// connected device that has said hello.
class Rig {
 public:
  explicit Rig(VirtualDisplaysTiming timing) {
    mac_ = SimulatedMac::Builder()
               .trusted(true)
               .app(SimulatedApplication::regular(501, "com.apple.Notes", "Notes")
                        .withWindow(SimulatedWindow::standard(11, "Shopping", notesFrame)))
               .app(SimulatedApplication::regular(502, "com.apple.Safari", "Safari")
                        .withWindow(SimulatedWindow::standard(21, "Start", {40, 60, 1000, 800})))
               .frontmost(501)
               .build();
    loopThread_ = std::thread([this] { loop_.run(); });

    HelperModel::Options options;
    options.port = 0;
    options.displayTiming = timing;
    options.tailscaleAddress = [] { return std::optional<std::string>(); };
    // The periodic timers would only add noise to a round trip.
    options.reachabilityInterval = 3600;
    options.housekeepingInterval = 3600;
    model_ = loop_.sync([&] { return HelperModel::make(mac_->platform(), loop_.executor(), nullptr, options); });

    const auto port = loop_.sync([&] { return model_->server()->portFor("127.0.0.1"); });
    const auto key = loop_.sync([&] { return model_->pairingKey(); });
    client_ = std::make_unique<AmbrixLinkClient>("127.0.0.1", port.value(), key);
    client_->connect(5s).get();
    client_->hello(Hello{"1.0", "iPad13,4", {1194, 834}, 2, Orientation::landscape}).get();
  }

  ~Rig() {
    client_.reset();
    loop_.sync([&] { model_->cleanUp(); });
    // Let the session's end and the clean-up's tasks finish before the model goes.
    std::this_thread::sleep_for(50ms);
    loop_.sync([&] { model_.reset(); });
    loop_.stop();
    loopThread_.join();
  }

  AmbrixLinkClient& client() { return *client_; }
  // Where window 11 is now, read on the main loop.
  Rect notesNow() {
    return loop_.sync([&] { return mac_->apps().window(501, 11)->frame; });
  }
  std::size_t helperDisplays() {
    return loop_.sync([&] { return model_->snapshot().displays.size(); });
  }

 private:
  std::unique_ptr<SimulatedMac> mac_;
  MainLoop loop_;
  std::thread loopThread_;
  std::shared_ptr<HelperModel> model_;
  std::unique_ptr<AmbrixLinkClient> client_;
};

void displayRoundTrip(benchmark::State& state, VirtualDisplaysTiming timing) {
  Rig rig(timing);
  std::vector<double> creates, moves, removes, totals;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto display = rig.client().createDisplay(1194, 834, 2).get();
    const auto created = Clock::now();
    const auto window = rig.client().moveWindow(11, display.id, true).get();
    const auto moved = Clock::now();
    rig.client().removeDisplay(display.id).get();
    const auto end = Clock::now();
    if (window.displayID != display.id) {
      state.SkipWithError("the window did not land on the new display");
      return;
    }
    creates.push_back(std::chrono::duration<double, std::milli>(created - start).count());
    moves.push_back(std::chrono::duration<double, std::milli>(moved - created).count());
    removes.push_back(std::chrono::duration<double, std::milli>(end - moved).count());
    totals.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  // Every round trip must leave the Mac as it found it, or later ones measure something else.
  if (rig.helperDisplays() != 0 || rig.notesNow() != notesFrame) {
    state.SkipWithError("a round trip left a display or a moved window behind");
    return;
  }
  state.counters["create_ms"] = median(creates);
  state.counters["move_ms"] = median(moves);
  state.counters["remove_ms"] = median(removes);
  state.counters["total_ms"] = median(totals);
  state.counters["total_p90_ms"] = percentile(totals, 0.9);
  state.counters["total_max_ms"] = percentile(totals, 1.0);
  // Client, link, model and simulated system together: all of them live in this process.
  state.counters["cpu_ms_per_trip"] = cpu * 1e3 / static_cast<double>(totals.size());
}

void BM_DisplayRoundTrip_DefaultPauses(benchmark::State& state) {
  displayRoundTrip(state, VirtualDisplaysTiming{});
}

void BM_DisplayRoundTrip_NoPauses(benchmark::State& state) {
  displayRoundTrip(state, VirtualDisplaysTiming{0ms, 0ms, 0ms});
}

// The same requests' floor: a ping on the same link, so the three requests' own cost can be
// told apart from the three TLS round trips they ride on.
void BM_PingOnTheSameLink(benchmark::State& state) {
  Rig rig(VirtualDisplaysTiming{0ms, 0ms, 0ms});
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    rig.client().ping().get();
    samples.push_back(millisecondsSince(start));
  }
  state.counters["ping_ms"] = median(samples);
}

}  // namespace

BENCHMARK(BM_DisplayRoundTrip_DefaultPauses)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayRoundTrip_NoPauses)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingOnTheSameLink)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
