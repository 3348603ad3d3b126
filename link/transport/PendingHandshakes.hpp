#pragma once
// The accepted connections of one listener that are still in their TLS handshake, oldest first,
// under a cap in all and per source address. Internal to the transport: the listener admits
// each connection it accepts, the connection leaves once it is ready, failed or cancelled.
//
// After a burst of handshakes (a flood, a crowd of devices coming back) has ended, the memory
// the allocator kept for it is handed back to the system.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ambrix {

class ConnectionImpl;

class PendingHandshakes {
 public:
  PendingHandshakes(std::size_t overall, std::size_t perAddress);
  PendingHandshakes(const PendingHandshakes&) = delete;
  PendingHandshakes& operator=(const PendingHandshakes&) = delete;

  // Counts `connection` in, from `address`; returns the oldest connections to give up to keep
  // within both caps (they are no longer counted). Thread-safe.
  std::vector<std::shared_ptr<ConnectionImpl>> admit(const std::shared_ptr<ConnectionImpl>& connection,
                                                     const std::string& address);
  // Counts `connection` out; does nothing when it is not counted. Thread-safe.
  void leave(const ConnectionImpl* connection);

  std::size_t count() const;

 private:
  struct Entry {
    const ConnectionImpl* key;
    std::weak_ptr<ConnectionImpl> connection;
    std::string address;
  };
  void remove(std::list<Entry>::iterator entry);

  const std::size_t overall_;
  const std::size_t perAddress_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<const ConnectionImpl*, std::list<Entry>::iterator> index_;
  std::unordered_map<std::string, std::size_t> addressCounts_;
  // The most handshakes pending at once since the count was last zero.
  std::size_t peak_ = 0;
};

}  // namespace ambrix
