// ambrix: a command-line device for Ambrix Helper. It pairs from the helper's pairing code,
// sends the control link's requests one per command or many in a session, and listens to the
// Mac's sound.

#include "device/CommandWords.hpp"
#include "device/DeviceCommand.hpp"
#include "device/Listen.hpp"
#include "device/PairingFile.hpp"
#include "device/Session.hpp"
#include "device/Usage.hpp"

#include "link/control/AmbrixLinkClient.hpp"
#include "link/control/LinkClientError.hpp"
#include "link/records/LinkError.hpp"
#include "link/pairing/PairingCode.hpp"
#include "link/pairing/PairingKey.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>


using namespace ambrix;
using namespace ambrix::device;

namespace {

constexpr auto connectTimeout = std::chrono::seconds(10);
// The host used when neither --host nor the pairing code names one.
constexpr const char* loopback = "127.0.0.1";

struct ProgramOptions {
  bool json = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> host;
  // The command and its own words.
  std::vector<std::string> words;
};

// Takes the program's own options from anywhere before "--"; everything else is the command.
ProgramOptions readProgramOptions(const std::vector<std::string>& arguments) {
  ProgramOptions options;
  bool passThrough = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (passThrough) {
      options.words.push_back(word);
    } else if (word == "--") {
      passThrough = true;
      // The "--" is kept among the words, so the command's own reader sees it too and can treat
      // what follows as plain arguments.
      options.words.push_back(word);
    } else if (word == "--json") {
      options.json = true;
    } else if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--host" || word.starts_with("--host=")) {
      if (options.host) throw UsageError("“--host” is given twice");
      std::string host;
      if (word == "--host") {
        if (i + 1 == arguments.size()) throw UsageError("“--host” needs a host name or address");
        // Moves past the value, so the loop does not take the host for a word of the command.
        host = arguments[++i];
      } else {
        // Skips the 7 characters of "--host=". Nothing after them gives an empty host, refused
        // below just like an empty separate word.
        host = word.substr(7);
      }
      if (host.empty()) throw UsageError("“--host” needs a host name or address");
      options.host = host;
    } else {
      options.words.push_back(word);
    }
  }
  return options;
}

// The command line wins over the pairing code, and the local machine is the last resort.
std::string hostFor(const ProgramOptions& options, const PairingCode& code) {
  if (options.host) return *options.host;
  return code.host.value_or(loopback);
}

// --host replaces only the host; port and key still come from the pairing code. The caller owns
// the connected client and receives whatever `connect` throws.
std::unique_ptr<AmbrixLinkClient> connectToHelper(const ProgramOptions& options,
                                                  const PairingCode& code) {
  auto client = std::make_unique<AmbrixLinkClient>(hostFor(options, code), code.port, code.key);
  client->connect(connectTimeout, ambrix::waitHere);
  return client;
}

// Works without contacting the helper: it parses the code, stores it and prints what was stored. A
// text that does not parse returns 1 before the file is touched, so an earlier pairing stays in
// place.
int pair(const ProgramOptions& options) {
  std::string text;
  if (options.words.size() > 1) {
    // A typed key may come as several words ("ABCD EFGH ..."); they are one code.
    for (std::size_t i = 1; i < options.words.size(); ++i)
      text += (i > 1 ? " " : "") + options.words[i];
  } else {
    // Read from standard input, which keeps the key out of the process list and shell history.
    if (::isatty(STDIN_FILENO)) std::cerr << "Paste the pairing URL or key, then press Return:\n";
    // Reads one line only. At the end of input the text stays empty and goes to the parser like
    // any other.
    std::getline(std::cin, text);
  }
  auto code = PairingCode::parse(text);
  if (!code) {
    std::cerr << "That is not a pairing code: give the pairing URL (ambrix://pair?…) or the "
                 "64-character key from Ambrix Helper’s pairing card.\n";
    return 1;
  }
  const auto path = PairingFile::defaultPath();
  // Stored before anything is reported: a failure here throws to `main`, and no success message
  // appears.
  PairingFile::store(path, *code);
  const std::string host = code->host.value_or(loopback);
  const std::string checkCode = fingerprint(code->key);
  if (options.json) {
    JsonForm::Json out{{"checkCode", checkCode}, {"host", host}, {"port", code->port}};
    // JSON leaves an unknown name out, whereas the text form below puts a general name in its
    // place.
    if (code->macName) out["macName"] = *code->macName;
    out["file"] = path.string();
    std::cout << jsonLine(out);
  } else {
    std::cout << "Paired with " << code->macName.value_or("Ambrix Helper") << " at " << host << ":"
              << code->port << ".\n"
              << "Check code: " << checkCode << "\n"
              << "Make sure the helper’s pairing card shows the same check code.\n";
  }
  return 0;
}

