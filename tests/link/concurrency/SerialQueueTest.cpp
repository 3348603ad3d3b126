#include "link/concurrency/Handover.hpp"
#include "link/concurrency/Pause.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ambrix;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsPostedWorkInOrderOnItsOwnThread) {
  SerialQueue queue("TestQueue");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) queue.post([&seen, i] { seen.push_back(i); });
  bool onQueue = queue.sync([&] { return queue.isCurrent(); });
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isCurrent());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

// Jobs from several threads, some joining a batch that waits, some added while one runs: each
// runs once, on the queue, and each thread's in the order it added them.
TEST(Handover, RunsEveryJobOnceOnTheQueueInTheOrderEachThreadAddedThem) {
  SerialQueue queue("TestQueue");
  Handover handover(queue);
  constexpr int producers = 3, jobs = 5000;
  std::vector<std::vector<int>> seen(producers);
  std::atomic<int> offQueue{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < jobs; ++i) {
        handover.add([&, p, i] {
          if (!queue.isCurrent()) ++offQueue;
          seen[p].push_back(i);
          // Now and then a job adds another while its batch runs, the last one too: it runs in
          // a later batch, also when nothing is added after it.
          if (i % 1000 == 999) handover.add([&, p] { seen[p].push_back(-1); });
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Whatever was added has been posted: a sync after it sees every job, those added by jobs too.
  queue.sync([] {});
  queue.sync([] {});
  EXPECT_EQ(offQueue.load(), 0);
  for (int p = 0; p < producers; ++p) {
    std::vector<int> inOrder;
    int added = 0;
    for (int value : seen[p]) {
      if (value < 0) {
        ++added;
      } else {
        inOrder.push_back(value);
      }
    }
    EXPECT_EQ(added, jobs / 1000);
    ASSERT_EQ(inOrder.size(), static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) EXPECT_EQ(inOrder[i], i);
  }
}

TEST(SerialQueue, SyncCarriesExceptionsBack) {
  SerialQueue queue("TestQueue");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue goes on working after an item threw.
  EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(Pause, RunsOutOrEndsEarlyWhenCancelled) {
  MainLoop loop;
  std::optional<bool> full, cancelled;
  auto start = std::chrono::steady_clock::now();
  spawnDetached(loop.executor(), [&]() -> asio::awaitable<void> { full = co_await pause(20ms); });

  asio::cancellation_signal signal;
  // The slot ties the signal to this one coroutine; the 20 ms pause has no slot and runs out.
  asio::co_spawn(loop.executor(), [&]() -> asio::awaitable<void> { cancelled = co_await pause(10s); },
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  loop.post([&] { signal.emit(asio::cancellation_type::terminal); });

  // An ASSERT, because the optionals dereferenced below could still be empty after a timeout.
  ASSERT_TRUE(loop.runUntil([&] { return full && cancelled; }, 5s));
  EXPECT_TRUE(*full);
  EXPECT_FALSE(*cancelled);
  // Five seconds is less than the ten-second pause, so that one was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunOn, ResultsAndErrorsComeBackToTheCaller) {
  MainLoop loop;
  SerialQueue worker("Worker");
  std::optional<int> result;
  bool caught = false, resumedOnMain = false;
  spawnDetached(loop.executor(), [&]() -> asio::awaitable<void> {
    // The value tells where the work ran: 42 on the worker, -1 anywhere else.
    result = co_await runOn(worker.executor(), [&] { return worker.isCurrent() ? 42 : -1; });
    try {
      co_await runOn(worker.executor(), []() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    resumedOnMain = loop.isCurrent();
  });
  // caught is set before resumedOnMain, but no suspension lies between them, so while the
  // coroutine runs on the loop's thread this condition cannot be tested in the gap.
  ASSERT_TRUE(loop.runUntil([&] { return caught; }, 5s));
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(resumedOnMain);
}

// A queue that an idle caller runs itself: a caller's dispatch runs at once on its own thread,
// but only while nothing of the queue runs; posts, and what a busy queue is handed, wait for
// the queue's thread; either way one item at a time, in order.
TEST(SerialQueue, AnIdleCallerRunsItsWorkItselfAndABusyQueueKeepsTheOrder) {
  SerialQueue queue("TestQueue", QueueRunner::ownThreadOrIdleCaller);
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  bool current = false, ownThread = true;
  // The work is done when dispatch returns here, so the locals are read without a sync. isCurrent
  // holds on the borrowed thread while onItsOwnThread does not.
  queue.dispatch([&] {
    ranOn = std::this_thread::get_id();
    current = queue.isCurrent();
    ownThread = queue.onItsOwnThread();
  });
  EXPECT_EQ(ranOn, caller);
  EXPECT_TRUE(current);
  EXPECT_FALSE(ownThread);
  EXPECT_FALSE(queue.isCurrent());

  // What the caller's work posts runs later, on the queue's thread, not inside the caller's.
  std::vector<std::string> order;
  std::thread::id postedOn;
  queue.dispatch([&] {
    queue.post([&] {
      order.push_back("posted");
      postedOn = std::this_thread::get_id();
    });
    order.push_back("dispatched");
  });
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "posted"}));
  EXPECT_NE(postedOn, caller);

  // Busy: a dispatch from another thread queues behind the running item.
  std::promise<void> started, release;
  queue.post([&] {
    started.set_value();
    release.get_future().wait();
    order.push_back("long");
  });
  started.get_future().wait();
  std::thread::id queuedOn;
  queue.dispatch([&] {
    queuedOn = std::this_thread::get_id();
    order.push_back("behind");
  });
  // Reading order needs no lock here: the long item waits for release before it touches it.
  EXPECT_EQ(order.size(), 2u);  // not run yet
  release.set_value();
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "posted", "long", "behind"}));
  EXPECT_NE(queuedOn, caller);
}

TEST(SerialQueue, TimersOfACallerRunQueueFireOnTheQueue) {
  SerialQueue queue("TestQueue", QueueRunner::ownThreadOrIdleCaller);
  std::promise<bool> fired;
  asio::steady_timer timer(queue.executor(), 1ms);
  // A timer object is not thread-safe, so its wait is started from work of the queue.
  queue.dispatch([&] { timer.async_wait([&](std::error_code) { fired.set_value(queue.isCurrent()); }); });
  EXPECT_TRUE(fired.get_future().get());
}
