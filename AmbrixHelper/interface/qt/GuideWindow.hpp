#pragma once
// The two permission guides ("Allow Window Moving" and the sound guide): what views::GuideView
// gives for the current permission, redrawn when the helper reports the permission granted, so
// the guide moves on by itself. The sound guide suggests reopening the helper after waiting
// long.

#include <QTimer>
#include <QWidget>

#include "AmbrixHelper/interface/views/GuideView.hpp"

namespace ambrix::ui {

class HelperConnection;

class GuideWindow : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { accessibility, sound };
  GuideWindow(Kind kind, HelperConnection& helper, QWidget* parent = nullptr);

  // Brings the window to the front; a guide that appears starts its wait afresh.
  void present();
  void rebuild();

  bool allowed() const;
  bool waitedLong() const { return waitedLong_; }
  // How long the sound guide waits before it says so (shorter in tests).
  void setWaitedLongDelay(int milliseconds) { waitTimer_.setInterval(milliseconds); }

 private:
  void stateChanged();

  Kind kind_;
  HelperConnection& helper_;
  QWidget* content_ = nullptr;
  QTimer waitTimer_;
  bool waitedLong_ = false;
  bool shownAllowed_ = false;
};

}  // namespace ambrix::ui
