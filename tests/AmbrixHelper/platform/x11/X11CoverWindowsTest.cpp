/*
 * Runs the cover window on a live X server with a window manager and judges it as another client
 * would. The cover is driven through `covers`, while stacking, attributes, pixels and the pointer
 * are read with plain Xlib calls on `raw`. The server and the window manager act in their own
 * time, so the tests poll with eventually instead of checking once. Each test sets the frame,
 * brings the cover to the front, finds its window by name, and closes it at the end.
 */
#include "AmbrixHelper/platform/x11/X11CoverWindows.hpp"

#include "AmbrixHelper/curtain/Curtain.hpp"

#include "AmbrixHelper/platform/x11/X11Displays.hpp"
#include "X11TestDesktop.hpp"

namespace ambrix::x11 {
namespace {

class X11CoverWindowsTest : public testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    // Returning from the base SetUp does not end this one, so a skipped or failed start has to be
    // caught before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    displays = std::make_shared<X11Displays>(session);
    covers = std::make_unique<X11CoverWindows>(session, displays);
  }

  // The root's children, bottom first.
  std::vector<Window> stack() {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XSync(raw, False);
    XQueryTree(raw, root(), &rootReturn, &parent, &children, &count);
    // Copied before XFree releases the server's list; with no children the range is empty.
    std::vector<Window> result(children, children + count);
    if (children) XFree(children);
    return result;
  }
  Window curtainWindow() {
    for (Window w : stack()) {
      char* name = nullptr;
      if (XFetchName(raw, w, &name) && name) {
        const bool found = std::string(name) == "Ambrix Helper curtain";
        XFree(name);
        XWindowAttributes attributes;
        // Only a viewable window counts, so a cover that is hidden but not yet destroyed reads as
        // gone, as the check after orderOut needs.
        if (found && XGetWindowAttributes(raw, w, &attributes) && attributes.map_state == IsViewable) return w;
      }
    }
    return 0;
  }

  std::shared_ptr<X11Displays> displays;
  std::unique_ptr<X11CoverWindows> covers;
};

TEST_F(X11CoverWindowsTest, TheCoverIsAnOverrideRedirectWindowOverTheScreenThatClicksPassThrough) {
  const Window editor = windowTitled("Notes — 1");
  ASSERT_NE(editor, 0u);
  auto cover = covers->makeCoverWindow(Curtain::coverWindowStyle());
  cover->setFrame(displays->screens().front().frame, true);
  cover->orderFrontRegardless();
  Window curtain = 0;
  ASSERT_TRUE(eventually([&] { return (curtain = curtainWindow()) != 0; }));
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(raw, curtain, &attributes));
  EXPECT_TRUE(attributes.override_redirect);
  EXPECT_EQ(attributes.x, 0);
  EXPECT_EQ(attributes.y, 0);
  EXPECT_EQ(attributes.width, 1920);
  EXPECT_EQ(attributes.height, 1080);
  EXPECT_EQ(stack().back(), curtain);  // on top of everything

  // Black, with the note in white at 55 % (140 of 255 over black) in the middle.
  auto greyInTheMiddle = [&] {
    // The area is 400 by 80 pixels around the centre of the 1920 by 1080 screen. One pixel of the
    // exact grey is enough, since smoothed glyph edges come out in other shades.
    XImage* image = XGetImage(raw, curtain, 960 - 200, 540 - 40, 400, 80, AllPlanes, ZPixmap);
    if (!image) return false;
    bool grey = false;
    for (int y = 0; y < 80 && !grey; ++y)
      for (int x = 0; x < 400 && !grey; ++x) grey = (XGetPixel(image, x, y) & 0xffffff) == 0x8c8c8c;
    XDestroyImage(image);
    return grey;
  };
  EXPECT_TRUE(eventually(greyInTheMiddle));
  XImage* corner = XGetImage(raw, curtain, 0, 0, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(corner, nullptr);
  EXPECT_EQ(XGetPixel(corner, 0, 0) & 0xffffff, 0u);
  XDestroyImage(corner);

  // The pointer over the editor, under the curtain, is over the editor (raised first, since
  // other tests leave the windows stacked as they like; the curtain goes over it again).
  XRaiseWindow(raw, topLevelOf(editor));
  XSync(raw, False);
  // Without this wait the pointer check could pass just because the editor was still on top of the
  // curtain.
  ASSERT_TRUE(eventually([&] { return stack().back() == curtain; }));
  const Frame frame = frameOf(editor);
  ASSERT_EQ(run("xdotool mousemove " + std::to_string(frame.x + 30) + " " + std::to_string(frame.y + 40)), 0);
  Window rootReturn = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // The server reports the root's child under the pointer, which is the window manager's frame if
  // there is one; hence the comparison with topLevelOf(editor) rather than the editor itself.
  ASSERT_TRUE(XQueryPointer(raw, root(), &rootReturn, &child, &rx, &ry, &wx, &wy, &mask));
  EXPECT_NE(child, curtain);
  EXPECT_EQ(child, topLevelOf(editor));

  cover->orderOut();
  EXPECT_TRUE(eventually([&] { return curtainWindow() == 0; }));
  cover->close();
}

TEST_F(X11CoverWindowsTest, AWindowMappedLaterIsCoveredAgain) {
  auto cover = covers->makeCoverWindow(CoverWindowStyle{});
  cover->setFrame(displays->screens().front().frame, true);
  cover->orderFrontRegardless();
  Window curtain = 0;
  ASSERT_TRUE(eventually([&] { return (curtain = curtainWindow()) != 0; }));

  // A window of another client, managed by the window manager, mapped above everything.
  const Window late = XCreateSimpleWindow(raw, root(), 50, 50, 200, 100, 0, 0, 0);
  XStoreName(raw, late, "Late Window");
  XMapRaised(raw, late);
  XSync(raw, False);
  // Waits until the window manager has taken the window over, seen by a new parent or by its title
  // being found, so that the stacking check comes after that restacking.
  ASSERT_TRUE(eventually([&] { return topLevelOf(late) != late || windowTitled("Late Window") != 0; }));
  EXPECT_TRUE(eventually([&] { return stack().back() == curtain; }));
  // And raised above it on purpose: still covered.
  XRaiseWindow(raw, topLevelOf(late));
  XSync(raw, False);
  EXPECT_TRUE(eventually([&] { return stack().back() == curtain; }));
  XDestroyWindow(raw, late);
  XSync(raw, False);
  cover->close();
  EXPECT_TRUE(eventually([&] { return curtainWindow() == 0; }));
}

}  // namespace
}  // namespace ambrix::x11
