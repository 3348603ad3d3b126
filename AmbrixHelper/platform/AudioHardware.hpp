#pragma once
// The audio hardware's object properties: the system object names the default output device,
// and a device has a mute switch and per-element volumes. Objects, selectors, scopes and status
// codes carry the audio hardware's own numbers (four-character codes) so that log lines read
// the same on every platform. All values the helper uses are 4 bytes: an unsigned 32-bit number
// or a 32-bit float. All operations are safe to call from any thread.

#include <cstdint>

namespace ambrix {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

struct AudioObjectPropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;
  friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

namespace AudioHardwareConstant {
constexpr std::uint32_t fourCC(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}
inline constexpr AudioObjectID unknownObject = 0;
inline constexpr AudioObjectID systemObject = 1;

inline constexpr std::uint32_t defaultOutputDevice = fourCC("dOut");
inline constexpr std::uint32_t mute = fourCC("mute");
inline constexpr std::uint32_t volumeScalar = fourCC("volm");

inline constexpr std::uint32_t scopeGlobal = fourCC("glob");
inline constexpr std::uint32_t scopeOutput = fourCC("outp");
inline constexpr std::uint32_t elementMain = 0;
}  // namespace AudioHardwareConstant

namespace AudioHardwareStatus {
inline constexpr OSStatus noError = 0;
inline constexpr OSStatus notRunning = AudioHardwareConstant::fourCC("stop");
inline constexpr OSStatus unspecified = AudioHardwareConstant::fourCC("what");
inline constexpr OSStatus unknownProperty = AudioHardwareConstant::fourCC("who?");
inline constexpr OSStatus badPropertySize = AudioHardwareConstant::fourCC("!siz");
inline constexpr OSStatus illegalOperation = AudioHardwareConstant::fourCC("nope");
inline constexpr OSStatus badObject = AudioHardwareConstant::fourCC("!obj");
inline constexpr OSStatus badDevice = AudioHardwareConstant::fourCC("!dev");
inline constexpr OSStatus unsupportedOperation = AudioHardwareConstant::fourCC("unop");
}  // namespace AudioHardwareStatus

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  // Sets `settable` on success.
  virtual OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      bool& settable) = 0;

  // Reads a property holding an unsigned 32-bit number (device IDs, the mute switch).
  virtual OSStatus getUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t& value) = 0;
  // Reads a property holding a 32-bit float (volumes, 0.0 to 1.0).
  virtual OSStatus getFloat32(AudioObjectID object, const AudioObjectPropertyAddress& address, float& value) = 0;
  virtual OSStatus setUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t value) = 0;
  virtual OSStatus setFloat32(AudioObjectID object, const AudioObjectPropertyAddress& address, float value) = 0;
};

}  // namespace ambrix
