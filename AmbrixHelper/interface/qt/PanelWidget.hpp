#pragma once
// The panel the status icon opens: a frameless popup that lays out what views::PanelView works
// out from the latest state, rebuilt whenever the helper pushes a new one. Every fix and menu
// row goes to the helper as an action; the pairing card and the Accessibility guide open here.

#include <QFrame>

namespace ambrix::ui {

class HelperConnection;

class PanelWidget : public QFrame {
  Q_OBJECT
 public:
  explicit PanelWidget(HelperConnection& helper, QWidget* parent = nullptr);

  // Opens under (or above) `anchor`, a point in screen coordinates, kept on its screen.
  void popUp(const QPoint& anchor);
  // Shows it as an ordinary window of its own, for a desktop without a status area, where no
  // icon could open it.
  void showAsWindow();
  void rebuild();

 Q_SIGNALS:
  void pairingWanted();
  void accessibilityWanted();

 private:
  HelperConnection& helper_;
  QWidget* content_ = nullptr;
};

}  // namespace ambrix::ui
