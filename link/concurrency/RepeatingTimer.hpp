#pragma once
// A repeating timer on the main loop for an owner held by shared_ptr: each tick runs one of the
// owner's operations while the owner lives, and stops when the owner or the timer is gone.

#include "link/concurrency/Duration.hpp"

#include <asio/steady_timer.hpp>

#include <memory>
#include <system_error>

namespace ambrix {

template <class Owner>
void repeatEvery(asio::steady_timer& timer, Duration interval, std::weak_ptr<Owner> owner,
                 void (Owner::*work)()) {
  timer.expires_after(interval);
  timer.async_wait([&timer, interval, owner, work](std::error_code error) {
    // A destroyed timer cancels its wait: `timer` is only touched when the wait completed.
    if (error) return;
    auto self = owner.lock();
    if (!self) return;
    (self.get()->*work)();
    repeatEvery(timer, interval, owner, work);
  });
}

}  // namespace ambrix
