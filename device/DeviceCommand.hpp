#pragma once
// One request command of the program ("display create 1194 834", "move 5201 3 --fit"): reading
// its words into the request it sends (as its entry in the command table says), sending it
// through the link client, which checks the kind of the reply, and describing the reply,
// readably and as JSON.

#include "link/control/AmbrixLinkClient.hpp"
#include "link/records/JsonForm.hpp"
#include "link/records/Message.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ambrix::device {

struct DeviceCommand {
  // The command's name as its usage names it ("display create").
  std::string name;
  Request request;
  // Where `icons` writes its files.
  std::filesystem::path iconFolder = ".";
  // For activate, hide and quit without a bundle ID: the helper checks that the bundle matches
  // the process, so the bundle is taken from the app list first, as a device that listed the
  // apps would know it.
  bool bundleFromAppList = false;
};

struct CommandOutput {
  std::string text;  // ends with a line break
  JsonForm::Json json;
};

// The command in `words` (its name first). Throws UsageError.
DeviceCommand parseDeviceCommand(std::span<const std::string> words);

// One line of compact JSON with its line break; text that is not UTF-8 is replaced, not refused.
std::string jsonLine(const JsonForm::Json& json);

// What this device says in its hello: the program's version, "ambrix on <host name>" as its
// model and an iPad-sized landscape screen.
Hello deviceHello();
std::string deviceModel();

// Sends the command and describes the reply; `icons` also writes the PNG files. Throws the
// helper's LinkError, a LinkClientError, a JsonFormError for a request that cannot be written,
// or std::runtime_error when an icon cannot be written.
CommandOutput runDeviceCommand(AmbrixLinkClient& client, const DeviceCommand& command);

// The file name an icon key is saved under: the key itself with ".png" when it is a plain name
// (letters, digits, ".", "_", "-", not starting with "."), otherwise the key with every other
// character replaced by "_", shortened, plus a hash of the whole key, so that no key can name a
// path outside the folder and different keys keep different names.
std::string iconFileName(std::string_view key);

}  // namespace ambrix::device
