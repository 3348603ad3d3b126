// The desktop adapters against real programs: a whole-bar menu read of the GTK and Qt test
// apps with a 400-item menu, the same read of the GTK app while it is stopped (after one read
// while it ran), and the CPU a running sound capture costs while a tone plays
// (with the delay until the tone first shows in the captured buffers).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "AmbrixHelper/applications/MenuBarAccess.hpp"
#include "AmbrixHelper/platform/atspi/AtspiMenus.hpp"
#include "AmbrixHelper/platform/pulse/PulseAudio.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "DesktopDaemons.hpp"

// LeakSanitizer looks this hook up by name, hence the C linkage outside the unnamed namespace. It
// ignores leaks whose call stack passes through either library, one pattern per line.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\nleak:libdbus-1.so\n"; }

namespace {

using namespace ambrix;
using testing::DesktopDaemons;

// One session for both apps: libatspi serves one accessibility bus per process.
struct MenuSession {
  // Declared first so that it is destroyed last: the objects below go before the buses and the
  // display they were built on.
  DesktopDaemons daemons;
  bool ready = false;
  std::shared_ptr<AtspiMenus> menus;
  std::unique_ptr<AccessibilityAccess> ax;
  std::unique_ptr<SimulatedMac> mac;
  std::unique_ptr<MenuBarAccess> access;
  MenuSession() {
    // Stops at the first step that fails, leaving `ready` false, and the menu benchmarks then skip
    // themselves.
    ready = daemons.startSessionBus() && daemons.startAccessibilityBus() && daemons.ensureDisplay();
    menus = std::make_shared<AtspiMenus>();
    ax = std::make_unique<AccessibilityAccess>(menus);
    // Only its workspace is used; the menus come from the real programs through `AtspiMenus`.
    mac = SimulatedMac::Builder().build();
    access = std::make_unique<MenuBarAccess>(*mac->platform().workspace, *ax);
  }
};

MenuSession& menuSession() {
  // Built on the first menu benchmark and kept until the process exits, so a run of the sound case
  // alone starts none of it.
  static MenuSession session;
  return session;
}

void menuRead(benchmark::State& state, const char* script) {
  MenuSession& session = menuSession();
  if (!session.ready) {
    state.SkipWithError("no desktop programs");
    return;
  }
  auto& menus = session.menus;
  auto& access = *session.access;
  auto& daemons = session.daemons;
  const pid_t pid = daemons.start({"/usr/bin/python3", std::string(AMBRIX_DESKTOP_DATA) + "/" + script, "--output",
                                   (daemons.folder() / "out").string(), "--many", "400"},
                                  script);
  // The program starts asynchronously; this polls up to 15 s until its menu bar can be read, so
  // that startup stays out of the timed reads.
  DesktopDaemons::waitUntil(
      [&] { return menus->copyAttributeValue(menus->createApplication(pid), AXAttribute::menuBar).error == AXError::success; },
      std::chrono::seconds(15));
  std::size_t items = 0;
  bool partial = false;
  for (auto _ : state) {
    auto nodes = access.readMenus(pid, std::nullopt);
    // Reset on each pass, so the counters describe the last read and not a sum over all ten. Only
    // direct children of the top menus count: submenus of 400 and 3 entries give 403.
    items = 0;
    partial = false;
    for (const auto& top : nodes) {
      items += top.submenu ? top.submenu->size() : 0;
      partial = partial || top.isPartial;
    }
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["partial"] = partial ? 1 : 0;
  daemons.stop(pid);
}
// With a fixed iteration count the benchmark skips its calibration runs, each of which would start
// the program anew.
BENCHMARK_CAPTURE(menuRead, gtk, "gtk_menus.py")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(menuRead, qt, "qt_menus.py")->Unit(benchmark::kMillisecond)->Iterations(10);

// items counts the top-level menus shown; partial how many of them are partial.
void stoppedAppMenuRead(benchmark::State& state) {
  MenuSession& session = menuSession();
  if (!session.ready) {
    state.SkipWithError("no desktop programs");
    return;
  }
  auto& menus = session.menus;
  auto& daemons = session.daemons;
  const pid_t pid = daemons.start({"/usr/bin/python3", std::string(AMBRIX_DESKTOP_DATA) + "/gtk_menus.py", "--output",
                                   (daemons.folder() / "out").string(), "--many", "400"},
                                  "stopped");
  DesktopDaemons::waitUntil(
      [&] { return menus->copyAttributeValue(menus->createApplication(pid), AXAttribute::menuBar).error == AXError::success; },
      std::chrono::seconds(15));
  // Has to come before the SIGSTOP, while the program can still answer. It is not timed and its
  // result is dropped.
  session.access->readMenus(pid, std::nullopt);
  ::kill(pid, SIGSTOP);
  std::size_t tops = 0, partial = 0;
  for (auto _ : state) {
    // Declared outside the `try`, so a read that throws leaves it empty and counts as 0 menus,
    // while the time until the throw is still measured.
    std::vector<MenuNode> nodes;
    try {
      nodes = session.access->readMenus(pid, std::nullopt);
    } catch (const std::exception&) {
    }
    tops = nodes.size();
    partial = static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(), [](const MenuNode& n) { return n.isPartial; }));
  }
  ::kill(pid, SIGCONT);
  state.counters["items"] = static_cast<double>(tops);
  state.counters["partial"] = static_cast<double>(partial);
  // A stopped process handles most signals only once continued, so the SIGCONT above must come
  // before this.
  daemons.stop(pid);
}
BENCHMARK(stoppedAppMenuRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// User plus system time of all threads in this process. Child programs such as the tone player are
// not included.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void captureWhileATonePlays(benchmark::State& state) {
  DesktopDaemons daemons;
  if (!daemons.startSoundServer()) {
    state.SkipWithError("no pulseaudio");
    return;
  }
  const auto tone = daemons.folder() / "tone.raw";
  {
    // 30 s of stereo sound outlasts the wait of up to 5 s and the 5 s measurement. The enclosing
    // block closes the file, so it is fully written before the player opens it.
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 48000 * 30; ++i) {
      // The peak of 8000 / 32768 is about 0.24 of full scale, well above the 0.05 that the
      // callback below takes as sound.
      const auto s = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 48000)));
      out.write(reinterpret_cast<const char*>(&s), 2);
      out.write(reinterpret_cast<const char*>(&s), 2);
    }
  }
  auto adapters = makePulseAudio();
  asio::io_context io;
  // Keeps `io.run()` from returning while no callback is queued.
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  // The tone still gets through, because a separate process plays it.
  configuration.excludesCurrentProcessAudio = true;
  auto stream = adapters.capture->makeStream({}, configuration, nullptr);
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> heard;
  stream->addStreamOutput(
      StreamOutputType::audio,
      [&](const SampleBuffer& buffer, StreamOutputType) {
        // Read as interleaved stereo floats, hence `numSamples` * 2 values.
        const auto* samples = static_cast<const float*>(buffer.audioBufferList[0].data);
        for (std::int64_t i = 0; i < buffer.numSamples * 2; ++i)
          if (std::fabs(samples[i]) > 0.05f) {
            std::lock_guard lock(mutex);
            // Keeps the first arrival only. The lock is needed because this runs on the `io`
            // thread while the benchmark thread polls `heard`.
            if (!heard) heard = std::chrono::steady_clock::now();
            break;
          }
      },
      io.get_executor());
  stream->startCapture(nullptr);
  // Taken after the capture was asked to start and before the player is launched, so the delay
  // includes the player's own startup and latency.
  const auto played = std::chrono::steady_clock::now();
  daemons.start({"pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
                 tone.string()},
                "tone");
  DesktopDaemons::waitUntil([&] { std::lock_guard lock(mutex); return heard.has_value(); }, std::chrono::seconds(5));
  // Stays 0 when no sound arrived within the 5 s wait.
  double onset = 0;
  {
    std::lock_guard lock(mutex);
    if (heard) onset = std::chrono::duration<double, std::milli>(*heard - played).count();
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double startCpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    cpu += cpuSeconds() - startCpu;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  stream->stopCapture(nullptr);
  // The order matters: `io.run()` can return only once the guard is gone, so joining first would
  // hang. After the join no callback can touch the locals it captured by reference.
  work.reset();
  thread.join();
  // For example, 0.1 s of CPU time over a 5 s wait is 2 percent.
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.counters["first_sound_ms"] = onset;
}
// The loop mostly sleeps and so uses little CPU time; a calibrated count would repeat the 5 s wait
// many times.
BENCHMARK(captureWhileATonePlays)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
