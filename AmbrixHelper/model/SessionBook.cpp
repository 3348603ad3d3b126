/*
 * Records each session's displays and its claim on the curtain, and lowers the curtain when the
 * last claim goes. A session counts as live from open to end: its map entry, even with an empty
 * set, is what tells adopt that somebody still owns a new display. The claims are kept apart from
 * the displays, so code that takes a display away must also see to the claim, or leave it to
 * keepCurtainHolders.
 */
#include "AmbrixHelper/model/SessionBook.hpp"

#include <string>
#include <vector>

#include "link/records/LinkError.hpp"

namespace ambrix {

SessionBook::SessionBook(VirtualDisplays& displays, WindowMover& mover, Curtain& curtain)
    : displays_(displays), mover_(mover), curtain_(curtain) {}

void SessionBook::open(const Uuid& sid) { displaysBySession_[sid] = {}; }

std::set<DisplayID> SessionBook::displaysOf(const Uuid& sid) const {
  auto entry = displaysBySession_.find(sid);
  return entry == displaysBySession_.end() ? std::set<DisplayID>{} : entry->second;
}

void SessionBook::requireOwnDisplay(const Uuid& sid, DisplayID id) const {
  auto entry = displaysBySession_.find(sid);
  if (entry == displaysBySession_.end() || !entry->second.contains(id))
    throw LinkError(LinkError::Code::noSuchDisplay, "This device did not create display " + std::to_string(id) + ".");
}

asio::awaitable<void> SessionBook::adopt(const Uuid& sid, DisplayID id) {
  if (auto entry = displaysBySession_.find(sid); entry != displaysBySession_.end()) {
    entry->second.insert(id);
    co_return;
  }
  co_await displays_.remove(id);
  throw LinkError(LinkError::Code::displayFailed, "The device disconnected while its display was being made.");
}

void SessionBook::forget(const Uuid& sid, DisplayID id) {
  if (auto entry = displaysBySession_.find(sid); entry != displaysBySession_.end()) entry->second.erase(id);
}

void SessionBook::holdCurtain(const Uuid& sid) {
  if (displaysOf(sid).empty())
    throw LinkError(LinkError::Code::noSuchDisplay,
                    "Use a display shaped like this device first, then turn on the curtain.");
  // Being a set, it holds one claim however often a session asks, and one drop releases it.
  curtainSessions_.insert(sid);
  curtain_.turnOn();
}

void SessionBook::liftCurtain() {
  curtainSessions_.clear();
  curtain_.turnOff();
}

void SessionBook::dropCurtainClaim(const Uuid& sid) {
  // With holders A and B, dropping A leaves the curtain up and dropping B lowers it. A session
  // without a claim changes nothing.
  if (curtainSessions_.erase(sid) > 0 && curtainSessions_.empty()) curtain_.turnOff();
}

void SessionBook::keepCurtainHolders(const std::set<Uuid>& open) {
  if (!curtain_.isOn()) return;
  std::erase_if(curtainSessions_, [&](const Uuid& sid) { return !open.contains(sid) || displaysOf(sid).empty(); });
  // Also lowers a curtain that is on with no holder recorded.
  if (curtainSessions_.empty()) curtain_.turnOff();
}

// The ID is taken by value because an awaitable starts only once it is awaited or spawned, when a
// referenced one might be gone.
asio::awaitable<void> SessionBook::end(Uuid sid) {
  dropCurtainClaim(sid);
  mover_.restore([&](const MovedWindow& record) { return record.sessionID == sid; });
  std::set<DisplayID> ids;
  if (auto entry = displaysBySession_.find(sid); entry != displaysBySession_.end()) {
    // The entry is taken out before the first await, so a display still being made for this
    // session finds no owner in adopt and is removed.
    ids = std::move(entry->second);
    displaysBySession_.erase(entry);
  }
  for (DisplayID id : ids) {
    if (!displays_.dropEntry(id)) continue;
    std::vector<DisplayID> gone = {id};  // named: GCC 12 miscompiles a braced list in a co_await
    co_await displays_.waitUntilGone(std::move(gone));
    if (displays_.onChange) displays_.onChange();
  }
}

}  // namespace ambrix
