/*
 * Draws one of the two permission guides and lays its content out afresh when what it says may
 * have changed. The constructor, present(), the wait timer and a changed permission all lead to
 * rebuild(), which asks the views functions for the texts and puts them into one child widget,
 * content_, that the next rebuild replaces. shownAllowed_ remembers which permission was drawn
 * last, so stateChanged() can pass over other news. The settings and relaunch buttons only send an
 * action; a granted permission comes back later as a new state.
 */
#include "AmbrixHelper/interface/qt/GuideWindow.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "AmbrixHelper/interface/qt/HelperConnection.hpp"
#include "AmbrixHelper/interface/qt/Symbols.hpp"

namespace ambrix::ui {

using views::GuideButtonRole;
using views::Tone;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrapped(const QString& text, QWidget* parent, const QString& style = {}) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

}  // namespace

GuideWindow::GuideWindow(Kind kind, HelperConnection& helper, QWidget* parent)
    : QWidget(parent, Qt::Window), kind_(kind), helper_(helper) {
  setObjectName(kind == Kind::accessibility ? "accessibilityGuide" : "soundGuide");
  auto* outer = new QVBoxLayout(this);
  // The layout dictates the window's size, so it follows each rebuilt content and the user cannot
  // resize it.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  waitTimer_.setSingleShot(true);
  waitTimer_.setInterval(views::waitedLongMilliseconds);
  // Set up for both kinds but started only by present(), and only for the sound guide. The
  // permission is asked again here so that a late firing cannot mark a granted guide as waiting
  // too long.
  connect(&waitTimer_, &QTimer::timeout, this, [this] {
    if (allowed()) return;
    waitedLong_ = true;
    rebuild();
  });
  connect(&helper_, &HelperConnection::stateChanged, this, &GuideWindow::stateChanged);
  rebuild();
}

// No state from the helper yet counts as not allowed, so a new guide begins with its steps.
bool GuideWindow::allowed() const {
  if (!helper_.state()) return false;
  return kind_ == Kind::accessibility ? helper_.state()->snapshot.canMoveWindows : helper_.state()->soundAllowed;
}

