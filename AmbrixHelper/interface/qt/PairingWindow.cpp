/*
 * Shows the pairing card with its QR code, address, check code and, on request, the key. Pairing
 * info, a new state or a click noted in card_ leads to rebuild(), which discards the content and
 * lays it out again from helper_ and card_. The copy and show buttons for the key only record
 * their purpose in keyUse_ and ask the helper; keyArrived() later takes that purpose and copies or
 * shows the key. card_ lives outside the content, so it carries the shown key and the copied mark
 * from one rebuild to the next.
 */
#include "AmbrixHelper/interface/qt/PairingWindow.hpp"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "AmbrixHelper/interface/qt/HelperConnection.hpp"
#include "AmbrixHelper/interface/qt/Symbols.hpp"

namespace ambrix::ui {

using Item = views::CardState::Item;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* monospaced(const QString& text, QWidget* parent, const QString& name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

QPushButton* bordered(const QString& text, const std::string& symbol, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setIcon(QIcon(symbolPixmap(symbol, toneColor(views::Tone::primary), 16, parent->devicePixelRatioF())));
  return button;
}

}  // namespace

QrCodeWidget::QrCodeWidget(std::optional<views::QrMatrix> matrix, QWidget* parent)
    : QWidget(parent), matrix_(std::move(matrix)) {
  setFixedSize(side, side);
}

void QrCodeWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0, 0, 0, 30), 1));
  p.setBrush(Qt::white);
  // The half-pixel inset puts the one-pixel outline on pixel centres and keeps it inside the
  // widget.
  p.drawRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), 12, 12);
  // Without a matrix only the white card is painted, and rebuild() lays an explanation over it.
  if (!matrix_) return;
  // Whole device pixels per module, centred: crisp at any scale, never smoothed.
  p.setRenderHint(QPainter::Antialiasing, false);
  const qreal ratio = devicePixelRatioF();
  const int inner = static_cast<int>((side - 2 * padding) * ratio);
  // Rounded down to whole pixels: 200 usable pixels for 33 modules give 6 each, so 198 are drawn
  // and the 2 left over go to the margins. The minimum of 1 keeps a code with more modules than
  // pixels from vanishing, though it then outgrows the inner area.
  const int module = std::max(1, inner / matrix_->size);
  const int drawn = module * matrix_->size;
  p.save();
  // Undoes the display's scaling, so one painter unit is one device pixel. At a ratio of 1.5, a
  // module of 6 units covers exactly 6 pixels.
  p.scale(1 / ratio, 1 / ratio);
  // A whole number as well; a fractional origin would put the module edges between pixels.
  const int origin = static_cast<int>(side * ratio - drawn) / 2;
  for (int y = 0; y < matrix_->size; ++y)
    for (int x = 0; x < matrix_->size; ++x)
      if (matrix_->at(x, y)) p.fillRect(origin + x * module, origin + y * module, module, module, Qt::black);
  p.restore();
}

PairingWindow::PairingWindow(HelperConnection& helper, QWidget* parent) : QWidget(parent, Qt::Window), helper_(helper) {
  setObjectName("pairingWindow");
  setWindowTitle("Pair a Device");
  auto* outer = new QVBoxLayout(this);
  outer->setSizeConstraint(QLayout::SetFixedSize);  // the window follows the card's size
  // The card draws on both the pairing info and the state's desktop, so a change in either redraws
  // it.
  connect(&helper_, &HelperConnection::pairingChanged, this, &PairingWindow::rebuild);
  connect(&helper_, &HelperConnection::stateChanged, this, &PairingWindow::rebuild);
  connect(&helper_, &HelperConnection::keyArrived, this, &PairingWindow::keyArrived);
  rebuild();
}

