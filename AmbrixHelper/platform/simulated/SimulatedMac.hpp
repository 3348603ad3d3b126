#pragma once
// A whole simulated Mac: displays, running apps with their windows and menus, the two
// permissions, screen capture with a system-sound source, the audio output devices, user
// defaults, the login item, a keychain, the system log and the state folder, composed into a
// `Platform`. Built in code with `SimulatedMac::Builder` or read from a scenario file
// (SCENARIO.md describes the format).
//
//   auto mac = SimulatedMac::Builder()
//                  .stateFolder(dir)
//                  .app(SimulatedApplication::regular(501, "com.apple.Safari", "Safari")
//                           .withWindow(SimulatedWindow::standard(11, "Start", {100, 80, 900, 700})))
//                  .frontmost(501)
//                  .build();
//   HelperModel model(mac->platform(), …);

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "AmbrixHelper/platform/simulated/MemoryKeychain.hpp"
#include "AmbrixHelper/platform/Platform.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"
#include "AmbrixHelper/platform/simulated/MemoryLoginItems.hpp"
#include "AmbrixHelper/platform/simulated/MemoryUserDefaults.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedApps.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedAudioHardware.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedDisplays.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedScreenCapture.hpp"

namespace ambrix {

// A scenario that cannot be used; what() names the file, the place in it and the problem.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SimulatedMac {
 public:
  class Builder;

  // Reads a scenario file. Throws ScenarioError.
  static std::unique_ptr<SimulatedMac> fromScenario(const std::filesystem::path& path);
  // Reads a scenario from its JSON text or value; `origin` names it in error messages.
  static std::unique_ptr<SimulatedMac> fromScenarioText(const std::string& text, const std::string& origin = "scenario");
  static std::unique_ptr<SimulatedMac> fromScenarioJson(const nlohmann::json& scenario,
                                                        const std::string& origin = "scenario");

  ~SimulatedMac();
  SimulatedMac(const SimulatedMac&) = delete;
  SimulatedMac& operator=(const SimulatedMac&) = delete;

  // Every port, sharing the adapters below.
  Platform platform() const;

  SimulatedDisplays& displays() const { return *displays_; }
  SimulatedApps& apps() const { return *apps_; }
  SimulatedScreenCapture& capture() const { return *capture_; }
  SimulatedAudioHardware& audio() const { return *audio_; }
  MemoryUserDefaults& defaults() const { return *defaults_; }
  MemoryLoginItems& loginItems() const { return *loginItems_; }
  MemoryKeychain& keychain() const { return *keychain_; }
  SystemLog& log() const { return *log_; }
  // The log when the builder was not given one (null otherwise).
  RecordingLog* recordingLog() const { return dynamic_cast<RecordingLog*>(log_.get()); }
  const std::filesystem::path& stateFolder() const { return stateFolder_; }

 private:
  SimulatedMac() = default;

  std::shared_ptr<SimulatedDisplays> displays_;
  std::shared_ptr<SimulatedApps> apps_;
  std::shared_ptr<SimulatedScreenCapture> capture_;
  std::shared_ptr<SimulatedAudioHardware> audio_;
  std::shared_ptr<MemoryUserDefaults> defaults_;
  std::shared_ptr<MemoryLoginItems> loginItems_;
  std::shared_ptr<MemoryKeychain> keychain_;
  std::shared_ptr<SystemLog> log_;
  std::shared_ptr<ApplicationSupport> applicationSupport_;
  std::filesystem::path stateFolder_;
  bool ownsStateFolder_ = false;
};

class SimulatedMac::Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // The folder for state files. Without one, a fresh temporary folder is made and removed
  // again with the simulated Mac.
  Builder& stateFolder(std::filesystem::path folder);
  Builder& displays(std::shared_ptr<SimulatedDisplays> displays);
  // Apps in the system's order.
  Builder& app(SimulatedApplication app);
  Builder& frontmost(std::optional<pid_t> pid);
  Builder& helper(SimulatedHelperProcess helper);
  Builder& hostName(std::optional<std::string> name);
  Builder& trusted(bool trusted = true);
  Builder& promptGrants(bool grants = true);
  Builder& screenCapture(SimulatedCaptureOptions options);
  Builder& soundSource(SoundSource source);
  Builder& outputDevice(SimulatedOutputDevice device);
  // 0: no default output device. Default: the first output device.
  Builder& defaultOutputDevice(AudioObjectID device);
  Builder& userDefault(std::string key, DefaultsValue value);
  Builder& loginItem(LoginItemStatus status, std::optional<std::string> failure = std::nullopt);
  Builder& log(std::shared_ptr<SystemLog> log);
  Builder& keychain(std::shared_ptr<MemoryKeychain> keychain);

  std::unique_ptr<SimulatedMac> build();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace ambrix
