#include "link/control/AmbrixLinkClient.hpp"

#include "link/control/Wire.hpp"
#include "link/transport/Connection.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/NetworkError.hpp"

#include <algorithm>
#include <cassert>

namespace ambrix {

// One call of `connect` until its first event settles it.
struct AmbrixLinkClient::Attempt {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<FramedConnection> framed;
  std::unique_ptr<asio::steady_timer> timer;
  // Empty once settled; later events are ignored.
  std::function<void(std::exception_ptr)> done;
};


AmbrixLinkClient::AmbrixLinkClient(std::string host, std::uint16_t port, PairingKey key,
                                   Timing timing)
    : host_(std::move(host)),
      port_(port),
      key_(std::move(key)),
      timing_(timing),
      // A caller's request usually finds the queue idle and is written from the caller's own
      // thread; only the replies and the timers need the queue's thread.
      queue_(std::make_unique<SerialQueue>("AmbrixLinkClient", QueueRunner::ownThreadOrIdleCaller)) {}

AmbrixLinkClient::~AmbrixLinkClient() {
  queue_->sync([this] {
    closedByUser_ = true;
    onDisconnect_ = nullptr;
    endConnection();
    // The timers belong to the queue's context, which goes first.
    requestTimer_.reset();
    keepAlive_.reset();
  });
  // Lets the framed connection that `closed` retired go on the queue, before the queue stops.
  queue_->sync([] {});
  // The queue goes first (it is the last member); the handlers it still holds are dropped
  // without running.
}

void AmbrixLinkClient::setOnDisconnect(DisconnectHandler handler) {
  if (queue_->isCurrent()) {
    onDisconnect_ = std::move(handler);
  } else {
    queue_->sync([&] { onDisconnect_ = std::move(handler); });
  }
}

bool AmbrixLinkClient::isConnected() {
  return queue_->sync([this] { return framed_ != nullptr; });
}

void AmbrixLinkClient::disconnect() {
  queue_->sync([this] {
    closedByUser_ = true;
    endConnection();
  });
}

void AmbrixLinkClient::endConnection() {
  // Copies: settling an attempt removes it from the list.
  for (auto attempt : std::vector(attempts_)) {
    settle(attempt, std::make_exception_ptr(LinkClientError::closed()));
  }
  if (framed_) framed_->close(nullptr);
}

// ---- Connecting ----

void AmbrixLinkClient::startConnect(Duration timeout, std::function<void(std::exception_ptr)> done) {
  queue_->dispatch([this, timeout, done = std::move(done)]() mutable {
    // Completions never run inside the call that started them.
    if (framed_) return queue_->post([done = std::move(done)] { done(nullptr); });

    auto attempt = std::make_shared<Attempt>();
    const auto parameters = linkParameters(key_);
    if (!tls_) tls_.emplace(parameters);
    attempt->connection = Connection::create(host_, port_, parameters, *tls_);
    attempt->framed = FramedConnection::create(attempt->connection, *queue_);
    attempt->done = std::move(done);
    attempts_.push_back(attempt);

    std::weak_ptr<Attempt> weak = attempt;
    attempt->connection->setStateHandler(
        [this, weak](Connection::State state, std::error_code error) {
          auto attempt = weak.lock();
          if (!attempt || !attempt->done) return;
          switch (state) {
            case Connection::State::ready:
              settle(attempt, nullptr);
              break;
            case Connection::State::failed:
              settle(attempt, std::make_exception_ptr(
                                  LinkClientError::connectionFailed(networkErrorReason(error))));
              break;
            case Connection::State::cancelled:
              settle(attempt, std::make_exception_ptr(LinkClientError::closed()));
              break;
            default:
              break;
          }
        });
    attempt->timer = std::make_unique<asio::steady_timer>(queue_->executor(), timeout);
    attempt->timer->async_wait([this, weak](std::error_code error) {
      if (error) return;
      if (auto attempt = weak.lock(); attempt && attempt->done) {
        settle(attempt, std::make_exception_ptr(LinkClientError::timedOut()));
      }
    });
    attempt->connection->start(*queue_);
  });
}

void AmbrixLinkClient::settle(const std::shared_ptr<Attempt>& attempt, std::exception_ptr error) {
  auto done = std::exchange(attempt->done, nullptr);
  if (!done) return;
  attempt->timer.reset();
  attempts_.erase(std::remove(attempts_.begin(), attempts_.end(), attempt), attempts_.end());
  if (error || framed_) {
    // A failed attempt, or one that lost the race to another `connect`: let its connection go.
    attempt->connection->setStateHandler({});
    attempt->connection->cancel();
  } else {
    setUp(*attempt->connection, attempt->framed);
  }
  done(error);
}

void AmbrixLinkClient::setUp(Connection& connection, std::shared_ptr<FramedConnection> framed) {
  framed_ = std::move(framed);
  std::weak_ptr<FramedConnection> weak = framed_;
  connection.setStateHandler([weak](Connection::State state, std::error_code error) {
    auto framed = weak.lock();
    if (!framed) return;
    if (state == Connection::State::failed) {
      framed->close(std::make_exception_ptr(NetworkError(error)));
    } else if (state == Connection::State::cancelled) {
      framed->close(nullptr);
    }
  });
  framed_->onMessage = [this](const Message& message) { received(message); };
  framed_->onClose = [this](std::exception_ptr error) { closed(error); };
  keepAlive_ = std::make_unique<asio::steady_timer>(queue_->executor());
  keepAlive_->expires_after(timing_.keepAliveInterval);
  scheduleKeepAlive(++keepAliveGeneration_);
  // Last: the peer's end may already be waiting, and is then taken here, closing what was just
  // set up (the keep-alive too).
  framed_->startReceiving();
}

void AmbrixLinkClient::scheduleKeepAlive(std::uint64_t generation) {
  keepAlive_->async_wait([this, generation](std::error_code error) {
    // A tick of a connection that has closed since (its timer is gone) stops here.
    if (error || generation != keepAliveGeneration_ || !keepAlive_) return;
    startSend(Request::Ping{}, timing_.requestTimeout, [](std::exception_ptr, Reply) {});
    // Measured from the planned tick, so that the pings do not drift.
    keepAlive_->expires_at(keepAlive_->expiry() + timing_.keepAliveInterval);
    scheduleKeepAlive(generation);
  });
}

// ---- Requests and replies ----

void AmbrixLinkClient::startSend(Request request, Duration timeout, ReplyCompletion done) {
  // Mostly run at once, on the caller's thread (see the queue's runner above).
  queue_->dispatch([this, request = std::move(request), timeout, done = std::move(done)]() mutable {
    // Completions never run inside the call that started them.
    const auto failNow = [&](std::exception_ptr error) {
      queue_->post([done = std::move(done), error] { done(error, Reply{}); });
    };
    if (!framed_) return failNow(std::make_exception_ptr(LinkClientError::notConnected()));
    Message message{AmbrixLink::protocolVersion, nextID_, std::move(request)};
    std::vector<std::uint8_t> frame;
    try {
      // A request that cannot be written (text that is not UTF-8, a number that is not finite,
      // too large a frame) fails on its own; left to the framed connection, it would end it.
      frame = Wire::encode(message);
    } catch (...) {
      return failNow(std::current_exception());
    }
    const std::uint32_t id = nextID_++;  // unsigned: wraps from 4294967295 to 0
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pending_[id] = Waiting{std::move(done), deadline};
    armRequestTimer(deadline);
    framed_->sendFrame(std::move(frame));
  });
}

void AmbrixLinkClient::armRequestTimer(std::chrono::steady_clock::time_point deadline) {
  if (requestTimerAt_ && *requestTimerAt_ <= deadline) return;
  if (!requestTimer_) requestTimer_ = std::make_unique<asio::steady_timer>(queue_->executor());
  requestTimerAt_ = deadline;
  // Moving the expiry cancels an earlier wait, whose handler then sees the error.
  requestTimer_->expires_at(deadline);
  requestTimer_->async_wait([this](std::error_code error) {
    if (error) return;
    requestTimerFired();
  });
}

void AmbrixLinkClient::requestTimerFired() {
  requestTimerAt_.reset();
  const auto now = std::chrono::steady_clock::now();
  std::vector<ReplyCompletion> expired;
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto entry = pending_.begin(); entry != pending_.end();) {
    if (entry->second.deadline <= now) {
      expired.push_back(std::move(entry->second.completion));
      entry = pending_.erase(entry);
    } else {
      if (!next || entry->second.deadline < *next) next = entry->second.deadline;
      ++entry;
    }
  }
  if (next) armRequestTimer(*next);
  for (auto& completion : expired) {
    completion(std::make_exception_ptr(LinkClientError::timedOut()), Reply{});
  }
}

