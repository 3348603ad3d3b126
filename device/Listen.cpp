/*
 * Receives sound over the audio link, plays it out at real-time pace without an audio device,
 * optionally records it to a WAV file, and reports what arrived. The client's callbacks put
 * status, format and decoded packets into one Reception, while the main thread's loop has Playout
 * pull the frames that the clock says are due. The Reception's mutex guards everything the two
 * sides share. The loop ends on SIGINT, SIGTERM, the deadline or a lost connection; then the
 * client is disconnected, the recording closed and the report printed, in that order.
 */
#include "device/Listen.hpp"

#include "device/DeviceCommand.hpp"
#include "device/ReplyText.hpp"
#include "device/WavWriter.hpp"

#include "link/audio/AudioJitterBuffer.hpp"
#include "link/audio/AudioLinkClientError.hpp"
#include "link/audio/AudioLinkClient.hpp"
#include "link/audio/AudioPacketDecoder.hpp"
#include "link/audio/AudioWire.hpp"
#include "link/records/JsonForm.hpp"

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>

namespace ambrix::device {
namespace {

using Clock = std::chrono::steady_clock;
using Json = JsonForm::Json;

constexpr auto connectTimeout = std::chrono::seconds(10);
// Well above the helper's 5-second pings, so only a helper that really went quiet is given up.
constexpr double silenceTimeout = 12;

// The playout delay: start at 60 ms, grow by 20 ms per underrun up to 300 ms, trim back when
// more than half a second piles up.
constexpr double jitterTarget = 0.06;
constexpr double jitterMaximum = 0.5;
constexpr double jitterCeiling = 0.3;
// Twelve steps lead from the 60 ms start to the 300 ms ceiling.
constexpr double jitterStep = 0.02;

// How often the stand-in for the audio output takes its frames.
constexpr auto renderInterval = std::chrono::milliseconds(10);

// A null pointer stands for a connection that ended without an error and gives the text for a
// closed link. Otherwise the exception is rethrown, the only way to read what an exception_ptr
// holds.
std::string message(std::exception_ptr error) {
  if (!error) return AudioLinkClientError::closed().what();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "The Mac sound connection ended.";
  }
}

// What the audio link delivered, shared between the client's queue (which decodes into the
// jitter buffer) and the main thread (which plays it out and reports).
struct Reception {
  std::mutex mutex;
  std::optional<AudioServerStatus> status;
  std::optional<AudioStreamFormat> format;
  // The shape of the jitter buffer and the recording: the first format's rate and channels.
  std::optional<AudioStreamFormat> playedFormat;
  // Null until a format is accepted, and again after one that is refused; packets arriving then
  // are only counted.
  std::unique_ptr<AudioPacketDecoder> decoder;
  std::unique_ptr<AudioJitterBuffer> buffer;
  // Set once, together with the buffer; renderDue measures from it how many frames are due.
  Clock::time_point playStart;
  std::uint64_t packets = 0;
  // Part of `packets`, not in addition to it: packets that came without a usable decoder and those
  // that failed to decode.
  std::uint64_t undecoded = 0;
  std::optional<std::string> decoderProblem;
  bool shapeChanged = false;
  bool ended = false;
  std::exception_ptr endError;

  // Handles the first format and each later one. A change of codec or packet size alone gets a new
  // decoder that goes on filling the same buffer. A change from 2 channels to 1 leaves no decoder,
  // so packets count as undecoded until a format with the first shape returns.
  void formatArrived(const AudioStreamFormat& next) {
    std::lock_guard lock(mutex);
    format = next;
    // Dropped before any check, so that no packet of the new stream meets the old format's
    // decoder.
    decoder.reset();
    if (playedFormat && (playedFormat->sampleRate != next.sampleRate ||
                         playedFormat->channels != next.channels)) {
      // The buffer and the WAV file have one shape; a stream of another is not played.
      shapeChanged = true;
      return;
    }
    try {
      decoder = std::make_unique<AudioPacketDecoder>(next);
      // Made only after the decoder succeeded, so a first format that cannot be decoded does not
      // fix the shape, and a later one still can.
      if (!buffer) {
        buffer = std::make_unique<AudioJitterBuffer>(next.channels, next.sampleRate, jitterTarget,
                                                     jitterMaximum, jitterCeiling, jitterStep);
        playedFormat = next;
        playStart = Clock::now();
      }
    } catch (const std::exception& failure) {
      decoder.reset();
      decoderProblem = failure.what();
    }
  }

