/*
 * Maps a command line to requests to the running helper and to an exit status. runControlCommand
 * first handles a plain start, then checks the command's options, and only then connects, so
 * option mistakes never reach the helper. Each command is one or more requests over a single
 * ControlClient, and a refusal or lost connection surfaces as an exception that becomes status 1.
 * An empty result means that the caller should carry on itself.
 */
#include "AmbrixHelper/app/ControlCommands.hpp"

#include <unistd.h>

#include <iostream>
#include <set>

#include "AmbrixHelper/app/ControlClient.hpp"
#include "AmbrixHelper/app/InterfaceLauncher.hpp"
#include "AmbrixHelper/interface/PairingCard.hpp"
#include "AmbrixHelper/interface/views/CardView.hpp"
#include "AmbrixHelper/interface/views/PanelView.hpp"

namespace ambrix {

namespace {

using control::Action;

const std::set<std::string> commands = {"status", "pairing", "reset-pairing", "restore-windows",
                                        "lift-curtain", "start-at-login", "quit", "show"};

// No arguments, or a first argument that begins with two dashes, counts as a start. "--help" and
// "--version" do not, and neither does a word such as "status".
bool startsHelper(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return true;
  const std::string& first = arguments[0];
  return first.starts_with("--") && first != "--help" && first != "--version";
}

int noHelper(std::ostream& err) {
  err << "ambrix-helper: no helper is running\n";
  return 1;
}

// Status 2 is for a mistyped command line; status 1 is for a command that was understood but did
// not go through.
int usage(std::ostream& err, const std::string& text) {
  err << "ambrix-helper: " << text << "\n";
  return 2;
}

// Returns once the helper has answered. A refusal comes out of request() as an exception, so there
// is no result to check.
void act(ControlClient& client, Action action, std::optional<bool> enabled = std::nullopt) {
  nlohmann::json body = {{"name", control::actionName(action)}};
  if (enabled) body["enabled"] = *enabled;
  client.request(control::type::action, std::move(body));
}

std::string onOff(bool value) { return value ? "on" : "off"; }

}  // namespace

std::string statusText(const control::InterfaceState& state) {
  const HelperSnapshot& s = state.snapshot;
  std::string out;
  const auto header = views::headerOf(s);
  out += "Ambrix Helper " + s.version + " on " + s.macName + ": " + header.status + " (" +
         control::stateText(state.state) + ")\n";
  // The line appears only when there is a problem to show.
  if (auto card = views::problemCardOf(s, state.desktop))
    out += "! " + card->title + ": " + card->detail + " " + card->hint + "\n";
  out += "\n" + std::string(views::devicesHeading) + "\n";
  const auto devices = views::deviceRowsOf(state);
  if (devices.empty()) out += "  " + std::string(views::noDevicesTitle) + "\n";
  // "Connected" wins over the row's detail; a row with neither shows just the name.
  for (const auto& row : devices)
    out += "  " + row.name + (row.connected ? "  Connected" : row.detail ? "  " + *row.detail : std::string()) + "\n";
  out += "\n" + views::forDesktop(views::thisMacHeading, state.desktop) + "\n";
  // A value wins over a button label. A row with neither prints its title alone, except "Windows
  // and menus", which is matched by its exact title here, so renaming that row elsewhere would
  // lose its "Not allowed".
  for (const auto& row : views::macRowsOf(state)) {
    out += "  " + row.title;
    if (row.value) out += ": " + *row.value;
    else if (row.button) out += " (" + row.button->accessibilityLabel + ")";
    else if (row.title == "Windows and menus") out += ": Not allowed";
    out += "\n";
  }
  out += "  Sound: " + std::string(state.soundAllowed ? "Allowed" : "Not allowed") + "\n";
  out += "  Start at login: " + onOff(s.startsAtLogin) + "\n";
  return out;
}

// Whether the session is interactive depends on standard input alone, because that is where the
// reset question reads its answer.
std::optional<int> runControlCommand(const std::vector<std::string>& arguments) {
  return runControlCommand(arguments, control::defaultSocketPath(),
                           CommandStreams{std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) != 0});
}

