#pragma once
// Waits for one receive of a connection to complete, failing the test instead of hanging.

#include "link/transport/Connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace ambrix::test {

// What a receive completed with.
struct Received {
  std::optional<std::vector<std::uint8_t>> bytes;
  bool isComplete = false;
  std::error_code error;
};

inline Received receiveNow(Connection& connection, std::size_t length) {
  auto promise = std::make_shared<std::promise<Received>>();
  auto future = promise->get_future();
  connection.receive(length, [promise](auto bytes, bool isComplete, std::error_code error) {
    promise->set_value({std::move(bytes), isComplete, error});
  });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "receive did not complete";
    return {};
  }
  return future.get();
}

}  // namespace ambrix::test
