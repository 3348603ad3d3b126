/*
 * Links the interface to the helper: it checks the socket, says hello, then trades framed
 * messages. Incoming bytes pass through reader_ and decodeBody() to handle(), which stores the
 * latest state or pairing info and emits a signal. Outgoing requests go through send(), which
 * numbers them, and keyRequest_ holds the number of the newest key request so that only its reply
 * is passed on.
 */
#include "AmbrixHelper/interface/qt/HelperConnection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "AmbrixHelper/interface/control/PeerCheck.hpp"

namespace ambrix::ui {

HelperConnection::HelperConnection(QObject* parent) : QObject(parent) {
  connect(&socket_, &QLocalSocket::readyRead, this, &HelperConnection::readAvailable);
  connect(&socket_, &QLocalSocket::disconnected, this, &HelperConnection::disconnected);
}

bool HelperConnection::connectTo(const QString& path, int timeoutMs) {
  const QByteArray native = path.toLocal8Bit();
  struct stat info {};
  // lstat() does not follow links, so a symbolic link at this path fails the socket test even when
  // it leads to a socket.
  if (::lstat(native.constData(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) return false;
  socket_.connectToServer(path);
  if (!socket_.waitForConnected(timeoutMs)) return false;
  // The file's owner does not prove who is listening, so the connected peer is checked too, before
  // anything is sent.
  if (!control::peerAllowed(control::peerUID(static_cast<int>(socket_.socketDescriptor())), geteuid())) {
    socket_.abort();
    return false;
  }
  send(control::type::hello, {{"role", "interface"}});
  return true;
}

std::int64_t HelperConnection::send(const char* type, nlohmann::json body) {
  // Numbers start at 1 and rise, which keeps them apart from the 0 of pushed messages.
  const std::int64_t id = nextID_++;
  const auto frame = control::encodeFrame({type, id, std::move(body)});
  socket_.write(reinterpret_cast<const char*>(frame.data()), static_cast<qint64>(frame.size()));
  socket_.flush();
  return id;
}

void HelperConnection::act(control::Action action, bool enabled) {
  nlohmann::json body = {{"name", control::actionName(action)}};
  if (action == control::Action::setStartsAtLogin) body["enabled"] = enabled;
  send(control::type::action, std::move(body));
}

// A newer request replaces an older one: after requests 5 and 6, a key with id 5 is dropped and 6
// is delivered.
void HelperConnection::requestKey() { keyRequest_ = send(control::type::showKey); }

void HelperConnection::refresh() { send(control::type::status); }

void HelperConnection::readAvailable() {
  // Everything at hand is read before any message is handled: a handler that sends must not
  // find itself inside this loop again.
  const QByteArray bytes = socket_.readAll();
  reader_.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  for (;;) {
    std::optional<std::string> body;
    try {
      body = reader_.next();
    } catch (const control::ControlError& error) {
      Q_EMIT problem(QString::fromStdString(error.what()));
      socket_.abort();
      return;
    }
    // An incomplete frame stays in reader_ until more bytes arrive.
    if (!body) return;
    try {
      handle(control::decodeBody(*body));
    } catch (const std::exception& error) {  // a body that does not fit its type, too
      // Only this message is lost; the frame boundaries still hold, so reading goes on.
      Q_EMIT problem(QString::fromStdString(error.what()));
    }
  }
}

void HelperConnection::handle(const control::Message& message) {
  namespace type = control::type;
  if (message.type == type::state) {
    auto state = control::decodeState(message.body);
    // An unchanged answer, such as one to refresh(), causes no redraw.
    if (state_ != state) {
      state_ = std::move(state);
      Q_EMIT stateChanged();
    }
  } else if (message.type == type::pairing) {
    auto info = control::decodePairing(message.body);
    if (pairing_ != info) {
      pairing_ = std::move(info);
      Q_EMIT pairingChanged();
    }
  } else if (message.type == type::open) {
    auto window = control::windowNamed(message.body.value("window", std::string()));
    if (window) Q_EMIT openRequested(*window);
  } else if (message.type == type::key) {
    if (keyRequest_ && message.id == *keyRequest_) {
      // Cleared before the signal, so a handler that asks for the key again keeps its new request.
      keyRequest_.reset();
      Q_EMIT keyArrived(QString::fromStdString(message.body.value("text", std::string())));
    }
  } else if (message.type == type::error) {
    if (keyRequest_ && message.id == *keyRequest_) keyRequest_.reset();
    Q_EMIT problem(QString::fromStdString(message.body.value("message", std::string("The helper refused."))));
  }
  // "welcome" and "done" need nothing.
}

}  // namespace ambrix::ui