void GuideWindow::present() {
  // Only a hidden window starts over. Presenting a visible one keeps its wait, content and
  // position and merely raises it.
  if (!isVisible()) {
    waitedLong_ = false;
    // Started before rebuild(), which stops the timer again when the permission is already there;
    // the other order would leave it running.
    if (kind_ == Kind::sound) waitTimer_.start();
    rebuild();
    show();
    // Centred after show(), when the layout has settled the size. On a free area of 1920 by 1040
    // at the origin, a 480 by 600 window lands at 959 - 239 = 720 across and 519 - 299 = 220 down.
    if (auto* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  }
  raise();
  activateWindow();
}

// Works in both directions: a permission taken away brings the steps back.
void GuideWindow::stateChanged() {
  // Only the permission matters here; other changes leave the guide as it is.
  if (allowed() != shownAllowed_) rebuild();
}

void GuideWindow::rebuild() {
  // Until the first state arrives, the Mac's wording is the fallback.
  const auto desktop = helper_.state() ? helper_.state()->desktop : control::Desktop::simulatedMac;
  const bool isAllowed = allowed();
  shownAllowed_ = isAllowed;
  if (isAllowed) waitTimer_.stop();
  const auto guide = kind_ == Kind::accessibility ? views::accessibilityGuide(isAllowed, desktop)
                                                  : views::soundGuide(isAllowed, waitedLong_, desktop);
  setWindowTitle(q(guide.windowTitle));
  if (content_) {
    // The old content may be running the click that led here: it leaves the window now and
    // is deleted once that returns.
    layout()->removeWidget(content_);
    content_->hide();
    // Once detached, the old widgets are no longer found by name among the window's children.
    // Nothing owns them then, so deleteLater() is what frees them.
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  // Everything below gets content_ as its parent or ancestor, so deleting it removes the whole
  // page.
  content_ = new QWidget(this);
  content_->setFixedWidth(440);
  layout()->addWidget(content_);
  auto* column = new QVBoxLayout(content_);
  column->setSpacing(14);

  // 1. Header.
  auto* symbol = new QLabel(content_);
  symbol->setPixmap(symbolWell(guide.symbol, toneColor(Tone::accent), 48, devicePixelRatioF()));
  column->addWidget(symbol);
  auto* title = wrapped(q(guide.title), content_, "font-size: 17px; font-weight: 600;");
  title->setObjectName("guideTitle");
  column->addWidget(title);
  column->addWidget(wrapped(q(guide.intro), content_, "color: #3a3a3c;"));

  // 2. Steps and the waiting line, or the granted state.
  if (!guide.allowed) {
    for (std::size_t i = 0; i < guide.steps.size(); ++i) {
      auto* row = new QHBoxLayout();
      // Counted from 1 for the reader: the step at index 0 shows "1" and is named "step1".
      const int number = static_cast<int>(i) + 1;
      auto* circle = new QLabel(QString::number(number), content_);
      circle->setFixedSize(22, 22);
      circle->setAlignment(Qt::AlignCenter);
      // A radius of 11 on a label of 22 by 22 gives a full circle.
      circle->setStyleSheet("background: #007aff; color: white; border-radius: 11px; font-weight: 600;");
      row->addWidget(circle, 0, Qt::AlignTop);
      auto* text = wrapped(q(guide.steps[i]), content_);
      text->setObjectName("step" + QString::number(number));
      row->addWidget(text, 1);
      // A layout cannot carry an accessible name, so the row gets a widget of its own; setLayout()
      // moves the circle and the text into it.
      auto* holder = new QWidget(content_);
      holder->setLayout(row);
      holder->setAccessibleName(q(views::stepAccessibilityText(number, guide.steps[i])));
      column->addWidget(holder);
    }
    auto* waiting = new QHBoxLayout();
    auto* spinner = new QProgressBar(content_);
    spinner->setRange(0, 0);  // busy
    spinner->setFixedSize(60, 8);
    spinner->setTextVisible(false);
    waiting->addWidget(spinner);
    auto* waitingText = new QLabel(q(guide.waitingText), content_);
    waitingText->setObjectName("waitingText");
    waitingText->setStyleSheet("color: #6e6e73;");
    waiting->addWidget(waitingText, 1);
    column->addLayout(waiting);
  } else {
    auto* row = new QHBoxLayout();
    auto* check = new QLabel(content_);
    check->setPixmap(symbolPixmap("checkmark.circle.fill", toneColor(Tone::green), 28, devicePixelRatioF()));
    row->addWidget(check, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    auto* grantedTitle = new QLabel(q(guide.grantedTitle), content_);
    grantedTitle->setObjectName("grantedTitle");
    grantedTitle->setStyleSheet("font-weight: 600;");
    texts->addWidget(grantedTitle);
    texts->addWidget(wrapped(q(guide.grantedText), content_, "color: #6e6e73;"));
    row->addLayout(texts, 1);
    column->addLayout(row);
  }

  // 3. Notes.
  auto* notes = new QVBoxLayout();
  notes->setSpacing(6);
  for (const auto& note : guide.notes) {
    auto* row = new QHBoxLayout();
    auto* icon = new QLabel(content_);
    icon->setPixmap(symbolPixmap(note.symbol, toneColor(Tone::secondary), 18, devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(wrapped(q(note.text), content_, "color: #3a3a3c;"), 1);
    notes->addLayout(row);
  }
  column->addLayout(notes);

  // 4. Buttons.
  if (!guide.buttonNote.empty()) {
    auto* note = wrapped(q(guide.buttonNote), content_, "color: #6e6e73; font-size: 11px;");
    note->setObjectName("buttonNote");
    column->addWidget(note);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  for (const auto& wanted : guide.buttons) {
    auto* button = new QPushButton(q(wanted.title), content_);
    switch (wanted.role) {
      case GuideButtonRole::done: button->setObjectName("done"); break;
      case GuideButtonRole::later: button->setObjectName("later"); break;
      case GuideButtonRole::openSettings: button->setObjectName("openSettings"); break;
      case GuideButtonRole::relaunch: button->setObjectName("relaunch"); break;
    }
    if (wanted.isDefault) {
      button->setDefault(true);
      button->setAutoDefault(true);
    }
    // A plain QWidget does not close on Escape as a dialog does, so the button marked as cancel
    // takes the key, which then runs its click handler.
    if (wanted.isCancel) button->setShortcut(QKeySequence(Qt::Key_Escape));
    // Copied for the click handler, because guide and its buttons are gone when this call returns.
    const auto role = wanted.role;
    connect(button, &QPushButton::clicked, this, [this, role] {
      switch (role) {
        case GuideButtonRole::done:
        // Closing only hides the window, which is not set to delete itself, so present() can show
        // it again.
        case GuideButtonRole::later: close(); break;
        case GuideButtonRole::openSettings:
          helper_.act(kind_ == Kind::accessibility ? control::Action::openAccessibilitySettings
                                                   : control::Action::openScreenRecordingSettings);
          break;
        case GuideButtonRole::relaunch: helper_.act(control::Action::relaunch); break;
      }
    });
    buttons->addWidget(button);
  }
  column->addLayout(buttons);
}

}  // namespace ambrix::ui
