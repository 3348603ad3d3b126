/*
 * Decodes one received packet at a time into interleaved floats. The constructor validates the
 * announced format, sizes the buffers and, for AAC-ELD, opens and configures the library's
 * decoder; decode() then picks the path by codec. PCM16 is converted straight from the payload,
 * while AAC-ELD passes through the library's 16-bit buffer and `output_` before a copy is
 * returned. The AAC path empties the library's input whether or not a packet decoded, so a bad one
 * does not spill into the next.
 */
#include "link/audio/AudioPacketDecoder.hpp"

#include "link/audio/FdkAac.hpp"

#include <algorithm>

namespace ambrix {

#ifdef AMBRIX_HAVE_FDK_AAC
struct AudioPacketDecoder::Converter {
  FdkAac::DecoderHandle decoder;
  // The library's 16-bit output, as large as `output_`.
  std::vector<std::int16_t> pcm;

  // Forgets whatever is left of the last packet, so that each call decodes exactly the
  // packet it was given.
  void clearInput() { aacDecoder_SetParam(decoder.get(), AAC_TPDEC_CLEAR_BUFFER, 1); }
};
#else
// Keeps the type complete for `converter_` in a build without the library, where the constructor
// accepts PCM16 only.
struct AudioPacketDecoder::Converter {};
#endif

AudioPacketDecoder::AudioPacketDecoder(AudioStreamFormat format) : format_(std::move(format)) {
  // The negated comparison also refuses a NaN sample rate. In the size test below, both factors
  // are bounded before they are multiplied: 32761 × 32761 fits in 64 bits, so the product cannot
  // overflow.
  if (format_.framesPerPacket <= 0 || format_.channels <= 0 || !(format_.sampleRate > 0))
    throw AudioCodingError::badPacket();
  // Checked before anything is allocated: the format comes from the other end of a link.
  if (format_.channels > maxSamplesPerPacket || format_.framesPerPacket > maxSamplesPerPacket ||
      format_.channels * format_.framesPerPacket > maxSamplesPerPacket)
    throw AudioCodingError::badPacket();
  // Two channels of 480 frames give 1920 floats, twice the 960 samples of one packet.
  output_.assign(static_cast<std::size_t>(2 * format_.channels * format_.framesPerPacket), 0.0f);
  if (format_.codec == AudioWireCodec::pcm16) return;

#ifndef AMBRIX_HAVE_FDK_AAC
  throw AudioCodingError::converter("creating the AAC-ELD decoder", FdkAac::formatNotSupported);
#else
  std::int32_t status = 0;
  auto decoder = FdkAac::openRawDecoder(format_.channels, status);
  if (!decoder) throw AudioCodingError::converter("creating the AAC-ELD decoder", status);
  if (!format_.magicCookie.empty()) {
    UCHAR* configs[] = {format_.magicCookie.data()};
    const UINT lengths[] = {static_cast<UINT>(format_.magicCookie.size())};
    status = aacDecoder_ConfigRaw(decoder.get(), configs, lengths);
    if (status != AAC_DEC_OK) throw AudioCodingError::converter("reading the AAC-ELD setup", status);
  }
  // Stored only after the set-up has succeeded. `pcm` matches `output_` in size, so one count
  // bounds both in decodeAacEld().
  converter_ = std::make_unique<Converter>();
  converter_->decoder = std::move(decoder);
  converter_->pcm.resize(output_.size());
#endif
}

// Defaulted here rather than in the header because unique_ptr needs the complete Converter to
// destroy it.
AudioPacketDecoder::~AudioPacketDecoder() = default;
AudioPacketDecoder::AudioPacketDecoder(AudioPacketDecoder&&) noexcept = default;
AudioPacketDecoder& AudioPacketDecoder::operator=(AudioPacketDecoder&&) noexcept = default;

std::vector<float> AudioPacketDecoder::decode(std::span<const std::uint8_t> payload) {
  return format_.codec == AudioWireCodec::pcm16 ? decodePcm16(payload) : decodeAacEld(payload);
}

std::vector<float> AudioPacketDecoder::decodePcm16(std::span<const std::uint8_t> payload) const {
  // Only whole frames are required, not `framesPerPacket` of them: a shorter packet decodes to
  // fewer samples, an empty one to none.
  const auto frameBytes = static_cast<std::size_t>(2 * format_.channels);
  if (payload.size() % frameBytes != 0) throw AudioCodingError::badPacket();
  std::vector<float> samples(payload.size() / 2);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    // The low byte comes first: 01 80 is 0x8001, which is -32767 and becomes -1.0.
    const auto value = static_cast<std::int16_t>(payload[2 * k] | (payload[2 * k + 1] << 8));
    samples[k] = static_cast<float>(value) / 32767.0f;
  }
  return samples;
}

std::vector<float> AudioPacketDecoder::decodeAacEld(std::span<const std::uint8_t> payload) {
#ifndef AMBRIX_HAVE_FDK_AAC
  (void)payload;
  throw AudioCodingError::badPacket();
#else
  // `converter_` is null after this object has been moved from.
  if (!converter_ || payload.empty()) throw AudioCodingError::badPacket();
  HANDLE_AACDECODER decoder = converter_->decoder.get();

  // The library reads the packet but takes a non-const pointer.
  UCHAR* buffers[] = {const_cast<UCHAR*>(payload.data())};
  const UINT sizes[] = {static_cast<UINT>(payload.size())};
  UINT left = sizes[0];
  std::int32_t status = aacDecoder_Fill(decoder, buffers, sizes, &left);
  // The library may report success while leaving bytes unread, hence the substitute status in the
  // throw.
  if (left != 0) {
    // Larger than any access unit the library can hold: a packet the coder cannot decode.
    converter_->clearInput();
    throw AudioCodingError::converter("decoding", status != AAC_DEC_OK ? status : AAC_DEC_TRANSPORT_ERROR);
  }
  if (status == AAC_DEC_OK)
    status = aacDecoder_DecodeFrame(decoder, converter_->pcm.data(), static_cast<INT>(converter_->pcm.size()), 0);
  // Must come before the status check, as the throw would skip it.
  converter_->clearInput();
  if (status != AAC_DEC_OK) throw AudioCodingError::converter("decoding", status);

  const CStreamInfo* info = aacDecoder_GetStreamInfo(decoder);
  if (info == nullptr || info->numChannels != format_.channels)
    throw AudioCodingError::converter("decoding", AAC_DEC_UNSUPPORTED_CHANNELCONFIG);
  // `frameSize` counts frames per channel. With two channels and 480 announced frames, 480 gives
  // 960 samples and a doubled 960 gives 1920, exactly the buffer; more is cut off, and a negative
  // size counts as 0.
  const auto count = std::min(static_cast<std::size_t>(std::max(info->frameSize, 0)) *
                                  static_cast<std::size_t>(format_.channels),
                              output_.size());
  std::transform(converter_->pcm.begin(), converter_->pcm.begin() + static_cast<std::ptrdiff_t>(count),
                 output_.begin(), FdkAac::floatOf);
  return {output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(count)};
#endif
}

}  // namespace ambrix
