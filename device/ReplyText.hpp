#pragma once
// The readable forms of the helper's replies, as the program prints them. Each text ends with a
// line break; lists give one line per entry, or one line saying the list is empty.

#include "link/records/Records.hpp"

#include <string>
#include <vector>

namespace ambrix::device::ReplyText {

// "1194" for whole numbers, "1194.5" otherwise (at most 3 decimals).
std::string number(double value);
// "1100×760 at (200, 60)".
std::string rect(const Rect& rect);

std::string helloReply(const HelloReply& reply);
std::string display(const DisplayInfo& display);
std::string window(const WindowInfo& window);
std::string windows(const std::vector<WindowInfo>& windows);
std::string layouts(const std::vector<LayoutSummary>& layouts);
std::string curtain(const CurtainStatus& status);
std::string apps(const std::vector<MacApp>& apps);
// The menus as an indented tree; every item starts with its index among its siblings, the
// numbers `ambrix choose` takes.
std::string menuBar(const MenuBarSnapshot& snapshot);
// "File > New Window".
std::string menuPath(const std::vector<MenuStep>& steps);

}  // namespace ambrix::device::ReplyText
