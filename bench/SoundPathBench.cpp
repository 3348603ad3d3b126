// The sound path end to end on the simulated Mac: a click in silence from the simulated sound
// source, through the capture, the helper's packet encoder and the audio-link server, over TLS on
// loopback to AudioLinkClient, AudioPacketDecoder and the device's AudioJitterBuffer (40 ms
// target), read by a steady 10 ms render clock. Each click is timed where it passes:
//   capture   from the click entering the capture (its place in the captured buffer) to the
//             helper's samples handler;
//   coding    to the send of the first packet whose decoded sound holds it (the encoder's
//             lookahead and both codec delays are here);
//   link      to the client's packet callback;
//   decode    to its write into the jitter buffer;
//   jitter    to the render read that takes it out;
// helper = capture + coding (the helper's own share), total = all of them. codec_delay_ms is the
// encoder and decoder delay alone, from one impulse coded offline.

#include <benchmark/benchmark.h>

#include "AmbrixHelper/platform/simulated/SimulatedDisplays.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedScreenCapture.hpp"
#include "AmbrixHelper/platform/simulated/SoundSource.hpp"
#include "AmbrixHelper/sound/SystemAudioCapture.hpp"
#include "link/audio/AudioJitterBuffer.hpp"
#include "link/audio/AudioLinkClient.hpp"
#include "link/audio/AudioLinkServer.hpp"
#include "link/audio/AudioPacketDecoder.hpp"
#include "link/audio/AudioPacketEncoder.hpp"
#include "link/concurrency/SerialQueue.hpp"
#include "link/pairing/PairingKey.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ambrix;

