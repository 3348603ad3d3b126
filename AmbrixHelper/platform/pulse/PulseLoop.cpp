/*
 * Connects to the sound server and turns its callbacks into states a waiting thread can check.
 * connect() makes a context, or replaces one that failed or ended, then stays in waitUntil() until
 * the context is ready or the limit passes. onState() and onEvent() pass the news on to the
 * listeners, and onState() also wakes the waiters. Waiting is done without the loop's lock,
 * because the loop thread needs that lock to make any progress.
 */
#include "AmbrixHelper/platform/pulse/PulseLoop.hpp"

#include <thread>
#include <vector>

namespace ambrix::pulse {

std::shared_ptr<PulseLoop> PulseLoop::shared() {
  static std::mutex mutex;
  static std::weak_ptr<PulseLoop> current;
  // Held across both the check and the creation, so two first callers get the same loop. The
  // reference kept here is weak: the loop ends with its last holder, and the next call makes a new
  // one.
  std::lock_guard lock(mutex);
  auto loop = current.lock();
  if (!loop) {
    loop = std::make_shared<PulseLoop>();
    current = loop;
  }
  return loop;
}

PulseLoop::PulseLoop() : loop_(pa_threaded_mainloop_new()) {
  pa_threaded_mainloop_set_name(loop_, "pulse");
  pa_threaded_mainloop_start(loop_);
}

PulseLoop::~PulseLoop() {
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    // Cleared before disconnecting, which moves the context to TERMINATED and would otherwise call
    // onState() and the listeners during destruction.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // Stopping waits for the loop thread to end, and that thread needs the lock to get there, so it
  // is released first.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

PulseLoop::Lock::Lock(PulseLoop& loop) : loop_(loop), locked_(!pa_threaded_mainloop_in_thread(loop.loop_)) {
  if (locked_) pa_threaded_mainloop_lock(loop_.loop_);
}

PulseLoop::Lock::~Lock() {
  if (locked_) pa_threaded_mainloop_unlock(loop_.loop_);
}

bool PulseLoop::ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

void PulseLoop::onState(pa_context* context, void* data) {
  auto* self = static_cast<PulseLoop*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    self->broken_ = true;
    // Copied: a listener may remove itself.
    std::vector<std::function<void()>> lost;
    for (auto& [id, listener] : self->listeners_)
      if (listener.lost) lost.push_back(listener.lost);
    for (auto& call : lost) call();
  }
  self->signal();
}

void PulseLoop::onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
  auto* self = static_cast<PulseLoop*>(data);
  std::vector<std::function<void(pa_subscription_event_type_t, std::uint32_t)>> events;
  for (auto& [id, listener] : self->listeners_)
    if (listener.event) events.push_back(listener.event);
  for (auto& call : events) call(type, index);
}

bool PulseLoop::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // A lost context will not become ready by itself, so the wait ends early, after one last
    // check.
    if (broken_) return done();
    // signal() does not take waitMutex_, so a wakeup can fall between done() and the wait.
    // Checking again at least every 5 ms keeps such a miss short.
    std::unique_lock lock(waitMutex_);
    if (changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return done();
  }
}

bool PulseLoop::connect(std::chrono::milliseconds limit) {
  {
    Lock lock(*this);
    if (ready()) return true;
    // No context counts as a failed one. A context still connecting is neither: it is left alone
    // and only waited for below.
    const pa_context_state_t state = context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
      }
      pa_proplist* properties = pa_proplist_new();
      pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Ambrix Helper");
      pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "app.ambrix.helper");
      context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Ambrix Helper", properties);
      pa_proplist_free(properties);
      broken_ = false;
      pa_context_set_state_callback(context_, onState, this);
      pa_context_set_subscribe_callback(context_, onEvent, this);
      // The server named by PULSE_SERVER or the client configuration; never one started here.
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    }
  }
  return waitUntil(
      [&] {
        Lock lock(*this);
        return ready();
      },
      limit);
}

int PulseLoop::addListener(Listener listener) {
  const int id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void PulseLoop::removeListener(int id) { listeners_.erase(id); }

}  // namespace ambrix::pulse
