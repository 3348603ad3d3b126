#pragma once
// Coroutine helpers. Suspending operations are `asio::awaitable<T>` coroutines; their pauses are
// timers on the coroutine's own executor, so the loop stays free while they wait, and a
// cancelled coroutine's pause ends at once.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace ambrix {

// Suspends for `duration`. Returns true when the full time passed, false when the pause was
// cancelled (the coroutine's cancellation slot was emitted).
inline asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

template <class Rep, class Period>
asio::awaitable<bool> pause(std::chrono::duration<Rep, Period> duration) {
  return pause(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
}

// Runs `work` on `executor` (another queue or a thread pool) and resumes the caller on its own
// executor with the result, or with the exception `work` threw.
template <class F>
auto runOn(asio::any_io_executor executor, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  // Not a coroutine itself: GCC 12 mishandles by-value coroutine parameters that are temporaries
  // with non-trivial destructors (the temporary's members can be destroyed twice).
  return asio::co_spawn(
      executor, [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
      asio::use_awaitable);
}

// Awaits a callback-style operation: `start` is given a function to call once, from any thread,
// with the result. The caller resumes on its own executor. `start` may call it before it returns.
template <class T, class Start>
asio::awaitable<T> awaitCallback(Start start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        start([shared](T value) mutable {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, value = std::move(value)]() mutable {
            (*shared)(nullptr, std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

// Starts a coroutine on `executor` and lets it run on its own; an exception that escapes it
// ends the process, since nobody is left to report it to.
template <class Awaitable>
void spawnDetached(asio::any_io_executor executor, Awaitable&& awaitable) {
  asio::co_spawn(executor, std::forward<Awaitable>(awaitable), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
}

}  // namespace ambrix
