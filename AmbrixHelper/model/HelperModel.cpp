#include "AmbrixHelper/model/HelperModel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>

#include "AmbrixHelper/sound/HelperAudio.hpp"
#include "AmbrixHelper/model/PairingKeyStore.hpp"
#include "AmbrixHelper/model/TailscaleAddress.hpp"
#include "link/concurrency/RepeatingTimer.hpp"
#include "link/records/LinkError.hpp"
#include "link/concurrency/Pause.hpp"
#include "link/pairing/PairingCode.hpp"

namespace ambrix {

namespace {

constexpr const char* loopbackAddress = "127.0.0.1";

std::string appNameOf(const RunningApplication& app) { return app.localizedName.value_or("App"); }

}  // namespace

// ---- construction ---------------------------------------------------------------------------

std::shared_ptr<HelperModel> HelperModel::make(const Platform& platform, asio::any_io_executor mainLoop,
                                               std::shared_ptr<HelperAudio> audio, Options options) {
  std::shared_ptr<HelperModel> model(new HelperModel(platform, std::move(mainLoop), std::move(audio), std::move(options)));
  model->start();
  return model;
}

HelperModel::HelperModel(const Platform& platform, asio::any_io_executor mainLoop, std::shared_ptr<HelperAudio> audio,
                         Options options)
    : platform_(platform),
      mainLoop_(std::move(mainLoop)),
      audio_(std::move(audio)),
      options_(std::move(options)),
      pairingKey_(PairingKey::generate()) {
  if (!options_.tailscaleAddress) options_.tailscaleAddress = [] { return findTailscaleAddress(); };

  // 1. Published fields.
  accessibility_ = std::make_unique<AccessibilityAccess>(platform_.accessibility);
  canMoveWindows_ = accessibility_->isProcessTrusted();
  if (auto data = platform_.userDefaults->data(KnownDevices::defaultsKey)) knownDevices_ = KnownDevices::decode(*data);
  startsAtLogin_ = platform_.loginItems->status() == LoginItemStatus::enabled;

  // 2. Virtual displays.
  catalogue_ = std::make_unique<DisplayCatalogue>(*platform_.displayServices, *platform_.screens);
  displays_ = std::make_unique<VirtualDisplays>(*platform_.virtualDisplayDriver, *platform_.displayServices, mainLoop_,
                                                options_.displayTiming);
  displays_->trace = [log = platform_.systemLog](const std::string& line) { log->write("Ambrix Helper: " + line); };

  // 3. The two stores, on their files in the state folder.
  movedStore_ = std::make_unique<MovedWindowStore>(*platform_.applicationSupport, *platform_.systemLog);
  layouts_ = std::make_unique<LayoutStore>(
      LayoutStore::load(LayoutStore::defaultURL(*platform_.applicationSupport), *platform_.systemLog));

  // 4. The mover, with what an earlier run left moved.
  mover_ = std::make_unique<WindowMover>(*platform_.workspace, *accessibility_, *catalogue_, *movedStore_, *layouts_);

  // 5. The curtain deals with a marker an earlier run left.
  curtain_ = std::make_unique<Curtain>(*platform_.displayServices, *platform_.screens, *platform_.coverWindows,
                                       *platform_.systemLog, Curtain::markerIn(*platform_.applicationSupport), mainLoop_);

  // 6. Running apps (and the menus, read off the main loop).
  apps_ = std::make_unique<RunningApps>(*platform_.workspace, *accessibility_);
  menus_ = std::make_unique<MenuBarAccess>(*platform_.workspace, *accessibility_);
  menuPool_ = std::make_unique<asio::thread_pool>(2);

  // 8. The pairing key.
  if (auto stored = loadStoredKey(*platform_.keychain)) {
    pairingKey_ = *stored;
  } else {
    storeKey(pairingKey_, *platform_.keychain, *platform_.systemLog);
  }
}

void HelperModel::start() {
  std::weak_ptr<HelperModel> weak = weak_from_this();

  // 9. Component callbacks, each holding the model weakly.
  displays_->onChange = [weak] {
    if (auto self = weak.lock()) {
      self->refreshDisplaySummary();
      self->curtain_->refresh();
    }
  };
  mover_->onChange = [weak] {
    if (auto self = weak.lock()) {
      self->movedWindowCount_ = static_cast<int>(self->mover_->moved().size());
      self->publish();
    }
  };
  auto deviceDisplays = [weak]() -> std::set<DisplayID> {
    if (auto self = weak.lock()) return self->displays_->displayIDs();
    return {};
  };
  mover_->deviceDisplays = deviceDisplays;
  curtain_->ambrixDisplays = deviceDisplays;
  curtain_->onChange = [weak] {
    if (auto self = weak.lock()) {
      self->curtainOn_ = self->curtain_->isOn();
      self->publish();
    }
  };

  // 10, 11. Windows an earlier run left moved go back.
  movedWindowCount_ = static_cast<int>(mover_->moved().size());
  mover_->restore([](const MovedWindow&) { return true; });

  // 12. The server and its listeners.
  startServer();
  refreshReachability();

  // 13. The audio controller follows the key and listens on the same addresses.
  if (audio_) {
    audio_->attach(pairingKey_, [weak]() -> std::vector<std::string> {
      if (auto self = weak.lock()) return self->listenAddresses();
      return {loopbackAddress};
    });
  }

  // 14. The timers.
  timers_.push_back(std::make_unique<asio::steady_timer>(mainLoop_));
  repeatEvery(*timers_.back(), durationOfSeconds(options_.reachabilityInterval), weak_from_this(), &HelperModel::refreshReachability);
  timers_.push_back(std::make_unique<asio::steady_timer>(mainLoop_));
  repeatEvery(*timers_.back(), durationOfSeconds(options_.housekeepingInterval), weak_from_this(), &HelperModel::housekeepingTick);
}

HelperModel::~HelperModel() {
  // The server's handler tasks and callbacks hold the model weakly; stopping it here keeps its
  // queue from reporting into a half-destroyed model.
  if (server_) server_->stop();
  server_.reset();
}

void HelperModel::publish() {
  for (const auto& observer : observers_) observer();
}

// ---- the server and reachability ------------------------------------------------------------

void HelperModel::startServer() {
  std::weak_ptr<HelperModel> weak = weak_from_this();
  LinkServerOptions serverOptions;
  serverOptions.handlerExecutor = mainLoop_;
  auto handler = [weak](std::shared_ptr<LinkSession> session, Request request) -> asio::awaitable<Reply> {
    auto self = weak.lock();
    if (!self) co_return Reply(LinkError(LinkError::Code::internalError, quittingText));
    co_return co_await self->handle(std::move(session), std::move(request));
  };
  auto server = std::make_shared<AmbrixLinkServer>(pairingKey_, options_.port,
                                                   durationOfSeconds(options_.idleTimeout), handler,
                                                   serverOptions);
  server->onSessionStart = [weak, mainLoop = mainLoop_](std::shared_ptr<LinkSession> session) {
    asio::post(mainLoop, [weak, session] {
      if (auto self = weak.lock()) self->sessionStarted(session);
    });
  };
  server->onSessionEnd = [weak, mainLoop = mainLoop_](std::shared_ptr<LinkSession> session, std::exception_ptr) {
    asio::post(mainLoop, [weak, session, mainLoop] {
      if (auto self = weak.lock()) asio::co_spawn(mainLoop, self->sessionEnded(session), asio::detached);
    });
  };
  server->onListenerError = [weak, mainLoop = mainLoop_](const std::string& address, const NetworkError& error) {
    asio::post(mainLoop, [weak, address, text = std::string(error.what())] {
      if (auto self = weak.lock()) self->listenerFailed(address, text);
    });
  };
  server_ = std::move(server);
}

std::vector<std::string> HelperModel::listenAddresses() const {
  std::vector<std::string> addresses = {loopbackAddress};
  if (tailscaleAddress_) addresses.push_back(*tailscaleAddress_);
  return addresses;
}

void HelperModel::refreshReachability() {
  tailscaleAddress_ = options_.tailscaleAddress();
  listenerProblem_.reset();
  publish();
  if (server_) server_->listen(listenAddresses());
}

void HelperModel::listenerFailed(const std::string& address, const std::string& errorText) {
  listenerProblem_ = "Cannot listen on " + address + ": " + errorText;
  publish();
}

// ---- bookkeeping ----------------------------------------------------------------------------

void HelperModel::refreshDisplaySummary() {
  std::vector<std::string> lines;
  for (DisplayID id : displays_->displayIDs()) {  // a set: ascending IDs
    if (auto sizing = displays_->sizingOf(id))
      lines.push_back(displaySummaryLine(sizing->points.width, sizing->points.height));
  }
  virtualDisplaySummary_ = std::move(lines);
  publish();
}

void HelperModel::refreshConnectedDevices() {
  std::vector<std::string> names;
  if (server_) {
    for (const auto& session : server_->sessions()) {
      auto hello = session->hello();
      names.push_back(hello ? hello->deviceModel : "Device");
    }
  }
  std::sort(names.begin(), names.end());
  connectedDevices_ = std::move(names);
  publish();
}

void HelperModel::rememberDevice(const std::string& model) {
  KnownDevices::remember(knownDevices_, model, options_.now());
  publish();
  storeKnownDevices();
}

void HelperModel::storeKnownDevices() {
  platform_.userDefaults->setData(KnownDevices::defaultsKey, KnownDevices::encode(knownDevices_));
}

void HelperModel::housekeepingTick() {
  checkAccessibility();
  mover_->settleCheck();
  checkCurtainSessions();
}

void HelperModel::checkAccessibility() {
  const bool now = accessibility_->isProcessTrusted();
  if (now == canMoveWindows_) return;
  canMoveWindows_ = now;
  publish();
  if (now) mover_->restore([](const MovedWindow&) { return true; });
}

void HelperModel::checkCurtainSessions() {
  if (!curtain_->isOn()) return;
  std::set<Uuid> open;
  if (server_)
    for (const auto& session : server_->sessions()) open.insert(session->id());
  std::erase_if(curtainSessions_, [&](const Uuid& sid) {
    auto displays = displaysBySession_.find(sid);
    return !open.contains(sid) || displays == displaysBySession_.end() || displays->second.empty();
  });
  if (curtainSessions_.empty()) curtain_->turnOff();
}

void HelperModel::dropCurtainClaim(const Uuid& sid) {
  if (curtainSessions_.erase(sid) > 0 && curtainSessions_.empty()) curtain_->turnOff();
}

// ---- operations of the interface ------------------------------------------------------------

void HelperModel::cleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  curtain_->turnOff();
  if (server_) server_->stop();
  if (audio_) audio_->detach();
  mover_->restore([](const MovedWindow&) { return true; });
  displays_->dropAll();
}

