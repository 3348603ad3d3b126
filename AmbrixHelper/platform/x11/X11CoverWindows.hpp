#pragma once
// The curtain's cover windows on X11: one black override-redirect window per covered monitor,
// so no window manager frames, moves or lists it, with an empty input shape so that clicks pass
// through to the windows below. Whenever another window is mapped or raised above one, it is
// raised again. The note is drawn centred: a lock and one sentence in white at the note's
// opacity. The sentence is this system's own ("This computer is being used remotely").

#include "AmbrixHelper/platform/CoverWindows.hpp"
#include "AmbrixHelper/platform/Screens.hpp"
#include "AmbrixHelper/platform/x11/X11Session.hpp"

#include <memory>
#include <string>

namespace ambrix::x11 {

class X11CoverWindows final : public CoverWindows {
 public:
  static constexpr const char* noteText = "This computer is being used remotely";

  // `screens` gives the first screen's height, which the toolkit frames are measured from.
  X11CoverWindows(std::shared_ptr<X11Session> session, std::shared_ptr<Screens> screens);
  ~X11CoverWindows() override;

  std::unique_ptr<CoverWindow> makeCoverWindow(const CoverWindowStyle& style) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int listener_ = 0;
};

}  // namespace ambrix::x11
