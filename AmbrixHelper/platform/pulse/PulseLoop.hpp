#pragma once
// The process's one PulseAudio main loop thread and its connection to the sound server,
// shared by the capture and the hardware adapter, reconnecting after the server went away.
// Everything that touches the context or its streams runs on the loop thread or holds Lock.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace ambrix::pulse {

class PulseLoop {
 public:
  // The process's loop, made on first use and kept while anyone holds it.
  static std::shared_ptr<PulseLoop> shared();
  PulseLoop();
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Holds the loop's lock (a no-op on the loop thread, which holds it already).
  class Lock {
   public:
    explicit Lock(PulseLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseLoop& loop_;
    bool locked_;
  };

  // A ready context, connecting (again) when needed and waiting at most `limit`; call without
  // the lock. False when the server cannot be reached.
  bool connect(std::chrono::milliseconds limit);
  // With the lock held.
  pa_context* context() const { return context_; }
  bool ready() const;
  pa_threaded_mainloop* mainloop() const { return loop_; }

  // Who hears of the context's events and of its loss (on the loop thread, lock held).
  struct Listener {
    std::function<void(pa_subscription_event_type_t, std::uint32_t)> event;
    std::function<void()> lost;
  };
  int addListener(Listener listener);  // lock held
  void removeListener(int id);         // lock held

  // An operation's answer, filled in by its callback on the loop thread.
  template <class T>
  struct Answer {
    std::optional<T> value;
    bool finished = false;
  };

  // Starts an operation (with the lock held, given the answer to fill and finish) and waits
  // at most `limit` for it to finish; none when it did not, or the context went away.
  template <class T>
  std::optional<T> call(std::chrono::milliseconds limit,
                        const std::function<pa_operation*(pa_context*, std::shared_ptr<Answer<T>>*)>& start);

  // Wakes the callers waiting in call(); callbacks call it after finishing an answer.
  void signal() { changed_.notify_all(); }

 private:
  static void onState(pa_context* context, void* self);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> broken_{false};
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
  std::mutex waitMutex_;
  std::condition_variable changed_;
};

template <class T>
std::optional<T> PulseLoop::call(std::chrono::milliseconds limit,
                                 const std::function<pa_operation*(pa_context*, std::shared_ptr<Answer<T>>*)>& start) {
  if (!connect(limit)) return std::nullopt;
  auto answer = std::make_shared<Answer<T>>();
  auto* box = new std::shared_ptr<Answer<T>>(answer);
  pa_operation* operation = nullptr;
  {
    Lock lock(*this);
    if (!ready()) {
      delete box;
      return std::nullopt;
    }
    operation = start(context_, box);
    if (!operation) {
      delete box;
      return std::nullopt;
    }
  }
  waitUntil(
      [&] {
        Lock lock(*this);
        return answer->finished;
      },
      limit);
  Lock lock(*this);
  if (!answer->finished) {
    // The callback never comes now; its box is ours to free.
    pa_operation_cancel(operation);
    delete box;
  }
  pa_operation_unref(operation);
  return answer->finished ? answer->value : std::nullopt;
}

}  // namespace ambrix::pulse
