#pragma once
// The interface process's pieces together: the link to the helper, the status icon with its
// menu, the panel, the pairing window and the two guides. The helper's "open" requests and the
// panel's own buttons bring the windows up.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

#include "AmbrixHelper/interface/qt/GuideWindow.hpp"
#include "AmbrixHelper/interface/qt/HelperConnection.hpp"
#include "AmbrixHelper/interface/qt/PairingWindow.hpp"
#include "AmbrixHelper/interface/qt/PanelWidget.hpp"

namespace ambrix::ui {

class InterfaceApp : public QObject {
  Q_OBJECT
 public:
  explicit InterfaceApp(QObject* parent = nullptr);
  ~InterfaceApp() override;

  HelperConnection& helper() { return helper_; }
  PanelWidget& panel() { return *panel_; }
  PairingWindow& pairingWindow() { return *pairing_; }
  GuideWindow& accessibilityGuide() { return *accessibility_; }
  GuideWindow& soundGuide() { return *sound_; }
  QSystemTrayIcon& trayIcon() { return tray_; }
  QMenu& trayMenu() { return menu_; }

  void open(control::Window window);
  // Shows the status icon (in the status area, when the desktop has one).
  void showIcon();

 private:
  void stateChanged();

  HelperConnection helper_;
  std::unique_ptr<PanelWidget> panel_;
  std::unique_ptr<PairingWindow> pairing_;
  std::unique_ptr<GuideWindow> accessibility_;
  std::unique_ptr<GuideWindow> sound_;
  QSystemTrayIcon tray_;
  QMenu menu_;
  QAction* statusAction_ = nullptr;
  QAction* loginAction_ = nullptr;
};

}  // namespace ambrix::ui
