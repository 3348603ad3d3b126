#pragma once
// The queue a queue-bound object (a connection, a listener) runs on once it is started. Its
// operations may be called from any thread: before the object is bound they run at once, under
// the binding's lock, so that they are ordered with `bind`; after it they are dispatched to the
// queue, keeping the object alive until they ran.

#include <asio/any_io_executor.hpp>
#include <asio/dispatch.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ambrix {

class QueueBinding {
 public:
  // Binds to `executor` and runs `whileBinding` under the lock; false (and nothing run) when
  // bound already.
  template <class F>
  bool bind(asio::any_io_executor executor, F&& whileBinding) {
    std::lock_guard lock(mutex_);
    if (bound_.load(std::memory_order_relaxed)) return false;
    executor_ = std::move(executor);
    bound_.store(true, std::memory_order_release);
    whileBinding();
    return true;
  }

  // Runs `work` on the bound queue, holding `owner` until it ran; before `bind`, at once.
  template <class Owner, class F>
  void run(std::shared_ptr<Owner> owner, F work) {
    std::unique_lock lock(mutex_);
    if (!bound_.load(std::memory_order_relaxed)) {
      work();
      return;
    }
    lock.unlock();
    asio::dispatch(*executor_, [owner = std::move(owner), work = std::move(work)]() mutable { work(); });
  }

  // Lock-free, so that it may be asked from inside `run` and `bind`.
  bool bound() const { return bound_.load(std::memory_order_acquire); }
  // The queue; only once `bound()`.
  const asio::any_io_executor& executor() const { return *executor_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> bound_{false};
  std::optional<asio::any_io_executor> executor_;
};

}  // namespace ambrix