void AmbrixLinkClient::received(const Message& message) {
  const Reply* reply = message.reply();
  if (!reply) return;
  const auto found = pending_.find(message.id);
  if (found == pending_.end()) return;  // already timed out
  auto completion = std::move(found->second.completion);
  pending_.erase(found);
  if (const auto* error = reply->as<Reply::Error>()) {
    completion(std::make_exception_ptr(error->error), Reply{});
  } else {
    completion(nullptr, *reply);
  }
}

void AmbrixLinkClient::closed(std::exception_ptr error) {
  keepAlive_.reset();
  ++keepAliveGeneration_;
  // The framed connection is in the middle of calling us; let it go once it has returned.
  queue_->post([framed = std::move(framed_)] {});
  auto waiting = std::exchange(pending_, {});
  for (auto& [id, entry] : waiting) {
    entry.completion(std::make_exception_ptr(LinkClientError::closed()), Reply{});
  }
  if (!closedByUser_ && onDisconnect_) onDisconnect_(error);
}

void AmbrixLinkClient::lendReads(Lend& lend) {
  assert(!queue_->isCurrent() && "waitHere on the client's own queue");
  queue_->runHereIfIdle([&] {
    if (!framed_) return;
    lend.descriptor = framed_->connection().lendReads();
    if (lend.descriptor >= 0) lend.connection = framed_;
  });
}

