// Encoding and decoding control-link frames: the smallest (ping), a typical introduction
// (helloReply with four displays) and a large list (windows reply with 200 windows).

#include "link/control/Wire.hpp"

#include <benchmark/benchmark.h>

using namespace ambrix;

namespace {

Message pingMessage() { return Message{1, 7, Request::Ping{}}; }

Message helloReplyMessage() {
  HelloReply reply{"0.1.0", "Studio Mac", true, {}, std::vector<std::string>(HelperFeature::all.begin(), HelperFeature::all.end()),
                   false};
  // The four displays stand side by side without gaps: id 3 starts at x = 1512 × 2 = 3024 in the
  // first rectangle and at 6048 in the last, which counts at twice the scale.
  for (std::uint32_t id = 1; id <= 4; ++id)
    reply.displays.push_back(DisplayInfo{id, "Display " + std::to_string(id), id == 1, id > 2,
                                         Rect(1512.0 * (id - 1), 0, 1512, 982), Size{3024, 1964}, 2,
                                         Rect(3024.0 * (id - 1), 0, 3024, 1964)});
  return Message{1, 1, Reply::HelloReply{reply}};
}

Message windowsMessage() {
  std::vector<WindowInfo> windows;
  // The remainders vary the entries while keeping the message the same on every run: 17 app names,
  // each used 11 or 12 times, and no value in the last field for the 67 ids divisible by 3. Odd
  // ids give a fractional x, such as 10.5 for id 1.
  for (std::uint32_t id = 0; id < 200; ++id)
    windows.push_back(WindowInfo{1000 + id, "App " + std::to_string(id % 17), "com.example.app" + std::to_string(id % 17),
                                 "Document " + std::to_string(id) + " — edited", Rect(10.5 * id, 25, 800, 600.25),
                                 id % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(id % 3)});
  return Message{1, 2, Reply::Windows{windows}};
}

void encodeBench(benchmark::State& state, const Message& message) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = Wire::encode(message);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  // Every pass encodes the same message, so the size of the last frame stands for all of them in
  // the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["frameBytes"] = static_cast<double>(bytes);
}

void decodeBench(benchmark::State& state, const Message& message) {
  auto frame = Wire::encode(message);
  // The decoder takes the envelope without the frame's header. The span only points into the
  // frame, so the frame must live through the loop. Throughput below counts the envelope alone,
  // while frameBytes gives the whole frame.
  std::span<const std::uint8_t> envelope = std::span(frame).subspan(Wire::headerLength);
  for (auto _ : state) {
    Message decoded = Wire::decode(envelope);
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelope.size()));
  state.counters["frameBytes"] = static_cast<double>(frame.size());
}

}  // namespace

// The message expression runs each time the benchmark function is called, before its timing loop,
// so building the message is not measured. The temporary lives until that call returns, which is
// what lets the functions take it by reference.
BENCHMARK_CAPTURE(encodeBench, ping, pingMessage());
BENCHMARK_CAPTURE(decodeBench, ping, pingMessage());
BENCHMARK_CAPTURE(encodeBench, helloReply4Displays, helloReplyMessage());
BENCHMARK_CAPTURE(decodeBench, helloReply4Displays, helloReplyMessage());
BENCHMARK_CAPTURE(encodeBench, windows200, windowsMessage());
BENCHMARK_CAPTURE(decodeBench, windows200, windowsMessage());

BENCHMARK_MAIN();
