// Devices connected to a running helper: N control-link clients connect to the helper's port,
// say hello and stay connected (their own keep-alive pings every few seconds) for a set time,
// while something outside watches the helper process. scripts/bench-helper starts the helper
// and reads its memory and CPU time around this program.
//
// Configured from the environment, since the helper and its key come from outside:
//   AMBRIX_BENCH_PAIRING_URL       the pairing URL (`ambrix-helper pairing --url`), or
//   AMBRIX_BENCH_KEY_TEXT_FILE     a file holding the key's text form
//   AMBRIX_BENCH_HOST              default 127.0.0.1
//   AMBRIX_BENCH_PORT              default the pairing URL's port, else 5960
//   AMBRIX_BENCH_DEVICES           how many devices, default 50
//   AMBRIX_BENCH_HOLD_SECONDS      how long they stay connected, default 20
//   AMBRIX_BENCH_READY_FILE        written once every device is connected and has said hello
// Without a key the benchmark is skipped, so a run of every benchmark passes over it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/control/AmbrixLinkClient.hpp"
#include "common/AtomicFile.hpp"
#include "link/pairing/PairingCode.hpp"
#include "link/pairing/PairingKey.hpp"

using namespace ambrix;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

long environmentNumber(const char* name, long fallback) {
  const auto text = environment(name);
  if (!text) return fallback;
  try {
    return std::stol(*text);
  } catch (const std::exception&) {
    return fallback;
  }
}

struct Target {
  PairingKey key;
  std::string host;
  std::uint16_t port;
};

// The helper to connect to, or the reason there is none.
std::optional<Target> target(std::string& problem) {
  std::optional<PairingCode> code;
  if (auto url = environment("AMBRIX_BENCH_PAIRING_URL")) {
    code = PairingCode::parse(*url);
    if (!code) problem = "AMBRIX_BENCH_PAIRING_URL is not a pairing URL";
  } else if (auto file = environment("AMBRIX_BENCH_KEY_TEXT_FILE")) {
    const auto text = readFile(*file);
    if (auto key = text ? PairingKey::fromText(*text) : std::nullopt) {
      code = PairingCode{*key, std::nullopt, PairingCode::defaultPort, std::nullopt};
    } else {
      problem = "AMBRIX_BENCH_KEY_TEXT_FILE holds no key text";
    }
  } else {
    problem = "set AMBRIX_BENCH_PAIRING_URL or AMBRIX_BENCH_KEY_TEXT_FILE to a running helper's key";
  }
  if (!code) return std::nullopt;
  const long port = environmentNumber("AMBRIX_BENCH_PORT", code->port);
  if (port <= 0 || port > 65535) {
    problem = "AMBRIX_BENCH_PORT is not a port";
    return std::nullopt;
  }
  return Target{code->key, environment("AMBRIX_BENCH_HOST").value_or("127.0.0.1"), static_cast<std::uint16_t>(port)};
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ConnectedDevices(benchmark::State& state) {
  std::string problem;
  const auto helper = target(problem);
  if (!helper) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const long devices = environmentNumber("AMBRIX_BENCH_DEVICES", 50);
  const auto hold = std::chrono::seconds(environmentNumber("AMBRIX_BENCH_HOLD_SECONDS", 20));
  const auto readyFile = environment("AMBRIX_BENCH_READY_FILE");
  if (devices < 1) {
    state.SkipWithError("AMBRIX_BENCH_DEVICES must be at least 1");
    return;
  }

  for (auto _ : state) {
    std::atomic<int> dropped{0};
    std::vector<std::unique_ptr<AmbrixLinkClient>> clients;
    for (long i = 0; i < devices; ++i) {
      clients.push_back(std::make_unique<AmbrixLinkClient>(helper->host, helper->port, helper->key));
      clients.back()->setOnDisconnect([&dropped](std::exception_ptr) { ++dropped; });
    }

    // All devices at once, as after a network change when every device reconnects.
    const auto start = Clock::now();
    std::vector<std::future<void>> connecting;
    for (auto& client : clients) connecting.push_back(client->connect(10s));
    try {
      for (auto& connected : connecting) connected.get();
    } catch (const std::exception& error) {
      state.SkipWithError((std::string("a device could not connect: ") + error.what()).c_str());
      return;
    }
    const double connectMs = millisecondsSince(start);
    std::vector<std::future<HelloReply>> greeting;
    for (long i = 0; i < devices; ++i) {
      greeting.push_back(clients[static_cast<std::size_t>(i)]->hello(
          Hello{"1.0", "iPad13," + std::to_string(i % 20 + 1), {1194, 834}, 2, Orientation::landscape}));
    }
    try {
      for (auto& greeted : greeting) greeted.get();
    } catch (const std::exception& error) {
      state.SkipWithError((std::string("a hello failed: ") + error.what()).c_str());
      return;
    }
    const double readyMs = millisecondsSince(start);
    if (readyFile) writeFileAtomically(*readyFile, std::to_string(devices) + "\n");

    std::this_thread::sleep_for(hold);

    // Every device still there answers one ping more; each is timed on its own.
    std::vector<double> pings;
    int open = 0;
    for (auto& client : clients) {
      if (!client->isConnected()) continue;
      ++open;
      const auto pingStart = Clock::now();
      try {
        client->ping().get();
        pings.push_back(millisecondsSince(pingStart));
      } catch (const std::exception&) {
      }
    }
    state.counters["devices"] = static_cast<double>(devices);
    state.counters["connect_all_ms"] = connectMs;
    state.counters["hello_all_ms"] = readyMs;
    state.counters["open_at_end"] = open;
    state.counters["dropped"] = dropped.load();
    state.counters["ping_median_ms"] = percentile(pings, 0.5);
    state.counters["ping_max_ms"] = percentile(pings, 1.0);
    if (open != devices) state.SkipWithError("the helper dropped devices that kept pinging");
  }
}

}  // namespace

BENCHMARK(BM_ConnectedDevices)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
