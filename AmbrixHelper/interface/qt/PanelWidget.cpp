/*
 * Builds the panel's widgets from the helper's latest state and turns clicks into helper actions
 * or signals. All content hangs under one widget, content_, which rebuild() discards and makes
 * anew on each stateChanged, so no widget is updated in place and what must last, such as the quit
 * shortcut, belongs to the panel itself. What a click changes in the state therefore shows only
 * once a new state has arrived. The views functions decide the texts, tones and rows; the code
 * here adds layout, colours and connections. popUp() and showAsWindow() first ask for a refresh,
 * then size the panel and show it.
 */
#include "AmbrixHelper/interface/qt/PanelWidget.hpp"

#include <QApplication>
#include <algorithm>
#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "AmbrixHelper/interface/qt/HelperConnection.hpp"
#include "AmbrixHelper/interface/qt/Symbols.hpp"

namespace ambrix::ui {

using control::Action;
using views::Tone;

namespace {

constexpr int panelWidth = 320;

// fromStdString reads the bytes as UTF-8, so the views' texts must be in that encoding.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Gives "#rrggbb" for style sheets. Opacity is dropped, so translucent colours need
// name(QColor::HexArgb), as in the problem card.
QString colorName(Tone tone) { return toneColor(tone).name(); }

// The parent owns the label, so callers need not keep the pointer. Wrapping is for the longer
// texts, whose height then follows from the panel's fixed width.
QLabel* label(const QString& text, QWidget* parent, const QString& style = {}, bool wrap = false) {
  auto* l = new QLabel(text, parent);
  if (!style.isEmpty()) l->setStyleSheet(style);
  l->setWordWrap(wrap);
  return l;
}

// The pixmap is drawn at the parent's pixel ratio to stay sharp, while the fixed size is in
// logical pixels: 26 at ratio 2 gives a 52-pixel image in a 26-pixel label.
QLabel* well(const std::string& symbol, Tone tone, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(symbolWell(symbol, toneColor(tone), size, parent->devicePixelRatioF()));
  l->setFixedSize(size, size);
  return l;
}

// Takes over the point size alone; family, weight and style come from the system's fixed font,
// whose digits are equally wide.
QFont monospacedDigits(QFont font) {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(font.pointSizeF());
  return fixed;
}

// A menu row spanning the panel: clear, 8 % while hovered or focused, 16 % while pressed.
QPushButton* menuRow(const QString& text, const QString& name, QWidget* parent) {
  auto* row = new QPushButton(text, parent);
  row->setObjectName(name);
  row->setFlat(true);
  row->setCursor(Qt::PointingHandCursor);
  // Alphas are out of 255: 20 is about 8 % and 41 about 16 %. The pressed rule stands after the
  // hover rule because both match during a press and the later one wins.
  row->setStyleSheet(
      "QPushButton { text-align: left; border: none; border-radius: 6px; padding: 5px 8px; }"
      "QPushButton:hover, QPushButton:focus { background: rgba(0, 0, 0, 20); }"
      "QPushButton:pressed { background: rgba(0, 0, 0, 41); }"
      "QPushButton:disabled { color: #b0b0b5; background: transparent; }");
  return row;
}

QWidget* heading(const QString& text, QWidget* parent) {
  return label(text, parent, "color: #6e6e73; font-weight: 600; font-size: 11px;");
}

}  // namespace

PanelWidget::PanelWidget(HelperConnection& helper, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint), helper_(helper) {
  setObjectName("panel");
  // With the width fixed, adjustSize() after a rebuild changes only the height.
  setFixedWidth(panelWidth);
  setFrameShape(QFrame::StyledPanel);
  setStyleSheet("QFrame#panel { background: #f5f5f7; border: 1px solid #c7c7cc; border-radius: 10px; }");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Ctrl+Q quits from the panel as from the menu.
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, this, [this] { helper_.act(Action::quit); });
  connect(&helper_, &HelperConnection::stateChanged, this, &PanelWidget::rebuild);
  // The first build does not wait for a stateChanged: it shows the state the helper already holds,
  // or the connecting text if there is none.
  rebuild();
}

void PanelWidget::popUp(const QPoint& anchor) {
  helper_.refresh();  // last-seen texts age while nothing else changes
  // Sized before placing, as width() and height() go into the position below.
  adjustSize();
  // The primary screen is used when the anchor lies on no screen and screenAt() gives null.
  QRect area = QApplication::primaryScreen()->availableGeometry();
  if (auto* screen = QApplication::screenAt(anchor)) area = screen->availableGeometry();
  // Centred under the anchor with a 4-pixel gap, or above it when the bottom would not fit. With a
  // height of 500 and an area ending at 1079, an anchor at y 1060 would end at 1564, so the top
  // moves to 1060 - 500 - 4 = 556.
  QPoint at(anchor.x() - width() / 2, anchor.y() + 4);
  if (at.y() + height() > area.bottom()) at.setY(anchor.y() - height() - 4);
  // An anchor at x 1900 gives 1740, but with area.right() at 1919 the limit is 1919 - 320 = 1599.
  // std::clamp needs an upper bound no lower than the lower one, so std::max falls back to the
  // left or top edge when the panel is larger than the area.
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
  move(at);
  show();
  activateWindow();
}

