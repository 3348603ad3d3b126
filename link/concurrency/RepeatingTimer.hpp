#pragma once
// A repeating timer on the main loop for an owner held by shared_ptr: each tick runs one of the
// owner's operations while the owner lives, and stops when the owner or the timer is gone.

#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <system_error>

namespace ambrix {

template <class Owner>
void repeatEvery(asio::steady_timer& timer, double intervalSeconds, std::weak_ptr<Owner> owner,
                 void (Owner::*work)()) {
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(intervalSeconds)));
  timer.async_wait([&timer, intervalSeconds, owner, work](std::error_code error) {
    // A destroyed timer cancels its wait: `timer` is only touched when the wait completed.
    if (error) return;
    auto self = owner.lock();
    if (!self) return;
    (self.get()->*work)();
    repeatEvery(timer, intervalSeconds, owner, work);
  });
}

}  // namespace ambrix
