// The audio link over TLS on loopback: packets through the server's `send` to 1, 8 and 32
// listening clients, the latency from `send` to the client's packet callback, the same latency
// for a floor of plain TCP writes, and the cost of one jitter-buffer write and read.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/audio/AudioJitterBuffer.hpp"
#include "link/audio/AudioLinkClient.hpp"
#include "link/audio/AudioLinkServer.hpp"
#include "link/audio/AudioWire.hpp"
#include "link/pairing/PairingKey.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ambrix;

namespace {

using Clock = std::chrono::steady_clock;

const AudioHello hello{1, {AudioWireCodec::aacELD, AudioWireCodec::pcm16}, "bench"};
// The helper's AAC-ELD stream: 480 frames at 48 kHz (10 ms), about 120 bytes at 96 kbit/s.
const AudioStreamFormat eldFormat{AudioWireCodec::aacELD, 48000, 2, 480, {0x11, 0x90}};
constexpr std::size_t eldPayload = 120;

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

template <class Pred>
void waitUntil(Pred done) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > end) throw std::runtime_error("audio link bench: timed out");
    std::this_thread::yield();
  }
}

// The delivery times of packets sent one at a time to `count` receivers, each of which stores
// its latest arrival before counting it. Which delivery each pair of counters times:
//   first  the receiver that connected first;
//   last   the receiver that connected last;
//   all    the slowest receiver of each packet: the time until every receiver has it.
// With one receiver the three are the same.
struct Deliveries {
  explicit Deliveries(int count)
      : count(count),
        received(static_cast<std::size_t>(count)),
        latest(static_cast<std::size_t>(count)) {}

  void arrived(int receiver) {
    latest[static_cast<std::size_t>(receiver)].store(Clock::now().time_since_epoch().count(),
                                                     std::memory_order_relaxed);
    received[static_cast<std::size_t>(receiver)].fetch_add(1, std::memory_order_release);
  }

  // Waits until every receiver has `total` packets.
  void waitFor(std::uint64_t total) const {
    waitUntil([&] {
      return std::all_of(received.begin(), received.end(),
                         [total](const auto& counter) { return counter.load() >= total; });
    });
  }

  // Waits until every receiver has `total` packets, then notes the delivery times of the last
  // one, sent at `sent`.
  void record(Clock::time_point sent, std::uint64_t total) {
    waitFor(total);
    auto micros = [&](int receiver) {
      const Clock::time_point at(Clock::duration(
          latest[static_cast<std::size_t>(receiver)].load(std::memory_order_relaxed)));
      return std::chrono::duration<double, std::micro>(at - sent).count();
    };
    double slowest = 0;
    for (int i = 0; i < count; ++i) slowest = std::max(slowest, micros(i));
    first.push_back(micros(0));
    last.push_back(micros(count - 1));
    all.push_back(slowest);
  }

  void report(benchmark::State& state) const {
    state.counters["first_p50_us"] = percentile(first, 0.5);
    state.counters["first_p99_us"] = percentile(first, 0.99);
    state.counters["last_p50_us"] = percentile(last, 0.5);
    state.counters["last_p99_us"] = percentile(last, 0.99);
    state.counters["all_p50_us"] = percentile(all, 0.5);
    state.counters["all_p99_us"] = percentile(all, 0.99);
  }

  const int count;
  std::vector<std::atomic<std::uint64_t>> received;
  std::vector<std::atomic<Clock::rep>> latest;
  std::vector<double> first, last, all;
};

