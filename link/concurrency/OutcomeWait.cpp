#include "link/concurrency/OutcomeWait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ambrix {

namespace {

// A thread's event descriptor, closed when the thread ends. A signal that arrived after its
// waiter had seen its outcome is still counted there; the next wait reads it and goes on.
class ThreadWake {
 public:
  ThreadWake() : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (descriptor_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  }
  ~ThreadWake() { ::close(descriptor_); }
  ThreadWake(const ThreadWake&) = delete;
  ThreadWake& operator=(const ThreadWake&) = delete;
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

int threadWake() {
  thread_local ThreadWake wake;
  return wake.descriptor();
}

}  // namespace

OutcomeWait::OutcomeWait() : waiter_(std::this_thread::get_id()), wake_(threadWake()) {}

void OutcomeWait::finish() {
  if (std::this_thread::get_id() == waiter_) {
    finished_.store(true, std::memory_order_release);
    return;
  }
  std::lock_guard lock(signalling_);
  finished_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Cannot fail short of the counter's limit, which a wait never nears: each one reads it.
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

bool OutcomeWait::finished() {
  if (!finished_.load(std::memory_order_acquire)) return false;
  // A finishing thread may still be writing the signal.
  std::lock_guard lock(signalling_);
  return true;
}

void OutcomeWait::block(int descriptor) {
  pollfd watched[2] = {{wake_, POLLIN, 0}, {descriptor, POLLIN, 0}};
  const nfds_t count = descriptor >= 0 ? 2 : 1;
  while (!finished_.load(std::memory_order_acquire)) {
    const int ready = ::poll(watched, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "poll");
    }
    if (watched[0].revents != 0) {
      std::uint64_t signals = 0;
      [[maybe_unused]] const auto read = ::read(wake_, &signals, sizeof signals);
    }
    return;
  }
}

}  // namespace ambrix
