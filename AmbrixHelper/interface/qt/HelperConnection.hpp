#pragma once
// The interface process's link to the running helper over its control socket. It keeps only
// the latest state and pairing info the helper pushed, and asks for the key only when the card
// needs it; the key is handed on once and kept nowhere here.

#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "AmbrixHelper/interface/control/ControlMessage.hpp"

namespace ambrix::ui {

class HelperConnection : public QObject {
  Q_OBJECT
 public:
  explicit HelperConnection(QObject* parent = nullptr);

  // Connects to the socket at `path` (it must be this user's, and its listener too) and says
  // hello as the interface. False when no helper answers within `timeoutMs`.
  bool connectTo(const QString& path, int timeoutMs = 2000);
  bool isConnected() const { return socket_.state() == QLocalSocket::ConnectedState; }

  const std::optional<control::InterfaceState>& state() const { return state_; }
  const std::optional<PairingInfo>& pairing() const { return pairing_; }

  void act(control::Action action, bool enabled = false);
  // Asks for the key; it arrives once through keyArrived.
  void requestKey();
  // Asks for a fresh state (the last-seen texts age while nothing changes).
  void refresh();

  // Handles `message` as if the helper had sent it: for previews drawn without a helper.
  void deliver(const control::Message& message) { handle(message); }
  std::optional<std::int64_t> pendingKeyRequest() const { return keyRequest_; }

 Q_SIGNALS:
  void stateChanged();
  void pairingChanged();
  void openRequested(ambrix::control::Window window);
  void keyArrived(const QString& key);
  // An error the helper answered with, or a message that could not be read.
  void problem(const QString& text);
  void disconnected();

 private:
  std::int64_t send(const char* type, nlohmann::json body = nlohmann::json::object());
  void readAvailable();
  void handle(const control::Message& message);

  QLocalSocket socket_;
  control::FrameReader reader_;
  std::int64_t nextID_ = 1;
  std::optional<std::int64_t> keyRequest_;
  std::optional<control::InterfaceState> state_;
  std::optional<PairingInfo> pairing_;
};

}  // namespace ambrix::ui
