/*
 * Collects the settings of a simulated Mac in a builder, then turns them into adapters that stand
 * behind one `Platform`. The setters only store values; `build()` creates the adapters, fills in
 * defaults for what was not set, and links screen capture to the displays so that both report the
 * same screens. `platform()` hands out shared pointers to those adapters, so a change made through
 * one port shows up in the others that share the object. The state folder is the one resource
 * outside memory, and the destructor removes it only if `build()` made it.
 */
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"

#include <stdlib.h>

#include <cmath>
#include <system_error>

namespace ambrix {

struct SimulatedMac::Builder::Parts {
  std::optional<std::filesystem::path> stateFolder;
  std::shared_ptr<SimulatedDisplays> displays;
  std::vector<SimulatedApplication> apps;
  // Tells "never chosen" from "chosen as none", since `frontmost` is empty in both cases.
  bool frontmostSet = false;
  std::optional<pid_t> frontmost;
  SimulatedHelperProcess helper;
  std::optional<std::string> hostName = std::string("Simulated Mac");
  bool trusted = true;
  bool promptGrants = false;
  SimulatedCaptureOptions capture;
  SoundSource sound = SoundSource::tone();
  std::vector<SimulatedOutputDevice> devices;
  // Empty means the first device; a stored 0 is passed on as it is.
  std::optional<AudioObjectID> defaultOutput;
  std::map<std::string, DefaultsValue, std::less<>> defaults;
  LoginItemStatus loginStatus = LoginItemStatus::notRegistered;
  std::optional<std::string> loginFailure;
  std::shared_ptr<SystemLog> log;
  std::shared_ptr<MemoryKeychain> keychain;
};

// The special members are defined here because `Parts` is incomplete in the header and
// `unique_ptr` needs the full type to delete it. A moved-from builder holds no parts, so its
// setters and `build()` must not be called until it is assigned again.
SimulatedMac::Builder::Builder() : parts_(std::make_unique<Parts>()) {}
SimulatedMac::Builder::~Builder() = default;
SimulatedMac::Builder::Builder(Builder&&) noexcept = default;
SimulatedMac::Builder& SimulatedMac::Builder::operator=(Builder&&) noexcept = default;

SimulatedMac::Builder& SimulatedMac::Builder::stateFolder(std::filesystem::path folder) {
  parts_->stateFolder = std::move(folder);
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::displays(std::shared_ptr<SimulatedDisplays> displays) {
  parts_->displays = std::move(displays);
  return *this;
}
// The order of calls matters: `build()` takes the first suitable app as frontmost when none was
// chosen.
SimulatedMac::Builder& SimulatedMac::Builder::app(SimulatedApplication app) {
  parts_->apps.push_back(std::move(app));
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::frontmost(std::optional<pid_t> pid) {
  parts_->frontmostSet = true;
  parts_->frontmost = pid;
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::helper(SimulatedHelperProcess helper) {
  parts_->helper = std::move(helper);
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::hostName(std::optional<std::string> name) {
  parts_->hostName = std::move(name);
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::trusted(bool trusted) {
  parts_->trusted = trusted;
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::promptGrants(bool grants) {
  parts_->promptGrants = grants;
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::screenCapture(SimulatedCaptureOptions options) {
  parts_->capture = std::move(options);
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::soundSource(SoundSource source) {
  parts_->sound = std::move(source);
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::outputDevice(SimulatedOutputDevice device) {
  parts_->devices.push_back(std::move(device));
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::defaultOutputDevice(AudioObjectID device) {
  parts_->defaultOutput = device;
  return *this;
}
// A repeated key replaces the earlier value.
SimulatedMac::Builder& SimulatedMac::Builder::userDefault(std::string key, DefaultsValue value) {
  parts_->defaults.insert_or_assign(std::move(key), std::move(value));
  return *this;
}
// Sets both values at once, so a call without a failure clears one given earlier.
SimulatedMac::Builder& SimulatedMac::Builder::loginItem(LoginItemStatus status, std::optional<std::string> failure) {
  parts_->loginStatus = status;
  parts_->loginFailure = std::move(failure);
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::log(std::shared_ptr<SystemLog> log) {
  parts_->log = std::move(log);
  return *this;
}
SimulatedMac::Builder& SimulatedMac::Builder::keychain(std::shared_ptr<MemoryKeychain> keychain) {
  parts_->keychain = std::move(keychain);
  return *this;
}

std::unique_ptr<SimulatedMac> SimulatedMac::Builder::build() {
  Parts& p = *parts_;
  // The constructor is private, which `make_unique` cannot reach; the nested builder can.
  std::unique_ptr<SimulatedMac> mac(new SimulatedMac());

  mac->displays_ = p.displays ? p.displays : std::make_shared<SimulatedDisplays>();

  std::optional<pid_t> front = p.frontmost;
  // With a hidden regular app 501 followed by a visible regular app 502, this picks 502. If no app
  // qualifies, `front` stays empty.
  if (!p.frontmostSet) {
    for (const auto& app : p.apps)
      if (app.activationPolicy == ActivationPolicy::regular && !app.hidden && !app.terminated) {
        front = app.pid;
        break;
      }
  }
  mac->apps_ = std::make_shared<SimulatedApps>(p.apps, p.helper);
  mac->apps_->setFrontmost(front);
  mac->apps_->setTrusted(p.trusted);
  mac->apps_->setPromptGrants(p.promptGrants);
  mac->apps_->setHostName(p.hostName);

  mac->capture_ = std::make_shared<SimulatedScreenCapture>(p.sound, p.capture);
  // A weak pointer, so the capture adapter does not keep the displays alive; once they are gone,
  // the provider returns an empty list.
  std::weak_ptr<SimulatedDisplays> displays = mac->displays_;
  mac->capture_->setDisplayProvider([displays] {
    std::vector<ShareableDisplay> result;
    auto simulated = displays.lock();
    if (!simulated) return result;
    // Uses the inspection calls, so a capture query does not use up `lingeringListings`. An ID
    // that is listed but has no display behind it is still reported, with size 0 x 0. Sizes are
    // points rounded to the nearest integer: a width of 1512.5 gives 1513.
    for (DisplayID id : simulated->listedDisplayIDs())
      if (auto display = simulated->display(id))
        result.push_back({id, static_cast<int>(std::lround(display->frame.width())),
                          static_cast<int>(std::lround(display->frame.height()))});
      else
        result.push_back({id, 0, 0});
    return result;
  });

  // Must come before the default is worked out, because `front()` needs a non-empty list.
  if (p.devices.empty()) p.devices.push_back(SimulatedOutputDevice::speakers());
  AudioObjectID defaultOutput = p.defaultOutput.value_or(p.devices.front().id);
  mac->audio_ = std::make_shared<SimulatedAudioHardware>(p.devices, defaultOutput);

  mac->defaults_ = std::make_shared<MemoryUserDefaults>(p.defaults);
  mac->loginItems_ = std::make_shared<MemoryLoginItems>(p.loginStatus);
  mac->loginItems_->setFailure(p.loginFailure);
  mac->keychain_ = p.keychain ? p.keychain : std::make_shared<MemoryKeychain>();
  mac->log_ = p.log ? p.log : std::make_shared<RecordingLog>();

  if (p.stateFolder) {
    mac->stateFolder_ = *p.stateFolder;
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "ambrix-simulated-XXXXXX").string();
    // `mkdtemp` creates the folder and overwrites the X's in place, so `pattern` holds the real
    // path afterwards.
    if (!mkdtemp(pattern.data()))
      throw std::system_error(errno, std::generic_category(), "cannot make a state folder for the simulated Mac");
    mac->stateFolder_ = pattern;
    // Set as soon as the folder exists, so that it is also removed if a later step here throws. A
    // folder supplied by the caller is never marked.
    mac->ownsStateFolder_ = true;
  }
  mac->applicationSupport_ = std::make_shared<FixedApplicationSupport>(mac->stateFolder_);
  return mac;
}

SimulatedMac::~SimulatedMac() {
  if (ownsStateFolder_) {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(stateFolder_, ignored);
  }
}

// A `Platform` may outlive this object, since it shares ownership of the adapters, but a temporary
// state folder is gone by then.
Platform SimulatedMac::platform() const {
  Platform platform;
  platform.displayServices = displays_;
  platform.virtualDisplayDriver = displays_;
  platform.screens = displays_;
  platform.coverWindows = displays_;
  platform.accessibility = apps_;
  platform.workspace = apps_;
  platform.screenCapture = capture_;
  platform.audioHardware = audio_;
  platform.keychain = keychain_;
  platform.userDefaults = defaults_;
  platform.loginItems = loginItems_;
  platform.systemLog = log_;
  platform.applicationSupport = applicationSupport_;
  return platform;
}

}  // namespace ambrix
