/*
 * Wires the components together and turns what happens in them into one published value that
 * observers read again. Construction creates the components; a second step connects their
 * callbacks, puts windows back, starts the server and then the timers. Session and listener events
 * are posted to the main loop before they touch the model, and request handlers get that loop as
 * their executor. A change of state updates a field of `published_` and then calls `publish`.
 * Shutdown and pairing reset depend on the order of their steps, because the server is built
 * around the current key.
 */
#include "AmbrixHelper/model/HelperModel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <set>

#include "AmbrixHelper/model/PairingKeyStore.hpp"
#include "AmbrixHelper/model/TailscaleAddress.hpp"
#include "AmbrixHelper/sound/HelperAudio.hpp"
#include "link/concurrency/RepeatingTimer.hpp"
#include "link/pairing/PairingCode.hpp"
#include "link/records/LinkError.hpp"

namespace ambrix {

namespace {

// First address the server listens on, and the fallback the audio controller gets when the model
// is gone.
constexpr const char* loopbackAddress = "127.0.0.1";

}  // namespace

// ---- construction ---------------------------------------------------------------------------

std::shared_ptr<HelperModel> HelperModel::make(const Platform& platform, asio::any_io_executor mainLoop,
                                               std::shared_ptr<HelperAudio> audio, Options options) {
  // Plain `new`, because `make_shared` cannot reach the private constructor. `start` is a separate
  // step: `weak_from_this` yields an empty pointer until a `shared_ptr` owns the object, so
  // callbacks made in the constructor would never find the model.
  std::shared_ptr<HelperModel> model(new HelperModel(platform, std::move(mainLoop), std::move(audio), std::move(options)));
  model->start();
  return model;
}

// The numbered steps follow the dependencies. Each `unique_ptr` is null until its step runs, and
// later components receive dereferenced earlier ones: the mover needs the trust check, the
// catalogue and both stores, and the request handler needs nearly everything. The members are
// declared in a matching order, so destruction releases the users before what they use.
HelperModel::HelperModel(const Platform& platform, asio::any_io_executor mainLoop, std::shared_ptr<HelperAudio> audio,
                         Options options)
    : platform_(platform),
      mainLoop_(std::move(mainLoop)),
      audio_(std::move(audio)),
      options_(std::move(options)),
      pairingKey_(PairingKey::generate()) {
  // Calling an empty `std::function` throws, so the default lookup is filled in here and
  // `refreshReachability` can call it without a test.
  if (!options_.tailscaleAddress) options_.tailscaleAddress = [] { return findTailscaleAddress(); };

  // 1. Published fields; the names are read once per process.
  accessibility_ = std::make_unique<AccessibilityAccess>(platform_.accessibility);
  published_.macName = platform_.workspace->localizedHostName().value_or("This Mac");
  published_.version = options_.version ? *options_.version
                                        : platform_.workspace->mainBundleInfoString("CFBundleShortVersionString").value_or("0");
  // Also the starting point for `checkAccessibility`, which acts only when a later reading differs
  // from this one.
  published_.canMoveWindows = accessibility_->isProcessTrusted();
  // Data that cannot be decoded gives an empty list, so damaged defaults cost the remembered
  // devices but do not stop the launch.
  if (auto data = platform_.userDefaults->data(KnownDevices::defaultsKey)) knownDevices_ = KnownDevices::decode(*data);
  published_.pairedDevices = pairedDevicesOf(knownDevices_);
  published_.startsAtLogin = platform_.loginItems->status() == LoginItemStatus::enabled;

  // 2. Virtual displays; their diagnostics stay out of the log unless a developer asks.
  catalogue_ = std::make_unique<DisplayCatalogue>(*platform_.displayServices, *platform_.screens);
  displays_ = std::make_unique<VirtualDisplays>(*platform_.virtualDisplayDriver, *platform_.displayServices, mainLoop_,
                                                options_.displayTiming);
  // The lambda captures the log and not the model, so it needs no weak reference.
  if (options_.traceDisplays)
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

  // 6. Running apps and their menus.
  apps_ = std::make_unique<RunningApps>(*platform_.workspace, *accessibility_);
  menus_ = std::make_unique<MenuBarAccess>(*platform_.workspace, *accessibility_);

  // 7. The session book and the request handler.
  book_ = std::make_unique<SessionBook>(*displays_, *mover_, *curtain_);
  requests_ = std::make_unique<RequestHandler>(RequestHandler::Components{
      *platform_.workspace, *accessibility_, *catalogue_, *displays_, *mover_, *layouts_, *curtain_, *apps_, *menus_,
      *book_});

  // 8. The pairing key.
  if (auto stored = loadStoredKey(*platform_.keychain)) {
    // A key from the keychain replaces the one generated in the initializer list, so devices
    // paired in an earlier run still match.
    pairingKey_ = *stored;
  } else {
    // First run, or no key could be loaded: the generated key is stored at once so that the next
    // launch can find the same one.
    storeKey(pairingKey_, *platform_.keychain, *platform_.systemLog);
  }
}

// Callbacks are connected before windows are restored, so changes reported during the restore
// already reach the published values. The components are owned by the model; a strong reference in
// their callbacks would form a cycle and the model would never be destroyed.
void HelperModel::start() {
  std::weak_ptr<HelperModel> weak = weak_from_this();

  // 9. Component callbacks, each holding the model weakly.
  displays_->onChange = [weak] {
    // The curtain is refreshed along with the summary because the set of device displays it asks
    // for may have just changed.
    if (auto self = weak.lock()) {
      self->refreshDisplaySummary();
      self->curtain_->refresh();
    }
  };
  mover_->onChange = [weak] {
    if (auto self = weak.lock()) {
      self->published_.movedWindowCount = static_cast<int>(self->mover_->moved().size());
      self->publish();
    }
  };
  // One query shared by the mover and the curtain. It is evaluated at each call, so both see the
  // current set and not the one from launch; once the model is gone the set is empty.
  auto deviceDisplays = [weak]() -> std::set<DisplayID> {
    if (auto self = weak.lock()) return self->displays_->displayIDs();
    return {};
  };
  mover_->deviceDisplays = deviceDisplays;
  curtain_->ambrixDisplays = deviceDisplays;
  curtain_->onChange = [weak] {
    if (auto self = weak.lock()) {
      self->published_.curtainOn = self->curtain_->isOn();
      self->publish();
    }
  };
  // A session can be listed before its hello arrives, so the connected names are rebuilt here,
  // when the device model becomes known.
  requests_->onHello = [weak](const std::string& deviceModel) {
    if (auto self = weak.lock()) {
      self->rememberDevice(deviceModel);
      self->refreshConnectedDevices();
    }
  };
  requests_->version = [weak]() -> std::string {
    if (auto self = weak.lock()) return self->version();
    return "0";
  };

  // 10, 11. Windows an earlier run left moved go back.
  published_.movedWindowCount = static_cast<int>(mover_->moved().size());
  restoreAllWindows();

  // 12. The server and its listeners.
  startServer();
  refreshReachability();

  // 13. The audio controller follows the key and listens on the same addresses.
  if (audio_) {
    // Comes after the first refresh, because `listenAddresses` reads the published address that
    // the refresh fills in.
    audio_->attach(pairingKey_, [weak]() -> std::vector<std::string> {
      if (auto self = weak.lock()) return self->listenAddresses();
      return {loopbackAddress};
    });
  }

  // 14. The timers.
  timers_.push_back(std::make_unique<asio::steady_timer>(mainLoop_));
  // Each timer sits behind its own pointer, so the reference passed here stays valid when the
  // vector grows for the next one.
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

// Runs the observers synchronously, in the order they were added. An observer must not add another
// from inside its call, since growing the vector would invalidate this loop.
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
    // A request that arrives after `cleanUp` has begun, or after the model is gone, is answered
    // with the quitting text and never reaches the request handler.
    if (!self || self->cleanedUp_) co_return Reply(LinkError(LinkError::Code::internalError, quittingText));
    // Copied out as a shared pointer, so the record of open requests outlives the model if it goes
    // away while this coroutine waits.
    auto inFlight = self->inFlight_;
    auto executor = self->mainLoop_;
    // Calling the coroutine only creates it; its body runs when the awaitable is awaited. `serve`
    // receives it as work, so `cleanUp` can answer the request through the same `inFlight_`
    // object.
    auto work = handle(self, std::move(session), std::move(request));
    co_return co_await inFlight->serve(std::move(executor), std::move(work));
  };
  auto server = std::make_shared<AmbrixLinkServer>(pairingKey_, options_.port,
                                                   durationOfSeconds(options_.idleTimeout), handler,
                                                   serverOptions);
  server->onSessionStart = [weak, mainLoop = mainLoop_](std::shared_ptr<LinkSession> session) {
    asio::post(mainLoop, [weak, session] {
      if (auto self = weak.lock()) self->sessionStarted(session);
    });
  };
  // The exception is ignored: a session that failed is undone in the same way as one that closed
  // normally.
  server->onSessionEnd = [weak, mainLoop = mainLoop_](std::shared_ptr<LinkSession> session, std::exception_ptr) {
    asio::post(mainLoop, [weak, session, mainLoop] {
      if (auto self = weak.lock()) asio::co_spawn(mainLoop, self->sessionEnded(session), asio::detached);
    });
  };
  server->onListenerError = [weak, mainLoop = mainLoop_](const std::string& address, const NetworkError& error) {
    // The error is only borrowed for the duration of the callback, so its text is copied into the
    // posted task.
    asio::post(mainLoop, [weak, address, text = std::string(error.what())] {
      if (auto self = weak.lock()) self->listenerFailed(address, text);
    });
  };
  server_ = std::move(server);
}

