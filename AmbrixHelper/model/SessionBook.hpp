#pragma once
// What each control-link session has done that must be undone when it ends: the virtual
// displays it made and its hold on the curtain (the windows it moved are recorded by the window
// mover under its ID). The curtain comes down when the last holder lets go, whether by its own
// request, by losing its last display, by its end or by the periodic check. Main loop only.

#include <asio/awaitable.hpp>

#include <map>
#include <set>

#include "AmbrixHelper/curtain/Curtain.hpp"
#include "AmbrixHelper/displays/VirtualDisplays.hpp"
#include "AmbrixHelper/windows/WindowMover.hpp"
#include "common/Uuid.hpp"

namespace ambrix {

class SessionBook {
 public:
  // The references must outlive the book.
  SessionBook(VirtualDisplays& displays, WindowMover& mover, Curtain& curtain);

  // A session started: it has made no display yet (an earlier entry is replaced).
  void open(const Uuid& sid);
  // The session's displays; a session that has ended (or never started) has none.
  std::set<DisplayID> displaysOf(const Uuid& sid) const;
  // Throws LinkError(noSuchDisplay) unless the session made `id`.
  void requireOwnDisplay(const Uuid& sid, DisplayID id) const;
  // Records a display made for the session. A session that ended while it was being made has
  // nobody left to use or remove it: the display goes again and this throws
  // LinkError(displayFailed).
  asio::awaitable<void> adopt(const Uuid& sid, DisplayID id);
  // The session no longer counts `id` as its own (the display is being removed or replaced).
  void forget(const Uuid& sid, DisplayID id);

  // The session holds the curtain up (and turns it on). Throws LinkError(noSuchDisplay) when
  // the session has no display.
  void holdCurtain(const Uuid& sid);
  // Every holder lets go and the curtain comes down.
  void liftCurtain();
  // The session lets go; the curtain comes down if it was the last holder.
  void dropCurtainClaim(const Uuid& sid);
  // The periodic check: while the curtain is on, only holders in `open` that still have a
  // display keep it up.
  void keepCurtainHolders(const std::set<Uuid>& open);

  // Undoes what the session did: its hold on the curtain, the windows it moved, its displays
  // (each waited for until the system drops it). Suspends.
  asio::awaitable<void> end(Uuid sid);

 private:
  VirtualDisplays& displays_;
  WindowMover& mover_;
  Curtain& curtain_;
  std::map<Uuid, std::set<DisplayID>> displaysBySession_;
  std::set<Uuid> curtainSessions_;
};

}  // namespace ambrix
