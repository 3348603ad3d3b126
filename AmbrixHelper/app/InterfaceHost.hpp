#pragma once
// The helper's side of its interface: the control socket serving the model's snapshot, pairing
// info and actions, and (when a display is present) the interface process. It lives for one
// run of the main loop. Nothing here is needed for the helper's work: when the socket cannot
// be made or the interface is missing, that is logged and the helper runs on without them.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/app/ControlServer.hpp"
#include "AmbrixHelper/app/InterfaceLauncher.hpp"
#include "AmbrixHelper/platform/Platform.hpp"

namespace ambrix {

class AmbrixHelperApp;
class HelperAudio;
class HelperModel;

class InterfaceHost {
 public:
  struct Options {
    std::filesystem::path socketPath = control::defaultSocketPath();
    // The interface program; none: no interface process.
    std::optional<std::filesystem::path> interfaceProgram;
    control::Desktop desktop = control::Desktop::simulatedMac;
  };
  // What the host needs of the application.
  struct Application {
    asio::any_io_executor mainLoop;
    std::function<void()> quit;
    std::function<void()> relaunch;
  };

  // The host for the application's run: the socket beside the lock, and the interface program
  // beside this program when a display is present and the program exists.
  static std::unique_ptr<InterfaceHost> start(AmbrixHelperApp& app, const std::shared_ptr<HelperModel>& model,
                                              const std::shared_ptr<HelperAudio>& audio,
                                              const std::string& program, const std::vector<std::string>& arguments);
  // `platform` is the computer the model runs on: the host logs there and asks its capture.
  static std::unique_ptr<InterfaceHost> start(Application app, const Platform& platform,
                                              const std::shared_ptr<HelperModel>& model,
                                              const std::shared_ptr<HelperAudio>& audio, Options options);
  ~InterfaceHost();

  ControlServer* server() const { return server_.get(); }
  InterfaceLauncher* launcher() const { return launcher_.get(); }

 private:
  InterfaceHost() = default;
  std::shared_ptr<ControlServer> server_;
  std::shared_ptr<InterfaceLauncher> launcher_;
};

}  // namespace ambrix