void HelperModel::resetPairing() {
  if (server_) server_->stop();
  server_.reset();
  pairingKey_ = PairingKey::generate();
  storeKey(pairingKey_, *platform_.keychain, *platform_.systemLog);
  publish();
  knownDevices_.clear();
  publish();
  storeKnownDevices();
  startServer();
  refreshReachability();
  if (audio_) audio_->pairingKeyChanged(pairingKey_);
}

void HelperModel::setStartsAtLogin(bool enabled) {
  auto& items = *platform_.loginItems;
  if (auto failure = enabled ? items.registerMainApp() : items.unregisterMainApp())
    platform_.systemLog->write("Ambrix Helper: start at login change failed: " + *failure);
  startsAtLogin_ = items.status() == LoginItemStatus::enabled;
  publish();
}

void HelperModel::restoreAllWindows() { mover_->restore([](const MovedWindow&) { return true; }); }

void HelperModel::liftCurtain() {
  curtainSessions_.clear();
  curtain_->turnOff();
}

void HelperModel::requestAccessibility() {
  accessibility_->isProcessTrustedPrompting();
  openAccessibilitySettings();
}

void HelperModel::openAccessibilitySettings() { platform_.workspace->openURL(accessibilitySettingsURL); }
void HelperModel::openScreenRecordingSettings() { platform_.workspace->openURL(screenRecordingSettingsURL); }

