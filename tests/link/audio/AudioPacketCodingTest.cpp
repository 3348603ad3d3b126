/*
 * Checks that interleaved float samples cut into numbered packets by the encoder, and turned back
 * into floats by the decoder, keep their values, timing and channel order, and that failures
 * arrive as `AudioCodingError`. Samples go into `encode`, which holds back what does not fill a
 * packet, so several tests depend on the order of their calls and on what earlier calls left in
 * `pending()`. The AAC-ELD tests build the decoder from `encoder.format()`, because that carries
 * the frame count and cookie the coder settled on. PCM16 and numbering tests build in both
 * configurations; AAC-ELD coding is tested only with `AMBRIX_HAVE_FDK_AAC`, and otherwise one test
 * expects both constructors to fail.
 */
#include "link/audio/AudioPacketDecoder.hpp"
#include "link/audio/AudioPacketEncoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

using namespace ambrix;

namespace {

using Bytes = std::vector<std::uint8_t>;

AudioCodingError codingErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AudioCodingError& error) {
    return error;
  }
  ADD_FAILURE() << "no AudioCodingError";
  return AudioCodingError::converter("nothing thrown", 0);
}

// Reads a PCM16 payload as little-endian pairs: 0x01, 0x80 becomes 0x8001, which the cast turns
// into -32767. A leftover odd byte is ignored.
std::vector<std::int16_t> valuesOf(const Bytes& payload) {
  std::vector<std::int16_t> values;
  // Comparing `k + 1` with the size, rather than `k` with `size() - 1`, keeps an empty payload
  // from wrapping the unsigned subtraction.
  for (std::size_t k = 0; k + 1 < payload.size(); k += 2)
    values.push_back(static_cast<std::int16_t>(payload[k] | (payload[k + 1] << 8)));
  return values;
}

// `frames` stereo frames of a sine starting at frame `start`: left at `leftLevel`, right at half
// that level and a quarter period later, so swapped or mixed channels show.
[[maybe_unused]] std::vector<float> stereoSine(std::int64_t start, std::int64_t frames, double frequency, double rate,
                              double leftLevel) {
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(2 * frames));
  for (std::int64_t i = start; i < start + frames; ++i) {
    // The phase comes from the absolute frame index, so calls with consecutive `start` values join
    // into one sine without a jump at the seams.
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    samples.push_back(static_cast<float>(leftLevel * std::sin(phase)));
    samples.push_back(static_cast<float>(leftLevel / 2 * std::cos(phase)));
  }
  return samples;
}

// What `measure` finds in one channel: `rms` on the scale of the samples, `frequency` in hertz, or
// 0 when there are fewer than two rising crossings.
struct Measure {
  double rms;
  double frequency;
};

// RMS and the frequency from the rising zero crossings of one channel of interleaved samples.
[[maybe_unused]] Measure measure(const std::vector<float>& samples, int channel, int channels, double rate) {
  // Needs at least one frame and a non-zero `channels`. Without frames the RMS is 0/0, a NaN that
  // fails the comparisons made with it.
  double sum = 0;
  std::vector<double> rising;
  const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = samples[i * channels + channel];
    sum += s * s;
    if (i > 0) {
      const double p = samples[(i - 1) * channels + channel];
      // Places the crossing between two frames by linear interpolation: p = -0.1 and s = 0.3 give
      // -0.1 / -0.4 = 0.25, a quarter frame after i - 1. The strict test on `p` counts a sample of
      // exactly zero once and keeps the divisor from being zero.
      if (p < 0 && s >= 0) rising.push_back(static_cast<double>(i - 1) + p / (p - s));
    }
  }
  // n crossings enclose n - 1 periods. Crossings at frames 48, 96 and 144 at 48 kHz give 48000 × 2
  // / 96 = 1000 Hz.
  const double frequency =
      rising.size() < 2 ? 0 : rate * static_cast<double>(rising.size() - 1) / (rising.back() - rising.front());
  return {std::sqrt(sum / static_cast<double>(frames)), frequency};
}

// Stereo at 48 kHz with 480 frames a packet, so a packet lasts 10 ms and holds 960 interleaved
// values; the AAC-ELD tests count with these numbers.
AudioPacketEncoder aacEncoder(std::int64_t bitRate = 96000) {
  return AudioPacketEncoder(AudioWireCodec::aacELD, 2, 480, bitRate, 48000);
}

}  // namespace

