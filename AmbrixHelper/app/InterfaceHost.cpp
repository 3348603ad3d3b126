/*
 * Wires the model and the sound to a control socket, and starts the interface program once that
 * socket exists. Requests come in through the server's handlers, which read the model or run one
 * of its actions; changes go out through a model observer and the audio's callbacks, which tell
 * the server. The callbacks hold the model, audio and server weakly, so none of them outlives its
 * owner because of this wiring. The first start fills in the options from the application, and the
 * second does the work.
 */
#include "AmbrixHelper/app/InterfaceHost.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <stdexcept>

#include "AmbrixHelper/app/AmbrixHelperApp.hpp"
#include "AmbrixHelper/model/HelperModel.hpp"
#include "AmbrixHelper/sound/HelperAudio.hpp"

namespace ambrix {

using control::Action;

std::unique_ptr<InterfaceHost> InterfaceHost::start(AmbrixHelperApp& app, const std::shared_ptr<HelperModel>& model,
                                                    const std::shared_ptr<HelperAudio>& audio,
                                                    const std::string& program,
                                                    const std::vector<std::string>& arguments) {
  Options options;
  const bool simulated = std::find(arguments.begin(), arguments.end(), "--simulated-desktop") != arguments.end();
  options.desktop = simulated ? control::Desktop::simulatedMac : control::Desktop::x11;
  // With an empty program path or no display, the host still serves the socket and merely starts
  // no interface.
  if (!program.empty() && InterfaceLauncher::displayPresent()) {
    auto beside = std::filesystem::path(program).parent_path() / "ambrix-helper-ui";
    // The error code form returns false when the path can't be examined, so that case is logged as
    // missing instead of throwing.
    std::error_code error;
    if (std::filesystem::exists(beside, error)) options.interfaceProgram = beside;
    else app.platform().systemLog->write("Ambrix Helper: no interface program at " + beside.string() +
                                            "; running without a status icon");
  }
  // The quit is posted so that the request's answer leaves first.
  Application hooks{app.mainLoop().executor(),
                    [&app] { asio::post(app.mainLoop().executor(), [&app] { app.quit(); }); },
                    [&app] { asio::post(app.mainLoop().executor(), [&app] { app.relaunch(); }); }};
  return start(std::move(hooks), app.platform(), model, audio, std::move(options));
}

std::unique_ptr<InterfaceHost> InterfaceHost::start(Application app, const Platform& platform,
                                                    const std::shared_ptr<HelperModel>& model,
                                                    const std::shared_ptr<HelperAudio>& audio, Options options) {
  std::unique_ptr<InterfaceHost> host(new InterfaceHost());
  auto log = platform.systemLog;
  auto screenCapture = platform.screenCapture;
  std::weak_ptr<HelperModel> weakModel = model;
  std::weak_ptr<HelperAudio> weakAudio = audio;
  const auto desktop = options.desktop;

  ControlServer::Handlers handlers;
  // Once the model is gone the reply still names the desktop, with the model's fields left at
  // their defaults.
  handlers.state = [weakModel, weakAudio, desktop] {
    control::InterfaceState state;
    state.desktop = desktop;
    if (auto m = weakModel.lock()) {
      state.snapshot = m->snapshot();
      // Derived from the snapshot just taken, not from the model again, so both describe the same
      // moment.
      state.state = stateOf(state.snapshot);
      // lastSeen runs parallel to pairedDevices: the text at index 2 belongs to the device at
      // index 2, so the order must stay the same.
      for (const auto& device : state.snapshot.pairedDevices) state.lastSeen.push_back(m->lastSeenText(device.lastSeen));
    }
    if (auto a = weakAudio.lock()) state.soundAllowed = a->hasPermission();
    return state;
  };
  handlers.pairing = [weakModel] {
    auto m = weakModel.lock();
    return m ? m->pairingInfo() : PairingInfo{};
  };
  handlers.keyText = [weakModel] {
    auto m = weakModel.lock();
    return m ? m->pairingActions().keyText() : std::string();
  };
  // The windows open in the interface; the server is made below, before any action can run.
  auto weakServer = std::make_shared<std::weak_ptr<ControlServer>>();
  // The server doesn't exist yet when the handlers are built, so this looks it up through a shared
  // slot that is filled after the start succeeds. Until then a request to open a window does
  // nothing.
  auto openWindow = [weakServer](control::Window window) {
    if (auto server = weakServer->lock()) server->open(window);
  };
  handlers.act = [weakModel, openWindow, app, screenCapture](Action action, bool enabled) {
    auto m = weakModel.lock();
    // The exception's text becomes the error reply to whoever asked.
    if (!m) throw std::runtime_error("The helper is quitting.");
    // The menu's actions are built anew for each request. Its two window callbacks lead back to
    // the server, which asks the interface to open the window.
    auto menu = m->menuActions([openWindow] { openWindow(control::Window::pairing); },
                               [openWindow] { openWindow(control::Window::accessibility); }, app.quit);
    switch (action) {
      case Action::showPairing: menu.showPairing(); break;
      case Action::showAccessibility: menu.showAccessibility(); break;
      case Action::restoreWindows: menu.restoreWindows(); break;
      case Action::liftCurtain: menu.liftCurtain(); break;
      case Action::setStartsAtLogin: menu.setStartsAtLogin(enabled); break;
      case Action::quit: menu.quit(); break;
      case Action::resetPairing: m->pairingActions().resetPairing(); break;
      case Action::openAccessibilitySettings: m->openAccessibilitySettings(); break;
      case Action::openScreenRecordingSettings: {
        // Access never asked for is asked for first, so the settings list the helper.
        auto& capture = *screenCapture;
        if (!capture.preflightAccess()) capture.requestAccess();
        m->openScreenRecordingSettings();
        break;
      }
      case Action::relaunch: app.relaunch(); break;
    }
  };

  try {
    host->server_ = ControlServer::start(app.mainLoop, options.socketPath, std::move(handlers), log);
  } catch (const std::exception& error) {
    log->write(std::string("Ambrix Helper: no control socket: ") + error.what());
    // Returning here leaves the server and launcher null: no observer is added, the audio's
    // callbacks stay as they were and no interface is started.
    return host;
  }
  *weakServer = host->server_;
  std::weak_ptr<ControlServer> weak = host->server_;
  model->addObserver([weak] {
    if (auto server = weak.lock()) server->changed();
  });
  if (audio) {
    // The audio has one onChange slot, so the handler already there is kept and called first;
    // replacing it outright would cut off its owner.
    auto previous = std::move(audio->onChange);
    audio->onChange = [weak, previous] {
      if (previous) previous();
      if (auto server = weak.lock()) server->changed();
    };
    audio->showPermissionWindow = [weak, log] {
      auto server = weak.lock();
      // When no interface is connected, open returns false but the server keeps the request for
      // the next one, which is why the log promises that the guide will still open.
      if (!server || !server->open(control::Window::sound))
        log->write("Ambrix Helper: Mac sound needs the screen recording permission; the guide opens with the interface");
    };
  }

  // This comes last because the interface is told to connect to the socket path, which must be
  // bound by then.
  if (options.interfaceProgram) {
    InterfaceLauncher::Options launch;
    launch.program = *options.interfaceProgram;
    launch.arguments = {"--socket", options.socketPath.string()};
    host->launcher_ = InterfaceLauncher::make(app.mainLoop, std::move(launch), log);
    host->launcher_->start();
  }
  return host;
}

InterfaceHost::~InterfaceHost() {
  // The launcher goes first: its stop waits for the interface process to end, so that process is
  // gone before its socket closes. Either pointer is null when that part was never started.
  if (launcher_) launcher_->stop();
  if (server_) server_->stop();
}

}  // namespace ambrix