const std::string& HelperModel::version() {
  if (!version_)
    version_ = options_.version ? *options_.version
                                : platform_.workspace->mainBundleInfoString("CFBundleShortVersionString").value_or("0");
  return *version_;
}

std::string HelperModel::macName() {
  if (!macName_) macName_ = platform_.workspace->localizedHostName().value_or("This Mac");
  return *macName_;
}

HelperSnapshot HelperModel::snapshot() {
  HelperSnapshot s;
  s.macName = macName();
  s.connectedDevices = connectedDevices_;
  s.pairedDevices = pairedDevicesOf(knownDevices_);
  s.tailscaleAddress = tailscaleAddress_;
  s.listenerProblem = listenerProblem_;
  s.displays = virtualDisplaySummary_;
  s.movedWindowCount = movedWindowCount_;
  s.canMoveWindows = canMoveWindows_;
  s.startsAtLogin = startsAtLogin_;
  s.version = version();
  s.curtainOn = curtainOn_;
  return s;
}

PairingInfo HelperModel::pairingInfo() {
  PairingInfo info;
  info.macName = macName();
  info.host = tailscaleAddress_;
  info.port = AmbrixLink::defaultPort;
  info.fingerprint = fingerprint(pairingKey_);
  info.qrText = qrURL(PairingCode{pairingKey_, tailscaleAddress_, AmbrixLink::defaultPort, info.macName});
  info.pairedCount = static_cast<int>(knownDevices_.size());
  return info;
}