TEST(AudioCodingError, Texts) {
  EXPECT_STREQ(AudioCodingError::badPacket().what(), "Unreadable audio packet.");
  const auto error = AudioCodingError::converter("decoding", -50);
  EXPECT_STREQ(error.what(), "Audio coder failed at decoding (-50).");
  EXPECT_EQ(error.step(), "decoding");
  EXPECT_EQ(error.status(), -50);
  EXPECT_STREQ(AudioCodingError::converter("creating the AAC-ELD encoder", 1718449215).what(),
               "Audio coder failed at creating the AAC-ELD encoder (1718449215).");
}

// Starts two packets before the 32-bit sequence wraps. The sequence runs 0xFFFFFFFE, 0xFFFFFFFF,
// 0, while the sample time goes on past 32 bits by 480 a packet. Afterwards `numbering.sequence`
// holds the number the next packet will get, not the last one used.
TEST(AudioPacketNumbering, SequenceWrapsAndSampleTimeKeepsCounting) {
  AudioPacketNumbering numbering{0xFFFFFFFEu, 0xFFFFFFFFull * 480};
  const auto a = numbering.next({1}, 480);
  const auto b = numbering.next({2}, 480);
  const auto c = numbering.next({3}, 480);
  EXPECT_EQ(a, (AudioPacket{0xFFFFFFFEu, 0xFFFFFFFFull * 480, {1}}));
  EXPECT_EQ(b.sequence, 0xFFFFFFFFu);
  EXPECT_EQ(c.sequence, 0u);
  EXPECT_EQ(c.sampleTime, 0x100000001ull * 480);
  EXPECT_EQ(numbering.sequence, 1u);
}

// A packet is 240 stereo frames: 480 values or 960 bytes.
TEST(AudioPacketEncoder, Pcm16CutsWholePacketsAndKeepsTheRest) {
  AudioPacketEncoder encoder(AudioWireCodec::pcm16, 2, 240, 96000, 24000);
  EXPECT_EQ(encoder.format(), (AudioStreamFormat{AudioWireCodec::pcm16, 24000, 2, 240, {}}));
  EXPECT_EQ(encoder.maxPacketSize(), 0);

  // One frame short of two packets: of 958 values 480 leave and 478 wait. 0.25 × 32767 = 8191.75
  // is cut to 8191, not rounded.
  auto packets = encoder.encode(std::vector<float>(479 * 2, 0.25f));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].sequence, 0u);
  EXPECT_EQ(packets[0].sampleTime, 0u);
  EXPECT_EQ(packets[0].payload.size(), 960u);
  EXPECT_EQ(valuesOf(packets[0].payload), std::vector<std::int16_t>(480, 8191));
  EXPECT_EQ(encoder.pending().size(), 239u * 2);

  // These two values complete the waiting 478, so they are the last two of the second packet.
  const float two[] = {-0.25f, 1.0f};
  packets = encoder.encode(std::span<const float>(two));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].sequence, 1u);
  EXPECT_EQ(packets[0].sampleTime, 240u);
  EXPECT_EQ(valuesOf(packets[0].payload).back(), 32767);
  EXPECT_EQ(valuesOf(packets[0].payload).end()[-2], -8191);
  EXPECT_TRUE(encoder.pending().empty());

  // Runs that are not whole frames wait too; several packets come out of one large run.
  EXPECT_TRUE(encoder.encode(std::vector<float>(3, 0.0f)).empty());
  // The 3 values already waiting and these 1437 make 1440, exactly three packets. They take the
  // numbers 2 to 4, which leaves 5 as the encoder's next.
  packets = encoder.encode(std::vector<float>(3 * 480 - 3, 0.0f));
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].sequence, 4u);
  EXPECT_EQ(packets[2].sampleTime, 4u * 240);
  EXPECT_EQ(encoder.sequence(), 5u);
  EXPECT_EQ(encoder.sampleTime(), 5u * 240);
}

TEST(AudioPacketEncoder, Pcm16ConvertsWithClippingAndTruncation) {
  // The packet is as long as this list, so one call returns it whole. Scaling is by 32767 with the
  // fraction dropped toward zero: -0.5 gives -16383.5 and so -16383, and -0.99999994 gives -32766.
  // Values beyond ±1 stop at ±32767, so -32768 is never produced, and NaN comes out as 32767.
  const float inputs[] = {1.0f, 2.0f,  INFINITY, NAN,  -1.0f,  -5.0f,  -INFINITY, 0.5f,
                          -0.5f, 0.0f, 1e-6f,    -0.99999994f, 0.99999f};
  const std::vector<std::int16_t> expected = {32767, 32767, 32767, 32767, -32767, -32767, -32767,
                                              16383, -16383, 0,     0,     -32766, 32766};
  AudioPacketEncoder encoder(AudioWireCodec::pcm16, 1, std::size(inputs), 0, 8000);
  const auto packets = encoder.encode(std::span<const float>(inputs));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(valuesOf(packets[0].payload), expected);
}

