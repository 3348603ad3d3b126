#pragma once
// Serves the requests of the control link: one operation per `Request` case, each checking what
// must hold, calling the component that does the work and keeping the session book. Every
// failure becomes an `error` reply: a LinkError as it is, anything else as internalError with
// its text. Runs on the main loop and may suspend there (while a display is made or removed,
// an app activated, a menu read), so several requests may be in progress at once.
//
// Menus are read and chosen off the main loop, since another app may answer slowly: each app on
// a lane of its own (one call at a time, as the app answers them anyway), the lanes sharing a
// few threads, so that a slow app holds up only the requests made to it.

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "AmbrixHelper/applications/MenuBarAccess.hpp"
#include "AmbrixHelper/applications/RunningApps.hpp"
#include "AmbrixHelper/curtain/Curtain.hpp"
#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "AmbrixHelper/displays/VirtualDisplays.hpp"
#include "AmbrixHelper/model/SessionBook.hpp"
#include "AmbrixHelper/platform/Workspace.hpp"
#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "AmbrixHelper/windows/LayoutStore.hpp"
#include "AmbrixHelper/windows/WindowMover.hpp"
#include "common/Uuid.hpp"
#include "link/records/Message.hpp"

namespace ambrix {

class RequestHandler {
 public:
  // What the handler works with; all of it must outlive the handler.
  struct Components {
    Workspace& workspace;
    AccessibilityAccess& accessibility;
    DisplayCatalogue& catalogue;
    VirtualDisplays& displays;
    WindowMover& mover;
    LayoutStore& layouts;
    Curtain& curtain;
    RunningApps& apps;
    MenuBarAccess& menus;
    SessionBook& book;
  };
  // The threads the menu lanes share.
  static constexpr std::size_t menuThreads = 4;

  explicit RequestHandler(Components components);
  // Waits for menu calls still running.
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // A device said hello with its model name (the model remembers it).
  std::function<void(const std::string& deviceModel)> onHello;
  // The helper's version, for the hello reply.
  std::function<std::string()> version;

  // The reply to one request of session `sid`. Never throws.
  asio::awaitable<Reply> handle(Uuid sid, Request request);

 private:
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::Hello& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::CreateDisplay& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::ResizeDisplay& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::RemoveDisplay& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::MoveWindow& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::BringFrontmostHere& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::BringUsualWindows& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::ListLayouts& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::ForgetLayout& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::SetCurtain& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::GetAppIcons& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::ActivateApp& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::HideApp& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::QuitApp& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::ReadMenuBar& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::PerformMenuItem& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::ListWindows& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::RestoreWindows& request);
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::ListApps& request);
  // The server answers pings itself; one never reaches the handler.
  asio::awaitable<Reply> serve(const Uuid& sid, const Request::Ping& request);

  // The first display description with this ID. Throws LinkError(displayFailed).
  DisplayInfo displayInfo(DisplayID id) const;
  bool trusted() const { return c_.accessibility.isProcessTrusted(); }

  using Lane = asio::strand<asio::thread_pool::executor_type>;
  struct LaneUse;
  // The lane of `pid`'s app, made when the first request for it starts; it goes with the last.
  asio::any_io_executor laneFor(pid_t pid);
  void leaveLane(pid_t pid);

  Components c_;
  // Started by the first menu request: a helper that is never asked for menus runs none.
  std::optional<asio::thread_pool> menuPool_;
  struct LaneEntry {
    Lane strand;
    int users = 0;
  };
  std::map<pid_t, LaneEntry> lanes_;
};

}  // namespace ambrix
