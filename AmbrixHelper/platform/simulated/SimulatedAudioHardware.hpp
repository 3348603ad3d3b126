#pragma once
// The simulated Mac's audio output devices: each with or without a mute switch and with
// volumes on some of its channel elements, each settable or not; one of them the default output
// device. Writes can be made to fail with a chosen status.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/platform/AudioHardware.hpp"

namespace ambrix {

struct SimulatedControl {
  bool settable = true;
  float value = 0;
};

struct SimulatedOutputDevice {
  AudioObjectID id = 0;
  std::string name = "Speakers";
  std::optional<SimulatedControl> mute;        // the switch: value 0 or 1
  std::map<std::uint32_t, SimulatedControl> volumes;  // by element: 0 main, 1 left, 2 right
  OSStatus writeStatus = AudioHardwareStatus::noError;  // what writes answer (non-zero: fail)

  // Built-in speakers with a settable mute switch, not muted, and volumes on elements 1 and 2.
  static SimulatedOutputDevice speakers(AudioObjectID id = 73);
  // Speakers without a mute switch, volumes on elements 1 and 2 only.
  static SimulatedOutputDevice withoutMute(AudioObjectID id, float left, float right);
};

struct AudioWriteRecord {
  AudioObjectID device = 0;
  AudioObjectPropertyAddress address;
  float value = 0;  // the mute switch's 0 or 1, or a volume
  OSStatus status = 0;
};

class SimulatedAudioHardware final : public AudioHardware {
 public:
  // One device, `speakers()`, as the default output.
  SimulatedAudioHardware();
  SimulatedAudioHardware(std::vector<SimulatedOutputDevice> devices, AudioObjectID defaultOutput);

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              bool& settable) override;
  OSStatus getUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& value) override;
  OSStatus getFloat32(AudioObjectID object, const AudioObjectPropertyAddress& address, float& value) override;
  OSStatus setUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t value) override;
  OSStatus setFloat32(AudioObjectID object, const AudioObjectPropertyAddress& address, float value) override;

  // 0: there is no default output device.
  void setDefaultOutputDevice(AudioObjectID device);
  // Adds or replaces a device.
  void plugIn(SimulatedOutputDevice device);
  void unplug(AudioObjectID device);
  void setWriteStatus(AudioObjectID device, OSStatus status);
  // Reading the default output device fails with this status (0: it works).
  void setDefaultDeviceReadStatus(OSStatus status);

  std::optional<SimulatedOutputDevice> device(AudioObjectID id) const;
  AudioObjectID defaultOutputDevice() const;
  std::vector<AudioWriteRecord> writes() const;

 private:
  SimulatedControl* control(AudioObjectID object, const AudioObjectPropertyAddress& address);
  OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& address, float value, bool isMute);

  mutable std::mutex mutex_;
  std::map<AudioObjectID, SimulatedOutputDevice> devices_;
  AudioObjectID defaultOutput_ = 0;
  OSStatus defaultReadStatus_ = 0;
  std::vector<AudioWriteRecord> writes_;
};

}  // namespace ambrix
