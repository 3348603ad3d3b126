/*
 * Turns each request into one reply: handle picks the serve overload for the request's type and
 * converts what it throws into an error reply. The overloads check ownership or trust where the
 * operation needs it, then pass the work to the components. Other requests, or the end of the
 * session, can run during a co_await, so code after one must not assume that the session or its
 * displays are still there. Menu requests also take a counted lane, a strand on a small thread
 * pool, for the duration of the call.
 */
#include "AmbrixHelper/model/RequestHandler.hpp"

#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "link/concurrency/Pause.hpp"
#include "link/records/AmbrixLink.hpp"
#include "link/records/LinkError.hpp"

namespace ambrix {

namespace {

std::string appNameOf(const RunningApplication& app) { return app.localizedName.value_or("App"); }

}  // namespace

RequestHandler::RequestHandler(Components components) : c_(components) {}

// The pool's destructor lets the menu calls already running finish.
RequestHandler::~RequestHandler() = default;

// Both parameters are taken by value so that they live in this coroutine's frame until the reply
// is ready; the serve overloads hold references into them across their awaits.
asio::awaitable<Reply> RequestHandler::handle(Uuid sid, Request request) {
  try {
    // The visit only creates the serve task. Awaiting it inside the try is what brings its
    // exceptions to the catches below, where a LinkError keeps its own code.
    co_return co_await std::visit([&](const auto& payload) { return serve(sid, payload); }, request.value);
  } catch (const LinkError& error) {
    co_return Reply(error);
  } catch (const std::exception& error) {
    co_return Reply(LinkError(LinkError::Code::internalError, error.what()));
  }
}

DisplayInfo RequestHandler::displayInfo(DisplayID id) const {
  for (auto& info : c_.catalogue.describeDisplays(c_.displays.displayIDs()))
    if (info.id == id) return info;
  throw LinkError(LinkError::Code::displayFailed, "The display disappeared right after it was made.");
}

// ---- the session and its displays ----------------------------------------------------------

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::Hello& request) {
  // Both callbacks may be unset; without a version callback the reply says "0".
  if (onHello) onHello(request.hello.deviceModel);
  HelloReply reply;
  reply.helperVersion = version ? version() : std::string("0");
  reply.macName = c_.workspace.localizedHostName().value_or("Mac");
  // Trust is only reported here, so a device can say hello before the permission is granted;
  // MoveWindow is refused without it.
  reply.canMoveWindows = trusted();
  reply.displays = c_.catalogue.describeDisplays(c_.displays.displayIDs());
  reply.features = std::vector<std::string>(HelperFeature::all.begin(), HelperFeature::all.end());
  reply.curtainOn = c_.curtain.isOn();
  co_return Reply::HelloReply{reply};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::CreateDisplay& request) {
  const DisplayID id = co_await c_.displays.create(request.size.width, request.size.height, request.size.scale);
  // The session may have ended while create was suspended. In that case adopt removes the display
  // and throws, so no display is left without an owner.
  co_await c_.book.adopt(sid, id);
  co_return Reply::Display{displayInfo(id)};
}

