/*
 * Holds the session's one value that changes after construction and is read across threads, the
 * hello, returning copies made under its mutex.
 */
#include "link/control/LinkSession.hpp"

namespace ambrix {

LinkSession::LinkSession(Uuid id, std::string remote, std::shared_ptr<FramedConnection> connection)
    : id_(id), remote_(std::move(remote)), connection_(std::move(connection)) {}

std::optional<Hello> LinkSession::hello() const {
  std::lock_guard lock(helloMutex_);
  return hello_;
}

void LinkSession::setHello(Hello hello) {
  std::lock_guard lock(helloMutex_);
  hello_ = std::move(hello);
}

}  // namespace ambrix