// With a zero or negative channel or frame count no packet can ever fill, so the samples must be
// dropped rather than kept; otherwise `pending()` would grow with each call.
TEST(AudioPacketEncoder, Pcm16WithoutSamplesPerPacketCutsNothing) {
  for (auto [channels, frames] : {std::pair{0, 240}, {2, 0}, {-1, 240}}) {
    AudioPacketEncoder encoder(AudioWireCodec::pcm16, channels, frames, 0, 24000);
    EXPECT_TRUE(encoder.encode(std::vector<float>(100, 0.5f)).empty());
    EXPECT_TRUE(encoder.pending().empty());
  }
}

TEST(AudioPacketDecoder, Pcm16DecodesLittleEndianOver32767) {
  AudioPacketDecoder decoder(AudioStreamFormat{AudioWireCodec::pcm16, 24000, 2, 240, {}});
  EXPECT_EQ(decoder.decode(Bytes{0xFF, 0x7F, 0x01, 0x80}), (std::vector<float>{1.0f, -1.0f}));
  // -32768 has no positive partner, so dividing by 32767 puts it slightly below -1; the decoder
  // does not clip it.
  EXPECT_EQ(decoder.decode(Bytes{0x00, 0x80, 0x00, 0x00}), (std::vector<float>{-32768.0f / 32767.0f, 0.0f}));
  EXPECT_TRUE(decoder.decode(Bytes{}).empty());
  // A stereo frame takes 4 bytes, so 3, 2 and 6 bytes each end inside a frame. The one-frame
  // payloads above show that fewer than the announced 240 frames are accepted, and an empty
  // payload simply gives no samples.
  for (const Bytes& bad : {Bytes{1, 2, 3}, Bytes{1, 2}, Bytes{1, 2, 3, 4, 5, 6}})
    EXPECT_EQ(codingErrorOf([&] { decoder.decode(bad); }), AudioCodingError::badPacket());
}

TEST(AudioPacketCoding, Pcm16RoundTripIsExact) {
  // Every 16-bit value but -32768 (which decodes below -1 and clips) comes back as it went.
  Bytes payload;
  // The encoder truncates, so a product landing just under a whole number would come back one step
  // nearer zero. Running through all 65535 values shows that none does.
  for (int v = -32767; v <= 32767; ++v) {
    payload.push_back(static_cast<std::uint8_t>(v & 0xFF));
    payload.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  const std::int64_t frames = static_cast<std::int64_t>(payload.size() / 2);
  // The payload holds far more than the 16383 frames announced here and still decodes in one call.
  AudioPacketDecoder decoder(AudioStreamFormat{AudioWireCodec::pcm16, 24000, 1, 16383, {}});
  const auto samples = decoder.decode(payload);
  AudioPacketEncoder encoder(AudioWireCodec::pcm16, 1, frames, 0, 24000);
  const auto packets = encoder.encode(samples);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, payload);
}

TEST(AudioPacketDecoder, RefusesFormatsWithoutAShape) {
  // Zero, negative and NaN fields are refused, and so are counts whose product is too large: 2 ×
  // 2^30 is 2^31 samples, already beyond a 32-bit int. The mono shape accepted at the end comes to
  // 32761 × 2 = 65522 bytes.
  const AudioStreamFormat formats[] = {
      {AudioWireCodec::pcm16, 24000, 2, 0, {}},       {AudioWireCodec::pcm16, 24000, 0, 240, {}},
      {AudioWireCodec::pcm16, 0, 2, 240, {}},         {AudioWireCodec::pcm16, -48000, 2, 240, {}},
      {AudioWireCodec::pcm16, NAN, 2, 240, {}},       {AudioWireCodec::aacELD, 48000, 2, 0, {}},
      {AudioWireCodec::pcm16, 24000, 2, 1 << 30, {}}, {AudioWireCodec::pcm16, 24000, 1 << 30, 1 << 30, {}},
      {AudioWireCodec::aacELD, 48000, 1'000'000'000'000, 480, {}},
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(testing::Message() << format.sampleRate << " " << format.channels << " " << format.framesPerPacket);
    // The constructor itself must throw; no packet is needed to find the bad format.
    const auto error = codingErrorOf([&] { AudioPacketDecoder decoder(format); });
    EXPECT_EQ(error, AudioCodingError::badPacket());
    EXPECT_STREQ(error.what(), "Unreadable audio packet.");
  }
  // The largest shape a frame can carry is accepted.
  EXPECT_NO_THROW(AudioPacketDecoder(AudioStreamFormat{AudioWireCodec::pcm16, 24000, 1, 32761, {}}));
}

