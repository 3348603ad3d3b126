#pragma once
// One connected device on the control link: made when its connection is accepted, started when
// its TLS handshake succeeds, ended when the connection closes. Sessions are equal and hashed
// by `id`.
//
// `id`, `remote` and `hello` may be read from any thread (the request handler runs outside the
// server's queue); `connection` belongs to the server, and runs on one of its I/O threads.

#include "link/records/DisplayRecords.hpp"
#include "link/control/FramedConnection.hpp"
#include "common/Uuid.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ambrix {

class AmbrixLinkServer;
class Handover;

class LinkSession {
 public:
  LinkSession(Uuid id, std::string remote, std::shared_ptr<FramedConnection> connection);
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  const Uuid& id() const { return id_; }
  // The remote endpoint's text at accept time ("100.64.0.9:51234").
  const std::string& remote() const { return remote_; }
  // The last `hello` received on this session.
  std::optional<Hello> hello() const;
  FramedConnection& connection() { return *connection_; }

  friend bool operator==(const LinkSession& a, const LinkSession& b) { return a.id_ == b.id_; }

 private:
  friend class AmbrixLinkServer;
  void setHello(Hello hello);

  const Uuid id_;
  const std::string remote_;
  std::shared_ptr<FramedConnection> connection_;

  mutable std::mutex helloMutex_;
  std::optional<Hello> hello_;

  // The server's queue only.
  bool started_ = false;
  // Closed as far as the queue is concerned: nothing more is sent or handled.
  bool ended_ = false;
  // The connection runs on the queue rather than on an I/O thread; otherwise the queue hands
  // its I/O thread work through this, the server's.
  bool onServerQueue_ = false;
  Handover* toIo_ = nullptr;
  // The session closes once the server's idle timer finds this passed.
  std::chrono::steady_clock::time_point idleDeadline_{};
  // Its place in the server's sessions by deadline, while it is listed there.
  std::list<LinkSession*>::iterator idlePlace_{};
  bool idleListed_ = false;
};

}  // namespace ambrix

template <>
struct std::hash<ambrix::LinkSession> {
  std::size_t operator()(const ambrix::LinkSession& session) const noexcept {
    return std::hash<ambrix::Uuid>()(session.id());
  }
};
