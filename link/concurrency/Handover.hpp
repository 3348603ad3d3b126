#pragma once
// Work for a queue from other threads, handed over in batches: a job added while the batch
// before it still waits to run joins that batch, so that a busy thread posts once for many jobs
// and the queue runs them in one turn, rather than being locked and woken for each. A job added
// while nothing waits is posted at once, as it would be without. Jobs run on the queue in the
// order they were added. Among the queue's other work a batch runs where its first job was
// posted: jobs that joined it later come before what was posted to the queue meanwhile, so
// work that must keep its order with a handover's jobs goes through the same handover.
//
//   Handover toQueue(queue);
//   toQueue.add([=] { ... });    // from any thread

#include "link/concurrency/SerialQueue.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ambrix {

class Handover {
 public:
  // `queue` must outlive every `add`.
  explicit Handover(EventQueue& queue) : queue_(queue), batch_(std::make_shared<Batch>()) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  void add(std::function<void()> job) {
    bool first;
    {
      std::lock_guard lock(batch_->mutex);
      batch_->jobs.push_back(std::move(job));
      first = !std::exchange(batch_->posted, true);
    }
    if (first) queue_.post([batch = batch_] { run(*batch); });
  }

 private:
  struct Batch {
    std::mutex mutex;
    std::vector<std::function<void()>> jobs;
    // A run of the batch is posted and has not taken its jobs yet.
    bool posted = false;
    // The room of the jobs run last, handed back for the next batch.
    std::vector<std::function<void()>> spare;
  };

  static void run(Batch& batch) {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(batch.mutex);
      jobs.swap(batch.jobs);
      // The next batch gathers in the room kept from an earlier one.
      batch.jobs.swap(batch.spare);
      batch.posted = false;
    }
    // Jobs added from here on make a batch of their own, which runs after this one.
    for (auto& job : jobs) job();
    jobs.clear();
    // Room for a usual batch is kept; that of a rare large one goes.
    if (jobs.capacity() > keptRoom) return;
    std::lock_guard lock(batch.mutex);
    if (batch.spare.capacity() < jobs.capacity()) batch.spare.swap(jobs);
  }

  static constexpr std::size_t keptRoom = 1024;

  EventQueue& queue_;
  std::shared_ptr<Batch> batch_;
};

}  // namespace ambrix
