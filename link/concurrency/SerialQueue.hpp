#pragma once
// Serial queues: an event loop that runs posted work one item at a time, in order.
// `SerialQueue` owns a named thread; `MainLoop` is run by the thread that calls `run()`.
// Everything a component owns is touched only from its queue; other threads post to it or
// wait for it with `sync`.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace ambrix {

class EventQueue {
 public:
  explicit EventQueue(std::string label);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  virtual ~EventQueue();

  const std::string& label() const { return label_; }
  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // True when called from the thread that is running this queue.
  bool isCurrent() const;

  // Runs `work` on the queue later; returns at once.
  template <class F>
  void post(F&& work) {
    asio::post(context_, std::forward<F>(work));
  }

  // Runs `work` on the queue and waits for its result (or its exception). Must not be called
  // from the queue itself: that would wait forever.
  template <class F>
  auto sync(F&& work) -> std::invoke_result_t<F&> {
    assert(!isCurrent() && "sync() called on its own queue");
    using Result = std::invoke_result_t<F&>;
    std::packaged_task<Result()> task(std::forward<F>(work));
    auto future = task.get_future();
    asio::post(context_, [&task] { task(); });
    return future.get();
  }

 protected:
  void setRunningThread(std::thread::id id) { runningThread_.store(id); }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;

 private:
  std::string label_;
  std::atomic<std::thread::id> runningThread_{};
};

// A queue with a thread of its own, named after its label. Destroying it finishes the work
// already running, drops what is still queued, and joins the thread.
class SerialQueue final : public EventQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;

 private:
  std::thread thread_;
};

// The process's main loop, run by the thread that calls `run()` (the main thread).
class MainLoop final : public EventQueue {
 public:
  MainLoop();

  // Runs until `stop()`.
  void run();
  // Runs for at most `duration`, or until `stop()`; for tests and short-lived tools.
  void runFor(std::chrono::steady_clock::duration duration);
  // Runs until `done()` is true or `timeout` passes; returns `done()`.
  template <class Pred>
  bool runUntil(Pred done, std::chrono::steady_clock::duration timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      runFor(std::chrono::milliseconds(5));
    }
    return true;
  }
  void stop();
};

}  // namespace ambrix
