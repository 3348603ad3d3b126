/*
 * Opens, configures and drives the FDK encoder and decoder behind owning handles. An encoder is
 * opened, given its settings one by one and then initialised by an encode call without buffers, so
 * callers receive it ready for samples or a new bit rate. Failures come back as library status
 * codes, beside an empty handle where one was asked for. Without AMBRIX_HAVE_FDK_AAC none of this
 * is compiled.
 */
#include "link/audio/FdkAac.hpp"

#ifdef AMBRIX_HAVE_FDK_AAC

namespace ambrix::FdkAac {
namespace {

// The library's channel modes for 1 to 6 interleaved channels.
CHANNEL_MODE channelModeOf(std::int64_t channels) {
  switch (channels) {
    case 1: return MODE_1;
    case 2: return MODE_2;
    case 3: return MODE_1_2;
    case 4: return MODE_1_2_1;
    case 5: return MODE_1_2_2;
    case 6: return MODE_1_2_2_1;
    default: return MODE_INVALID;
  }
}

}  // namespace

EncoderHandle openEldEncoder(std::int64_t channels, double sampleRate, std::int64_t framesPerPacket,
                             std::int32_t& status) {
  const CHANNEL_MODE mode = channelModeOf(channels);
  // The range test is negated so that NaN fails it too. It also keeps the later cast to UINT
  // defined, and the trunc test refuses a fractional rate: 44100 passes, 44100.5 does not.
  if (mode == MODE_INVALID || !(sampleRate >= 1 && sampleRate <= 1e6) || sampleRate != std::trunc(sampleRate) ||
      framesPerPacket < 0 || framesPerPacket > 4096) {
    status = AACENC_INVALID_CONFIG;
    return nullptr;
  }
  HANDLE_AACENCODER raw = nullptr;
  status = aacEncOpen(&raw, 0, static_cast<UINT>(channels));
  if (status != AACENC_OK) return nullptr;
  // Owned from here on, so each early return below closes the half-configured encoder.
  EncoderHandle encoder(raw);
  const std::pair<AACENC_PARAM, UINT> settings[] = {
      {AACENC_AOT, AOT_ER_AAC_ELD},
      {AACENC_SAMPLERATE, static_cast<UINT>(sampleRate)},
      {AACENC_CHANNELMODE, static_cast<UINT>(mode)},
      // Interleaved capture buffers come in WAVE order (L, R, C, ...).
      {AACENC_CHANNELORDER, 1},
      {AACENC_SBR_MODE, 0},
      {AACENC_TRANSMUX, TT_MP4_RAW},
      {AACENC_AFTERBURNER, 1},
  };
  for (auto [param, value] : settings) {
    status = aacEncoder_SetParam(encoder.get(), param, value);
    if (status != AACENC_OK) return nullptr;
  }
  if (framesPerPacket != 0) {
    status = aacEncoder_SetParam(encoder.get(), AACENC_GRANULE_LENGTH, static_cast<UINT>(framesPerPacket));
    if (status != AACENC_OK) return nullptr;
  }
  // An encode call with null arguments codes nothing: it makes the library apply the settings
  // above, and a combination it can't support is reported here.
  status = aacEncEncode(encoder.get(), nullptr, nullptr, nullptr, nullptr);
  if (status != AACENC_OK) return nullptr;
  return encoder;
}

std::int32_t setBitRate(AACENCODER* encoder, std::int64_t bitRate) {
  // Checked before the cast to UINT, which would wrap: 4294967296 would become 0.
  if (bitRate <= 0 || bitRate > 0xFFFFFFFF) return AACENC_INVALID_CONFIG;
  const UINT previous = aacEncoder_GetParam(encoder, AACENC_BITRATE);
  std::int32_t status = aacEncoder_SetParam(encoder, AACENC_BITRATE, static_cast<UINT>(bitRate));
  // Setting the parameter only records it; the empty encode call applies it and may still refuse
  // the rate.
  if (status == AACENC_OK) status = aacEncEncode(encoder, nullptr, nullptr, nullptr, nullptr);
  if (status != AACENC_OK) {
    // The results of restoring are ignored, so the caller gets the status of the refusal itself.
    aacEncoder_SetParam(encoder, AACENC_BITRATE, previous);
    aacEncEncode(encoder, nullptr, nullptr, nullptr, nullptr);
  }
  return status;
}

EncodeResult encode(AACENCODER* encoder, std::span<const std::int16_t> input, std::span<std::uint8_t> output) {
  // The library's descriptors take non-const pointers but only read the input.
  void* inBuffers[] = {const_cast<std::int16_t*>(input.data())};
  INT inIds[] = {IN_AUDIO_DATA};
  // The descriptor counts bytes while numInSamples counts samples over all channels: 480 stereo
  // frames are 960 samples and 1920 bytes.
  INT inSizes[] = {static_cast<INT>(input.size_bytes())};
  INT inElementSizes[] = {sizeof(INT_PCM)};
  void* outBuffers[] = {output.data()};
  INT outIds[] = {OUT_BITSTREAM_DATA};
  INT outSizes[] = {static_cast<INT>(output.size())};
  INT outElementSizes[] = {1};
  const AACENC_BufDesc inDesc{1, inBuffers, inIds, inSizes, inElementSizes};
  const AACENC_BufDesc outDesc{1, outBuffers, outIds, outSizes, outElementSizes};
  AACENC_InArgs inArgs{};
  inArgs.numInSamples = static_cast<INT>(input.size());
  AACENC_OutArgs outArgs{};
  EncodeResult result;
  result.status = aacEncEncode(encoder, &inDesc, &outDesc, &inArgs, &outArgs);
  result.consumedSamples = outArgs.numInSamples;
  result.outputBytes = outArgs.numOutBytes;
  return result;
}

DecoderHandle openRawDecoder(std::int64_t channels, std::int32_t& status) {
  DecoderHandle decoder(aacDecoder_Open(TT_MP4_RAW, 1));
  // Opening yields only a null handle, without a status, so one is chosen here.
  if (!decoder) {
    status = AAC_DEC_OUT_OF_MEMORY;
    return nullptr;
  }
  status = AAC_DEC_OK;
  // Above two channels the limits are left alone, and the output follows the library's own choice.
  if (channels <= 2) {
    // Mono streams are duplicated for a stereo listener and stereo mixed down for a mono one.
    status = aacDecoder_SetParam(decoder.get(), AAC_PCM_MIN_OUTPUT_CHANNELS, static_cast<INT>(channels));
    if (status == AAC_DEC_OK)
      status = aacDecoder_SetParam(decoder.get(), AAC_PCM_MAX_OUTPUT_CHANNELS, static_cast<INT>(channels));
    if (status != AAC_DEC_OK) return nullptr;
  }
  return decoder;
}

}  // namespace ambrix::FdkAac

#endif
