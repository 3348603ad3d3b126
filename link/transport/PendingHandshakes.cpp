/*
 * Keeps the pending handshakes in arrival order, with an index by connection and a tally by
 * address, under one mutex. Admitting sheds old entries until the new one fits; leaving finds its
 * entry through the index. Both take entries out through remove, which keeps the three containers
 * in step.
 */
#include "link/transport/PendingHandshakes.hpp"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ambrix {
namespace {
// A burst at least this large is followed by handing the allocator's spare memory back; small
// ones are not worth the call.
constexpr std::size_t burstWorthTrimming = 64;
}  // namespace

PendingHandshakes::PendingHandshakes(std::size_t overall, std::size_t perAddress)
    : overall_(std::max<std::size_t>(overall, 1)), perAddress_(std::max<std::size_t>(perAddress, 1)) {}

std::vector<std::shared_ptr<ConnectionImpl>> PendingHandshakes::admit(
    const std::shared_ptr<ConnectionImpl>& connection, const std::string& address) {
  std::vector<std::shared_ptr<ConnectionImpl>> shed;
  std::lock_guard lock(mutex_);
  auto take = [&](std::list<Entry>::iterator entry) {
    // A connection that no longer exists is uncounted like the others but not returned.
    if (auto victim = entry->connection.lock()) shed.push_back(std::move(victim));
    remove(entry);
  };
  // The address's own cap goes first, as the entry it sheds may already make room under the
  // overall one.
  if (addressCounts_[address] >= perAddress_) {
    auto oldest = std::find_if(order_.begin(), order_.end(),
                               [&](const Entry& entry) { return entry.address == address; });
    if (oldest != order_.end()) take(oldest);
  }
  while (order_.size() >= overall_) take(order_.begin());
  order_.push_back({connection.get(), connection, address});
  index_[connection.get()] = std::prev(order_.end());
  ++addressCounts_[address];
  peak_ = std::max(peak_, order_.size());
  return shed;
}

void PendingHandshakes::leave(const ConnectionImpl* connection) {
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    auto found = index_.find(connection);
    if (found == index_.end()) return;
    remove(found->second);
    if (order_.empty()) {
      // A peak of 64 trims, 63 does not. The choice is made under the lock and acted on after it,
      // so trimming holds up no other thread.
      trim = peak_ >= burstWorthTrimming;
      peak_ = 0;
    }
  }
#if defined(__GLIBC__)
  // The allocator keeps freed memory for reuse; after a burst it would keep it for good.
  if (trim) ::malloc_trim(0);
#else
  (void)trim;
#endif
}

std::size_t PendingHandshakes::count() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

// The caller holds the mutex. The list entry is erased last, because its address and key are
// needed for the other two.
void PendingHandshakes::remove(std::list<Entry>::iterator entry) {
  auto count = addressCounts_.find(entry->address);
  if (count != addressCounts_.end() && --count->second == 0) addressCounts_.erase(count);
  index_.erase(entry->key);
  order_.erase(entry);
}

}  // namespace ambrix
