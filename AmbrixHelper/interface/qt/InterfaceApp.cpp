/*
 * Joins the helper connection to the tray icon, its menu, the panel and three windows. A new state
 * from the helper updates the icon and menu through stateChanged(), while clicks open a window or
 * send an action to the helper. The windows are built with helper_, which is declared before them
 * and therefore outlives them.
 */
#include "AmbrixHelper/interface/qt/InterfaceApp.hpp"

#include <QCursor>

#include "AmbrixHelper/interface/qt/Symbols.hpp"

namespace ambrix::ui {

using control::Action;

InterfaceApp::InterfaceApp(QObject* parent)
    : QObject(parent),
      panel_(std::make_unique<PanelWidget>(helper_)),
      pairing_(std::make_unique<PairingWindow>(helper_)),
      accessibility_(std::make_unique<GuideWindow>(GuideWindow::Kind::accessibility, helper_)),
      sound_(std::make_unique<GuideWindow>(GuideWindow::Kind::sound, helper_)) {
  connect(panel_.get(), &PanelWidget::pairingWanted, this, [this] { open(control::Window::pairing); });
  connect(panel_.get(), &PanelWidget::accessibilityWanted, this, [this] { open(control::Window::accessibility); });
  connect(&helper_, &HelperConnection::openRequested, this, &InterfaceApp::open);
  connect(&helper_, &HelperConnection::stateChanged, this, &InterfaceApp::stateChanged);

  // The plain menu of a right click: the status line, pairing, start at login, quit.
  statusAction_ = menu_.addAction("Ambrix Helper");
  // Disabled because this entry only displays the status.
  statusAction_->setEnabled(false);
  menu_.addSeparator();
  connect(menu_.addAction(views::pairMenuTitle), &QAction::triggered, this, [this] { open(control::Window::pairing); });
  loginAction_ = menu_.addAction(views::startAtLoginTitle);
  loginAction_->setCheckable(true);
  // triggered comes from the user's click and not from setChecked(), so stateChanged() can set the
  // mark without sending an action back.
  connect(loginAction_, &QAction::triggered, this, [this](bool checked) { helper_.act(Action::setStartsAtLogin, checked); });
  menu_.addSeparator();
  auto* quit = menu_.addAction(views::quitTitle);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));  // the theme's Quit key can be empty
  connect(quit, &QAction::triggered, this, [this] { helper_.act(Action::quit); });
  tray_.setContextMenu(&menu_);

  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    // A second click on the icon closes the panel again.
    if (panel_->isVisible()) {
      panel_->hide();
      return;
    }
    const QRect icon = tray_.geometry();
    // Some desktops report no position for the icon; the panel then opens at the pointer.
    panel_->popUp(icon.isValid() ? QPoint(icon.center().x(), icon.bottom()) : QCursor::pos());
  });
  // Gives the icon its unreachable look before any state has arrived.
  stateChanged();
}

// menu_ is declared after tray_ and so destroyed first; the icon is hidden before its menu goes.
InterfaceApp::~InterfaceApp() { tray_.hide(); }

void InterfaceApp::showIcon() { tray_.show(); }

void InterfaceApp::stateChanged() {
  const auto state = helper_.state() ? helper_.state()->state : HelperSnapshot::State::unreachable;
  const auto look = views::iconLook(state);
  tray_.setIcon(statusIcon(state));
  tray_.setToolTip(look.accessibilityLabel);
  // Before the first state the menu keeps its initial text and an unchecked login entry.
  if (helper_.state()) {
    statusAction_->setText(QString::fromStdString(views::headerOf(helper_.state()->snapshot).status));
    loginAction_->setChecked(helper_.state()->snapshot.startsAtLogin);
  }
}

void InterfaceApp::open(control::Window window) {
  switch (window) {
    case control::Window::pairing: pairing_->present(); break;
    case control::Window::accessibility: accessibility_->present(); break;
    case control::Window::sound: sound_->present(); break;
    case control::Window::panel:
      // With no icon on screen there is nothing to attach the panel to, so it opens as an ordinary
      // window.
      if (tray_.isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        const QRect icon = tray_.geometry();
        panel_->popUp(icon.isValid() ? QPoint(icon.center().x(), icon.bottom()) : QCursor::pos());
      } else {
        panel_->showAsWindow();
      }
      break;
  }
}

}  // namespace ambrix::ui
