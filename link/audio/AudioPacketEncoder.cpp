/*
 * Collects samples of arbitrary count in `pending_` and cuts them into numbered packets. The
 * constructor fixes the format, which for AAC-ELD means opening the library's encoder and adopting
 * the frame count and configuration it reports. encode() appends the new samples and hands over to
 * the PCM16 or AAC-ELD loop; both take whole packets from the front, number them through
 * `numbering_` and leave the remainder for the next call.
 */
#include "link/audio/AudioPacketEncoder.hpp"

#include "link/audio/FdkAac.hpp"

#include <algorithm>

namespace ambrix {
namespace {

// Samples in one packet, or 0 when the shape cannot make packets.
std::size_t samplesPerPacket(std::int64_t channels, std::int64_t framesPerPacket) {
  // An overflowing product also yields 0. encode() relies on that to turn such shapes away,
  // because a packet size of 0 would keep the PCM16 loop running forever.
  std::int64_t samples = 0;
  if (channels <= 0 || framesPerPacket <= 0 || __builtin_mul_overflow(channels, framesPerPacket, &samples)) return 0;
  return static_cast<std::size_t>(samples);
}

std::int16_t pcm16ValueOf(float sample) {
  if (!(sample < 1.0f)) return 32767;  // also not a number
  // The cast drops the fraction, so 0.5 becomes 16383. Clamping at -1 makes -32767 the lowest
  // result; -32768 does not occur.
  return static_cast<std::int16_t>(std::max(sample, -1.0f) * 32767.0f);
}

}  // namespace

// `sampleTime` counts frames, not interleaved samples: with 480 frames per packet the first packet
// carries 0 and 0, the second 1 and 480, whatever the channel count.
AudioPacket AudioPacketNumbering::next(std::vector<std::uint8_t> payload, std::int64_t framesPerPacket) {
  AudioPacket packet{sequence, sampleTime, std::move(payload)};
  ++sequence;
  sampleTime += static_cast<std::uint64_t>(framesPerPacket);
  return packet;
}

#ifdef AMBRIX_HAVE_FDK_AAC
struct AudioPacketEncoder::Converter {
  FdkAac::EncoderHandle encoder;
  // One packet of samples in the library's 16-bit form.
  std::vector<std::int16_t> input;
};
#else
struct AudioPacketEncoder::Converter {};
#endif

AudioPacketEncoder::AudioPacketEncoder(AudioWireCodec codec, std::int64_t channels, std::int64_t framesPerPacket,
                                       std::int64_t bitRate, double sampleRate)
    : format_{codec, sampleRate, channels, framesPerPacket, {}}, bitRate_(bitRate) {
  // PCM16 needs no converter. An unusable shape is not refused here; encode() deals with it.
  if (codec == AudioWireCodec::pcm16) return;
#ifndef AMBRIX_HAVE_FDK_AAC
  throw AudioCodingError::converter("creating the AAC-ELD encoder", FdkAac::formatNotSupported);
#else
  std::int32_t status = 0;
  auto encoder = FdkAac::openEldEncoder(channels, sampleRate, framesPerPacket, status);
  // A frame count the coder does not offer: let it choose.
  if (!encoder) encoder = FdkAac::openEldEncoder(channels, sampleRate, 0, status);
  if (!encoder) throw AudioCodingError::converter("creating the AAC-ELD encoder", status);

  // The default rate is as good a fall-back as any, so a refused rate is no failure.
  FdkAac::setBitRate(encoder.get(), bitRate);

  AACENC_InfoStruct info{};
  status = aacEncInfo(encoder.get(), &info);
  if (status != AACENC_OK || info.frameLength == 0)
    throw AudioCodingError::converter("reading the encoder format", status);
  // Replaces the requested count before the input buffer is sized below, since the cutting and the
  // numbering both follow `format_`.
  format_.framesPerPacket = info.frameLength;

  // This sizes the output buffer in encodeAacEld(), so a reported 0 must not be taken over.
  maxPacketSize_ = info.maxOutBufBytes != 0 ? info.maxOutBufBytes : 1536;

  // Bounded by the array itself, so that the copy cannot read past `confBuf`.
  const auto cookieSize = std::min<std::size_t>(info.confSize, sizeof info.confBuf);
  format_.magicCookie.assign(info.confBuf, info.confBuf + cookieSize);

  converter_ = std::make_unique<Converter>();
  converter_->encoder = std::move(encoder);
  converter_->input.resize(samplesPerPacket(channels, format_.framesPerPacket));
#endif
}

AudioPacketEncoder::~AudioPacketEncoder() = default;
AudioPacketEncoder::AudioPacketEncoder(AudioPacketEncoder&&) noexcept = default;
AudioPacketEncoder& AudioPacketEncoder::operator=(AudioPacketEncoder&&) noexcept = default;

// `samples` must not be a view from pending(): it is inserted into that same vector, which needs a
// source range outside itself.
std::vector<AudioPacket> AudioPacketEncoder::encode(std::span<const float> samples) {
  if (samplesPerPacket(format_.channels, format_.framesPerPacket) == 0) {
    pending_.clear();
    return {};
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  return format_.codec == AudioWireCodec::pcm16 ? encodePcm16() : encodeAacEld();
}

std::vector<AudioPacket> AudioPacketEncoder::encodePcm16() {
  const std::size_t n = samplesPerPacket(format_.channels, format_.framesPerPacket);
  std::vector<AudioPacket> packets;
  std::size_t i = 0;
  // With n = 960 and 2000 pending samples this cuts two packets, ends at i = 1920 and leaves 80.
  // The subtraction cannot wrap, because `i` advances only when at least n samples remain.
  for (; pending_.size() - i >= n; i += n) {
    std::vector<std::uint8_t> payload(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
      // Going through the unsigned type keeps the bit pattern: -1.0 gives -32767, or 0x8001,
      // written low byte first as 01 80.
      const auto value = static_cast<std::uint16_t>(pcm16ValueOf(pending_[i + k]));
      payload[2 * k] = static_cast<std::uint8_t>(value);
      payload[2 * k + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    packets.push_back(numbering_.next(std::move(payload), format_.framesPerPacket));
  }
  // Erased once after the loop, so the remainder is moved a single time rather than once per
  // packet.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
  return packets;
}

std::vector<AudioPacket> AudioPacketEncoder::encodeAacEld() {
  std::vector<AudioPacket> packets;
#ifdef AMBRIX_HAVE_FDK_AAC
  if (!converter_) return packets;
  // Not 0 here: encode() has already turned away shapes without samples.
  const std::size_t n = converter_->input.size();
  std::vector<std::uint8_t> output(static_cast<std::size_t>(maxPacketSize_));
  std::size_t consumed = 0;
  while (pending_.size() - consumed >= n) {
    std::transform(pending_.begin() + static_cast<std::ptrdiff_t>(consumed),
                   pending_.begin() + static_cast<std::ptrdiff_t>(consumed + n), converter_->input.begin(),
                   FdkAac::pcm16Of);
    const auto result = FdkAac::encode(converter_->encoder.get(), converter_->input, output);
    // The reported count is held within 0 and n, so `consumed` cannot pass the end of `pending_`
    // or run backwards.
    const auto taken = static_cast<std::size_t>(std::clamp(result.consumedSamples, 0, static_cast<int>(n)));
    // Counted before the status check: samples the coder took are dropped even when it reports an
    // error, and the others stay pending.
    consumed += taken;
    if (result.status != AACENC_OK) break;
    // The coder may take samples without delivering a packet yet. The loop then goes on, and the
    // numbering does not move until bytes come out.
    if (result.outputBytes > 0) {
      const auto size = std::min(static_cast<std::size_t>(result.outputBytes), output.size());
      packets.push_back(numbering_.next({output.begin(), output.begin() + static_cast<std::ptrdiff_t>(size)},
                                        format_.framesPerPacket));
    } else if (taken == 0) {
      // Nothing taken and nothing delivered: another round would offer the same samples again
      // without progress.
      break;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
#endif
  return packets;
}

}  // namespace ambrix
