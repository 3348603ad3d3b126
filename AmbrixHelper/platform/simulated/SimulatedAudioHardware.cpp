/*
 * Answers audio property calls from a map of devices held in memory, with no real hardware behind
 * it. Reads and writes of a device's mute or volume go through control(), which turns an object
 * and address into a stored control or null, and each caller turns null into its own answer. The
 * default output is a separate field, matched by isDefaultOutput() before devices are looked up.
 * Both setters meet in write(), which logs each attempt with its status. One mutex guards it all,
 * and public methods take it themselves, so none may call another while holding it.
 */
#include "AmbrixHelper/platform/simulated/SimulatedAudioHardware.hpp"

#include <algorithm>

namespace ambrix {

using namespace AudioHardwareConstant;
namespace Status = AudioHardwareStatus;

SimulatedOutputDevice SimulatedOutputDevice::speakers(AudioObjectID id) {
  SimulatedOutputDevice device;
  device.id = id;
  device.name = "MacBook Pro Speakers";
  device.mute = SimulatedControl{true, 0};
  device.volumes[1] = SimulatedControl{true, 0.5f};
  device.volumes[2] = SimulatedControl{true, 0.5f};
  return device;
}

SimulatedOutputDevice SimulatedOutputDevice::withoutMute(AudioObjectID id, float left, float right) {
  SimulatedOutputDevice device;
  device.id = id;
  device.name = "USB Speakers";
  device.volumes[1] = SimulatedControl{true, left};
  device.volumes[2] = SimulatedControl{true, right};
  return device;
}

// Calls speakers() once for the list and once for its ID, so both must use the same default ID for
// the default output to name the listed device.
SimulatedAudioHardware::SimulatedAudioHardware()
    : SimulatedAudioHardware({SimulatedOutputDevice::speakers()}, SimulatedOutputDevice::speakers().id) {}

// The default output is not checked against the list. Of two devices with the same ID, the later
// one replaces the earlier.
SimulatedAudioHardware::SimulatedAudioHardware(std::vector<SimulatedOutputDevice> devices, AudioObjectID defaultOutput)
    : defaultOutput_(defaultOutput) {
  // std::move is only a cast here. The ID is read for the map key before the assignment moves the
  // device's contents.
  for (auto& device : devices) devices_[device.id] = std::move(device);
}

namespace {
// All four parts must match. The same selector on a device, or under another scope, falls through
// to the control lookup.
bool isDefaultOutput(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  return object == systemObject && a.selector == defaultOutputDevice && a.scope == scopeGlobal &&
         a.element == elementMain;
}
}  // namespace

// The caller must hold the mutex, and may use the pointer only while holding it, since unplug()
// destroys the control. Mute exists on the main element alone, while volumes are looked up by
// element: speakers() has volumes on 1 and 2, so asking for element 0 gives null.
SimulatedControl* SimulatedAudioHardware::control(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  auto found = devices_.find(object);
  if (found == devices_.end() || a.scope != scopeOutput) return nullptr;
  auto& device = found->second;
  if (a.selector == mute && a.element == elementMain) return device.mute ? &*device.mute : nullptr;
  if (a.selector == volumeScalar) {
    auto volume = device.volumes.find(a.element);
    return volume == device.volumes.end() ? nullptr : &volume->second;
  }
  return nullptr;
}

bool SimulatedAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::lock_guard lock(mutex_);
  return isDefaultOutput(object, address) || control(object, address) != nullptr;
}

OSStatus SimulatedAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    bool& settable) {
  std::lock_guard lock(mutex_);
  if (isDefaultOutput(object, address)) {
    settable = true;
    return Status::noError;
  }
  // The system object has no entry in the map, so it is let through here and ends as an unknown
  // property, not a bad object.
  if (object != systemObject && !devices_.count(object)) return Status::badObject;
  auto* c = control(object, address);
  if (!c) return Status::unknownProperty;
  settable = c->settable;
  return Status::noError;
}