// A resize is a replacement: the new display is made, the windows follow, and the old display goes
// last. The reply therefore normally carries a new ID, which the device must use from then on.
asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::ResizeDisplay& request) {
  const DisplayID oldID = request.displayID;
  c_.book.requireOwnDisplay(sid, oldID);
  const DisplaySizing wanted(request.size.width, request.size.height, request.size.scale);
  // Only the points decide: when they match, the display and its ID are kept and nothing is made
  // or moved.
  if (auto current = c_.displays.sizingOf(oldID); current && current->points == wanted.points)
    co_return Reply::Display{displayInfo(oldID)};
  // Taken before the new display is made: the windows that were on the old one then.
  const auto taken = c_.mover.movedOn(oldID);
  const DisplayID newID = co_await c_.displays.create(request.size.width, request.size.height, request.size.scale);
  co_await c_.book.adopt(sid, newID);
  for (const auto& record : taken) {
    try {
      // Asked again for each window, because the awaits above leave time for trust to change.
      // Without trust the windows are skipped, but the resize still succeeds.
      if (!trusted()) continue;
      if (auto found = c_.mover.findWindow(record.windowID, std::nullopt))
        c_.mover.moveWindow(found->window, found->app, newID, record.fit, sid);
    } catch (const std::exception&) {
      // A window that cannot follow stays where it is.
    }
  }
  // Forgotten before remove suspends, so a request for the old ID made meanwhile fails
  // requireOwnDisplay. The new display was adopted earlier, so the replacement itself leaves no
  // moment without a display in which keepCurtainHolders would drop the session's claim.
  c_.book.forget(sid, oldID);
  co_await c_.displays.remove(oldID);
  co_return Reply::Display{displayInfo(newID)};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::RemoveDisplay& request) {
  const DisplayID id = request.displayID;
  c_.book.requireOwnDisplay(sid, id);
  // Windows are put back before the display is removed. The filter looks at the display alone, so
  // a window that another session moved there is restored too.
  c_.mover.restore([id](const MovedWindow& record) { return record.displayID == id; });
  c_.book.forget(sid, id);
  // Asked after forget, so the display being removed no longer counts: a session with two displays
  // keeps its curtain claim, a session with one loses it.
  if (c_.book.displaysOf(sid).empty()) c_.book.dropCurtainClaim(sid);
  co_await c_.displays.remove(id);
  co_return Reply::Done{};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::SetCurtain& request) {
  if (request.on) {
    c_.book.holdCurtain(sid);
  } else {
    // Not limited to this session: it clears every session's claim, whereas turning on adds only
    // this one.
    c_.book.liftCurtain();
  }
  co_return Reply::Curtain{c_.curtain.status()};
}

// ---- windows and layouts -------------------------------------------------------------------

asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::MoveWindow& request) {
  if (!trusted()) throw LinkError(LinkError::Code::accessibilityDenied, WindowMover::accessibilityDeniedText);
  auto found = c_.mover.findWindow(request.move.windowID, std::nullopt);
  if (!found) throw LinkError(LinkError::Code::noSuchWindow, "That window is no longer open.");
  co_return Reply::Window{c_.mover.moveWindow(found->window, found->app, request.move.displayID, request.move.fit, sid)};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::BringFrontmostHere& request) {
  co_return Reply::Window{c_.mover.bringFrontmostHere(request.displayID, request.fit, sid)};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::BringUsualWindows& request) {
  co_return Reply::Windows{c_.mover.bringUsualWindows(request.displayID, sid)};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::ListLayouts& request) {
  co_return Reply::Layouts{c_.mover.listLayouts(request.displayID)};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::ForgetLayout& request) {
  // The store is saved only when forget reports a change; the reply is Done either way.
  if (c_.layouts.forget(request.bundleID)) c_.layouts.save();
  co_return Reply::Done{};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::ListWindows&) {
  co_return Reply::Windows{c_.mover.listWindows()};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::RestoreWindows&) {
  // Chosen by session and not by display, so its windows return from whichever display they were
  // moved to, and the displays themselves stay.
  c_.mover.restore([sid](const MovedWindow& record) { return record.sessionID == sid; });
  co_return Reply::Done{};
}

// ---- apps ----------------------------------------------------------------------------------

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::ListApps&) {
  co_return Reply::Apps{c_.apps.listApps()};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::GetAppIcons& request) {
  co_return Reply::AppIcons{c_.apps.iconsFor(request.keys)};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid& sid, const Request::ActivateApp& request) {
  const auto& wanted = request.activate;
  const auto app = c_.apps.findApp(wanted.app.pid, wanted.app.bundleID);
  // The session's displays are looked up after this await. If the display was removed or the
  // session ended meanwhile, the app has still been activated but no window is moved.
  co_await c_.apps.activate(app);
  // Only the session's own display receives the app's window.
  if (!wanted.displayID || !c_.book.displaysOf(sid).contains(*wanted.displayID)) co_return Reply::Done{};
  // No window is not an error: the app was activated, and Done says that none was moved.
  if (auto window = c_.mover.bringAppHere(app, *wanted.displayID, wanted.onlyRemembered, sid))
    co_return Reply::Window{*window};
  co_return Reply::Done{};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::HideApp& request) {
  c_.apps.hide(c_.apps.findApp(request.app.pid, request.app.bundleID));
  co_return Reply::Done{};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::QuitApp& request) {
  c_.apps.quit(c_.apps.findApp(request.app.pid, request.app.bundleID));
  co_return Reply::Done{};
}

