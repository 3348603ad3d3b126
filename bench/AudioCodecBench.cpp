// The cost of coding one 10 ms packet of the helper's two streams (AAC-ELD: 480 stereo frames at
// 48 kHz, 96 kbit/s; PCM16: 240 stereo frames at 24 kHz), as a real-time factor: processing
// time over the sound's duration (0.01 = one hundredth of real time). The AAC-ELD cases also
// time the FDK AAC library called directly on the same samples in the same run and report
// "vsLibrary", our coder's time over the library's (1.0 = no overhead).

#include <benchmark/benchmark.h>

#include "link/audio/AudioPacketDecoder.hpp"
#include "link/audio/AudioPacketEncoder.hpp"
#include "link/audio/FdkAac.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

using namespace ambrix;

namespace {

using Clock = std::chrono::steady_clock;
// Both streams carry this much sound per packet: 480 / 48000 = 240 / 24000 = 0.01 s. Change it
// together with the frame counts, or every "rtf" is scaled wrongly.
constexpr double packetSeconds = 0.01;
// One second of sound, cycled through.
constexpr int packetsInLoop = 100;

// `frames` stereo frames of a two-tone signal, one 10 ms delivery after another.
std::vector<std::vector<float>> deliveries(int frames, double rate) {
  // The time index runs on across deliveries, so packet 1 of 480 frames starts at 480 / 48000 =
  // 0.01 s and the tones have no step between packets. The whole loop lasts one second, which
  // holds 440 and 1250 full cycles, so going back from the last packet to the first is smooth too.
  std::vector<std::vector<float>> out(packetsInLoop);
  for (int p = 0; p < packetsInLoop; ++p) {
    for (int i = 0; i < frames; ++i) {
      const double t = static_cast<double>(p * frames + i) / rate;
      // Interleaved: the 440 Hz tone is the first channel and the 1250 Hz tone the second, giving
      // 2 * `frames` values per delivery.
      out[p].push_back(static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t)));
      out[p].push_back(static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1250 * t)));
    }
  }
  return out;
}

