#pragma once
// The one callback convention of the link's asynchronous operations: each takes an Asio
// completion token. A plain callback runs on the object's own queue; `asio::use_awaitable`
// resumes the coroutine on its own executor; `asio::use_future` (the usual default) hands back a
// std::future. Failures arrive as the std::exception_ptr that leads the signature.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <utility>

namespace ambrix {

// Starts an operation for `token`: `start` is given a function to call once, from any thread,
// with the results of `Signature`; they reach the token's handler on its executor, or on
// `queue` for a handler without one, which is kept busy until then.
template <class Signature, class Token, class Start>
auto initiateOn(asio::any_io_executor queue, Token&& token, Start start) {
  return asio::async_initiate<Token, Signature>(
      [queue](auto handler, Start start) {
        auto executor = asio::prefer(asio::get_associated_executor(handler, queue),
                                     asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared, executor](auto... results) {
          asio::dispatch(executor, [shared, results...]() mutable { (*shared)(std::move(results)...); });
        });
      },
      token, std::move(start));
}

}  // namespace ambrix