// A server on loopback with `count` connected, listening clients that count their packets.
struct Link {
  Link(int count, double maxQueued)
      : key(PairingKey::generate()),
        server(key, 0, std::chrono::seconds(60), durationOfSeconds(maxQueued)),
        deliveries(count) {
    server.listen({"127.0.0.1"});
    const auto port = server.portFor("127.0.0.1").value();
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<AudioLinkClient>("127.0.0.1", port, key, hello, std::chrono::seconds(60));
      client->onPacket = [this, i](const AudioPacket&) { deliveries.arrived(i); };
      std::promise<std::exception_ptr> done;
      client->connect(std::chrono::seconds(10), [&done](std::exception_ptr error) { done.set_value(error); });
      if (auto error = done.get_future().get()) std::rethrow_exception(error);
      clients.push_back(std::move(client));
    }
    waitUntil([&] { return server.listenerCount() == count; });
    server.setFormat(eldFormat);
  }

  PairingKey key;
  AudioLinkServer server;
  Deliveries deliveries;
  std::vector<std::unique_ptr<AudioLinkClient>> clients;
};

// Packets per second through `send`, delivered to every client. Sent in bursts of 64, each
// burst waiting until every client has it, with a queue limit large enough that nothing drops.
void BM_ServerSend(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Link link(count, 10.0);
  const std::vector<std::uint8_t> payload(eldPayload, 0x5A);
  std::uint32_t sequence = 0;
  constexpr int burst = 64;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      link.server.send(sequence, std::uint64_t{sequence} * 480, payload);
      ++sequence;
    }
    link.deliveries.waitFor(sequence);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sequence));
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(sequence), benchmark::Counter::kIsRate);
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(sequence) * count, benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(link.server.droppedPackets());
  for (auto& client : link.clients) client->disconnect();
}
BENCHMARK(BM_ServerSend)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// From `send` on the server to the packet's arrival in the listening clients' callbacks, one
// packet at a time (the next once every client has the one before), with 1, 8 and 32 clients
// listening; 10000 packets each, so that a p99 stands on 100 of them.
void BM_SendToCallbackLatency(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Link link(count, 0.3);
  const std::vector<std::uint8_t> payload(eldPayload, 0x5A);
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    link.server.send(sequence, std::uint64_t{sequence} * 480, payload);
    ++sequence;
    link.deliveries.record(sent, sequence);
  }
  link.deliveries.report(state);
  state.counters["dropped"] = static_cast<double>(link.server.droppedPackets());
  for (auto& client : link.clients) client->disconnect();
}
BENCHMARK(BM_SendToCallbackLatency)->Arg(1)->Arg(8)->Arg(32)->Iterations(10000)->UseRealTime();

// The floor under that latency on this machine: no TLS, no framing, no threads of the sender's.
// The benchmark's thread writes a packet's bytes (as many as one of the link's sealed packet
// records) to each of `count` loopback TCP connections in turn, with blocking send(2); each
// receiver has a thread of its own that waits in epoll_wait and reads, as a client's queue does.
// On loopback a write also runs the receiving end's TCP and wakes its thread, so what one write
// costs the sender (write_us) is most of what the link's I/O threads pay per listener.
class PlainFanOut {
 public:
  // `count` connections, each carrying records of `recordSize` bytes.
  PlainFanOut(int count, std::size_t recordSize) : deliveries(count), recordSize_(recordSize) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, count) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("plain fan-out: cannot listen");
    }
    for (int i = 0; i < count; ++i) {
      const int receiving = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(receiving, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("plain fan-out: cannot connect");
      }
      const int sending = accept(listener, nullptr, nullptr);
      const int on = 1;
      setsockopt(sending, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      senders_.push_back(sending);
      receivers_.push_back(receiving);
    }
    close(listener);
    for (int i = 0; i < count; ++i) readers_.emplace_back([this, i] { read(i); });
  }
  PlainFanOut(const PlainFanOut&) = delete;
  PlainFanOut& operator=(const PlainFanOut&) = delete;
  ~PlainFanOut() {
    for (int fd : senders_) shutdown(fd, SHUT_RDWR);
    for (auto& reader : readers_) reader.join();
    for (int fd : senders_) close(fd);
    for (int fd : receivers_) close(fd);
  }

  void sendToAll(std::span<const std::uint8_t> bytes) {
    for (int fd : senders_) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("plain fan-out: short write");
      }
    }
  }

  Deliveries deliveries;

 private:
  // Counts each whole record read as a packet.
  void read(int receiver) {
    const int fd = receivers_[static_cast<std::size_t>(receiver)];
    const int poller = epoll_create1(0);
    epoll_event interest{EPOLLIN, {}};
    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
    std::vector<std::uint8_t> buffer(4096);
    std::size_t partial = 0;
    for (;;) {
      epoll_event ready{};
      if (epoll_wait(poller, &ready, 1, -1) < 0) continue;
      const ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
      if (count <= 0) break;
      partial += static_cast<std::size_t>(count);
      for (; partial >= recordSize_; partial -= recordSize_) deliveries.arrived(receiver);
    }
    close(poller);
  }

  const std::size_t recordSize_;
  std::vector<int> senders_, receivers_;
  std::vector<std::thread> readers_;
};