namespace {

using Clock = std::chrono::steady_clock;

// Not a whole number of capture buffers, so that the clicks fall all over the buffers.
constexpr double clickInterval = 0.2037;
constexpr float threshold = 0.05f;
constexpr auto runFor = std::chrono::seconds(6);

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

double mean(const std::vector<double>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (double v : samples) sum += v;
  return sum / static_cast<double>(samples.size());
}

bool holdsClick(std::span<const float> samples) {
  return std::any_of(samples.begin(), samples.end(), [](float v) { return std::fabs(v) > threshold; });
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The times one stage saw clicks, one per click: a stage that sees a click's sound spread over
// neighbouring runs counts it once.
class Sightings {
 public:
  void saw(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (!times_.empty() && at - times_.back() < std::chrono::duration<double>(clickInterval / 2)) return;
    times_.push_back(at);
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

AudioPacketEncoder makeEncoder(AudioWireCodec codec) {
  // As the helper codes its stream.
  if (codec == AudioWireCodec::aacELD) return AudioPacketEncoder(AudioWireCodec::aacELD, 2, 480, 96000, 48000);
  return AudioPacketEncoder(AudioWireCodec::pcm16, 2, 240, 96000, 24000);
}

// The encoder's and decoder's delay alone: frames from an impulse going in to its sound coming
// out.
double codecDelayMillis(AudioWireCodec codec) {
  auto encoder = makeEncoder(codec);
  AudioPacketDecoder decoder(encoder.format());
  const auto rate = encoder.format().sampleRate;
  const std::int64_t chunk = encoder.format().framesPerPacket;
  std::int64_t in = 0, out = 0;
  const std::int64_t impulseAt = chunk * 4 + chunk / 2;
  for (int run = 0; run < 40; ++run) {
    std::vector<float> samples(static_cast<std::size_t>(chunk * 2), 0.0f);
    if (impulseAt >= in && impulseAt < in + chunk) {
      samples[static_cast<std::size_t>((impulseAt - in) * 2)] = 0.9f;
      samples[static_cast<std::size_t>((impulseAt - in) * 2 + 1)] = 0.9f;
    }
    in += chunk;
    for (const auto& packet : encoder.encode(samples)) {
      const auto decoded = decoder.decode(packet.payload);
      for (std::size_t i = 0; i < decoded.size(); i += 2) {
        if (std::fabs(decoded[i]) > threshold) return static_cast<double>(out + static_cast<std::int64_t>(i / 2) - impulseAt) * 1000.0 / rate;
      }
      out += static_cast<std::int64_t>(decoded.size() / 2);
    }
  }
  return -1;
}

void BM_SoundPath(benchmark::State& state) {
  const auto codec = static_cast<AudioWireCodec>(state.range(0));
  for (auto _ : state) {
    auto encoder = makeEncoder(codec);
    const AudioStreamFormat format = encoder.format();
    const double rate = format.sampleRate;

    Sightings entered, captured, sent, arrived, written, played;
    // Send times by sequence, for the packet the decoder finds the click in.
    std::array<std::atomic<Clock::rep>, 4096> sentAt{};

    // The helper's end: the audio-link server and the capture, wired as the helper wires them.
    const PairingKey key = PairingKey::generate();
    AudioLinkServer server(key, 0, std::chrono::seconds(60), durationOfSeconds(0.3));
    server.listen({"127.0.0.1"});
    const auto port = server.portFor("127.0.0.1").value();
    server.setFormat(format);

    // The device's end.
    AudioJitterBuffer buffer(format.channels, rate, 0.04, 0.2, 0.12, 0.02);
    std::mutex decoderMutex;
    std::optional<AudioPacketDecoder> decoder;
    AudioLinkClient client("127.0.0.1", port, key, AudioHello{1, {AudioWireCodec::aacELD, AudioWireCodec::pcm16}, "bench"},
                           std::chrono::seconds(60));
    client.onFormat = [&](const AudioStreamFormat& next) {
      std::lock_guard lock(decoderMutex);
      decoder.emplace(next);
    };
    client.onPacket = [&](const AudioPacket& packet) {
      const auto at = Clock::now();
      std::lock_guard lock(decoderMutex);
      if (!decoder) return;
      const auto samples = decoder->decode(packet.payload);
      const auto decodedAt = Clock::now();
      buffer.write(samples);
      if (holdsClick(samples)) {
        sent.saw(Clock::time_point(Clock::duration(sentAt[packet.sequence % sentAt.size()].load())));
        arrived.saw(at);
        written.saw(decodedAt);
      }
    };
    std::promise<std::exception_ptr> connected;
    client.connect(std::chrono::seconds(10), [&](std::exception_ptr error) { connected.set_value(error); });
    if (auto error = connected.get_future().get()) std::rethrow_exception(error);

    MainLoop loop;
    SimulatedDisplays displays;
    SimulatedCaptureOptions options;
    options.displays = std::vector<ShareableDisplay>{{displays.mainDisplayID(), 1920, 1080}};
    SimulatedScreenCapture screen(
        SoundSource::clicks(clickInterval, 0.9,
                            [&](std::int64_t framesAfter, double sampleRate) {
                              entered.saw(Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(
                                                                 static_cast<double>(framesAfter) / sampleRate)));
                            }),
        options);
    SystemAudioCapture capture(screen, displays, static_cast<int>(format.channels), rate, loop.executor());
    capture.onSamples = [&](std::span<const float> samples) {
      if (holdsClick(samples)) captured.saw(Clock::now());
      for (auto& packet : encoder.encode(samples)) {
        sentAt[packet.sequence % sentAt.size()].store(Clock::now().time_since_epoch().count());
        server.send(packet.sequence, packet.sampleTime, std::move(packet.payload));
      }
    };

    // The render clock: every 10 ms, 10 ms of sound out of the jitter buffer.
    std::atomic<bool> rendering{true};
    std::thread render([&] {
      const auto frames = static_cast<std::int64_t>(std::lround(rate / 100));
      std::vector<float> out(static_cast<std::size_t>(frames * format.channels));
      auto next = Clock::now();
      while (rendering.load()) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        buffer.read(out, frames);
        if (holdsClick(out)) played.saw(Clock::now());
      }
    });

    bool started = false;
    std::exception_ptr failure;
    asio::co_spawn(loop.executor(), capture.start(), [&](std::exception_ptr error) {
      failure = error;
      started = true;
    });
    loop.runUntil([&] { return started; }, std::chrono::seconds(5));
    if (failure) std::rethrow_exception(failure);
    loop.runFor(runFor);
    bool stopped = false;
    asio::co_spawn(loop.executor(), capture.stop(), [&](std::exception_ptr) { stopped = true; });
    loop.runUntil([&] { return stopped; }, std::chrono::seconds(5));
    rendering = false;
    render.join();
    client.disconnect();

    // Click by click, skipping the first while the jitter buffer fills.
    const auto e = entered.times(), c = captured.times(), s = sent.times(), a = arrived.times(),
               w = written.times(), p = played.times();
    const std::size_t count = std::min({e.size(), c.size(), s.size(), a.size(), w.size(), p.size()});
    std::vector<double> captureMs, codingMs, linkMs, decodeMs, jitterMs, helperMs, totalMs;
    for (std::size_t i = 1; i < count; ++i) {
      captureMs.push_back(millis(c[i] - e[i]));
      codingMs.push_back(millis(s[i] - c[i]));
      linkMs.push_back(millis(a[i] - s[i]));
      decodeMs.push_back(millis(w[i] - a[i]));
      jitterMs.push_back(millis(p[i] - w[i]));
      helperMs.push_back(millis(s[i] - e[i]));
      totalMs.push_back(millis(p[i] - e[i]));
    }
    // The stages as means, which add up to the total's; the helper's share and the total also
    // as median and p99.
    state.counters["clicks"] = static_cast<double>(totalMs.size());
    state.counters["capture_ms"] = mean(captureMs);
    state.counters["coding_ms"] = mean(codingMs);
    state.counters["link_ms"] = mean(linkMs);
    state.counters["decode_ms"] = mean(decodeMs);
    state.counters["jitter_ms"] = mean(jitterMs);
    state.counters["helper_ms"] = mean(helperMs);
    state.counters["helper_median_ms"] = percentile(helperMs, 0.5);
    state.counters["helper_p99_ms"] = percentile(helperMs, 0.99);
    state.counters["total_ms"] = mean(totalMs);
    state.counters["total_median_ms"] = percentile(totalMs, 0.5);
    state.counters["total_p99_ms"] = percentile(totalMs, 0.99);
    state.counters["codec_delay_ms"] = codecDelayMillis(codec);
    state.counters["underruns"] = static_cast<double>(buffer.stats().underruns);
    state.counters["target_ms"] = static_cast<double>(buffer.stats().targetFrames) * 1000.0 / rate;
  }
}

}  // namespace

BENCHMARK(BM_SoundPath)
    ->ArgName("codec")
    ->Arg(static_cast<int>(AudioWireCodec::aacELD))
    ->Arg(static_cast<int>(AudioWireCodec::pcm16))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