MenuActions HelperModel::menuActions(std::function<void()> showPairing, std::function<void()> showAccessibility,
                                     std::function<void()> quit) {
  std::weak_ptr<HelperModel> weak = weak_from_this();
  auto with = [weak](auto work) {
    return [weak, work] {
      if (auto self = weak.lock()) work(*self);
    };
  };
  MenuActions actions;
  actions.showPairing = std::move(showPairing);
  actions.showAccessibility = std::move(showAccessibility);
  actions.restoreWindows = with([](HelperModel& m) { m.restoreAllWindows(); });
  actions.liftCurtain = with([](HelperModel& m) { m.liftCurtain(); });
  actions.setStartsAtLogin = [weak](bool enabled) {
    if (auto self = weak.lock()) self->setStartsAtLogin(enabled);
  };
  actions.quit = std::move(quit);
  return actions;
}

PairingActions HelperModel::pairingActions() {
  std::weak_ptr<HelperModel> weak = weak_from_this();
  return PairingActions{
      [weak]() -> std::string {
        auto self = weak.lock();
        return self ? keyText(self->pairingKey_) : std::string();
      },
      [weak] {
        if (auto self = weak.lock()) self->resetPairing();
      }};
}

// ---- sessions -------------------------------------------------------------------------------

void HelperModel::sessionStarted(const std::shared_ptr<LinkSession>& session) {
  displaysBySession_[session->id()] = {};
  refreshConnectedDevices();
}

asio::awaitable<void> HelperModel::sessionEnded(std::shared_ptr<LinkSession> session) {
  auto self = shared_from_this();
  const Uuid sid = session->id();
  dropCurtainClaim(sid);
  mover_->restore([&](const MovedWindow& record) { return record.sessionID == sid; });
  std::set<DisplayID> ids;
  if (auto entry = displaysBySession_.find(sid); entry != displaysBySession_.end()) {
    ids = std::move(entry->second);
    displaysBySession_.erase(entry);
  }
  for (DisplayID id : ids) {
    if (!displays_->dropEntry(id)) continue;
    std::vector<DisplayID> gone = {id};  // named: GCC 12 miscompiles a braced list in a co_await
    co_await displays_->waitUntilGone(std::move(gone));
    if (displays_->onChange) displays_->onChange();
  }
  refreshConnectedDevices();
}

// ---- requests -------------------------------------------------------------------------------

asio::awaitable<Reply> HelperModel::handle(std::shared_ptr<LinkSession> session, Request request) {
  auto self = shared_from_this();  // the model stays while this request is served
  try {
    co_return co_await dispatch(session, request);
  } catch (const LinkError& error) {
    co_return Reply(error);
  } catch (const std::exception& error) {
    co_return Reply(LinkError(LinkError::Code::internalError, error.what()));
  }
}

void HelperModel::requireOwnDisplay(const Uuid& sid, DisplayID id) const {
  auto entry = displaysBySession_.find(sid);
  if (entry == displaysBySession_.end() || !entry->second.contains(id))
    throw LinkError(LinkError::Code::noSuchDisplay, "This device did not create display " + std::to_string(id) + ".");
}