  void packetArrived(const AudioPacket& packet) {
    std::lock_guard lock(mutex);
    ++packets;
    if (!decoder || !buffer) {
      ++undecoded;
      return;
    }
    try {
      buffer->write(decoder->decode(packet.payload));
    } catch (const AudioCodingError& failure) {
      ++undecoded;
      decoderProblem = failure.what();
    }
  }
};

// Takes from the jitter buffer the frames due since playing began, as an output device would,
// and records them.
class Playout {
 public:
  Playout(Reception& reception, std::optional<std::filesystem::path> wav)
      : reception_(reception), wavPath_(std::move(wav)) {}

  // Holds the lock for the whole pass, file writing included, so the client's callbacks wait
  // meanwhile. Does nothing until a format has been accepted.
  void renderDue(Clock::time_point now) {
    std::lock_guard lock(reception_.mutex);
    if (!reception_.buffer) return;
    AudioJitterBuffer& buffer = *reception_.buffer;
    // The writer needs the rate and channels, which are known only once the buffer exists. Without
    // an accepted format there is no writer, and the report names no recording.
    if (wavPath_ && !wav_) {
      wav_ = std::make_unique<WavWriter>(*wavPath_,
                                         static_cast<std::uint32_t>(std::lround(buffer.sampleRate())),
                                         static_cast<std::uint16_t>(buffer.channels()));
      lastFlush_ = now;
    }
    const double elapsed = std::chrono::duration<double>(now - reception_.playStart).count();
    // Counted from the start of play rather than from the last pass, so rounding and late wake-ups
    // do not add up. At 48000 Hz, 0.5 s in with 23520 frames played, 24000 - 23520 = 480 are due.
    auto due = static_cast<std::int64_t>(elapsed * buffer.sampleRate()) - framesPlayed_;
    if (due <= 0) return;
    // After a stall of this process (a stopped terminal job, a suspended machine) the time
    // missed is skipped rather than written as one long silence.
    const auto oneSecond = static_cast<std::int64_t>(buffer.sampleRate());
    if (due > oneSecond) {
      // Skipped frames count as played, or they would be due again on the next pass. After 5 s
      // without a pass at 48000 Hz, 240000 frames are due: 192000 are skipped and 48000 read.
      // framesPlayed can therefore exceed the frames in the WAV file.
      framesPlayed_ += due - oneSecond;
      due = oneSecond;
    }
    // One float per channel for each frame. The vector is kept between passes, so its memory is
    // reused.
    scratch_.resize(static_cast<std::size_t>(due * buffer.channels()));
    buffer.read(scratch_, due);
    framesPlayed_ += due;
    if (wav_) {
      wav_->write(scratch_);
      if (now - lastFlush_ >= std::chrono::seconds(1)) {
        wav_->flush();
        lastFlush_ = now;
      }
    }
  }

  // The writer is closed but kept, because report still reads its rate and frame count.
  void finish() {
    if (wav_) wav_->close();
  }

  std::int64_t framesPlayed() const { return framesPlayed_; }
  const WavWriter* wav() const { return wav_.get(); }
  const std::optional<std::filesystem::path>& wavPath() const { return wavPath_; }