void AmbrixLinkClient::Lend::giveBack(bool done) {
  if (!connection) return;
  // At once when the queue is idle, otherwise on the queue.
  queue->dispatch([connection = std::exchange(connection, nullptr), done] {
    connection->connection().returnReads(done);
  });
}

void AmbrixLinkClient::readUntilFinished(OutcomeWait& wait, Lend& lend) {
  while (!wait.finished()) {
    wait.block(lend.connection ? lend.descriptor : -1);
    if (!lend.connection || wait.finished()) continue;
    bool leftEmpty = false;
    const bool ran = queue_->runHereIfIdle([&] { leftEmpty = lend.connection->connection().readNow(); });
    // Reading here would not leave the socket empty (a busy queue, a burst cut short, a
    // connection going): the queue reads from now on, and tells this thread as any other.
    if (!ran || !leftEmpty) lend.giveBack(false);
  }
  lend.giveBack(true);
}

// ---- Typed operations ----

void AmbrixLinkClient::startTyped(Request request, std::function<void(std::exception_ptr)> done,
                                  void (*expect)(Reply&&)) {
  startSend(std::move(request), timing_.requestTimeout,
            [done = std::move(done), expect](std::exception_ptr error, Reply reply) {
              if (!error) {
                try {
                  expect(std::move(reply));
                } catch (...) {
                  error = std::current_exception();
                }
              }
              done(error);
            });
}

}  // namespace ambrix
