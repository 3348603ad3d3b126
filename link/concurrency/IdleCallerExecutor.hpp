#pragma once
// The inner executor of a queue that a calling thread may run while the queue is idle (see
// `QueueRunner` in SerialQueue.hpp). Under an `asio::strand` it decides where the strand's turn
// runs when the strand starts one: work that may block the caller (`asio::dispatch`, the
// completions of I/O) runs at once on the thread that brought it, and work that must not
// (`asio::post`, and the rest of a turn that outgrew it) goes to the queue's own thread through
// its io_context. The strand keeps it one item at a time, in order, whichever thread runs it.

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <type_traits>
#include <utility>

namespace ambrix {

template <class Inner>
class IdleCallerExecutor {
 public:
  // `inner`: an executor of the queue's io_context; `never`: whether this executor is the
  // never-blocking one (posts) rather than the one that runs work at once.
  IdleCallerExecutor(Inner inner, bool never) noexcept : inner_(std::move(inner)), never_(never) {}

  template <class F>
  void execute(F&& work) const {
    if (never_) {
      asio::execution::execute(asio::require(inner_, asio::execution::blocking.never),
                               std::forward<F>(work));
    } else {
      std::decay_t<F> here(std::forward<F>(work));
      here();
    }
  }

  IdleCallerExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return {inner_, true};
  }
  IdleCallerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return {inner_, false};
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (never_) return asio::execution::blocking.never;
    return asio::execution::blocking.possibly;
  }

  // Every other property (the context, outstanding work, the allocator, the relationship) is
  // the io_context executor's.
  template <class Property>
    requires asio::can_prefer<const Inner&, Property>::value &&
             (!std::is_convertible_v<Property, asio::execution::blocking_t>)
  auto prefer(const Property& property) const {
    using Preferred = std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>;
    return IdleCallerExecutor<Preferred>(asio::prefer(inner_, property), never_);
  }
  template <class Property>
    requires asio::can_query<const Inner&, Property>::value &&
             (!std::is_convertible_v<Property, asio::execution::blocking_t>)
  decltype(auto) query(const Property& property) const {
    return asio::query(inner_, property);
  }

  friend bool operator==(const IdleCallerExecutor& a, const IdleCallerExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.never_ == b.never_;
  }
  friend bool operator!=(const IdleCallerExecutor& a, const IdleCallerExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  bool never_;
};

}  // namespace ambrix
