/*
 * Sets up the helper and blocks in the main loop until something stops it. run() calls launch(),
 * which makes the audio first because the model takes it, then arms the signals and prints what is
 * needed to connect. A signal, quit() and relaunch() all end the same way: the model cleans up,
 * then the loop stops.
 */
#include "AmbrixHelper/app/AmbrixHelperApp.hpp"

#include <asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "AmbrixHelper/sound/HelperAudio.hpp"
#include "AmbrixHelper/app/InterfaceHost.hpp"
#include "AmbrixHelper/app/Relaunch.hpp"
#include "AmbrixHelper/interface/PairingCard.hpp"

namespace ambrix {

AmbrixHelperApp::AmbrixHelperApp(Setup setup) : setup_(std::move(setup)) {}

AmbrixHelperApp::~AmbrixHelperApp() {
  // Whatever ended the loop, the computer is left as it was found.
  if (model_) model_->cleanUp();
}

void AmbrixHelperApp::launch() {
  audio_ = HelperAudio::make(setup_.platform, loop_.executor());
  model_ = HelperModel::make(setup_.platform, loop_.executor(), audio_, setup_.modelOptions);
  installSignalHandling();

  auto& log = *setup_.platform.systemLog;
  log.write("Ambrix Helper: version " + model_->version() + " running; pairing check code " +
            fingerprint(model_->pairingKey()));
  for (const auto& address : model_->listenAddresses()) {
    // An address without a port gets no line in the log.
    if (auto port = model_->server()->portFor(address))
      log.write("Ambrix Helper: listening on " + address + ":" + std::to_string(*port));
  }
  if (setup_.printPairingCard) {
    std::cout << PairingCard::render(model_->pairingInfo(), std::nullopt) << std::flush;
  }
}

void AmbrixHelperApp::installSignalHandling() {
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  signals_ = std::make_unique<asio::signal_set>(loop_.context(), SIGTERM, SIGINT, SIGHUP);
  // Armed once and not renewed, because the first signal already ends the loop.
  signals_->async_wait([this](std::error_code error, int) {
    if (error) return;
    quit();
  });
}

void AmbrixHelperApp::quit() {
  // The destructor calls cleanUp() again after this, so it must bear a second call.
  if (model_) model_->cleanUp();
  loop_.stop();
}

void AmbrixHelperApp::relaunch() {
  startRelaunch(setup_.program, setup_.arguments);  // a failure still quits; nothing reopens then
  quit();
}

int AmbrixHelperApp::run() {
  // Must come first: model_ and audio_ are null until launch() has made them.
  launch();
  auto interface = InterfaceHost::start(*this, model_, audio_, setup_.program, setup_.arguments);
  loop_.run();
  return 0;
}

}  // namespace ambrix