void BM_Floor_PlainFanOutLatency(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // A sealed packet record: the frame, then the TLS record's 5-byte header and 16-byte tag.
  const auto frame =
      AudioWire::encode(AudioPacket{0, 0, std::vector<std::uint8_t>(eldPayload, 0x5A)});
  const std::vector<std::uint8_t> record(frame.size() + 21, 0x5A);
  PlainFanOut fanOut(count, record.size());
  std::uint64_t sent = 0;
  double writing = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    fanOut.sendToAll(record);
    writing += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    fanOut.deliveries.record(start, ++sent);
  }
  fanOut.deliveries.report(state);
  state.counters["write_us"] = writing / static_cast<double>(sent) / count;
}
BENCHMARK(BM_Floor_PlainFanOutLatency)->Arg(1)->Arg(8)->Arg(32)->Iterations(10000)->UseRealTime();

// The device's playout buffer: 2 channels at 48 kHz with the usual durations; 10 ms per call.
AudioJitterBuffer deviceBuffer() { return AudioJitterBuffer(2, 48000, 0.04, 0.2, 0.12, 0.02); }
constexpr std::int64_t framesPerCall = 480;

void BM_JitterBufferWrite(benchmark::State& state) {
  auto buffer = deviceBuffer();
  const std::vector<float> samples(framesPerCall * 2, 0.25f);
  // Steady state: the buffer sits between target and maximum and trims itself when full.
  for (auto _ : state) buffer.write(samples);
  state.SetItemsProcessed(state.iterations() * framesPerCall);
  state.counters["dropped_frames"] = static_cast<double>(buffer.stats().droppedFrames);
}
BENCHMARK(BM_JitterBufferWrite);

void BM_JitterBufferRead(benchmark::State& state) {
  auto buffer = deviceBuffer();
  const std::vector<float> refill(9000 * 2, 0.25f);
  std::vector<float> out(framesPerCall * 2);
  buffer.write(refill);
  for (auto _ : state) {
    if (buffer.stats().bufferedFrames < framesPerCall) {
      state.PauseTiming();
      buffer.write(refill);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(buffer.read(out, framesPerCall));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * framesPerCall);
  state.counters["underruns"] = static_cast<double>(buffer.stats().underruns);
}
BENCHMARK(BM_JitterBufferRead);

// A writer and a render thread sharing the buffer, as on the device: the cost of a read while
// another thread writes.
void BM_JitterBufferReadWhileWriting(benchmark::State& state) {
  auto buffer = deviceBuffer();
  std::atomic<bool> running{true};
  std::thread writer([&] {
    const std::vector<float> samples(framesPerCall * 2, 0.25f);
    while (running.load(std::memory_order_relaxed)) {
      if (buffer.stats().bufferedFrames < 4000) buffer.write(samples);
      std::this_thread::yield();
    }
  });
  std::vector<float> out(framesPerCall * 2);
  for (auto _ : state) benchmark::DoNotOptimize(buffer.read(out, framesPerCall));
  running = false;
  writer.join();
  state.SetItemsProcessed(state.iterations() * framesPerCall);
}
BENCHMARK(BM_JitterBufferReadWhileWriting)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