#ifdef AMBRIX_HAVE_FDK_AAC

TEST(AudioPacketEncoder, AacEldSetUpAnnouncesTheStream) {
  const auto encoder = aacEncoder();
  const auto& format = encoder.format();
  EXPECT_EQ(format.codec, AudioWireCodec::aacELD);
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channels, 2);
  EXPECT_EQ(format.framesPerPacket, 480);
  EXPECT_EQ(encoder.bitRate(), 96000);
  EXPECT_GE(encoder.maxPacketSize(), 768);
  // An AudioSpecificConfig: object type 39 (escape 31, then 39 - 32), 48 kHz (index 3), 2 channels.
  const auto& asc = format.magicCookie;
  // The fields checked below take 5 + 6 + 4 + 4 = 19 bits, so three bytes must be there before
  // they are read.
  ASSERT_GE(asc.size(), 3u);
  // The fields cross byte borders. With 0xF8, 0xE6, 0x40 the top five bits are 31, the next six
  // are 000111 = 7, then 0011 = 3 and 0010 = 2.
  EXPECT_EQ(asc[0] >> 3, 31);
  EXPECT_EQ(((asc[0] & 0x07) << 3) | (asc[1] >> 5), 39 - 32);
  EXPECT_EQ((asc[1] >> 1) & 0x0F, 3);
  EXPECT_EQ(((asc[1] & 0x01) << 3) | (asc[2] >> 5), 2);
}

TEST(AudioPacketEncoder, AacEldFallsBackToTheCodersFrameCount) {
  AudioPacketEncoder shorter(AudioWireCodec::aacELD, 2, 512, 96000, 48000);
  EXPECT_EQ(shorter.format().framesPerPacket, 512);
  // A frame count the coder does not take is replaced, and `format()` reports the replacement.
  // Cutting and numbering must follow it: 1024 frames make two packets of 512, the second at
  // sample time 512.
  AudioPacketEncoder odd(AudioWireCodec::aacELD, 2, 1000, 96000, 48000);
  EXPECT_EQ(odd.format().framesPerPacket, 512);
  const auto packets = odd.encode(std::vector<float>(2 * 1024, 0.1f));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].sampleTime, 512u);
}

TEST(AudioPacketEncoder, AacEldSetUpFailuresNameTheStep) {
  // Bad channel counts and bad rates, a fractional one among them, all surface in the constructor.
  // The status only has to be non-zero, and the text is compared with whatever status was
  // reported.
  const std::tuple<std::int64_t, double> shapes[] = {{0, 48000}, {9, 48000}, {2, 7}, {2, 44100.5}, {2, 0}};
  for (auto [channels, rate] : shapes) {
    SCOPED_TRACE(testing::Message() << channels << " channels at " << rate);
    const auto error = codingErrorOf([&] { AudioPacketEncoder(AudioWireCodec::aacELD, channels, 480, 96000, rate); });
    EXPECT_EQ(error.code(), AudioCodingError::Code::converter);
    EXPECT_EQ(error.step(), "creating the AAC-ELD encoder");
    EXPECT_NE(error.status(), 0);
    EXPECT_EQ(std::string(error.what()),
              "Audio coder failed at creating the AAC-ELD encoder (" + std::to_string(error.status()) + ").");
  }
}

TEST(AudioPacketEncoder, AacEldBitRateReachesTheCoderAndARefusedOneIsIgnored) {
  // Average payload size over 50 packets. It returns 0 when no packet comes out, which avoids
  // dividing by zero and fails the checks below.
  auto meanSize = [](AudioPacketEncoder encoder) {
    const auto packets = encoder.encode(stereoSine(0, 480 * 50, 1000, 48000, 0.5));
    std::size_t total = 0;
    for (const auto& packet : packets) total += packet.payload.size();
    return packets.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(packets.size());
  };
  // A constant rate gives about rate × 10 ms ÷ 8 bytes a packet.
  EXPECT_NEAR(meanSize(aacEncoder(96000)), 120, 6);
  EXPECT_NEAR(meanSize(aacEncoder(48000)), 60, 6);
  // `bitRate()` still returns the requested number when the coder refuses it, so it does not prove
  // which rate is in use; encoding goes on regardless.
  for (std::int64_t refused : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 40}) {
    auto encoder = aacEncoder(refused);
    EXPECT_EQ(encoder.bitRate(), refused);
    EXPECT_GT(meanSize(std::move(encoder)), 0);
  }
}

