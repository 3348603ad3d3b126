#pragma once
// Link-wide constants of the control link and the names of the optional helper features.

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace ambrix {

namespace AmbrixLink {

// The only protocol version spoken; messages of another version are refused by the server.
inline constexpr std::int64_t protocolVersion = 1;
// TCP port of the control link, also the pairing code's default port.
inline constexpr std::uint16_t defaultPort = 5960;
// The helper closes a session that sends nothing for this long.
inline constexpr std::chrono::seconds idleTimeout{15};
// The client sends `ping` this often, well inside the idle timeout.
inline constexpr std::chrono::seconds keepAliveInterval{5};

}  // namespace AmbrixLink

// Names of optional groups of requests a helper may offer (`HelloReply::features`).
namespace HelperFeature {

inline constexpr std::string_view windowLayouts = "windowLayouts";  // listLayouts, forgetLayout
inline constexpr std::string_view curtain = "curtain";              // setCurtain
inline constexpr std::string_view apps = "apps";                    // listApps, getAppIcons, activate/hide/quitApp
inline constexpr std::string_view menuBar = "menuBar";              // readMenuBar, performMenuItem

// Every feature, in the order this helper announces them.
inline constexpr std::array<std::string_view, 4> all = {windowLayouts, curtain, apps, menuBar};

}  // namespace HelperFeature

}  // namespace ambrix
