#pragma once
// A helper as the program runs it, for the control socket's tests: a model on the simulated
// Mac with its audio controller and its interface host, on a main loop of its own thread, so
// that a test can be a client (a terminal command, or the interface's widgets) on its own.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "AmbrixHelper/app/InterfaceHost.hpp"
#include "AmbrixHelper/model/HelperModel.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "AmbrixHelper/sound/HelperAudio.hpp"
#include "link/concurrency/SerialQueue.hpp"
#include "link/control/AmbrixLinkClient.hpp"

namespace ambrix::testing {

class RunningHelper {
 public:
  struct Options {
    bool trusted = true;
    bool tailscale = true;
    bool soundAllowed = true;
    // The interface program the helper starts, if any.
    std::optional<std::filesystem::path> interfaceProgram;
    std::optional<std::string> hostName = std::string("Studio");
  };

  explicit RunningHelper(const std::string& name) : RunningHelper(name, Options()) {}
  RunningHelper(const std::string& name, Options options) : options_(options) {
    namespace fs = std::filesystem;
    folder_ = fs::temp_directory_path() / ("ambrix-control-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all);
    socketPath_ = folder_ / "run" / "control.sock";
    mac_ = SimulatedMac::Builder()
               .stateFolder(folder_ / "state")
               .trusted(options.trusted)
               .hostName(options.hostName)
               .app(SimulatedApplication::regular(501, "com.apple.Notes", "Notes")
                        .withWindow(SimulatedWindow::standard(11, "Shopping", {200, 150, 700, 500}))
                        .withWindow(SimulatedWindow::standard(12, "Recipes", {260, 190, 700, 500})))
               .frontmost(501)
               .build();
    mac_->capture().setAccessGranted(options.soundAllowed);
    thread_ = std::thread([this] { loop_.run(); });
    loop_.sync([this] {
      HelperModel::Options modelOptions;
      modelOptions.port = 0;
      modelOptions.displayTiming.modeCheckPause = std::chrono::milliseconds(1);
      modelOptions.displayTiming.settlePause = std::chrono::milliseconds(1);
      modelOptions.displayTiming.gonePause = std::chrono::milliseconds(1);
      // A loopback address stands in for Tailscale's: it can be listened on.
      if (options_.tailscale) *tailscale_ = "127.0.0.2";
      modelOptions.tailscaleAddress = [tailscale = tailscale_] { return *tailscale; };
      modelOptions.reachabilityInterval = 3600;
      modelOptions.housekeepingInterval = 3600;
      modelOptions.version = "9.8.7";
      HelperAudio::Options audioOptions;
      audioOptions.port = 0;
      audio_ = HelperAudio::make(mac_->platform(), loop_.executor(), audioOptions);
      model_ = HelperModel::make(mac_->platform(), loop_.executor(), audio_, modelOptions);
      InterfaceHost::Options hostOptions;
      hostOptions.socketPath = socketPath_;
      hostOptions.interfaceProgram = options_.interfaceProgram;
      InterfaceHost::Application app{loop_.executor(), [this] { ++quits_; }, [this] { ++relaunches_; }};
      host_ = InterfaceHost::start(app, mac_->platform(), model_, audio_, hostOptions);
    });
  }

  // The Tailscale address from now on, taken at once by a reachability refresh on the loop.
  void setTailscaleAddress(std::optional<std::string> address) {
    loop_.sync([this, address] {
      *tailscale_ = address;
      model_->refreshReachability();
    });
  }

  ~RunningHelper() {
    clients_.clear();
    loop_.sync([this] {
      model_->cleanUp();
      host_.reset();
    });
    // What the clean-up posted runs before the loop ends.
    loop_.sync([] {});
    loop_.stop();
    thread_.join();
    model_.reset();
    audio_.reset();
    mac_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Runs `work` on the helper's main loop and gives its result.
  template <class F>
  auto onLoop(F&& work) {
    return loop_.sync(std::forward<F>(work));
  }

  // A device that connects and says hello as `model`.
  AmbrixLinkClient& device(const std::string& model) {
    const auto port = onLoop([this] { return model_->server()->portFor("127.0.0.1"); });
    const auto key = onLoop([this] { return model_->pairingKey(); });
    clients_.push_back(std::make_unique<AmbrixLinkClient>("127.0.0.1", port.value(), key));
    auto& client = *clients_.back();
    client.connect(std::chrono::seconds(5)).get();
    client.hello(Hello{"1.0", model, {1194, 834}, 2, Orientation::landscape}).get();
    return client;
  }
  void disconnectDevices() { clients_.clear(); }

  const std::filesystem::path& socketPath() const { return socketPath_; }
  HelperModel& model() { return *model_; }
  HelperAudio& audio() { return *audio_; }
  SimulatedMac& mac() { return *mac_; }
  InterfaceHost& host() { return *host_; }
  int quits() const { return quits_; }
  int relaunches() const { return relaunches_; }

 private:
  Options options_;
  std::filesystem::path folder_;
  std::filesystem::path socketPath_;
  MainLoop loop_;
  std::thread thread_;
  std::unique_ptr<SimulatedMac> mac_;
  std::shared_ptr<HelperAudio> audio_;
  std::shared_ptr<HelperModel> model_;
  std::unique_ptr<InterfaceHost> host_;
  // Read and written on the loop only.
  std::shared_ptr<std::optional<std::string>> tailscale_ = std::make_shared<std::optional<std::string>>();
  std::vector<std::unique_ptr<AmbrixLinkClient>> clients_;
  std::atomic<int> quits_{0};
  std::atomic<int> relaunches_{0};
};

}  // namespace ambrix::testing