TEST(AudioPacketEncoder, AacEldWaitsForAWholePacket) {
  auto encoder = aacEncoder();
  EXPECT_TRUE(encoder.encode(stereoSine(0, 479, 1000, 48000, 0.5)).empty());
  EXPECT_EQ(encoder.pending().size(), 958u);
  // Brings the waiting values to 959, one short of a packet. The three after them make 962, so 960
  // leave and 2 stay.
  const float odd[] = {0.1f};
  EXPECT_TRUE(encoder.encode(std::span<const float>(odd)).empty());
  // A packet and one frame more: the frame waits.
  const float rest[] = {0.1f, 0.2f, 0.2f};
  auto packets = encoder.encode(std::span<const float>(rest));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].sequence, 0u);
  EXPECT_EQ(packets[0].sampleTime, 0u);
  EXPECT_FALSE(packets[0].payload.empty());
  EXPECT_LE(static_cast<std::int64_t>(packets[0].payload.size()), encoder.maxPacketSize());
  EXPECT_EQ(encoder.pending().size(), 2u);

  // 2 waiting values and 4800 new ones make five packets with 2 left over again. Their numbers
  // start at 1 because the packet above took 0.
  packets = encoder.encode(stereoSine(0, 5 * 480, 1000, 48000, 0.5));
  ASSERT_EQ(packets.size(), 5u);
  for (std::size_t k = 0; k < packets.size(); ++k) {
    EXPECT_EQ(packets[k].sequence, k + 1);
    EXPECT_EQ(packets[k].sampleTime, (k + 1) * 480);
  }
  EXPECT_EQ(encoder.pending().size(), 2u);
}

TEST(AudioPacketCoding, AacEldKeepsFrequencyAndLevelOfASine) {
  auto encoder = aacEncoder();
  AudioPacketDecoder decoder(encoder.format());
  std::vector<float> decoded;
  // One second in deliveries of 10.67 ms, which do not line up with packets.
  for (std::int64_t start = 0; start < 48000; start += 512) {
    for (const auto& packet : encoder.encode(stereoSine(start, 512, 1000, 48000, 0.5))) {
      const auto samples = decoder.decode(packet.payload);
      ASSERT_EQ(samples.size(), 960u);
      decoded.insert(decoded.end(), samples.begin(), samples.end());
    }
  }
  ASSERT_GE(decoded.size(), 2u * 48000 - 2 * 512);
  // The codec delay is well under 20 ms; measure after it.
  const std::vector<float> settled(decoded.begin() + 2 * 960, decoded.end());
  const auto left = measure(settled, 0, 2, 48000);
  const auto right = measure(settled, 1, 2, 48000);
  EXPECT_NEAR(left.frequency, 1000, 0.5);
  EXPECT_NEAR(right.frequency, 1000, 0.5);
  // The RMS of a sine is its peak divided by √2. The 0.25 dB allowed below is a level error of
  // about 3 %.
  const double leftRms = 0.5 / std::numbers::sqrt2, rightRms = 0.25 / std::numbers::sqrt2;
  EXPECT_NEAR(20 * std::log10(left.rms / leftRms), 0, 0.25);
  EXPECT_NEAR(20 * std::log10(right.rms / rightRms), 0, 0.25);
  // Before the first coded sound arrives the output is silent, not noise.
  EXPECT_LT(measure({decoded.begin(), decoded.begin() + 2 * 100}, 0, 2, 48000).rms, 0.01);
}