void PairingWindow::present() {
  if (!isVisible()) {
    // Only a hidden window starts with a fresh card; a visible one keeps its shown key and copied
    // mark. The reset comes before rebuild(), which would otherwise draw the old card.
    card_.reset();
    rebuild();
    show();
    if (auto* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  }
  raise();
  activateWindow();
}

void PairingWindow::rebuild() {
  if (content_) {
    // The old content may be running the click that led here: it leaves the window now and
    // is deleted once that returns.
    layout()->removeWidget(content_);
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  content_->setFixedWidth(380);
  layout()->addWidget(content_);
  auto* column = new QVBoxLayout(content_);
  column->setSpacing(14);
  // A placeholder until the first pairing info arrives, whose pairingChanged signal brings the
  // full card.
  if (!helper_.pairing()) {
    column->addWidget(new QLabel("Connecting to the helper…", content_));
    return;
  }
  const PairingInfo& info = *helper_.pairing();
  const bool simulatedMac = !helper_.state() || helper_.state()->desktop == control::Desktop::simulatedMac;

  // 1. Header.
  auto* name = new QLabel(q(info.macName), content_);
  name->setObjectName("macName");
  name->setAlignment(Qt::AlignCenter);
  name->setStyleSheet("font-size: 22px; font-weight: 600;");
  auto* instructions = new QLabel(views::cardInstructions, content_);
  instructions->setAlignment(Qt::AlignCenter);
  instructions->setWordWrap(true);
  instructions->setStyleSheet("color: #6e6e73;");
  column->addWidget(name);
  column->addWidget(instructions);

  // 2. The QR code, or why there is none.
  auto matrix = views::qrMatrix(info.qrText);
  // The matrix is copied rather than moved, because it is tested again below to decide on the
  // explanation.
  auto* qr = new QrCodeWidget(matrix, content_);
  qr->setObjectName("qrCode");
  qr->setAccessibleName(q("Pairing code for " + info.macName));
  qr->setAccessibleDescription(views::qrHint);
  if (!matrix) {
    auto* inside = new QVBoxLayout(qr);
    auto* icon = new QLabel(qr);
    icon->setPixmap(symbolPixmap("qrcode", toneColor(views::Tone::secondary), 40, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel("Can’t draw the code", qr);
    title->setObjectName("qrUnavailable");
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet("font-weight: 600;");
    auto* text = new QLabel("Copy the key instead and type it in Ambrix.", qr);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    inside->addStretch(1);
    inside->addWidget(icon);
    inside->addWidget(title);
    inside->addWidget(text);
    inside->addStretch(1);
  }
  column->addWidget(qr, 0, Qt::AlignHCenter);

  // 3. Detail rows.
  auto* details = new QVBoxLayout();
  auto divider = [this] {
    auto* line = new QFrame(content_);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: #d1d1d6;");
    return line;
  };
  auto detailRow = [&](const QString& title, QWidget* value) {
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(title, content_));
    row->addStretch(1);
    row->addWidget(value);
    details->addLayout(row);
  };
  // Without an address the row holds a warning under the same object name, and the copy button
  // further down is left out.
  const auto address = views::addressOf(info);
  if (address) {
    detailRow("Address", monospaced(q(*address), content_, "address"));
  } else {
    auto* warning = new QLabel(content_);
    warning->setObjectName("address");
    warning->setText(QString("<span style='color:%1'>⚠ %2</span>")
                         .arg(toneColor(views::Tone::orange).name(),
                              q(views::forDesktop("Start Tailscale on this Mac", simulatedMac ? control::Desktop::simulatedMac
                                                                                              : control::Desktop::x11))));
    detailRow("Address", warning);
  }
  details->addWidget(divider());
  auto* check = monospaced(q(info.fingerprint), content_, "checkCode");
  check->setToolTip(views::checkCodeHelp);
  detailRow("Check code", check);
  // This row exists only while card_ holds a key, so hiding the key and rebuilding removes it from
  // the window.
  if (card_.shownKey()) {
    details->addWidget(divider());
    auto* key = monospaced(q(*card_.shownKey()), content_, "pairingKey");
    key->setWordWrap(true);
    detailRow("Pairing key", key);
  }
  column->addLayout(details);

  // 4. Buttons.
  auto* buttons = new QHBoxLayout();
  if (address) {
    const bool copied = card_.copiedItem() == Item::address;
    auto* copyAddress = bordered(q(card_.copyAddressTitle()), copied ? "checkmark" : "doc.on.doc", "copyAddress", content_);
    // The click handler keeps its own copy, since address ends with this call.
    const QString text = q(*address);
    connect(copyAddress, &QPushButton::clicked, this, [this, text] { copy(Item::address, text); });
    buttons->addWidget(copyAddress);
  }
  const bool keyCopied = card_.copiedItem() == Item::key;
  auto* copyKey = bordered(q(card_.copyKeyTitle()), keyCopied ? "checkmark" : "key", "copyKey", content_);
  connect(copyKey, &QPushButton::clicked, this, [this] {
    // Noted before the request, because keyArrived() ignores a key without a purpose. There is
    // room for one purpose: if Copy and then Show are clicked before a reply, the connection drops
    // the first key and the second is shown.
    keyUse_ = KeyUse::copy;
    helper_.requestKey();
  });
  buttons->addWidget(copyKey);
  auto* showKey = new QPushButton(q(card_.showKeyTitle()), content_);
  showKey->setObjectName("showKey");
  connect(showKey, &QPushButton::clicked, this, [this] {
    // Hiding needs no helper, while showing requests the key anew each time.
    if (card_.shownKey()) {
      card_.hideKey();
      rebuild();
    } else {
      keyUse_ = KeyUse::show;
      helper_.requestKey();
    }
  });
  buttons->addWidget(showKey);
  column->addLayout(buttons);

  // 5. Footer.
  auto* footer = new QLabel(q(views::cardFooter(info.pairedCount, simulatedMac)), content_);
  footer->setObjectName("footer");
  footer->setWordWrap(true);
  footer->setStyleSheet("color: #6e6e73; font-size: 11px;");
  column->addWidget(footer);
  auto* reset = new QPushButton(views::resetMenuButton, content_);
  reset->setObjectName("resetPairing");
  connect(reset, &QPushButton::clicked, this, &PairingWindow::confirmReset);
  auto* resetRow = new QHBoxLayout();
  resetRow->addWidget(reset);
  resetRow->addStretch(1);
  column->addLayout(resetRow);
}

void PairingWindow::copy(Item item, const QString& text) {
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
  // The ticket goes back with the timer, so card_ is told which copy has run out when several
  // follow each other closely.
  const auto ticket = card_.copied(item);
  // With this window as its context, the timer does nothing once the window is destroyed.
  QTimer::singleShot(copiedMilliseconds_, this, [this, ticket] {
    card_.copyTimerFired(ticket);
    rebuild();
  });
  // Redraws at once so the button shows the copied mark; the timer's own rebuild() comes after the
  // delay.
  rebuild();
}

void PairingWindow::keyArrived(const QString& key) {
  // A key this window did not ask for is ignored.
  if (!keyUse_) return;
  const KeyUse use = *keyUse_;
  // Taken before use, so one click handles one key at most.
  keyUse_.reset();
  if (use == KeyUse::copy) {
    copy(Item::key, key);
  } else {
    card_.showKey(key.toStdString());
    rebuild();
  }
}

// The dialog belongs to the window and not to content_, so a rebuild while it is open leaves it
// standing. open() returns at once, and the answer arrives through the signals connected here.
void PairingWindow::confirmReset() {
  card_.confirmingReset = true;
  auto* dialog = new QMessageBox(QMessageBox::Warning, views::resetTitle, views::resetTitle, QMessageBox::NoButton, this);
  dialog->setInformativeText(views::resetMessage);
  dialog->setObjectName("resetDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* confirm = dialog->addButton(views::resetButton, QMessageBox::DestructiveRole);
  confirm->setObjectName("confirmReset");
  auto* cancel = dialog->addButton(QMessageBox::Cancel);
  cancel->setObjectName("cancelReset");
  // Pressing Enter cancels, so a reset takes a deliberate choice.
  dialog->setDefaultButton(cancel);
  connect(dialog, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* button) {
    card_.confirmingReset = false;
    // Both buttons end up here, but only the confirming one sends the action.
    if (button == confirm) helper_.act(control::Action::resetPairing);
  });
  // Covers a dialog dismissed without a button; clearing the flag twice does no harm.
  connect(dialog, &QDialog::rejected, this, [this] { card_.confirmingReset = false; });
  resetDialog_ = dialog;
  dialog->open();
}

}  // namespace ambrix::ui
