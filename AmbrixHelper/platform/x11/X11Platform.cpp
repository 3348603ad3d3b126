#include "AmbrixHelper/platform/x11/X11Platform.hpp"

#include "AmbrixHelper/platform/x11/Ewmh.hpp"
#include "AmbrixHelper/platform/x11/X11CoverWindows.hpp"
#include "AmbrixHelper/platform/x11/X11Displays.hpp"
#include "AmbrixHelper/platform/x11/X11Session.hpp"
#include "AmbrixHelper/platform/x11/X11Windows.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

namespace ambrix::x11 {

namespace {

constexpr int noCaptureCode = -3801;
constexpr const char* noCaptureText = "This desktop cannot capture its sound yet.";

// Sound capture is not offered on this desktop. There is no permission to ask for (saying so
// would send the user to a setting this desktop does not have): the capture itself fails.
class UnavailableScreenCapture final : public ScreenCapture {
 public:
  bool preflightAccess() override { return true; }
  bool requestAccess() override { return true; }
  void getShareableContent(bool, bool, ContentCompletion completion) override {
    // The completion runs before this call returns, on the caller's thread, so the caller must not
    // hold a lock that its completion takes.
    completion(std::nullopt, ScreenCaptureError(noCaptureCode, noCaptureText));
  }
  // Throws instead of returning a null stream; the code and text are those getShareableContent
  // reports, so both paths look alike to the user.
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter&, const StreamConfiguration&, StopHandler) override {
    throw ScreenCaptureError(noCaptureCode, noCaptureText);
  }
};

// No output device whose mute the helper could switch.
class NoAudioHardware final : public AudioHardware {
 public:
  bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
  OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool& settable) override {
    // Set even though the call fails, so that a caller that looks only at the flag reads false and
    // not an unset variable.
    settable = false;
    return AudioHardwareStatus::unknownProperty;
  }
  // The getters leave their output argument untouched, so the status must be looked at before the
  // value.
  OSStatus getUInt32(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t&) override {
    return AudioHardwareStatus::unknownProperty;
  }
  OSStatus getFloat32(AudioObjectID, const AudioObjectPropertyAddress&, float&) override {
    return AudioHardwareStatus::unknownProperty;
  }
  OSStatus setUInt32(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t) override {
    return AudioHardwareStatus::unknownProperty;
  }
  OSStatus setFloat32(AudioObjectID, const AudioObjectPropertyAddress&, float) override {
    return AudioHardwareStatus::unknownProperty;
  }
};

}  // namespace

std::optional<X11Desktop> openX11Desktop(const std::string& displayName, const X11Workspace::Options& options,
                                         std::string& why) {
  std::shared_ptr<X11Session> session = X11Session::open(displayName, why);
  // `why` has been filled by the session at this point; on success it is left as the caller passed
  // it.
  if (!session) return std::nullopt;

  X11Desktop desktop;
  bool inputShapes = false, windowManager = false;
  {
    // The lock lives only in this block. It is a plain mutex, so anything below that locks the
    // requests again on this thread would wait for ever if the block were widened.
    LockedDisplay display = session->requests();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // The && chain matters: the version is asked only of a server that has XFixes, and `major`
    // stays 0, failing the test, if it has not.
    inputShapes = XFixesQueryExtension(display, &eventBase, &errorBase) && XFixesQueryVersion(display, &major, &minor) &&
                  major >= 2 && XShapeQueryExtension(display, &eventBase, &errorBase);
    windowManager = ewmh::hasWindowManager(*session, display);
  }

  auto displays = std::make_shared<X11Displays>(session);
  desktop.displays = displays;
  desktop.platform.displayServices = displays;
  desktop.platform.screens = displays;
  desktop.platform.virtualDisplayDriver = displays;
  desktop.platform.coverWindows = std::make_shared<X11CoverWindows>(session, displays);
  // The caller ties in menus through `windows`; since `accessibility` is the same object, the
  // platform then serves them too.
  desktop.windows = std::make_shared<X11Windows>(session);
  desktop.platform.accessibility = desktop.windows;
  desktop.workspace = std::make_shared<X11Workspace>(session, options);
  desktop.platform.workspace = desktop.workspace;
  desktop.platform.screenCapture = std::make_shared<UnavailableScreenCapture>();
  desktop.platform.audioHardware = std::make_shared<NoAudioHardware>();

  const std::string on = " on " + displayName;
  // A server without RandR gets only this note, not the one about a spare output as well, since
  // the first gap implies the second.
  if (!session->hasRandR())
    desktop.notes.push_back("Ambrix Helper: the X server" + on +
                            " has no RandR 1.2; displays are not described and no virtual displays can be made");
  else if (!displays->hasSpareOutput())
    desktop.notes.push_back("Ambrix Helper: no spare video output" + on + "; no virtual displays can be made");
  if (displays->leftoverOutputsTurnedOff() > 0)
    desktop.notes.push_back("Ambrix Helper: turned off " + std::to_string(displays->leftoverOutputsTurnedOff()) +
                            " virtual display output(s) an earlier run left lit");
  if (!windowManager)
    desktop.notes.push_back("Ambrix Helper: no EWMH window manager" + on +
                            "; windows and apps cannot be listed or moved");
  if (!inputShapes)
    desktop.notes.push_back("Ambrix Helper: the X server" + on +
                            " has no input shapes (XFixes 2); the curtain would catch clicks");
  return desktop;
}

std::vector<ShareableDisplay> shareableDisplays(DisplayServices& displays) {
  std::vector<DisplayID> ids(32);
  std::uint32_t count = 0;
  std::vector<ShareableDisplay> result;
  if (displays.getActiveDisplayList(ids, count) != DisplayResult::success) return result;
  // Bounded by both numbers, so a count above the 32 slots offered cannot read past the vector.
  for (std::uint32_t i = 0; i < count && i < ids.size(); ++i) {
    const Rect bounds = displays.displayBounds(ids[i]);
    // The casts drop fractions: 2560 pixels at scale 1.5 are 1706.67 points, reported as 1706.
    result.push_back({ids[i], static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height)});
  }
  return result;
}

std::string unreachableDesktopText(const char* display, const char* waylandDisplay, const std::string& why) {
  // An empty variable counts as unset. With DISPLAY empty and WAYLAND_DISPLAY=wayland-0 the
  // Wayland sentence is chosen; with both set, the X display was tried and the last sentence gives
  // `why`. A null `display` never reaches that last sentence.
  const bool hasDisplay = display && *display;
  if (!hasDisplay && waylandDisplay && *waylandDisplay)
    return std::string("ambrix-helper: this is a Wayland session (WAYLAND_DISPLAY=") + waylandDisplay +
           ") without an X display; Wayland sessions need Xwayland (set DISPLAY), or run it with --simulated-desktop";
  if (!hasDisplay)
    return "ambrix-helper: no X display to use, since DISPLAY is not set; start it inside an X11 session, or run it "
           "with --simulated-desktop";
  return std::string("ambrix-helper: cannot use the X display ") + display + ", since " + why +
         "; check DISPLAY and XAUTHORITY, or run it with --simulated-desktop";
}

}  // namespace ambrix::x11
