#include "link/concurrency/SerialQueue.hpp"

#include <pthread.h>

namespace ambrix {

EventQueue::EventQueue(std::string label)
    : guard_(asio::make_work_guard(context_)), label_(std::move(label)) {}

EventQueue::~EventQueue() = default;

bool EventQueue::isCurrent() const { return runningThread_.load() == std::this_thread::get_id(); }

SerialQueue::SerialQueue(std::string label) : EventQueue(std::move(label)) {
  thread_ = std::thread([this] {
    // Linux thread names hold at most 15 characters.
    pthread_setname_np(pthread_self(), this->label().substr(0, 15).c_str());
    setRunningThread(std::this_thread::get_id());
    context_.run();
  });
}

SerialQueue::~SerialQueue() {
  guard_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
  // Handlers that never ran are destroyed with the context, without running.
}

MainLoop::MainLoop() : EventQueue("main") {}

void MainLoop::run() {
  setRunningThread(std::this_thread::get_id());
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