std::optional<int> runControlCommand(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& socketPath, CommandStreams io) {
  if (startsHelper(arguments)) {
    // A second helper leaves at once; the running one shows its pairing card when it can.
    auto client = ControlClient::connect(socketPath);
    // Nobody answers, so this copy may become the helper.
    if (!client) return std::nullopt;
    if (InterfaceLauncher::displayPresent()) {
      try {
        client->request(control::type::show, {{"window", "pairing"}});
      } catch (const std::exception&) {
        // The running helper stays as it is; this copy still leaves quietly.
      }
    }
    io.err << "ambrix-helper: already running (process " << client->helperPID() << ")\n";
    return 0;
  }
  const std::string& command = arguments[0];
  // Other words are left to the caller instead of being reported as mistakes.
  if (!commands.contains(command)) return std::nullopt;
  const std::vector<std::string> options(arguments.begin() + 1, arguments.end());

  // The options first, so that a typing mistake is reported the same with or without a helper.
  bool json = false, showKey = false, urlOnly = false, yes = false;
  // Empty means not given yet, which is different from "off"; a second on or off is then reported
  // as an unknown option.
  std::optional<bool> loginChoice;
  // The starting value also marks that no other window has been chosen: after "show panel", one
  // more name is a usage error.
  std::string window = "pairing";
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& option = options[i];
    if (command == "status" && option == "--json") json = true;
    else if (command == "pairing" && option == "--show-key") showKey = true;
    else if (command == "pairing" && option == "--url") urlOnly = true;
    else if (command == "pairing" && option == "--simulated-desktop") {
      // Names the desktop for the stored key's card when no helper runs; a running helper's
      // card is its own desktop's.
      if (i + 1 < options.size() && options[i + 1].rfind("--", 0) != 0) ++i;
    }
    else if (command == "reset-pairing" && (option == "--yes" || option == "-y")) yes = true;
    else if (command == "start-at-login" && !loginChoice && (option == "on" || option == "off"))
      loginChoice = option == "on";
    else if (command == "show" && window == "pairing" && control::windowNamed(option)) window = option;
    else return usage(io.err, "“" + command + "” has no option “" + option + "”");
  }
  if (command == "start-at-login" && !loginChoice) return usage(io.err, "start-at-login needs on or off");

  auto client = ControlClient::connect(socketPath);
  if (!client) {
    if (command == "pairing") return std::nullopt;  // the stored key's card, as without a helper
    return noHelper(io.err);
  }
  try {
    if (command == "status") {
      auto state = control::decodeState(client->request(control::type::status).body);
      if (json) io.out << control::encodeState(state).dump(2) << "\n";
      else io.out << statusText(state) << "  Status icon: "
                  << (client->interfaces() > 0 ? "shown" : "not shown (no display, or the interface is starting)")
                  << "\n";
      return 0;
    }
    if (command == "pairing") {
      auto info = control::decodePairing(client->request(control::type::pairing).body);
      // Prints the bare text and nothing else, so it can be piped. It wins over --show-key, and
      // the key is then not even requested.
      if (urlOnly) {
        io.out << info.qrText << "\n";
        return 0;
      }
      std::optional<std::string> key;
      // The key travels in an answer of its own and is asked for only with --show-key.
      if (showKey) key = client->request(control::type::showKey).body.value("text", std::string());
      io.out << PairingCard::render(info, key);
      return 0;
    }
    if (command == "reset-pairing") {
      if (!yes) {
        // Without a terminal there is nobody to ask, so the reset needs an explicit --yes.
        if (!io.interactive) {
          io.err << "ambrix-helper: reset-pairing asks first; run it on a terminal or add --yes\n";
          return 1;
        }
        io.out << views::resetTitle << " " << views::resetMessage << " [y/N] " << std::flush;
        std::string answer;
        // End of input counts as no. Only "y", "Y" and "yes" go on; "YES" changes nothing.
        if (!std::getline(io.in, answer) || (answer != "y" && answer != "Y" && answer != "yes")) {
          io.out << "Nothing changed.\n";
          return 1;
        }
      }
      act(*client, Action::resetPairing);
      // Asked after the action has been answered, since that answer has no body and an earlier
      // request would bring the old check code.
      auto info = control::decodePairing(client->request(control::type::pairing).body);
      io.out << "Pairing reset. The new check code is " << info.fingerprint << ".\n";
      return 0;
    }
    if (command == "restore-windows") {
      act(*client, Action::restoreWindows);
      return 0;
    }
    if (command == "lift-curtain") {
      act(*client, Action::liftCurtain);
      return 0;
    }
    if (command == "start-at-login") {
      act(*client, Action::setStartsAtLogin, *loginChoice);
      // The action's answer says only that the request was handled, so the state is read back to
      // see whether the setting really changed.
      auto state = control::decodeState(client->request(control::type::status).body);
      if (state.snapshot.startsAtLogin != *loginChoice) {
        io.err << "ambrix-helper: start at login could not be turned " << onOff(*loginChoice)
               << "; it is " << onOff(state.snapshot.startsAtLogin) << " (the helper's log says why)\n";
        return 1;
      }
      io.out << "Start at login is " << onOff(*loginChoice) << ".\n";
      return 0;
    }
    if (command == "quit") {
      try {
        act(*client, Action::quit);
      } catch (const control::ControlError&) {
        // A refusal means the helper is still there, so it must get past the catch below and end
        // in status 1.
        throw;
      } catch (const std::exception&) {
        // The helper may end before its answer leaves; a closed connection is its way of saying done.
      }
      return 0;
    }
    if (command == "show") {
      auto answer = client->request(control::type::show, {{"window", window}});
      // An answer without the field counts as not shown.
      if (!answer.body.value("shown", false)) {
        io.err << "ambrix-helper: the helper has no interface running (no display?); it opens the window when "
                  "one starts\n";
        return 1;
      }
      return 0;
    }
  } catch (const std::exception& error) {
    // Refusals, timeouts, lost connections and answers that cannot be decoded all end here.
    io.err << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }
  // Each command above returns from its own branch; a name added to the set without a branch would
  // fall through to here.
  return std::nullopt;
}

}  // namespace ambrix
