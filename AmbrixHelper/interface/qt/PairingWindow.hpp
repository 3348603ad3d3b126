#pragma once
// The "Pair a Device" window with the pairing card: the QR code of the pairing URL drawn as
// whole-pixel modules, the address and check code, copying with its two-second "Copied", the
// key shown only on request, and resetting the pairing after a confirmation. It follows the
// pushed pairing info, so a reset shows the new code without reopening.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <optional>

#include "AmbrixHelper/interface/views/CardView.hpp"

namespace ambrix::ui {

class HelperConnection;

// The QR code: modules of a whole number of pixels each, no smoothing, on a white square.
class QrCodeWidget : public QWidget {
 public:
  QrCodeWidget(std::optional<views::QrMatrix> matrix, QWidget* parent);
  QSize sizeHint() const override { return {side, side}; }
  // The side of the white square and the padding inside it.
  static constexpr int side = 216 + 2 * 16;
  static constexpr int padding = 16;
  const std::optional<views::QrMatrix>& matrix() const { return matrix_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<views::QrMatrix> matrix_;
};

class PairingWindow : public QWidget {
  Q_OBJECT
 public:
  explicit PairingWindow(HelperConnection& helper, QWidget* parent = nullptr);

  // Brings the window to the front; the card starts fresh each time it appears.
  void present();
  void rebuild();

  const views::CardState& cardState() const { return card_; }
  // The reset confirmation while it is open.
  QMessageBox* resetDialog() const { return resetDialog_; }
  // How long "Copied" stays (shorter in tests).
  void setCopiedDuration(int milliseconds) { copiedMilliseconds_ = milliseconds; }

 private:
  enum class KeyUse { show, copy };
  void copy(views::CardState::Item item, const QString& text);
  void keyArrived(const QString& key);
  void confirmReset();

  HelperConnection& helper_;
  views::CardState card_;
  QWidget* content_ = nullptr;
  QPointer<QMessageBox> resetDialog_;
  std::optional<KeyUse> keyUse_;
  int copiedMilliseconds_ = views::copiedMilliseconds;
};

}  // namespace ambrix::ui
