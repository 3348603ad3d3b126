#pragma once
// Silencing the computer's own speakers while its sound streams to a device, and putting them
// back exactly as they were. What was changed is written to "speaker-mute.json" in the state
// folder before the change, so that a run that crashed while streaming is put right at the
// next start.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "AmbrixHelper/platform/ApplicationSupport.hpp"
#include "AmbrixHelper/platform/AudioHardware.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"
#include "AmbrixHelper/platform/UserDefaults.hpp"

namespace ambrix {

class MacSpeakerMute {
 public:
  struct Saved {
    AudioObjectID deviceID = 0;
    bool usedMute = false;
    bool wasMuted = false;
    // Element → volume before the change (only when the volumes were used).
    std::map<std::uint32_t, float> volumes;
    friend bool operator==(const Saved&, const Saved&) = default;
  };

  static constexpr const char* fileName = "speaker-mute.json";
  static constexpr const char* settingKey = "muteMacWhileStreaming";

  MacSpeakerMute(AudioHardware& hardware, UserDefaults& defaults, ApplicationSupport& folder,
                 SystemLog& log);

  // Silences the default output device, unless the setting is off or something is silenced
  // already.
  void mute();
  // Puts back what mute() changed and deletes the file; nothing when nothing is changed.
  void restore();
  // Puts back what an earlier run left changed, as its file says, and deletes the file. An
  // undecodable file (also one with a volume outside 0…1) is left in place.
  void restoreLeftovers();

  const std::optional<Saved>& saved() const { return saved_; }

  // The file's JSON form: {"deviceID":73,"usedMute":false,"wasMuted":false,"volumes":[1,0.5,2,0.5]}.
  static std::vector<std::uint8_t> encode(const Saved& saved);
  static std::optional<Saved> decode(std::span<const std::uint8_t> data);

 private:
  std::filesystem::path filePath() const;
  void putBack(const Saved& saved);
  void writeFile();
  void check(OSStatus status);

  AudioHardware& hardware_;
  UserDefaults& defaults_;
  ApplicationSupport& folder_;
  SystemLog& log_;
  std::optional<Saved> saved_;
};

}  // namespace ambrix