void PanelWidget::showAsWindow() {
  helper_.refresh();
  if (windowFlags() & Qt::Popup) {
    // setWindowFlags() hides the widget, so show() has to come after it.
    setWindowFlags(Qt::Window);
    setWindowTitle("Ambrix Helper");
  }
  adjustSize();
  show();
  raise();
  activateWindow();
}

void PanelWidget::rebuild() {
  if (content_) {
    // The old content may be running the click that led here: it leaves the window now and
    // is deleted once that returns.
    layout()->removeWidget(content_);
    content_->hide();
    // Without its parent the old content is no longer found under the panel, so a lookup by object
    // name meets only the new widgets, which reuse the same names.
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  content_->setObjectName("panelContent");
  layout()->addWidget(content_);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(12);

  // Until a first state arrives there is nothing to lay out. Returning here is what lets the rest
  // dereference state() unchecked.
  if (!helper_.state()) {
    column->addWidget(label("Ambrix Helper", content_, "font-weight: 600;"));
    column->addWidget(label("Connecting to the helper…", content_, "color: #6e6e73;"));
    adjustSize();
    return;
  }
  // These references serve this call only. The click handlers below copy what they need, since a
  // click comes later, when the state may have been replaced.
  const auto& state = *helper_.state();
  const auto& s = state.snapshot;

  // 1. Header.
  const auto header = views::headerOf(s);
  auto* headerRow = new QHBoxLayout();
  headerRow->addWidget(well(header.symbol, header.tone, 34, content_));
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  titles->addWidget(label(q(header.title), content_, "font-weight: 600; font-size: 14px;"));
  auto* status = label(q(header.status), content_, "color: #6e6e73;");
  status->setObjectName("statusLine");
  titles->addWidget(status);
  headerRow->addLayout(titles, 1);
  column->addLayout(headerRow);
  content_->setAccessibleName(q(header.title + ", " + header.status));

  // 2. The problem card.
  if (auto problem = views::problemCardOf(s, state.desktop)) {
    auto* card = new QFrame(content_);
    card->setObjectName("problemCard");
    // Fill and border are the tone at 12 % and 25 % opacity; HexArgb writes them as #AARRGGBB so
    // that the style sheet keeps the alpha.
    QColor fill = toneColor(problem->tone), border = fill;
    fill.setAlphaF(0.12);
    border.setAlphaF(0.25);
    // The selector names the card because QLabel is a QFrame too: a plain QFrame rule would draw a
    // box around each label inside.
    card->setStyleSheet(QString("QFrame#problemCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(fill.name(QColor::HexArgb), border.name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(card);
    auto* icon = new QLabel(card);
    icon->setPixmap(symbolPixmap("exclamationmark.triangle.fill", toneColor(problem->tone), 20, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    auto* texts = new QVBoxLayout();
    auto* title = label(q(problem->title), card, "font-weight: 600; background: transparent; border: none;");
    title->setObjectName("problemTitle");
    texts->addWidget(title);
    texts->addWidget(label(q(problem->detail), card, "background: transparent; border: none;", true));
    texts->addWidget(label(q(problem->hint), card, "color: #6e6e73; background: transparent; border: none;", true));
    row->addLayout(texts, 1);
    column->addWidget(card);
  }

  // 3. Devices.
  auto* devices = new QVBoxLayout();
  devices->setSpacing(6);
  devices->addWidget(heading(views::devicesHeading, content_));
  const auto rows = views::deviceRowsOf(state);
  if (rows.empty()) {
    devices->addWidget(label(views::noDevicesTitle, content_, "font-weight: 600;"));
    devices->addWidget(label(q(views::forDesktop(views::noDevicesText, state.desktop)), content_, "color: #6e6e73;", true));
    auto* show = new QPushButton(views::showPairingCodeTitle, content_);
    show->setObjectName("showPairingCode");
    show->setDefault(true);
    show->setStyleSheet("QPushButton { background: #007aff; color: white; border-radius: 5px; padding: 3px 10px; }");
    connect(show, &QPushButton::clicked, this, [this] {
      // A popup holds mouse and keyboard input while open, so it is hidden before the signal lets
      // another window appear.
      hide();
      Q_EMIT pairingWanted();
    });
    auto* line = new QHBoxLayout();
    line->addWidget(show);
    line->addStretch(1);
    devices->addLayout(line);
  }
  for (const auto& device : rows) {
    auto* rowWidget = new QWidget(content_);
    rowWidget->setObjectName(device.connected ? "connectedDevice" : "pairedDevice");
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(well(device.symbol, device.connected ? Tone::green : Tone::secondary, 26, rowWidget));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    texts->addWidget(label(q(device.name), rowWidget));
    if (device.detail) texts->addWidget(label(q(*device.detail), rowWidget, "color: #6e6e73; font-size: 11px;"));
    row->addLayout(texts, 1);
    if (device.connected) {
      auto* badge = label(views::connectedBadge, rowWidget,
                          "color: white; background: #28a745; border-radius: 7px; padding: 1px 7px; font-size: 11px;");
      row->addWidget(badge);
    }
    // Read out as "name, Connected", else "name, detail", else the name alone. A connected
    // device's detail is shown but left out here.
    rowWidget->setAccessibleName(
        q(device.name + (device.connected ? ", Connected" : device.detail ? ", " + *device.detail : "")));
    devices->addWidget(rowWidget);
  }
  column->addLayout(devices);

  // 4. This Mac.
  auto* mac = new QVBoxLayout();
  mac->setSpacing(6);
  mac->addWidget(heading(q(views::forDesktop(views::thisMacHeading, state.desktop)), content_));
  for (const auto& status : views::macRowsOf(state)) {
    auto* row = new QHBoxLayout();
    row->addWidget(well(status.symbol, status.tone, 26, content_));
    auto* title = label(q(status.title), content_);
    // The title takes all spare width, which pushes the value and the button, both optional, to
    // the right edge.
    row->addWidget(title, 1);
    if (status.value) {
      auto* value = label(q(*status.value), content_, "color: " + colorName(status.valueTone) + ";");
      value->setObjectName("value:" + q(status.title));
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
      if (status.monospaced) value->setFont(monospacedDigits(value->font()));
      row->addWidget(value);
    }
    if (status.button) {
      auto* button = new QPushButton(q(status.button->title), content_);
      // The button is named after its action and the value label after its title, so both can be
      // found again after a rebuild.
      button->setObjectName(q(control::actionName(status.button->action)));
      button->setAccessibleName(q(status.button->accessibilityLabel));
      const Action action = status.button->action;
      connect(button, &QPushButton::clicked, this, [this, action] {
        // The guide is opened through a signal, so this one action does not go to the helper. The
        // others leave the panel open.
        if (action == Action::showAccessibility) {
          hide();
          Q_EMIT accessibilityWanted();
        } else {
          helper_.act(action);
        }
      });
      row->addWidget(button);
    }
    mac->addLayout(row);
  }
  column->addLayout(mac);

  // 5. Menu rows.
  auto* menu = new QVBoxLayout();
  menu->setSpacing(0);
  // Reads content_ when called, so it must run after the new content has been made.
  auto divider = [this] {
    auto* line = new QFrame(content_);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: #d1d1d6;");
    return line;
  };
  menu->addWidget(divider());
  auto* pair = menuRow(views::pairMenuTitle, "pairDevice", content_);
  connect(pair, &QPushButton::clicked, this, [this] {
    hide();
    Q_EMIT pairingWanted();
  });
  menu->addWidget(pair);
  auto* login = menuRow(views::startAtLoginTitle, "startAtLogin", content_);
  // The layout sits on the button itself: the button paints its text at the left and the stretch
  // moves the switch to the right. The margins of 8 match the row's padding.
  auto* loginLayout = new QHBoxLayout(login);
  loginLayout->setContentsMargins(8, 0, 8, 0);
  loginLayout->addStretch(1);
  auto* toggle = new QCheckBox(login);
  toggle->setObjectName("startAtLoginSwitch");
  toggle->setChecked(s.startsAtLogin);
  toggle->setAttribute(Qt::WA_TransparentForMouseEvents);  // the whole row toggles
  // The switch only displays the state; without focus of its own, Tab stops once, on the row.
  toggle->setFocusPolicy(Qt::NoFocus);
  loginLayout->addWidget(toggle);
  // The click asks for the opposite of the state shown at build time: true sends false. A second
  // click before the next rebuild sends the same value again rather than switching back.
  const bool starts = s.startsAtLogin;
  connect(login, &QPushButton::clicked, this, [this, starts] { helper_.act(Action::setStartsAtLogin, !starts); });
  menu->addWidget(login);
  menu->addWidget(divider());
  auto* quit = menuRow(views::quitTitle, "quit", content_);
  auto* quitLayout = new QHBoxLayout(quit);
  quitLayout->setContentsMargins(8, 0, 8, 0);
  quitLayout->addStretch(1);
  // This only displays the key combination in the platform's notation; the QShortcut made in the
  // constructor acts on it.
  quitLayout->addWidget(label(QKeySequence(Qt::CTRL | Qt::Key_Q).toString(QKeySequence::NativeText), quit,
                              "color: #6e6e73; background: transparent;"));
  connect(quit, &QPushButton::clicked, this, [this] { helper_.act(Action::quit); });
  menu->addWidget(quit);
  column->addLayout(menu);
  adjustSize();
}

}  // namespace ambrix::ui
