#pragma once
// Recording what the computer plays (without the helper's own sound) and handing it on as runs
// of interleaved 32-bit float samples. The capture system delivers sound only as part of a
// screen capture, so the smallest possible picture stream is asked for too and thrown away.
// One object serves one run: start, then stop (or the system stops it).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "AmbrixHelper/platform/DisplayServices.hpp"
#include "AmbrixHelper/platform/ScreenCapture.hpp"
#include "link/concurrency/SerialQueue.hpp"

namespace ambrix {

class SystemAudioCapture {
 public:
  class CaptureError : public std::runtime_error {
   public:
    enum class Code { noPermission, noDisplay };
    explicit CaptureError(Code code);
    Code code() const { return code_; }

   private:
    Code code_;
  };

  // Each run of interleaved samples (frames × channels); the view is valid only during the call,
  // which runs on the queue "SystemAudioCapture".
  using SamplesHandler = std::function<void(std::span<const float>)>;
  // The system stopped the capture; runs on `mainQueue`.
  using StopHandler = std::function<void(std::optional<ScreenCaptureError>)>;

  // Nothing runs until start(). `mainQueue` is where start() and stop() are called and where
  // onStop runs.
  SystemAudioCapture(ScreenCapture& capture, DisplayServices& displays, int channels,
                     double sampleRate, asio::any_io_executor mainQueue);
  // Stops a stream that is still running and waits (briefly) until it no longer delivers.
  ~SystemAudioCapture();
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  int channels() const { return channels_; }
  double sampleRate() const { return sampleRate_; }

  // Set before start().
  SamplesHandler onSamples;
  StopHandler onStop;

  // Returns when the stream runs. Throws CaptureError or ScreenCaptureError.
  asio::awaitable<void> start();
  // Returns when the stream has stopped; nothing when none runs. Throws ScreenCaptureError.
  asio::awaitable<void> stop();

  bool isRunning() const { return stream_ != nullptr; }

  // The layout rules, for one buffer: fills `interleaved` (resized, and zeroed, only when its
  // size does not fit) and returns whether the buffer was sound this capture can use.
  static bool interleave(const SampleBuffer& buffer, int channels, std::vector<float>& interleaved);

 private:
  struct Sink;

  ScreenCapture& capture_;
  DisplayServices& displays_;
  const int channels_;
  const double sampleRate_;
  asio::any_io_executor mainQueue_;
  // Declared before the stream so that they outlive it.
  std::unique_ptr<SerialQueue> queue_;
  std::unique_ptr<SerialQueue> pictureQueue_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<CaptureStream> stream_;
  std::shared_ptr<bool> alive_;
};

}  // namespace ambrix