std::vector<std::string> HelperModel::listenAddresses() const {
  std::vector<std::string> addresses = {loopbackAddress};
  if (published_.tailscaleAddress) addresses.push_back(*published_.tailscaleAddress);
  return addresses;
}

// Runs at start, on a timer and after a pairing reset. The old problem is cleared before `listen`;
// new failures are posted to the main loop, so they arrive after this function and are not wiped
// by it.
void HelperModel::refreshReachability() {
  published_.tailscaleAddress = options_.tailscaleAddress();
  published_.listenerProblem.reset();
  publish();
  if (server_) server_->listen(listenAddresses());
}

void HelperModel::listenerFailed(const std::string& address, const std::string& errorText) {
  published_.listenerProblem = "Cannot listen on " + address + ": " + errorText;
  publish();
}

// ---- bookkeeping ----------------------------------------------------------------------------

void HelperModel::refreshDisplaySummary() {
  std::vector<std::string> lines;
  for (DisplayID id : displays_->displayIDs()) {  // a set: ascending IDs
    // A display without a known sizing is left out of the summary.
    if (auto sizing = displays_->sizingOf(id))
      lines.push_back(displaySummaryLine(sizing->points.width, sizing->points.height));
  }
  published_.displays = std::move(lines);
  publish();
}

// Rebuilds the list from the open sessions and does not patch it. Two sessions from the same
// device model give two entries, and one without a hello counts as "Device": an "iPad" plus a
// silent session gives "Device", "iPad". Sorting keeps the order independent of the server's.
void HelperModel::refreshConnectedDevices() {
  std::vector<std::string> names;
  if (server_) {
    for (const auto& session : server_->sessions()) {
      auto hello = session->hello();
      names.push_back(hello ? hello->deviceModel : "Device");
    }
  }
  std::sort(names.begin(), names.end());
  published_.connectedDevices = std::move(names);
  publish();
}

