/*
 * Lets a request's task wait for a reply that can come from two places, the finished work or
 * answerAll. Both deliver into the request's Slot, which takes the first answer and ignores later
 * ones. The slot is shared by the map and the work's completion handler, so work that ends after
 * its request was answered still has a valid slot to deliver to.
 */
#include "AmbrixHelper/model/RepliesInFlight.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "link/records/LinkError.hpp"

namespace ambrix {

namespace {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure.";
  }
}

}  // namespace

void RepliesInFlight::Slot::deliver(Reply answer) {
  if (reply) return;  // answered already: the first reply counts
  if (resume) {
    // Moved out and cleared before the call, because resuming may run the waiting task on to its
    // end inside next.
    auto next = std::move(resume);
    resume = nullptr;
    reply.emplace();  // marks it answered
    next(std::move(answer));
  } else {
    reply = std::move(answer);
  }
}

asio::awaitable<Reply> RepliesInFlight::serve(asio::any_io_executor executor, asio::awaitable<Reply> work) {
  auto slot = std::make_shared<Slot>();
  const std::uint64_t key = next_++;
  waiting_.emplace(key, slot);
  auto done = [slot](std::exception_ptr error, Reply reply) {
    if (error) reply = LinkError(LinkError::Code::internalError, describe(error));
    slot->deliver(std::move(reply));
  };
  asio::co_spawn(executor, std::move(work), std::move(done));
  // Named: GCC 12 destroys a capturing temporary in a co_await expression twice.
  auto wait = [slot, executor](auto handler) {
    // std::function needs a copyable target and asio's awaitable handler can only be moved, so the
    // handler is held through a shared pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // Moving the value out leaves the optional engaged, so a later deliver still counts as a
    // second answer and is dropped.
    if (slot->reply) {
      // Answered before this task got to wait: resume it on its next turn.
      asio::post(executor, [shared, reply = std::move(*slot->reply)]() mutable { (*shared)(std::move(reply)); });
      return;
    }
    slot->resume = [shared](Reply answer) { (*shared)(std::move(answer)); };
  };
  Reply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(std::move(wait),
                                                                                           asio::use_awaitable);
  waiting_.erase(key);
  co_return reply;
}

std::size_t RepliesInFlight::answerAll(const Reply& reply) {
  // Copied first, since a delivery may resume a serve that erases its own entry from waiting_ and
  // would break a loop running over the map.
  std::vector<std::shared_ptr<Slot>> slots;
  for (auto& [key, slot] : waiting_) slots.push_back(slot);
  for (auto& slot : slots) slot->deliver(reply);
  return slots.size();
}

}  // namespace ambrix
