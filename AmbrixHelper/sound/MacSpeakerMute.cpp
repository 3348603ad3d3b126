/*
 * Silences the default output device through its mute switch or, where that cannot be used, by
 * setting its volumes to zero, and later undoes just that. saved_ holds the values from before the
 * change and also marks that something is silenced: mute() fills it and restore() empties it.
 * restoreLeftovers() works from the file alone and belongs before the first mute(), which would
 * overwrite that record. Failed changes to the hardware are logged and do not stop the steps after
 * them.
 */
#include "AmbrixHelper/sound/MacSpeakerMute.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/AtomicFile.hpp"
#include "common/PrivateFolder.hpp"

namespace ambrix {
namespace {

namespace C = AudioHardwareConstant;

constexpr AudioObjectPropertyAddress muteAddress{C::mute, C::scopeOutput, C::elementMain};
AudioObjectPropertyAddress volumeAddress(std::uint32_t element) {
  return {C::volumeScalar, C::scopeOutput, element};
}

}  // namespace

MacSpeakerMute::MacSpeakerMute(AudioHardware& hardware, UserDefaults& defaults,
                               ApplicationSupport& folder, SystemLog& log)
    : hardware_(hardware), defaults_(defaults), folder_(folder), log_(log) {}

std::filesystem::path MacSpeakerMute::filePath() const {
  const auto folder = folder_.stateFolder();
  try {
    createPrivateFolder(folder);
  } catch (const std::system_error&) {
    // Writing the record reports the failure.
  }
  return folder / fileName;
}

// Logs instead of throwing, so one volume that cannot be set does not keep the others from being
// set or put back.
void MacSpeakerMute::check(OSStatus status) {
  if (status != AudioHardwareStatus::noError)
    log_.write("Ambrix Helper: could not change the Mac's speakers (" + std::to_string(status) + ")");
}

void MacSpeakerMute::mute() {
  // A setting that was never stored counts as on. Returning when saved_ is filled protects the
  // original values: a second pass would record the silenced ones.
  if (defaults_.boolean(settingKey).value_or(true) == false || saved_) return;

  std::uint32_t device = 0;
  if (hardware_.getUInt32(C::systemObject, {C::defaultOutputDevice, C::scopeGlobal, C::elementMain},
                          device) != AudioHardwareStatus::noError ||
      device == C::unknownObject)
    return;

  auto usable = [&](const AudioObjectPropertyAddress& address) {
    bool settable = false;
    return hardware_.hasProperty(device, address) &&
           hardware_.isPropertySettable(device, address, settable) == AudioHardwareStatus::noError &&
           settable;
  };

  Saved saved{device, false, false, {}};
  std::uint32_t muted = 0;
  // The switch is used only if its present value can also be read, since otherwise there would be
  // nothing to put back.
  if (usable(muteAddress) &&
      hardware_.getUInt32(device, muteAddress, muted) == AudioHardwareStatus::noError) {
    saved.usedMute = true;
    saved.wasMuted = muted != 0;
    // The record goes to disk before the switch moves, so a crash right after still restores.
    saved_ = saved;
    writeFile();
    // Speakers that were muted already are left as they are, but still recorded with wasMuted, so
    // restore() sets the switch to 1 again and they stay muted.
    if (!saved.wasMuted) check(hardware_.setUInt32(device, muteAddress, 1));
    return;
  }

  // Element 0 is the main volume, 1 and 2 are single channels. Those missing, fixed or unreadable
  // are skipped: a device with only two channel volumes at 0.5 gives {1: 0.5, 2: 0.5}.
  for (std::uint32_t element : {0u, 1u, 2u}) {
    const auto address = volumeAddress(element);
    float volume = 0;
    if (!usable(address) ||
        hardware_.getFloat32(device, address, volume) != AudioHardwareStatus::noError)
      continue;
    saved.volumes[element] = volume;
  }
  // Nothing can be changed, so no record is kept and restore() has nothing to do.
  if (saved.volumes.empty()) return;
  saved_ = saved;
  writeFile();
  for (const auto& [element, volume] : saved.volumes)
    check(hardware_.setFloat32(device, volumeAddress(element), 0.0f));
}

// Needs saved_ to be filled, as it is dereferenced without a check.
void MacSpeakerMute::writeFile() {
  try {
    const auto data = encode(*saved_);
    writeFileAtomically(filePath(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                        0600);
  } catch (const std::exception&) {
    // Not being able to record the change must not keep the speakers from being silenced; the
    // record in memory still puts them back in this run.
  }
}

// Writes to the recorded device, not the present default, so the right one comes back even if the
// output was switched meanwhile. mute() fills either the switch or the volumes, never both.
void MacSpeakerMute::putBack(const Saved& saved) {
  if (saved.usedMute) check(hardware_.setUInt32(saved.deviceID, muteAddress, saved.wasMuted ? 1 : 0));
  for (const auto& [element, volume] : saved.volumes)
    check(hardware_.setFloat32(saved.deviceID, volumeAddress(element), volume));
}

void MacSpeakerMute::restore() {
  if (!saved_) return;
  const Saved saved = *saved_;
  // Emptied before the values go back, hence the copy above; a further call returns at once.
  saved_.reset();
  putBack(saved);
  std::error_code ignored;
  std::filesystem::remove(filePath(), ignored);
}

void MacSpeakerMute::restoreLeftovers() {
  removeLeftoverTemporaries(filePath());
  const auto text = readFile(filePath());
  if (!text) return;
  const auto saved = decode(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!saved) return;
  log_.write("Ambrix Helper: restoring the Mac's speakers left silenced by an earlier run");
  // saved_ is not involved, so a later mute() is free to run.
  putBack(*saved);
  std::error_code ignored;
  std::filesystem::remove(filePath(), ignored);
}

std::vector<std::uint8_t> MacSpeakerMute::encode(const Saved& saved) {
  nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
  // The map is flattened into alternating elements and volumes: {1: 0.5, 2: 0.5} becomes
  // [1,0.5,2,0.5]. Every float fits a double exactly, so decode() gets the same volume back.
  for (const auto& [element, volume] : saved.volumes) {
    volumes.push_back(element);
    volumes.push_back(static_cast<double>(volume));
  }
  const nlohmann::ordered_json json = {{"deviceID", saved.deviceID},
                                       {"usedMute", saved.usedMute},
                                       {"wasMuted", saved.wasMuted},
                                       {"volumes", volumes}};
  const std::string text = json.dump();
  return {text.begin(), text.end()};
}

std::optional<MacSpeakerMute::Saved> MacSpeakerMute::decode(std::span<const std::uint8_t> data) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // yields none.
  const auto json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto found = json.find(key);
    return found == json.end() ? nullptr : &*found;
  };
  const auto* device = field("deviceID");
  const auto* usedMute = field("usedMute");
  const auto* wasMuted = field("wasMuted");
  const auto* volumes = field("volumes");
  if (!device || !usedMute || !wasMuted || !volumes) return std::nullopt;
  if (!usedMute->is_boolean() || !wasMuted->is_boolean() || !volumes->is_array() ||
      volumes->size() % 2 != 0)
    return std::nullopt;

