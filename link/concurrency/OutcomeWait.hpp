#pragma once
// One thread's wait for an outcome that any thread may deliver, which can also end when a
// descriptor becomes readable: the waiting thread may then read it itself, when what it waits
// for is the reply to something it sent, instead of waiting for another thread to read it and
// wake it (on an idle machine two wake-ups of sleeping threads, the larger part of a short
// request's time).
//
//   OutcomeWait wait;                    // on the thread that will wait
//   hand `wait` to whoever finishes it;  // wait.finish() from any thread, once
//   while (!wait.finished()) wait.block(descriptor);

#include <atomic>
#include <mutex>
#include <thread>

namespace ambrix {

class OutcomeWait {
 public:
  // Belongs to the calling thread, which alone may `block` on it.
  OutcomeWait();
  OutcomeWait(const OutcomeWait&) = delete;
  OutcomeWait& operator=(const OutcomeWait&) = delete;

  // The outcome is in; wakes the waiting thread when called from another. Once.
  void finish();
  // On the waiting thread: whether `finish` was called (and, from another thread, is done).
  bool finished();
  // On the waiting thread: sleeps until `finish` is called from another thread or, when
  // `descriptor` is not negative, until it is readable or closed (which may be at once). It may
  // also return early; callers check `finished` again. Throws std::system_error when the thread
  // cannot wait.
  void block(int descriptor);

 private:
  std::thread::id waiter_;
  // The waiting thread's own event descriptor, made once per thread.
  int wake_;
  std::atomic<bool> finished_{false};
  // Held by a finishing thread while it signals `wake_`, so that the waiter, once it saw the
  // outcome, does not return (and its thread end, closing `wake_`) while it is being written.
  std::mutex signalling_;
};

}  // namespace ambrix