 private:
  // Only referred to, so the Reception must outlive the Playout.
  Reception& reception_;
  std::optional<std::filesystem::path> wavPath_;
  std::unique_ptr<WavWriter> wav_;
  std::vector<float> scratch_;
  std::int64_t framesPlayed_ = 0;
  Clock::time_point lastFlush_;
};

// Takes the mutex itself, so the caller must not hold it. The JSON form gives null for a missing
// status, format or jitter buffer but leaves out "wav" altogether; decoding problems and a changed
// shape are told only with the text form, on stderr.
void report(Reception& reception, const Playout& playout, bool json) {
  std::lock_guard lock(reception.mutex);
  std::optional<AudioJitterBuffer::Stats> stats;
  if (reception.buffer) stats = reception.buffer->stats();
  const WavWriter* wav = playout.wav();

  if (json) {
    Json out = Json::object();
    if (reception.status) {
      Json status{{"state", textOf(reception.status->state)}};
      if (reception.status->message) status["message"] = *reception.status->message;
      out["status"] = std::move(status);
    } else {
      out["status"] = nullptr;
    }
    if (reception.format) {
      out["format"] = Json{{"codec", textOf(reception.format->codec)},
                           {"sampleRate", reception.format->sampleRate},
                           {"channels", reception.format->channels},
                           {"framesPerPacket", reception.format->framesPerPacket}};
    } else {
      out["format"] = nullptr;
    }
    out["packets"] = reception.packets;
    out["undecodedPackets"] = reception.undecoded;
    if (stats) {
      out["jitterBuffer"] = Json{{"bufferedFrames", stats->bufferedFrames},
                                 {"targetFrames", stats->targetFrames},
                                 {"underruns", stats->underruns},
                                 {"droppedFrames", stats->droppedFrames},
                                 {"isPlaying", stats->isPlaying}};
    } else {
      out["jitterBuffer"] = nullptr;
    }
    out["framesPlayed"] = playout.framesPlayed();
    if (wav) {
      out["wav"] = Json{{"file", playout.wavPath()->string()},
                        {"sampleRate", wav->sampleRate()},
                        {"channels", wav->channels()},
                        {"frames", wav->framesWritten()}};
    }
    std::cout << jsonLine(out);
    return;
  }

  std::string text = "Status: ";
  if (reception.status) {
    text += std::string(textOf(reception.status->state));
    if (reception.status->message) text += " — " + *reception.status->message;
  } else {
    text += "none received";
  }
  text += "\nFormat: ";
  if (reception.format) {
    const AudioStreamFormat& f = *reception.format;
    text += std::string(textOf(f.codec)) + ", " + ReplyText::number(f.sampleRate) + " Hz, " +
            std::to_string(f.channels) + (f.channels == 1 ? " channel, " : " channels, ") +
            std::to_string(f.framesPerPacket) + " frames per packet";
  } else {
    text += "none received";
  }
  text += "\nPackets received: " + std::to_string(reception.packets);
  if (reception.undecoded > 0) text += " (" + std::to_string(reception.undecoded) + " not decoded)";
  text += "\nJitter buffer: ";
  if (stats) {
    text += std::to_string(stats->bufferedFrames) + " frames buffered, target " +
            std::to_string(stats->targetFrames) + " frames, " + std::to_string(stats->underruns) +
            (stats->underruns == 1 ? " underrun, " : " underruns, ") +
            std::to_string(stats->droppedFrames) + " frames dropped, " +
            (stats->isPlaying ? "playing" : "not playing");
  } else {
    text += "not started";
  }
  text += "\n";
  if (wav) {
    // The cast keeps the fraction: 72000 frames at 48000 Hz are 1.5 s, not 1.
    text += "Recorded " + ReplyText::number(double(wav->framesWritten()) / wav->sampleRate()) +
            " s (" + std::to_string(wav->framesWritten()) + " frames) to " +
            playout.wavPath()->string() + "\n";
  }
  std::cout << text;
  if (reception.decoderProblem) std::cerr << "Sound decoding: " << *reception.decoderProblem << "\n";
  if (reception.shapeChanged) {
    std::cerr << "The stream changed its rate or channels; the rest was not played.\n";
  }
}

}  // namespace