TEST(AudioPacketCoding, AacEldDelayIsUnderOnePacket) {
  // 100 ms of silence, then a tone on the left channel only.
  auto encoder = aacEncoder();
  AudioPacketDecoder decoder(encoder.format());
  std::vector<float> input(2 * 4800, 0.0f);
  auto tone = stereoSine(0, 4800, 1000, 48000, 0.5);
  // Odd indices are the right channel, cleared so that sound there can only have leaked from the
  // left.
  for (std::size_t i = 1; i < tone.size(); i += 2) tone[i] = 0;
  input.insert(input.end(), tone.begin(), tone.end());
  std::vector<float> output;
  for (const auto& packet : encoder.encode(input)) {
    const auto samples = decoder.decode(packet.payload);
    output.insert(output.end(), samples.begin(), samples.end());
  }
  ASSERT_EQ(output.size(), input.size());
  // If the tone never appears, `onset` stops at 9600 and the delay of 4799 fails the upper limit.
  std::size_t onset = 0;
  while (onset < output.size() / 2 && std::fabs(output[2 * onset]) < 0.02f) ++onset;
  // The tone's second frame is the first above the threshold.
  const auto delay = static_cast<std::int64_t>(onset) - 4801;
  EXPECT_GT(delay, 0);
  EXPECT_LE(delay, 480);
  EXPECT_LT(measure({output.begin(), output.begin() + 2 * 4800}, 1, 2, 48000).rms, 0.001);
}

TEST(AudioPacketDecoder, GarbageFailsThatPacketOnly) {
  auto encoder = aacEncoder();
  AudioPacketDecoder decoder(encoder.format());
  const auto packets = encoder.encode(stereoSine(0, 480 * 12, 1000, 48000, 0.5));
  ASSERT_EQ(packets.size(), 12u);
  const Bytes& good = packets[0].payload;

  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 3));
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0xAB, 0xCD});
  // Only an empty payload is `badPacket`; everything else, a payload larger than the coder's
  // input buffer too, is the coder's own failure at "decoding".
  struct Case {
    Bytes payload;
    AudioCodingError::Code code;
  };
  const Case cases[] = {{{}, AudioCodingError::Code::badPacket},
                        {Bytes(40000, 0x55), AudioCodingError::Code::converter},
                        {truncated, AudioCodingError::Code::converter},
                        {trailing, AudioCodingError::Code::converter},
                        {{0x00}, AudioCodingError::Code::converter}};
  // Walks through the real packets in their order, one after each failure, so the decoder sees an
  // unbroken stream apart from the garbage.
  std::size_t next = 0;
  for (const auto& [garbage, code] : cases) {
    SCOPED_TRACE(garbage.size());
    const auto error = codingErrorOf([&] { decoder.decode(garbage); });
    EXPECT_EQ(error.code(), code);
    if (code == AudioCodingError::Code::converter) {
      EXPECT_EQ(error.step(), "decoding");
      EXPECT_NE(error.status(), 0);
    }
    // The next real packet decodes as usual.
    EXPECT_EQ(decoder.decode(packets[next++].payload).size(), 960u);
  }
  EXPECT_EQ(codingErrorOf([&] { decoder.decode(Bytes{}); }), AudioCodingError::badPacket());
}

TEST(AudioPacketDecoder, AacEldCookieIsOptionalButMustBeReadable) {
  auto encoder = aacEncoder();
  const auto packets = encoder.encode(stereoSine(0, 480, 1000, 48000, 0.5));
  ASSERT_EQ(packets.size(), 1u);

  AudioStreamFormat withoutCookie = encoder.format();
  withoutCookie.magicCookie.clear();
  // Built outside `codingErrorOf` because a missing cookie must not fail the constructor; the
  // error comes with the first packet. An unreadable cookie, below, already fails in the
  // constructor.
  AudioPacketDecoder unconfigured(withoutCookie);
  const auto error = codingErrorOf([&] { unconfigured.decode(packets[0].payload); });
  EXPECT_EQ(error.step(), "decoding");

  AudioStreamFormat badCookie = encoder.format();
  badCookie.magicCookie = {0xFF, 0xFF, 0xFF};
  const auto setupError = codingErrorOf([&] { AudioPacketDecoder decoder(badCookie); });
  EXPECT_EQ(setupError.code(), AudioCodingError::Code::converter);
  EXPECT_EQ(setupError.step(), "reading the AAC-ELD setup");
  EXPECT_NE(setupError.status(), 0);
}

#else

// Without the coder library both constructors must throw and name their own step, so a caller
// learns at set-up, not at the first packet, that AAC-ELD cannot be used.
TEST(AudioPacketCoding, AacEldNeedsTheCoderLibrary) {
  EXPECT_EQ(codingErrorOf([] { aacEncoder(); }).step(), "creating the AAC-ELD encoder");
  const auto error = codingErrorOf([] { AudioPacketDecoder(AudioStreamFormat{AudioWireCodec::aacELD, 48000, 2, 480, {}}); });
  EXPECT_EQ(error.step(), "creating the AAC-ELD decoder");
}

#endif
