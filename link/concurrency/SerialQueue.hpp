#pragma once
// Serial queues: an event loop that runs posted work one item at a time, in order.
// `SerialQueue` owns a named thread; `MainLoop` is run by the thread that calls `run()`.
// Everything a component owns is touched only from its queue; other threads post to it, hand
// it work with `dispatch` or wait for it with `sync`.

#include "link/concurrency/IdleCallerExecutor.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace ambrix {

// Which threads run a queue's work.
enum class QueueRunner {
  // The queue's own thread, always.
  ownThread,
  // The queue's own thread, or a thread that hands the queue work with `dispatch` or `sync`
  // while nothing of the queue runs: that work then runs at once on the calling thread, which
  // spares the round trip of waking the queue's thread (on an idle machine the larger part of
  // a short request's time). It is still one item at a time, in order; `isCurrent()` is true
  // on whichever thread runs it. For queues whose work is short, such as a client's.
  ownThreadOrIdleCaller,
};

class EventQueue {
 public:
  explicit EventQueue(std::string label, QueueRunner runner = QueueRunner::ownThread);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  virtual ~EventQueue();

  const std::string& label() const { return label_; }
  // The io_context under the queue. I/O objects and timers are made on `executor()`, so that
  // their completions run on the queue whichever thread runs it.
  asio::io_context& context() { return context_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // True when called from work of this queue.
  bool isCurrent() const;
  // True on the queue's own thread (for `ownThreadOrIdleCaller`, false while a caller runs it).
  bool onItsOwnThread() const;
  // True in work of an `ownThreadOrIdleCaller` queue that a caller's thread runs.
  bool runByCaller() const { return isCurrent() && !onItsOwnThread(); }

  // Runs `work` on the queue later; returns at once.
  template <class F>
  void post(F&& work) {
    if (strand_) {
      asio::post(*strand_, std::forward<F>(work));
    } else {
      asio::post(context_, std::forward<F>(work));
    }
  }

  // Runs `work` at once when called from the queue (and, for `ownThreadOrIdleCaller`, when
  // the queue is idle); otherwise later, as `post` does.
  template <class F>
  void dispatch(F&& work) {
    if (strand_) {
      asio::dispatch(*strand_, std::forward<F>(work));
    } else {
      asio::dispatch(context_, std::forward<F>(work));
    }
  }

  // Runs `work` at once on this thread when called from the queue or, for
  // `ownThreadOrIdleCaller`, when the queue is idle; otherwise does not run it at all. Returns
  // whether it ran. For a caller that would rather do something else than wait for a busy queue.
  template <class F>
  bool runHereIfIdle(F&& work) {
    if (isCurrent()) {
      work();
      return true;
    }
    if (!strand_) return false;
    // Handed to a busy queue, the item is left behind: it runs later, on the queue's thread or
    // in a later turn of this one, finds itself claimed and touches nothing of this frame.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    const auto caller = std::this_thread::get_id();
    asio::dispatch(*strand_, [claimed, caller, &work] {
      if (std::this_thread::get_id() != caller || claimed->exchange(true)) return;
      work();
    });
    return claimed->exchange(true);
  }

  // Runs `work` on the queue and waits for its result (or its exception). Must not be called
  // from the queue itself: that would wait forever.
  template <class F>
  auto sync(F&& work) -> std::invoke_result_t<F&> {
    assert(!isCurrent() && "sync() called on its own queue");
    using Result = std::invoke_result_t<F&>;
    std::packaged_task<Result()> task(std::forward<F>(work));
    auto future = task.get_future();
    dispatch([&task] { task(); });
    return future.get();
  }

 protected:
  void setRunningThread(std::thread::id id) { runningThread_.store(id); }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;

 private:
  using Strand = asio::strand<IdleCallerExecutor<asio::io_context::executor_type>>;

  std::string label_;
  std::atomic<std::thread::id> runningThread_{};
  // For `ownThreadOrIdleCaller`: what keeps the work one item at a time across threads.
  std::optional<Strand> strand_;
  asio::any_io_executor executor_;
};

// A queue with a thread of its own, named after its label. Destroying it finishes the work
// already running, drops what is still queued, and joins the thread.
class SerialQueue final : public EventQueue {
 public:
  explicit SerialQueue(std::string label, QueueRunner runner = QueueRunner::ownThread);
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