// Returns 0 when packets arrived and the link held until the stop, otherwise 1. SIGINT and SIGTERM
// remain blocked in the calling thread afterwards.
int runListen(const std::string& host, const PairingKey& key, const ListenOptions& options) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the client's thread starts, so that only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  AudioHello hello;
  hello.version = AudioWire::version;
#ifdef AMBRIX_HAVE_FDK_AAC
  // AAC-ELD is offered only in builds that have the FDK AAC library.
  hello.codecs = {AudioWireCodec::aacELD, AudioWireCodec::pcm16};
#else
  hello.codecs = {AudioWireCodec::pcm16};
#endif
  hello.deviceModel = deviceModel();

  // Declared before the client and so destroyed after it, since the client's callbacks refer to
  // it.
  Reception reception;
  AudioLinkClient client(host, AudioWire::port, key, hello, durationOfSeconds(silenceTimeout));
  client.onStatus = [&](const AudioServerStatus& status) {
    std::lock_guard lock(reception.mutex);
    reception.status = status;
  };
  client.onFormat = [&](const AudioStreamFormat& format) { reception.formatArrived(format); };
  client.onPacket = [&](const AudioPacket& packet) { reception.packetArrived(packet); };
  client.onDisconnect = [&](std::exception_ptr error) {
    std::lock_guard lock(reception.mutex);
    reception.ended = true;
    reception.endError = error;
  };

  // Turns the connect callback into a wait. A promise takes one value and throws on a second, so
  // this relies on the handler being called once.
  std::promise<std::exception_ptr> connected;
  auto connecting = connected.get_future();
  client.connect(connectTimeout, [&connected](std::exception_ptr error) { connected.set_value(error); });
  if (auto error = connecting.get()) {
    std::cerr << message(error) << "\n";
    return 1;
  }

  const auto start = Clock::now();
  // The time runs from the finished connection, so a slow connect does not shorten the listening.
  const auto deadline = options.seconds
                            ? start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(*options.seconds))
                            : Clock::time_point::max();
  Playout playout(reception, options.wav);
  try {
    while (true) {
      auto now = Clock::now();
      // The last wait is cut to the time left: with 4 ms to go it lasts 4 ms, not 10. Past the
      // deadline it would be negative, which sigtimedwait refuses, so it is skipped.
      auto wait = std::min<Clock::duration>(renderInterval, deadline - now);
      if (wait > Clock::duration::zero()) {
        auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                         static_cast<long>(nanoseconds % 1000000000)};
        // A positive result is the signal taken. A timeout gives -1, the normal case, and goes on
        // to play the next frames.
        if (sigtimedwait(&stopSignals, nullptr, &timeout) > 0) break;
      }
      now = Clock::now();
      playout.renderDue(now);
      {
        // Checked after rendering, so frames due by now are still played and recorded when the
        // link has ended.
        std::lock_guard lock(reception.mutex);
        if (reception.ended) break;
      }
      if (now >= deadline) break;
    }
    client.disconnect();
    // Inside the try, so that a failure to close the file is reported like a failed write.
    playout.finish();
  } catch (const WavWriterError& error) {
    // renderDue's lock was released as the exception left it, so callbacks can finish while the
    // client disconnects.
    client.disconnect();
    std::cerr << error.what() << "\n";
    return 1;
  }

  report(reception, playout, options.json);
  std::lock_guard lock(reception.mutex);
  // A reported disconnect gives 1 even when sound was received; the report above has told what
  // arrived.
  if (reception.ended) {
    std::cerr << message(reception.endError) << "\n";
    return 1;
  }
  // Counts arrivals, not decoded sound: packets that all failed to decode do not lead here.
  if (reception.packets == 0) {
    std::string why = reception.status && reception.status->message
                          ? *reception.status->message
                          : "the helper sent none.";
    std::cerr << "No sound came from the Mac: " << why << "\n";
    return 1;
  }
  return 0;
}

}  // namespace ambrix::device