// ---- menus ---------------------------------------------------------------------------------

struct RequestHandler::LaneUse {
  RequestHandler& handler;
  pid_t pid;
  asio::any_io_executor lane;
  // Counts the request in for as long as its coroutine frame holds this object. The destructor
  // counts it out, also when the menu call throws, so a lane is not kept by a failed request.
  LaneUse(RequestHandler& handler, pid_t pid) : handler(handler), pid(pid), lane(handler.laneFor(pid)) {}
  ~LaneUse() { handler.leaveLane(pid); }
  // A copy would count out a second time for a single count in.
  LaneUse(const LaneUse&) = delete;
  LaneUse& operator=(const LaneUse&) = delete;
};

// Finds or makes the app's strand and counts the caller as a user, so each call needs one matching
// leaveLane. Two requests for the same pid share a strand and run in turn; requests for different
// pids can run side by side, up to menuThreads at once.
asio::any_io_executor RequestHandler::laneFor(pid_t pid) {
  auto entry = lanes_.find(pid);
  if (entry == lanes_.end()) {
    if (!menuPool_) menuPool_.emplace(menuThreads);
    entry = lanes_.emplace(pid, LaneEntry{asio::make_strand(menuPool_->get_executor())}).first;
  }
  ++entry->second.users;
  return entry->second.strand;
}

// With two requests on one pid the count goes 1, 2, 1, 0, and the entry is erased only at 0.
// Erasing it earlier would give the next request a new strand that could run beside the old one.
void RequestHandler::leaveLane(pid_t pid) {
  auto entry = lanes_.find(pid);
  if (entry != lanes_.end() && --entry->second.users == 0) lanes_.erase(entry);
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::ReadMenuBar& request) {
  std::optional<pid_t> expected;
  if (request.request.pid) expected = static_cast<pid_t>(*request.request.pid);
  const auto app = c_.menus.frontApp(expected);
  // The request may name no pid, so everything below uses that of the app actually found.
  const pid_t pid = app.processIdentifier;
  const auto topLevel = request.request.topLevel;
  // The task runs on a pool thread, so it captures this pointer and plain values and leaves the
  // handler's own members to the main loop.
  MenuBarAccess* menus = &c_.menus;
  LaneUse use(*this, pid);
  auto nodes = co_await runOn(use.lane, [menus, pid, topLevel] { return menus->readMenus(pid, topLevel); });
  // Built from the app found before the await, so pid, name and menus belong together even if
  // another app came to the front during the read.
  MenuBarSnapshot snapshot{static_cast<std::int32_t>(pid), appNameOf(app), app.bundleIdentifier, std::move(nodes)};
  co_return Reply::MenuBar{std::move(snapshot)};
}

asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::PerformMenuItem& request) {
  const pid_t pid = request.path.pid;
  c_.menus.frontApp(pid);
  MenuBarAccess* menus = &c_.menus;
  // The request outlives this await; the task only needs to see its steps.
  const std::vector<MenuStep>* steps = &request.path.steps;
  LaneUse use(*this, pid);
  co_await runOn(use.lane, [menus, pid, steps] {
    menus->performItem(pid, *steps);
    // The value carries no meaning and is discarded by the await.
    return true;
  });
  co_return Reply::Done{};
}

// std::visit in handle must compile for every request type, so this overload has to exist.
asio::awaitable<Reply> RequestHandler::serve(const Uuid&, const Request::Ping&) {
  co_return Reply(LinkError(LinkError::Code::badRequest, "Unknown request."));
}

}  // namespace ambrix
