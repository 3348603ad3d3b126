#pragma once
// Every platform facility the helper uses, in one object that the model is given when it is
// made. Whoever builds it (the simulated Mac, or the real desktop adapters) owns the adapters;
// the members share them so that late callbacks never outlive the facility they came from.

#include <memory>

#include "AmbrixHelper/platform/Accessibility.hpp"
#include "AmbrixHelper/platform/ApplicationSupport.hpp"
#include "AmbrixHelper/platform/AudioHardware.hpp"
#include "AmbrixHelper/platform/CoverWindows.hpp"
#include "AmbrixHelper/platform/DisplayServices.hpp"
#include "AmbrixHelper/platform/Keychain.hpp"
#include "AmbrixHelper/platform/LoginItems.hpp"
#include "AmbrixHelper/platform/ScreenCapture.hpp"
#include "AmbrixHelper/platform/Screens.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"
#include "AmbrixHelper/platform/UserDefaults.hpp"
#include "AmbrixHelper/platform/VirtualDisplayDriver.hpp"
#include "AmbrixHelper/platform/Workspace.hpp"

namespace ambrix {

struct Platform {
  std::shared_ptr<DisplayServices> displayServices;
  std::shared_ptr<VirtualDisplayDriver> virtualDisplayDriver;
  std::shared_ptr<Screens> screens;
  std::shared_ptr<CoverWindows> coverWindows;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<ScreenCapture> screenCapture;
  std::shared_ptr<AudioHardware> audioHardware;
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<UserDefaults> userDefaults;
  std::shared_ptr<LoginItems> loginItems;
  std::shared_ptr<SystemLog> systemLog;
  std::shared_ptr<ApplicationSupport> applicationSupport;
};

}  // namespace ambrix