  // Accepts whole numbers in the 32-bit range, also when written as 73.0, and refuses 1.5, -1 and
  // 4294967296. The range is checked before the cast because converting a double that does not fit
  // is undefined; the negated test also catches NaN.
  auto unsigned32 = [](const nlohmann::json& value) -> std::optional<std::uint32_t> {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!(number >= 0 && number <= std::numeric_limits<std::uint32_t>::max()) ||
        number != std::floor(number))
      return std::nullopt;
    return static_cast<std::uint32_t>(number);
  };
  const auto deviceID = unsigned32(*device);
  if (!deviceID) return std::nullopt;

  Saved saved{*deviceID, usedMute->get<bool>(), wasMuted->get<bool>(), {}};
  // The size is known to be even, so i + 1 is in range. One bad pair rejects the whole record
  // rather than restoring half of it; if an element appears twice, the later volume wins.
  for (std::size_t i = 0; i < volumes->size(); i += 2) {
    const auto element = unsigned32((*volumes)[i]);
    const auto& volume = (*volumes)[i + 1];
    if (!element || !volume.is_number()) return std::nullopt;
    const double value = volume.get<double>();
    // A volume is a fraction of full scale; anything else (1e30, -5) must never reach the device.
    if (!std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
    saved.volumes[*element] = static_cast<float>(value);
  }
  return saved;
}

}  // namespace ambrix
