#pragma once
// The helper's outer life: it makes the one model (which starts everything), handles SIGTERM,
// SIGINT and SIGHUP by cleaning up once and ending with status 0, quits, relaunches itself, and
// shows the pairing card on a terminal. Everything runs on the process's main loop.

#include <asio/signal_set.hpp>

#include <memory>
#include <string>
#include <vector>

#include "AmbrixHelper/model/HelperModel.hpp"
#include "AmbrixHelper/platform/Platform.hpp"
#include "link/concurrency/SerialQueue.hpp"

namespace ambrix {

class HelperAudio;

class AmbrixHelperApp {
 public:
  struct Setup {
    Platform platform;
    // This program and its arguments, for relaunching.
    std::string program;
    std::vector<std::string> arguments;
    // Print the pairing card once the helper listens.
    bool printPairingCard = false;
    HelperModel::Options modelOptions;
  };

  explicit AmbrixHelperApp(Setup setup);
  ~AmbrixHelperApp();

  // Runs until quit or a termination signal; returns the exit status.
  int run();

  // Cleans up and ends the main loop.
  void quit();
  // Starts a shell that runs this program again once this process has ended, then quits.
  void relaunch();

  HelperModel& model() { return *model_; }
  MainLoop& mainLoop() { return loop_; }
  const Platform& platform() const { return setup_.platform; }

 private:
  void launch();
  void installSignalHandling();

  Setup setup_;
  MainLoop loop_;
  std::shared_ptr<HelperAudio> audio_;
  std::shared_ptr<HelperModel> model_;
  std::unique_ptr<asio::signal_set> signals_;
};

}  // namespace ambrix
