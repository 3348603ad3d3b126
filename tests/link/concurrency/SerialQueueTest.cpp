#include "link/concurrency/Pause.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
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

TEST(SerialQueue, SyncCarriesExceptionsBack) {
  SerialQueue queue("TestQueue");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(Pause, RunsOutOrEndsEarlyWhenCancelled) {
  MainLoop loop;
  std::optional<bool> full, cancelled;
  auto start = std::chrono::steady_clock::now();
  spawnDetached(loop.executor(), [&]() -> asio::awaitable<void> { full = co_await pause(20ms); });

  asio::cancellation_signal signal;
  asio::co_spawn(loop.executor(), [&]() -> asio::awaitable<void> { cancelled = co_await pause(10s); },
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  loop.post([&] { signal.emit(asio::cancellation_type::terminal); });

  ASSERT_TRUE(loop.runUntil([&] { return full && cancelled; }, 5s));
  EXPECT_TRUE(*full);
  EXPECT_FALSE(*cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunOn, ResultsAndErrorsComeBackToTheCaller) {
  MainLoop loop;
  SerialQueue worker("Worker");
  std::optional<int> result;
  bool caught = false, resumedOnMain = false;
  spawnDetached(loop.executor(), [&]() -> asio::awaitable<void> {
    result = co_await runOn(worker.executor(), [&] { return worker.isCurrent() ? 42 : -1; });
    try {
      co_await runOn(worker.executor(), []() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    resumedOnMain = loop.isCurrent();
  });
  ASSERT_TRUE(loop.runUntil([&] { return caught; }, 5s));
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(resumedOnMain);
}