// The stored list is in order of last hello, while the published one is sorted by date, so it is
// derived again after the change.
void HelperModel::rememberDevice(const std::string& model) {
  KnownDevices::remember(knownDevices_, model, options_.now());
  published_.pairedDevices = pairedDevicesOf(knownDevices_);
  publish();
  storeKnownDevices();
}

void HelperModel::storeKnownDevices() {
  platform_.userDefaults->setData(KnownDevices::defaultsKey, KnownDevices::encode(knownDevices_));
}

void HelperModel::housekeepingTick() {
  checkAccessibility();
  mover_->settleCheck();
  // The server's sessions are a round trip through its queue (its thread woken, this one
  // waiting); only a raised curtain needs them, so an idle helper is not woken for nothing.
  if (!curtain_->isOn()) return;
  std::set<Uuid> open;
  if (server_)
    for (const auto& session : server_->sessions()) open.insert(session->id());
  // The book compares the curtain's holders with the sessions still open. Without a server the set
  // is empty, so no session counts as open.
  book_->keepCurtainHolders(open);
}

// Reacts to changes only. When trust is gained the windows are restored, which covers those left
// moved while access was missing; losing trust just updates the published value.
void HelperModel::checkAccessibility() {
  const bool now = accessibility_->isProcessTrusted();
  if (now == published_.canMoveWindows) return;
  published_.canMoveWindows = now;
  publish();
  if (now) restoreAllWindows();
}

// ---- operations of the interface ------------------------------------------------------------

void HelperModel::cleanUp() {
  if (cleanedUp_) return;
  // Set before anything else, so that requests starting during the shutdown are refused by the
  // handler and a nested call returns at once.
  cleanedUp_ = true;
  // Must happen while the server still runs, since the answers travel over its connections. With
  // nothing in flight the wait is skipped.
  if (inFlight_->answerAll(Reply(LinkError(LinkError::Code::internalError, quittingText))) > 0) letRepliesOut();
  curtain_->turnOff();
  if (server_) server_->stop();
  if (audio_) audio_->detach();
  // Windows go back before the displays are dropped, while the displays they were moved to still
  // exist.
  restoreAllWindows();
  displays_->dropAll();
}

