#pragma once
// The computer's sound through the PulseAudio client library (which PipeWire's pulse server
// speaks too): the sound capture and the output devices' mute switch and volumes.
//
// Capture records what every app plays, each of its sink inputs on a record stream of its own
// (the monitor of that input), leaving out the helper's own process, and mixes them on a steady
// 10 ms clock into buffers of interleaved 32-bit floats at the asked rate and channel count;
// silence when nothing plays. Inputs are followed as they come, go and move between sinks.
// Recording each app rather than a sink's monitor is what keeps the sound while the speakers
// are muted: muting a sink silences its monitor too. Capture access is the sound server being
// reachable. When the server goes away a running stream stops with an error.
//
// The audio hardware: the default output device is the server's default sink; a device's ID
// is derived from its sink's name (never 0 or 1), so it stays the same across restarts of the
// sound server, as the speaker mute's record of what it changed needs. Mute is the sink's mute
// switch; volume element 0 is the sink's loudest channel (setting it scales all of them) and
// element n the sink's channel n, as fractions of the sink's normal volume (above 1.0 where a
// sink is amplified).
//
// One PulseAudio main loop thread per process serves both; calls are handed to it and wait at
// most the time limit for its answer. Buffers and completions go to the queues their callers
// gave.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "AmbrixHelper/platform/AudioHardware.hpp"
#include "AmbrixHelper/platform/ScreenCapture.hpp"

namespace ambrix {

struct PulseOptions {
  // How long one call may wait for the sound server.
  std::chrono::milliseconds timeLimit{1000};
  // The displays the capture offers as shareable content (sound has nothing to do with them,
  // but the capture starts from one); unset: one display, ID 1, standing for the desktop.
  std::function<std::vector<ShareableDisplay>()> displays;
};

struct PulseAdapters {
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<AudioHardware> hardware;
};

PulseAdapters makePulseAudio(PulseOptions options = {});

// The device ID of the sink with this name.
AudioObjectID pulseDeviceID(std::string_view sinkName);

}  // namespace ambrix