DisplayInfo HelperModel::displayInfo(DisplayID id) const {
  for (auto& info : catalogue_->describeDisplays(displays_->displayIDs()))
    if (info.id == id) return info;
  throw LinkError(LinkError::Code::displayFailed, "The display disappeared right after it was made.");
}

CurtainStatus HelperModel::curtainStatus() const { return curtain_->status(); }

asio::awaitable<Reply> HelperModel::dispatch(const std::shared_ptr<LinkSession>& session, const Request& request) {
  const Uuid sid = session->id();
  // The session's displays; a missing entry (the session has ended) reads as empty.
  auto displaysOf = [this, sid]() -> std::set<DisplayID> {
    auto entry = displaysBySession_.find(sid);
    return entry == displaysBySession_.end() ? std::set<DisplayID>{} : entry->second;
  };
  auto forget = [this, sid](DisplayID id) {
    if (auto entry = displaysBySession_.find(sid); entry != displaysBySession_.end()) entry->second.erase(id);
  };
  // Records a display made for the session. A session that ended while its display was being made
  // has nobody left to use or remove it, so the display goes again at once.
  auto adopt = [this, sid](DisplayID id) -> asio::awaitable<void> {
    auto entry = displaysBySession_.find(sid);
    if (entry != displaysBySession_.end()) {
      entry->second.insert(id);
      co_return;
    }
    co_await displays_->remove(id);
    throw LinkError(LinkError::Code::displayFailed, "The device disconnected while its display was being made.");
  };

  if (auto hello = request.as<Request::Hello>()) {
    rememberDevice(hello->hello.deviceModel);
    refreshConnectedDevices();
    HelloReply reply;
    reply.helperVersion = version();
    reply.macName = platform_.workspace->localizedHostName().value_or("Mac");
    reply.canMoveWindows = trusted();
    reply.displays = catalogue_->describeDisplays(displays_->displayIDs());
    reply.features = std::vector<std::string>(HelperFeature::all.begin(), HelperFeature::all.end());
    reply.curtainOn = curtain_->isOn();
    co_return Reply::HelloReply{reply};
  }

  if (auto create = request.as<Request::CreateDisplay>()) {
    const DisplayID id = co_await displays_->create(create->size.width, create->size.height, create->size.scale);
    co_await adopt(id);
    co_return Reply::Display{displayInfo(id)};
  }

  if (auto resize = request.as<Request::ResizeDisplay>()) {
    const DisplayID oldID = resize->displayID;
    requireOwnDisplay(sid, oldID);
    const DisplaySizing wanted(resize->size.width, resize->size.height, resize->size.scale);
    if (auto current = displays_->sizingOf(oldID); current && current->points == wanted.points)
      co_return Reply::Display{displayInfo(oldID)};
    const auto taken = mover_->movedOn(oldID);
    const DisplayID newID = co_await displays_->create(resize->size.width, resize->size.height, resize->size.scale);
    co_await adopt(newID);
    for (const auto& record : taken) {
      try {
        if (!trusted()) continue;
        if (auto found = mover_->findWindow(record.windowID, std::nullopt))
          mover_->moveWindow(found->window, found->app, newID, record.fit, sid);
      } catch (const std::exception&) {
        // A window that cannot follow stays where it is.
      }
    }
    forget(oldID);
    co_await displays_->remove(oldID);
    co_return Reply::Display{displayInfo(newID)};
  }

  if (auto remove = request.as<Request::RemoveDisplay>()) {
    const DisplayID id = remove->displayID;
    requireOwnDisplay(sid, id);
    mover_->restore([id](const MovedWindow& record) { return record.displayID == id; });
    forget(id);
    if (displaysOf().empty()) dropCurtainClaim(sid);
    co_await displays_->remove(id);
    co_return Reply::Done{};
  }

  if (auto move = request.as<Request::MoveWindow>()) {
    if (!trusted()) throw LinkError(LinkError::Code::accessibilityDenied, WindowMover::accessibilityDeniedText);
    auto found = mover_->findWindow(move->move.windowID, std::nullopt);
    if (!found) throw LinkError(LinkError::Code::noSuchWindow, "That window is no longer open.");
    co_return Reply::Window{mover_->moveWindow(found->window, found->app, move->move.displayID, move->move.fit, sid)};
  }

  if (auto front = request.as<Request::BringFrontmostHere>())
    co_return Reply::Window{mover_->bringFrontmostHere(front->displayID, front->fit, sid)};

  if (auto usual = request.as<Request::BringUsualWindows>())
    co_return Reply::Windows{mover_->bringUsualWindows(usual->displayID, sid)};

  if (auto layouts = request.as<Request::ListLayouts>())
    co_return Reply::Layouts{mover_->listLayouts(layouts->displayID)};

  if (auto forget = request.as<Request::ForgetLayout>()) {
    if (mover_->layouts().forget(forget->bundleID)) mover_->layouts().save();
    co_return Reply::Done{};
  }

  if (auto curtain = request.as<Request::SetCurtain>()) {
    if (curtain->on) {
      if (displaysOf().empty())
        throw LinkError(LinkError::Code::noSuchDisplay,
                        "Use a display shaped like this device first, then turn on the curtain.");
      curtainSessions_.insert(sid);
      curtain_->turnOn();
    } else {
      curtainSessions_.clear();
      curtain_->turnOff();
    }
    co_return Reply::Curtain{curtainStatus()};
  }

  if (auto icons = request.as<Request::GetAppIcons>()) co_return Reply::AppIcons{apps_->iconsFor(icons->keys)};

  if (auto activate = request.as<Request::ActivateApp>()) {
    const auto& wanted = activate->activate;
    const auto app = apps_->findApp(wanted.app.pid, wanted.app.bundleID);
    co_await apps_->activate(app);
    if (!wanted.displayID || !displaysOf().contains(*wanted.displayID)) co_return Reply::Done{};
    if (auto window = mover_->bringAppHere(app, *wanted.displayID, wanted.onlyRemembered, sid))
      co_return Reply::Window{*window};
    co_return Reply::Done{};
  }

  if (auto hide = request.as<Request::HideApp>()) {
    apps_->hide(apps_->findApp(hide->app.pid, hide->app.bundleID));
    co_return Reply::Done{};
  }

  if (auto quit = request.as<Request::QuitApp>()) {
    apps_->quit(apps_->findApp(quit->app.pid, quit->app.bundleID));
    co_return Reply::Done{};
  }

  if (auto read = request.as<Request::ReadMenuBar>()) {
    std::optional<pid_t> expected;
    if (read->request.pid) expected = static_cast<pid_t>(*read->request.pid);
    const auto app = menus_->frontApp(expected);
    const pid_t pid = app.processIdentifier;
    const auto topLevel = read->request.topLevel;
    MenuBarAccess* menus = menus_.get();
    auto nodes = co_await runOn(menuPool_->get_executor(), [menus, pid, topLevel] { return menus->readMenus(pid, topLevel); });
    MenuBarSnapshot snapshot{static_cast<std::int32_t>(pid), appNameOf(app), app.bundleIdentifier, std::move(nodes)};
    co_return Reply::MenuBar{std::move(snapshot)};
  }

  if (auto perform = request.as<Request::PerformMenuItem>()) {
    const pid_t pid = perform->path.pid;
    menus_->frontApp(pid);
    MenuBarAccess* menus = menus_.get();
    // The request outlives this await; the task only needs to see its steps.
    const std::vector<MenuStep>* steps = &perform->path.steps;
    co_await runOn(menuPool_->get_executor(), [menus, pid, steps] {
      menus->performItem(pid, *steps);
      return true;
    });
    co_return Reply::Done{};
  }

  if (request.is<Request::ListWindows>()) co_return Reply::Windows{mover_->listWindows()};

  if (request.is<Request::RestoreWindows>()) {
    mover_->restore([sid](const MovedWindow& record) { return record.sessionID == sid; });
    co_return Reply::Done{};
  }

  if (request.is<Request::Ping>()) co_return Reply::Pong{};

  if (request.is<Request::ListApps>()) co_return Reply::Apps{apps_->listApps()};

  throw LinkError(LinkError::Code::badRequest, "Unknown request.");
}

}  // namespace ambrix