void HelperModel::letRepliesOut() {
  if (!server_) return;
  // A reply goes from the server's queue (one turn: `sessions` waits for it) to its
  // connection's queue, which writes it on a later turn of its own; a few turns of each
  // connection's queue see it written. The connections close only after that.
  const auto sessions = server_->sessions();
  // Each `sync` blocks until an empty task has run on that connection's queue. With two sessions
  // the loop makes six waits, visiting both connections in each of three turns.
  for (int turn = 0; turn < 3; ++turn)
    for (const auto& session : sessions) session->connection().queue().sync([] {});
}

// The old server goes first, so no connection made with the old key survives the change. The key
// is then replaced and stored before `startServer`, which reads it. Observers called by the
// `publish` in between find `server()` null.
void HelperModel::resetPairing() {
  if (server_) server_->stop();
  server_.reset();
  pairingKey_ = PairingKey::generate();
  storeKey(pairingKey_, *platform_.keychain, *platform_.systemLog);
  knownDevices_.clear();
  published_.pairedDevices.clear();
  publish();  // the new key and the empty list together
  storeKnownDevices();
  startServer();
  refreshReachability();
  if (audio_) audio_->pairingKeyChanged(pairingKey_);
}

void HelperModel::setStartsAtLogin(bool enabled) {
  auto& items = *platform_.loginItems;
  // Both calls return an error text on failure and nothing on success. A failure is logged and not
  // passed on to the caller.
  if (auto failure = enabled ? items.registerMainApp() : items.unregisterMainApp())
    platform_.systemLog->write("Ambrix Helper: start at login change failed: " + *failure);
  // Read back from the system and not taken from `enabled`, so a failed change shows the real
  // state.
  published_.startsAtLogin = items.status() == LoginItemStatus::enabled;
  publish();
}

void HelperModel::restoreAllWindows() {
  // The predicate picks the windows to restore; this one accepts them all, whichever session moved
  // them.
  mover_->restore([](const MovedWindow&) { return true; });
}

void HelperModel::liftCurtain() { book_->liftCurtain(); }

void HelperModel::requestAccessibility() {
  accessibility_->isProcessTrustedPrompting();
  openAccessibilitySettings();
}

void HelperModel::openAccessibilitySettings() { platform_.workspace->openURL(accessibilitySettingsURL); }
void HelperModel::openScreenRecordingSettings() { platform_.workspace->openURL(screenRecordingSettingsURL); }

// Computed at each call, so it reflects a reset key or a changed address. `host` is empty when no
// Tailscale address was found, and the QR text carries the same value.
PairingInfo HelperModel::pairingInfo() const {
  PairingInfo info;
  info.macName = published_.macName;
  info.host = published_.tailscaleAddress;
  info.port = AmbrixLink::defaultPort;
  info.fingerprint = fingerprint(pairingKey_);
  info.qrText = qrURL(PairingCode{pairingKey_, info.host, AmbrixLink::defaultPort, info.macName});
  info.pairedCount = static_cast<int>(knownDevices_.size());
  return info;
}

MenuActions HelperModel::menuActions(std::function<void()> showPairing, std::function<void()> showAccessibility,
                                     std::function<void()> quit) {
  std::weak_ptr<HelperModel> weak = weak_from_this();
  // Turns work on the model into a callback without arguments that does nothing once the model is
  // gone. `setStartsAtLogin` takes a parameter, so it is written out below.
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

// The key text is produced when asked for, so the same callbacks show the new key after a reset.
// Without a model it is an empty string.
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

// ---- sessions and requests ------------------------------------------------------------------

void HelperModel::sessionStarted(const std::shared_ptr<LinkSession>& session) {
  // The book gets its entry under the session's ID, the same ID that later requests and the
  // session's end use.
  book_->open(session->id());
  refreshConnectedDevices();
}

asio::awaitable<void> HelperModel::sessionEnded(std::shared_ptr<LinkSession> session) {
  auto self = shared_from_this();
  // The undoing of the session's work is awaited, so the device list is refreshed only after it
  // has finished.
  co_await book_->end(session->id());
  refreshConnectedDevices();
}

// Static, with the model passed by value: the coroutine's frame owns that reference, so the
// request handler cannot vanish while a request is suspended.
asio::awaitable<Reply> HelperModel::handle(std::shared_ptr<HelperModel> self, std::shared_ptr<LinkSession> session,
                                           Request request) {
  co_return co_await self->requests_->handle(session->id(), std::move(request));
}

}  // namespace ambrix
