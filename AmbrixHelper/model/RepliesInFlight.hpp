#pragma once
// The replies the helper still owes devices. Each request's work runs as a task of its own while
// the server's task waits here for its reply; when the helper quits first, `answerAll` gives
// every waiting request its reply at once, in the caller's turn on the main loop, so that the
// replies are with the server before it closes the connections. Work that goes on afterwards
// finishes unheard. Main loop only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "link/records/Message.hpp"

namespace ambrix {

class RepliesInFlight {
 public:
  // Starts `work` on `executor` and waits for its reply, or for `answerAll`, whichever comes
  // first. A failure of the work becomes an internalError reply with its text.
  asio::awaitable<Reply> serve(asio::any_io_executor executor, asio::awaitable<Reply> work);
  // Gives every waiting request `reply` now; returns how many there were. Called from a handler
  // of the main loop, the waiting tasks finish before this returns.
  std::size_t answerAll(const Reply& reply);

 private:
  struct Slot {
    std::optional<Reply> reply;
    // Resumes the waiting task; set while it is suspended.
    std::function<void(Reply)> resume;
    void deliver(Reply answer);
  };

  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting_;
  std::uint64_t next_ = 0;
};

}  // namespace ambrix