OSStatus SimulatedAudioHardware::getUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t& value) {
  std::lock_guard lock(mutex_);
  if (isDefaultOutput(object, address)) {
    // A chosen failure leaves the caller's value untouched.
    if (defaultReadStatus_ != 0) return defaultReadStatus_;
    value = defaultOutput_;
    return Status::noError;
  }
  if (object != systemObject && !devices_.count(object)) return Status::badObject;
  auto* c = control(object, address);
  if (!c) return Status::unknownProperty;
  // control() resolves only mute and volume, so this is a volume read through the integer call:
  // the property exists but has the wrong type.
  if (address.selector != mute) return Status::badPropertySize;
  value = c->value != 0 ? 1 : 0;
  return Status::noError;
}

OSStatus SimulatedAudioHardware::getFloat32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            float& value) {
  std::lock_guard lock(mutex_);
  if (object != systemObject && !devices_.count(object)) return Status::badObject;
  auto* c = control(object, address);
  if (!c) return Status::unknownProperty;
  if (address.selector != volumeScalar) return Status::badPropertySize;
  value = c->value;
  return Status::noError;
}

// The order of the tests decides which status wins: a read-only control answers illegalOperation
// even when the device also has a failing writeStatus. A stored volume is clamped to 0 to 1, and a
// stored mute becomes exactly 0 or 1.
OSStatus SimulatedAudioHardware::write(AudioObjectID object, const AudioObjectPropertyAddress& address, float value,
                                       bool isMute) {
  std::lock_guard lock(mutex_);
  OSStatus status = Status::noError;
  auto found = devices_.find(object);
  auto* c = control(object, address);
  if (found == devices_.end())
    status = Status::badObject;
  else if (!c)
    status = Status::unknownProperty;
  else if ((address.selector == mute) != isMute)
    status = Status::badPropertySize;
  else if (!c->settable)
    status = Status::illegalOperation;
  else if (found->second.writeStatus != 0)
    status = found->second.writeStatus;
  else
    c->value = isMute ? (value != 0 ? 1.0f : 0.0f) : std::clamp(value, 0.0f, 1.0f);
  // Failed attempts are logged too, with the value as asked for: a volume of 1.5 is stored as 1.0
  // but logged as 1.5.
  writes_.push_back({object, address, value, status});
  return status;
}

OSStatus SimulatedAudioHardware::setUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t value) {
  return write(object, address, static_cast<float>(value), true);
}

OSStatus SimulatedAudioHardware::setFloat32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            float value) {
  return write(object, address, value, false);
}

void SimulatedAudioHardware::setDefaultOutputDevice(AudioObjectID device) {
  std::lock_guard lock(mutex_);
  defaultOutput_ = device;
}

void SimulatedAudioHardware::plugIn(SimulatedOutputDevice device) {
  std::lock_guard lock(mutex_);
  devices_[device.id] = std::move(device);
}

// The default output keeps its ID even when that device is the one removed.
void SimulatedAudioHardware::unplug(AudioObjectID device) {
  std::lock_guard lock(mutex_);
  devices_.erase(device);
}

// The status applies to later writes until it is set back to 0 or the device is replaced. An
// unknown device is ignored.
void SimulatedAudioHardware::setWriteStatus(AudioObjectID device, OSStatus status) {
  std::lock_guard lock(mutex_);
  if (auto found = devices_.find(device); found != devices_.end()) found->second.writeStatus = status;
}

void SimulatedAudioHardware::setDefaultDeviceReadStatus(OSStatus status) {
  std::lock_guard lock(mutex_);
  defaultReadStatus_ = status;
}

std::optional<SimulatedOutputDevice> SimulatedAudioHardware::device(AudioObjectID id) const {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(id);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

AudioObjectID SimulatedAudioHardware::defaultOutputDevice() const {
  std::lock_guard lock(mutex_);
  return defaultOutput_;
}

std::vector<AudioWriteRecord> SimulatedAudioHardware::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace ambrix
