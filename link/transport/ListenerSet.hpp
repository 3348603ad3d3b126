#pragma once
// The listeners of one server, one per local address, all on one port: made to match a list of
// addresses, each address keeping its listener while it stays listed. Both links' servers keep
// theirs in one.
//
// It lives on its owner's queue: make it, call every operation and drop it there; its handlers
// run there too. The owner outlives the handlers it gives (they are never called once the set
// is gone).

#include "link/transport/Connection.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {

class Listener;

class ListenerSet {
 public:
  using ConnectionHandler = std::function<void(std::shared_ptr<Connection> connection)>;
  // A listener could not be made (a bad address text, the address not on this machine, the
  // port taken), or failed after it started; it is cancelled and dropped, and made again at the
  // next `listen` that lists its address.
  using ErrorHandler = std::function<void(const std::string& address, const NetworkError& error)>;

  // `parameters` hold the key, the port (`requiredLocalPort`, 0 for any free one; a fixed port
  // may be reused at once) and the rest of what every listener shares; `requiredLocalHost` is
  // set per address.
  ListenerSet(EventQueue& queue, LinkParameters parameters, ConnectionHandler onConnection,
              ErrorHandler onError);
  ListenerSet(const ListenerSet&) = delete;
  ListenerSet& operator=(const ListenerSet&) = delete;
  ~ListenerSet();

  // Makes the listeners match `addresses`: drops those not listed, makes the missing ones (each
  // failure reported, the others still made), leaves the others alone.
  void listen(const std::vector<std::string>& addresses);
  // Cancels and drops every listener.
  void clear();
  // The addresses that have a listener, sorted.
  std::vector<std::string> addresses() const;
  // The port the listener of `address` is bound to.
  std::optional<std::uint16_t> portFor(const std::string& address) const;

 private:
  void make(const std::string& address);
  void failed(const std::string& address, const std::weak_ptr<Listener>& listener, std::error_code error);

  EventQueue& queue_;
  LinkParameters parameters_;
  ConnectionHandler onConnection_;
  ErrorHandler onError_;
  std::map<std::string, std::shared_ptr<Listener>> listeners_;
};

}  // namespace ambrix
