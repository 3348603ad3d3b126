/*
 * Runs a read, split, parse, send and write loop over one open connection. A line that cannot be
 * read or a request that is refused costs only an error message, and the loop goes on; a closed or
 * missing connection ends it. The client's disconnect callback sets a shared flag, which the loop
 * consults only to word the error of a request that found no connection.
 */
#include "device/Session.hpp"

#include "device/CommandWords.hpp"
#include "device/DeviceCommand.hpp"
#include "device/Usage.hpp"

#include "link/control/LinkClientError.hpp"
#include "link/records/LinkError.hpp"

#include <atomic>
#include <istream>
#include <memory>
#include <ostream>

namespace ambrix::device {
namespace {

using Json = JsonForm::Json;

// `linkError` is passed only for errors that carry a link code; the code appears in the JSON form
// alone, while the text form shows just the message.
void writeError(std::ostream& out, const SessionOptions& options, const std::string& message,
                const LinkError* linkError = nullptr) {
  if (options.json) {
    Json error{{"message", message}};
    if (linkError) error = Json{{"code", LinkError::textOf(linkError->code)}, {"message", message}};
    out << jsonLine(Json{{"error", std::move(error)}});
  } else {
    out << "error: " << message << "\n";
  }
}

}  // namespace

int runSession(AmbrixLinkClient& client, std::istream& in, std::ostream& out,
               const SessionOptions& options) {
  // Shared with the client's queue, which may report the loss after this function returned.
  auto lost = std::make_shared<std::atomic<bool>>(false);
  // Set before the first read, so a loss during the wait for input is recorded. It does not
  // interrupt that wait: the session ends when the next request fails.
  client.setOnDisconnect([lost](std::exception_ptr) { lost->store(true); });
  std::string line;
  while (true) {
    if (options.prompt) out << "ambrix> " << std::flush;
    if (!std::getline(in, line)) break;
    std::vector<std::string> words;
    try {
      words = splitLine(line);
    } catch (const UsageError& error) {
      writeError(out, options, error.what());
      out.flush();
      continue;
    }
    if (words.empty() || words[0].starts_with("#")) continue;
    // Only the bare word ends the session; with further words the line goes to the command parser
    // like any other.
    if (words[0] == "exit" && words.size() == 1) break;
    if (words[0] == "help" && words.size() == 1) {
      out << sessionHelpText() << std::flush;
      continue;
    }
    try {
      // Parsing comes first, so a malformed request sends nothing.
      DeviceCommand command = parseDeviceCommand(words);
      CommandOutput output = runDeviceCommand(client, command);
      if (options.json) {
        out << jsonLine(output.json);
      } else {
        out << output.text;
      }
    } catch (const UsageError& error) {
      // An error tied to a command shows that command's usage; one without a command points to the
      // list instead.
      std::string message = error.what();
      message += error.command().empty() ? " (“help” lists the commands)"
                                         : " (" + usageLine(error.command()) + ")";
      writeError(out, options, message);
    } catch (const LinkError& error) {
      writeError(out, options, error.message, &error);
    } catch (const LinkClientError& error) {
      const bool ended = error.code() == LinkClientError::Code::closed ||
                         error.code() == LinkClientError::Code::notConnected;
      // A request after the helper left finds no connection; say what happened to it.
      writeError(out, options, ended && lost->load() ? LinkClientError::closed().what() : error.what());
      // Other client errors leave the session running.
      if (ended) {
        out.flush();
        return 1;
      }
    } catch (const std::exception& error) {
      writeError(out, options, error.what());
    }
    // The branches above that skip this line flush for themselves, because a script on a pipe
    // waits for the answer before it sends more.
    out.flush();
  }
  return 0;
}

}  // namespace ambrix::device
