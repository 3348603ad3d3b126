// A flood of connections that never handshake, against the control server under the common
// 1024-descriptor limit and under a raised one: how long a device waits for its ping meanwhile (a fresh device that
// connects and pings, as `ambrix ping` does, and one that was connected before), and how much of
// the server's resident memory the flood leaves behind once it is over.
//
// The flood comes from a forked child (forked before the server's threads exist) on another
// loopback address, 127.0.0.2, so that it holds its own 10 000 descriptors; run it inside a
// network namespace (`unshare --net`, then `ip link set lo up`).

#include "link/control/AmbrixLinkClient.hpp"
#include "link/control/AmbrixLinkServer.hpp"
#include "link/pairing/PairingKey.hpp"
#include "link/transport/DescriptorLimit.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int floodSize = 10000;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The child: opens `floodSize` TCP connections from 127.0.0.2 to the port it is told, says
// nothing on any of them, reports how many it opened, and holds them until told to let go.
[[noreturn]] void flood(int portPipe, int donePipe, int releasePipe) {
  ambrix::raiseDescriptorLimit();
  std::uint16_t port = 0;
  if (read(portPipe, &port, sizeof port) != sizeof port) _exit(1);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  remote.sin_port = htons(port);
  std::vector<int> sockets;
  for (int i = 0; i < floodSize; ++i) {
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (descriptor < 0) break;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(descriptor);
      break;
    }
    connect(descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    sockets.push_back(descriptor);
  }
  int opened = static_cast<int>(sockets.size());
  if (write(donePipe, &opened, sizeof opened) != sizeof opened) _exit(1);
  char ignored;
  while (read(releasePipe, &ignored, 1) > 0) {
  }
  for (int descriptor : sockets) close(descriptor);
  _exit(0);
}

struct Latencies {
  std::vector<double> values;
  void add(double value) { values.push_back(value); }
  double percentile(double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
  }
  double max() { return values.empty() ? -1 : *std::max_element(values.begin(), values.end()); }
};

void BM_Flood_PingDuringAndMemoryAfter(benchmark::State& state) {
  for (auto _ : state) {
    const ambrix::PairingKey key = ambrix::PairingKey::generate();
    int portPipe[2], donePipe[2], releasePipe[2];
    if (pipe(portPipe) != 0 || pipe(donePipe) != 0 || pipe(releasePipe) != 0) {
      state.SkipWithError("no pipes");
      break;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(portPipe[1]);
      close(donePipe[0]);
      close(releasePipe[1]);
      flood(portPipe[0], donePipe[1], releasePipe[0]);
    }
    close(portPipe[0]);
    close(donePipe[1]);
    close(releasePipe[0]);

    // The server runs under the limit most systems start programs with (argument 0), or with
    // it raised to the hard limit as the helper does at start (argument 1).
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit original = limit;
    limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (state.range(0) == 1) ambrix::raiseDescriptorLimit();
    state.counters["descriptor_limit"] = static_cast<double>(
        [] { rlimit now{}; getrlimit(RLIMIT_NOFILE, &now); return now.rlim_cur; }());
    {
      ambrix::AmbrixLinkServer server(
          key, 0, std::chrono::seconds(60),
          [](std::shared_ptr<ambrix::LinkSession>, ambrix::Request) -> asio::awaitable<ambrix::Reply> {
            co_return ambrix::Reply::Done{};
          });
      server.listen({"127.0.0.1"});
      const std::uint16_t port = server.portFor("127.0.0.1").value();

      ambrix::AmbrixLinkClient connected("127.0.0.1", port, key);
      connected.connect(std::chrono::seconds(5)).get();
      // Warm up: a few fresh devices, so that what stays allocated for them is in "before".
      for (int i = 0; i < 20; ++i) {
        ambrix::AmbrixLinkClient device("127.0.0.1", port, key);
        device.connect(std::chrono::seconds(5)).get();
        device.ping().get();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const long before = residentBytes();

      if (write(portPipe[1], &port, sizeof port) != sizeof port) state.SkipWithError("child gone");
      const auto floodStart = Clock::now();
      Latencies fresh, established;
      int failures = 0;
      std::atomic<bool> flooded{false};
      int opened = 0;
      std::thread waiter([&] {
        if (read(donePipe[0], &opened, sizeof opened) != sizeof opened) opened = 0;
        flooded = true;
      });
      // Ping while the flood comes in and for a second after all of it is in.
      Clock::time_point floodedAt{};
      long peak = before;
      while (true) {
        if (flooded && floodedAt == Clock::time_point{}) floodedAt = Clock::now();
        peak = std::max(peak, residentBytes());
        if (floodedAt != Clock::time_point{} && Clock::now() - floodedAt > std::chrono::seconds(1)) break;
        try {
          auto start = Clock::now();
          connected.ping().get();
          established.add(millisecondsSince(start));
          start = Clock::now();
          ambrix::AmbrixLinkClient device("127.0.0.1", port, key);
          device.connect(std::chrono::seconds(15)).get();
          device.ping().get();
          fresh.add(millisecondsSince(start));
        } catch (const std::exception&) {
          ++failures;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      waiter.join();
      const double floodSeconds = std::chrono::duration<double>(floodedAt - floodStart).count();
      close(releasePipe[1]);
      waitpid(child, nullptr, 0);
      // The flood's pending handshakes see their peers go and end; then the memory goes back.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const long after = residentBytes();

      state.counters["flood_connections"] = opened;
      state.counters["flood_seconds"] = floodSeconds;
      state.counters["fresh_ping_ms_median"] = fresh.percentile(0.5);
      state.counters["fresh_ping_ms_max"] = fresh.max();
      state.counters["fresh_pings"] = static_cast<double>(fresh.values.size());
      state.counters["connected_ping_ms_median"] = established.percentile(0.5);
      state.counters["connected_ping_ms_max"] = established.max();
      state.counters["ping_failures"] = failures;
      state.counters["rss_before_MB"] = static_cast<double>(before) / 1e6;
      state.counters["rss_peak_MB"] = static_cast<double>(peak) / 1e6;
      state.counters["rss_after_MB"] = static_cast<double>(after) / 1e6;
      state.counters["rss_growth_MB"] = static_cast<double>(after - before) / 1e6;
      connected.disconnect();
    }
    setrlimit(RLIMIT_NOFILE, &original);
    close(portPipe[1]);
    close(donePipe[0]);
  }
}

}  // namespace

BENCHMARK(BM_Flood_PingDuringAndMemoryAfter)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
