/*
 * Keeps a map from address text to listener and brings it in line with a wanted list. A listener
 * enters the map only once its bind has succeeded, and leaves it through `listen`, `clear` or
 * `failed`. The map has no lock and relies on all calls and handlers sharing one queue.
 */
#include "link/transport/ListenerSet.hpp"

#include "link/transport/Listener.hpp"

#include <algorithm>
#include <system_error>

namespace ambrix {

ListenerSet::ListenerSet(EventQueue& queue, LinkParameters parameters,
                         ConnectionHandler onConnection, ErrorHandler onError)
    : queue_(queue),
      parameters_(std::move(parameters)),
      onConnection_(std::move(onConnection)),
      onError_(std::move(onError)) {
  // With port 0 the system picks a free port, so reuse is asked for only when the port is fixed.
  parameters_.allowLocalEndpointReuse = parameters_.requiredLocalPort != 0;
}

ListenerSet::~ListenerSet() { clear(); }

void ListenerSet::listen(const std::vector<std::string>& addresses) {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (std::find(addresses.begin(), addresses.end(), it->first) == addresses.end()) {
      it->second->cancel();
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& address : addresses) {
    // An address listed twice gets one listener, as the first pass has stored it by then; if that
    // pass failed, it is tried and reported again.
    if (!listeners_.contains(address)) make(address);
  }
}

void ListenerSet::clear() {
  for (auto& [address, listener] : listeners_) listener->cancel();
  listeners_.clear();
}

void ListenerSet::make(const std::string& address) {
  auto parameters = parameters_;
  parameters.requiredLocalHost = address;
  std::shared_ptr<Listener> listener;
  try {
    listener = Listener::create(parameters);
  } catch (const NetworkError& error) {
    if (onError_) onError_(address, error);
    return;
  } catch (const std::system_error& error) {
    // The TLS context could not be made (out of memory, a refused setting).
    if (onError_) onError_(address, NetworkError(error.code()));
    return;
  } catch (const std::exception&) {
    if (onError_) onError_(address, NetworkError(std::make_error_code(std::errc::invalid_argument)));
    return;
  }
  // The handlers run on the queue, where the set lives; a listener it dropped calls none.
  std::weak_ptr<Listener> self = listener;
  listener->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
    if (onConnection_) onConnection_(std::move(connection));
  });
  // `self` is weak because the listener stores this handler: a strong reference would make it hold
  // itself.
  listener->setStateHandler([this, address, self](Listener::State state, std::error_code error) {
    if (state == Listener::State::failed) failed(address, self, error);
  });
  listener->start(queue_);
  if (listener->state() == Listener::State::failed) {
    // The bind failed: a failure to make it, reported now rather than on the queue later.
    listener->setStateHandler({});
    if (onError_) onError_(address, NetworkError(listener->error()));
    return;
  }
  listeners_[address] = std::move(listener);
}

// Compares the listener as well as the address: after a drop and a new `listen`, the same address
// may belong to a newer listener, which a late failure of the old one must not remove.
void ListenerSet::failed(const std::string& address, const std::weak_ptr<Listener>& listener,
                         std::error_code error) {
  auto entry = listeners_.find(address);
  // A failure reported after the set dropped the listener concerns nobody.
  if (entry == listeners_.end() || entry->second != listener.lock()) return;
  auto failing = std::move(entry->second);
  // Erased before the error is reported, so that an `onError_` that calls `listen` finds the
  // address missing and makes it anew.
  listeners_.erase(entry);
  failing->cancel();
  if (onError_) onError_(address, NetworkError(error));
}

std::vector<std::string> ListenerSet::addresses() const {
  std::vector<std::string> addresses;
  for (const auto& [address, listener] : listeners_) addresses.push_back(address);
  return addresses;
}

// With a configured port of 0 the answer can differ between addresses. It is also empty for a
// listener whose socket failed but whose report has not run yet.
std::optional<std::uint16_t> ListenerSet::portFor(const std::string& address) const {
  auto entry = listeners_.find(address);
  if (entry == listeners_.end()) return std::nullopt;
  return entry->second->port();
}

}  // namespace ambrix
