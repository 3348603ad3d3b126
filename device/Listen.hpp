#pragma once
// `ambrix listen`: receives the Mac's sound over the audio link, decodes it and plays it out of
// a jitter buffer in real time, as a device's audio output would, into a WAV file, then reports
// the status, the format, the packets received and the jitter buffer's statistics.

#include "link/pairing/PairingKey.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ambrix::device {

struct ListenOptions {
  // How long to listen; until SIGINT or SIGTERM when absent.
  std::optional<double> seconds;
  std::optional<std::filesystem::path> wav;
  bool json = false;
};

// Returns the exit status: 0 when sound came and listening ran its time (or was interrupted),
// 1 when the connection failed or ended early, or no sound came. Must be called before any
// other thread of the program exists: it blocks SIGINT and SIGTERM to wait for them.
int runListen(const std::string& host, const PairingKey& key, const ListenOptions& options);

}  // namespace ambrix::device