ListenOptions listenOptions(const ProgramOptions& options) {
  constexpr OptionSpec specs[] = {{"--seconds", true}, {"--wav", true}};
  const std::string command = "listen";
  // The first word is "listen" itself. `main` has made sure that there is one, so the span is not
  // empty.
  auto words = readCommandWords(std::span(options.words).subspan(1), specs, command);
  if (!words.positionals.empty()) {
    throw UsageError("“listen” does not take " + inQuotes(words.positionals[0]), command);
  }
  ListenOptions listen;
  listen.json = options.json;
  // At most 2678400 seconds, which is 31 days. Without the option the value stays absent, and
  // listening runs until a signal.
  if (auto seconds = words.value("--seconds"))
    listen.seconds = readPositive(*seconds, "number of seconds", 31 * 24 * 3600, command);
  if (auto wav = words.value("--wav")) {
    if (wav->empty()) throw UsageError("“--wav” needs a file name", command);
    listen.wav = *wav;
  }
  return listen;
}

// Needs at least one word, which `main` checks. The program's own commands are matched here and
// any other word goes to the device command parser. The result is the exit status; most failures
// leave as exceptions, which `main` turns into a message and a status.
int run(const ProgramOptions& options) {
  const std::string& command = options.words[0];
  if (command == "help") {
    std::cout << helpText();
    return 0;
  }
  if (command == "pair") return pair(options);
  if (command == "listen") {
    // The options are read before the pairing is loaded, so a mistake in them is reported even on
    // a device that is not paired.
    ListenOptions listen = listenOptions(options);
    PairingCode code = PairingFile::load(PairingFile::defaultPath());
    // No link client is created on this path: `runListen` has to block its signals before other
    // threads exist.
    return runListen(hostFor(options, code), code.key, listen);
  }
  if (command == "session") {
    if (options.words.size() > 1) {
      throw UsageError("“session” does not take " + inQuotes(options.words[1]), "session");
    }
    PairingCode code = PairingFile::load(PairingFile::defaultPath());
    auto client = connectToHelper(options, code);
    SessionOptions session;
    session.json = options.json;
    // Lines from a pipe or file get no prompt, which keeps the output to replies alone.
    session.prompt = ::isatty(STDIN_FILENO) != 0;
    int status = runSession(*client, std::cin, std::cout, session);
    // Reached whether the session ended by itself or lost its connection; the status is kept from
    // before.
    client->disconnect();
    return status;
  }
  // Read the whole command before connecting, so a mistake costs no connection.
  DeviceCommand deviceCommand = parseDeviceCommand(options.words);
  PairingCode code = PairingFile::load(PairingFile::defaultPath());
  auto client = connectToHelper(options, code);
  CommandOutput output = runDeviceCommand(*client, deviceCommand);
  // The reply is flushed before the connection is closed, so closing cannot delay it.
  std::cout << (options.json ? jsonLine(output.json) : output.text) << std::flush;
  // Skipped when the command throws; the client is then destroyed as the exception leaves this
  // function.
  client->disconnect();
  return 0;
}

// Status 2 sets a misread command line apart from a failed request, which gives 1. An error
// without a command gets the general synopsis.
int usageFailure(const UsageError& error) {
  std::cerr << "ambrix: " << error.what() << "\n" << usageLine(error.command()) << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe or connection shows up as a failed write, not as a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  ProgramOptions options;
  try {
    options = readProgramOptions(arguments);
  } catch (const UsageError& error) {
    return usageFailure(error);
  }
  // Tested before the check for a command, so `ambrix --help` works alone and without a pairing.
  // Help wins when --version is given as well.
  if (options.help) {
    std::cout << helpText();
    return 0;
  }
  if (options.version) {
    std::cout << "ambrix " << AMBRIX_VERSION << "\n";
    return 0;
  }
  if (options.words.empty()) {
    // No command has an empty name, so this prints the general synopsis.
    std::cerr << "ambrix: no command given\n" << usageLine("") << "\n";
    return 2;
  }
  try {
    return run(options);
  } catch (const UsageError& error) {
    // Usage errors also arise inside `run`, as commands read their own words there; caught here,
    // they keep status 2.
    return usageFailure(error);
  } catch (const LinkError& error) {
    // These errors carry their text in `message`. They go to standard error as plain text even
    // with --json, which leaves standard output to replies.
    std::cerr << error.message << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
  }
  // Both handlers that only print end up here.
  return 1;
}
