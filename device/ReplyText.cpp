/*
 * Turns reply records into text by plain concatenation, without shared state or output of its own.
 * The larger forms are built from the smaller: `helloReply` uses `display`, which uses `rect`,
 * which uses `number`. The forms that print whole lines bring their own line break, so callers
 * join them without adding one; `number`, `rect` and `menuPath` return fragments to be placed
 * inside a line.
 */
#include "device/ReplyText.hpp"

#include <cmath>
#include <cstdio>

namespace ambrix::device::ReplyText {
namespace {

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// Writes one line per node, then recurses into its submenu two spaces deeper. The index restarts
// at 0 in each submenu, so the third item of the second menu appears as "  2 ..." below "1 ...",
// and its path is read off as 1, then 2.
void appendMenuNodes(std::string& text, const std::vector<MenuNode>& nodes, int depth) {
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const MenuNode& node = nodes[index];
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    line += std::to_string(index) + " ";
    // A separator uses up an index too; skipping it would shift the numbers of the items after it
    // away from their positions in the list.
    if (node.isSeparator) {
      line += "────";
    } else {
      if (node.mark) line += *node.mark + " ";
      line += node.title.empty() ? "(untitled)" : node.title;
      if (node.shortcut) line += "   " + node.shortcut->displayText();
      if (!node.isEnabled) line += "   (disabled)";
    }
    if (node.isPartial) line += "   (not all read)";
    text += line + "\n";
    if (node.submenu) appendMenuNodes(text, *node.submenu, depth + 1);
  }
}

}  // namespace

std::string number(double value) {
  // NaN fails both comparisons and so falls through to the last choice.
  if (!std::isfinite(value)) return value > 0 ? "∞" : value < 0 ? "-∞" : "NaN";
  // Without this, negative zero would be printed as "-0" by the format below.
  if (value == 0) return "0";  // also -0
  // Under 1e15 a double holds whole numbers exactly, and at most 15 digits and a sign fit the
  // buffer easily.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  // Trailing zeros go first, then a point left bare: "1194.500" becomes "1194.5", while 2.0001 is
  // rounded to "2.000", cut to "2." and ends as "2". The point stops the loop, so zeros of the
  // whole part stay.
  std::string result = text;
  while (result.back() == '0') result.pop_back();
  if (result.back() == '.') result.pop_back();
  return result;
}

std::string rect(const Rect& r) {
  return number(r.size.width) + "×" + number(r.size.height) + " at (" + number(r.origin.x) +
         ", " + number(r.origin.y) + ")";
}

std::string display(const DisplayInfo& d) {
  std::string text = "display " + std::to_string(d.id) + "  " + d.name + "  " + rect(d.frame) +
                     "  " + number(d.pixelSize.width) + "×" + number(d.pixelSize.height) +
                     " pixels  " + number(d.scale) + "×";
  if (d.isMain) text += "  main";
  if (d.isVirtual) text += "  virtual";
  return text + "\n";
}

std::string helloReply(const HelloReply& reply) {
  std::string text;
  text += "Helper version: " + reply.helperVersion + "\n";
  text += "Mac: " + reply.macName + "\n";
  text += "Can move windows: " + yesNo(reply.canMoveWindows) + "\n";
  // An absent value means the reply did not say, so the line is left out instead of claiming
  // "off".
  if (reply.curtainOn) text += "Curtain: " + std::string(*reply.curtainOn ? "on" : "off") + "\n";
  text += "Features:";
  // An absent list and an empty one read the same.
  if (!reply.features || reply.features->empty()) {
    text += " none";
  } else {
    for (std::size_t i = 0; i < reply.features->size(); ++i)
      text += (i == 0 ? " " : ", ") + (*reply.features)[i];
  }
  text += "\nDisplays:";
  if (reply.displays.empty()) text += " none";
  text += "\n";
  for (const DisplayInfo& d : reply.displays) text += "  " + display(d);
  return text;
}

std::string window(const WindowInfo& w) {
  std::string text = "window " + std::to_string(w.id) + "  " + w.appName;
  if (w.bundleID) text += " (" + *w.bundleID + ")";
  // Only real titles are quoted, which tells a window titled (untitled) from one without a title.
  text += "  " + (w.title.empty() ? std::string("(untitled)") : "“" + w.title + "”");
  text += "  " + rect(w.frame);
  if (w.displayID) text += "  on display " + std::to_string(*w.displayID);
  return text + "\n";
}

std::string windows(const std::vector<WindowInfo>& list) {
  if (list.empty()) return "No windows.\n";
  std::string text;
  for (const WindowInfo& w : list) text += window(w);
  return text;
}

std::string layouts(const std::vector<LayoutSummary>& list) {
  if (list.empty()) return "No remembered layouts.\n";
  std::string text;
  for (const LayoutSummary& layout : list) {
    text += layout.bundleID + "  " + layout.appName + "  " +
            (layout.isRunning ? "running" : "not running") + "  " +
            (layout.fitsDisplay ? "fits" : "does not fit") + "\n";
  }
  return text;
}

std::string curtain(const CurtainStatus& status) {
  if (!status.isOn) return "Curtain off.\n";
  return "Curtain on: " + std::to_string(status.coveredScreens) +
         (status.coveredScreens == 1 ? " screen" : " screens") + " covered.\n";
}

std::string apps(const std::vector<MacApp>& list) {
  if (list.empty()) return "No apps.\n";
  std::string text;
  for (const MacApp& app : list) {
    text += "app " + std::to_string(app.pid) + "  " + app.name;
    if (app.bundleID) text += " (" + *app.bundleID + ")";
    if (app.isFrontmost) text += "  front";
    if (app.isHidden) text += "  hidden";
    text += "  icon " + app.iconKey + "\n";
  }
  return text;
}

std::string menuBar(const MenuBarSnapshot& snapshot) {
  std::string text = "Menus of " + snapshot.appName + " (pid " + std::to_string(snapshot.pid);
  if (snapshot.bundleID) text += ", " + *snapshot.bundleID;
  text += "):\n";
  if (snapshot.menus.empty()) return text + "  none\n";
  appendMenuNodes(text, snapshot.menus, 0);
  return text;
}

std::string menuPath(const std::vector<MenuStep>& steps) {
  std::string text;
  // No steps give an empty string.
  for (std::size_t i = 0; i < steps.size(); ++i) text += (i == 0 ? "" : " > ") + steps[i].title;
  return text;
}

}  // namespace ambrix::device::ReplyText
