/*
 * Runs queued work on an io_context, directly or through a strand when callers may run it too. The
 * work guard keeps the loop waiting while nothing is queued, and the recorded thread id tells the
 * queue's own thread from a caller's.
 */
#include "link/concurrency/SerialQueue.hpp"

#include <pthread.h>

namespace ambrix {

EventQueue::EventQueue(std::string label, QueueRunner runner)
    : guard_(asio::make_work_guard(context_)), label_(std::move(label)) {
  if (runner == QueueRunner::ownThreadOrIdleCaller) {
    strand_.emplace(IdleCallerExecutor(context_.get_executor(), false));
    executor_ = *strand_;
  } else {
    executor_ = context_.get_executor();
  }
}

EventQueue::~EventQueue() = default;

bool EventQueue::isCurrent() const {
  // The strand must be asked, because a caller's thread may be running its work.
  if (strand_) return strand_->running_in_this_thread();
  return onItsOwnThread();
}

bool EventQueue::onItsOwnThread() const { return runningThread_.load() == std::this_thread::get_id(); }

SerialQueue::SerialQueue(std::string label, QueueRunner runner)
    : EventQueue(std::move(label), runner) {
  thread_ = std::thread([this] {
    // Linux thread names hold at most 15 characters.
    pthread_setname_np(pthread_self(), this->label().substr(0, 15).c_str());
    // Recorded before the loop starts, so that the first work item already sees it.
    setRunningThread(std::this_thread::get_id());
    context_.run();
  });
}

SerialQueue::~SerialQueue() {
  guard_.reset();
  // Lets a running handler finish and starts no other. The join must follow here, since the thread
  // uses the context, which the base class destroys later.
  context_.stop();
  if (thread_.joinable()) thread_.join();
  // Handlers that never ran are destroyed with the context, without running.
}

MainLoop::MainLoop() : EventQueue("main") {}

void MainLoop::run() {
  setRunningThread(std::this_thread::get_id());
  // Clears the stopped state left by an earlier run, which would make this one return at once.
  context_.restart();
  context_.run();
}

void MainLoop::runFor(std::chrono::steady_clock::duration duration) {
  setRunningThread(std::this_thread::get_id());
  context_.restart();
  context_.run_for(duration);
}

void MainLoop::stop() { context_.stop(); }

}  // namespace ambrix