void reportRealTime(benchmark::State& state) {
  // The rate flag computes packetSeconds * iterations / time and the invert flag turns it over.
  // For example, 1000 packets coded in 0.1 s give 0.1 / (1000 * 0.01) = 0.01.
  state.counters["rtf"] =
      benchmark::Counter(packetSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Wall-clock seconds for `count` calls of `step`, which gets the index 0 to count - 1. Used after
// the `state` loop, so its time does not enter the benchmark's own figures.
template <class F>
double secondsFor(int count, F&& step) {
  const auto start = Clock::now();
  for (int k = 0; k < count; ++k) step(k);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

#ifdef AMBRIX_HAVE_FDK_AAC

// `DirectEncoder` repeats these numbers in its settings; the two must change together, or
// "vsLibrary" compares different work.
AudioPacketEncoder eldEncoder() { return AudioPacketEncoder(AudioWireCodec::aacELD, 2, 480, 96000, 48000); }

// The library set up by hand as the encoder sets it up, fed 16-bit samples.
struct DirectEncoder {
  // Owned by this object and closed in the destructor, so an instance must not be copied.
  HANDLE_AACENCODER handle = nullptr;
  // Ample room for one packet: 96000 bit/s over 10 ms averages 120 bytes.
  std::vector<std::uint8_t> output = std::vector<std::uint8_t>(1536);

  DirectEncoder() {
    if (aacEncOpen(&handle, 0, 2) != AACENC_OK) throw std::runtime_error("aacEncOpen");
    // The raw transport adds no headers, so a decoder needs the configuration separately, as
    // `DirectDecoder` takes it. The granule length of 480 makes each packet 10 ms at 48 kHz.
    const std::pair<AACENC_PARAM, UINT> settings[] = {
        {AACENC_AOT, AOT_ER_AAC_ELD}, {AACENC_SAMPLERATE, 48000}, {AACENC_CHANNELMODE, MODE_2},
        {AACENC_CHANNELORDER, 1},     {AACENC_SBR_MODE, 0},       {AACENC_TRANSMUX, TT_MP4_RAW},
        {AACENC_AFTERBURNER, 1},      {AACENC_GRANULE_LENGTH, 480}, {AACENC_BITRATE, 96000}};
    for (auto [param, value] : settings) aacEncoder_SetParam(handle, param, value);
    // A call without buffers codes nothing; it makes the library apply the parameters set above,
    // so it has to follow them and precede the first real packet.
    if (aacEncEncode(handle, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) throw std::runtime_error("init");
  }
  ~DirectEncoder() { aacEncClose(&handle); }

  // Codes one delivery and returns the bytes written to `output`. Buffer sizes are in bytes but
  // `numInSamples` counts samples over both channels: 480 stereo frames are 960 samples and 1920
  // bytes.
  int encode(std::vector<std::int16_t>& input) {
    void* inBuffers[] = {input.data()};
    INT inIds[] = {IN_AUDIO_DATA}, inSizes[] = {static_cast<INT>(input.size() * 2)}, inElementSizes[] = {2};
    void* outBuffers[] = {output.data()};
    INT outIds[] = {OUT_BITSTREAM_DATA}, outSizes[] = {static_cast<INT>(output.size())}, outElementSizes[] = {1};
    AACENC_BufDesc inDesc{1, inBuffers, inIds, inSizes, inElementSizes};
    AACENC_BufDesc outDesc{1, outBuffers, outIds, outSizes, outElementSizes};
    AACENC_InArgs inArgs{};
    inArgs.numInSamples = static_cast<INT>(input.size());
    AACENC_OutArgs outArgs{};
    aacEncEncode(handle, &inDesc, &outDesc, &inArgs, &outArgs);
    return outArgs.numOutBytes;
  }
};

struct DirectDecoder {
  HANDLE_AACDECODER handle = aacDecoder_Open(TT_MP4_RAW, 1);
  // Counted in samples: a decoded packet of 480 stereo frames fills 960 of these 1920.
  std::vector<std::int16_t> pcm = std::vector<std::int16_t>(2 * 2 * 480);

  // Raw packets do not describe themselves, so the encoder's cookie must be configured before the
  // first `decode`. It is taken by value because the library wants a mutable pointer.
  explicit DirectDecoder(std::vector<std::uint8_t> cookie) {
    UCHAR* configs[] = {cookie.data()};
    const UINT lengths[] = {static_cast<UINT>(cookie.size())};
    if (aacDecoder_ConfigRaw(handle, configs, lengths) != AAC_DEC_OK) throw std::runtime_error("config");
  }
  ~DirectDecoder() { aacDecoder_Close(handle); }

  int decode(std::vector<std::uint8_t>& packet) {
    UCHAR* buffers[] = {packet.data()};
    const UINT sizes[] = {static_cast<UINT>(packet.size())};
    // In and out: the library reduces it by the bytes it takes from the packet.
    UINT left = sizes[0];
    aacDecoder_Fill(handle, buffers, sizes, &left);
    // The size is in samples, not bytes. The returned status only gives the benchmark a value to
    // keep; the sound itself stays in `pcm`.
    return aacDecoder_DecodeFrame(handle, pcm.data(), static_cast<INT>(pcm.size()), 0);
  }
};

// Converted before any timing starts, so the library gets ready 16-bit samples. Our encoder is
// handed floats, and any conversion it does counts in "vsLibrary".
std::vector<std::vector<std::int16_t>> asPcm16(const std::vector<std::vector<float>>& floats) {
  std::vector<std::vector<std::int16_t>> out;
  for (const auto& run : floats) {
    out.emplace_back(run.size());
    std::transform(run.begin(), run.end(), out.back().begin(), FdkAac::pcm16Of);
  }
  return out;
}

// One delivery may yield any number of packets, so callers cycle by `packets.size()` rather than
// `packetsInLoop`.
std::vector<std::vector<std::uint8_t>> eldPackets(const std::vector<std::vector<float>>& input) {
  auto encoder = eldEncoder();
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& run : input)
    for (auto& packet : encoder.encode(run)) packets.push_back(std::move(packet.payload));
  return packets;
}

void BM_AacEldEncode(benchmark::State& state) {
  const auto input = deliveries(480, 48000);
  // Built once outside the loop, so setup is not timed and the coder's state runs on from packet
  // to packet.
  auto encoder = eldEncoder();
  std::size_t k = 0;
  for (auto _ : state) {
    auto packets = encoder.encode(input[k++ % packetsInLoop]);
    benchmark::DoNotOptimize(packets);
  }
  reportRealTime(state);

  // Both ways over the same samples, back to back.
  const int count = 2000;
  const auto pcm = asPcm16(input);
  // New coders on both sides, so neither starts warmed up by the loop above.
  auto ours = eldEncoder();
  DirectEncoder direct;
  const double oursSeconds = secondsFor(count, [&](int i) {
    auto packets = ours.encode(input[static_cast<std::size_t>(i) % packetsInLoop]);
    benchmark::DoNotOptimize(packets);
  });
  // `DirectEncoder::encode` needs mutable input for the library's buffer pointers, and `pcm` is
  // const.
  auto pcmCopy = pcm;
  const double directSeconds = secondsFor(count, [&](int i) {
    benchmark::DoNotOptimize(direct.encode(pcmCopy[static_cast<std::size_t>(i) % packetsInLoop]));
  });
  state.counters["vsLibrary"] = oursSeconds / directSeconds;
}
BENCHMARK(BM_AacEldEncode);

void BM_AacEldEncodeLibraryOnly(benchmark::State& state) {
  auto pcm = asPcm16(deliveries(480, 48000));
  DirectEncoder direct;
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(direct.encode(pcm[k++ % packetsInLoop]));
  reportRealTime(state);
}
BENCHMARK(BM_AacEldEncodeLibraryOnly);

void BM_AacEldDecode(benchmark::State& state) {
  // Codes nothing here: it only supplies the format and cookie. The packets come from a second
  // encoder with the same settings, so they fit.
  auto encoder = eldEncoder();
  auto packets = eldPackets(deliveries(480, 48000));
  AudioPacketDecoder decoder(encoder.format());
  std::size_t k = 0;
  for (auto _ : state) {
    auto samples = decoder.decode(packets[k++ % packets.size()]);
    benchmark::DoNotOptimize(samples);
  }
  reportRealTime(state);

  const int count = 2000;
  AudioPacketDecoder ours(encoder.format());
  DirectDecoder direct(encoder.format().magicCookie);
  const double oursSeconds = secondsFor(count, [&](int i) {
    auto samples = ours.decode(packets[static_cast<std::size_t>(i) % packets.size()]);
    benchmark::DoNotOptimize(samples);
  });
  const double directSeconds = secondsFor(count, [&](int i) {
    benchmark::DoNotOptimize(direct.decode(packets[static_cast<std::size_t>(i) % packets.size()]));
  });
  state.counters["vsLibrary"] = oursSeconds / directSeconds;
}
BENCHMARK(BM_AacEldDecode);

void BM_AacEldDecodeLibraryOnly(benchmark::State& state) {
  auto encoder = eldEncoder();
  auto packets = eldPackets(deliveries(480, 48000));
  DirectDecoder direct(encoder.format().magicCookie);
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(direct.decode(packets[k++ % packets.size()]));
  reportRealTime(state);
}
BENCHMARK(BM_AacEldDecodeLibraryOnly);

#endif

void BM_Pcm16Encode(benchmark::State& state) {
  const auto input = deliveries(240, 24000);
  // 240 frames at 24 kHz again last 10 ms, so `reportRealTime` holds unchanged.
  AudioPacketEncoder encoder(AudioWireCodec::pcm16, 2, 240, 96000, 24000);
  std::size_t k = 0;
  for (auto _ : state) {
    auto packets = encoder.encode(input[k++ % packetsInLoop]);
    benchmark::DoNotOptimize(packets);
  }
  reportRealTime(state);
}
BENCHMARK(BM_Pcm16Encode);

void BM_Pcm16Decode(benchmark::State& state) {
  AudioPacketEncoder encoder(AudioWireCodec::pcm16, 2, 240, 96000, 24000);
  std::vector<std::vector<std::uint8_t>> packets;
  // All packets are coded up front, so the loop times decoding alone.
  for (const auto& run : deliveries(240, 24000))
    for (auto& packet : encoder.encode(run)) packets.push_back(std::move(packet.payload));
  AudioPacketDecoder decoder(encoder.format());
  std::size_t k = 0;
  for (auto _ : state) {
    auto samples = decoder.decode(packets[k++ % packets.size()]);
    benchmark::DoNotOptimize(samples);
  }
  reportRealTime(state);
}
BENCHMARK(BM_Pcm16Decode);

}  // namespace

// Without AMBRIX_HAVE_FDK_AAC only the two PCM16 cases are registered.
BENCHMARK_MAIN();
