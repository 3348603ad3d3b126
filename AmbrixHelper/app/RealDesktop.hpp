#pragma once
// What the real (X11) desktop adds to its own adapters: apps' menus from the accessibility bus
// (AT-SPI), the computer's sound and its speaker mute from the sound server (PulseAudio or
// PipeWire's pulse server), and the key in the Secret Service over the key file. The X11
// adapters know none of these: this is the one place they meet.
//
// Each degrades on its own, saying so in one log line: without an accessibility bus apps show
// no menu bar; without a sound server the capture cannot start (and says so as the capture
// does when it has no access); without a Secret Service the key stays in the key file. Families
// this build lacks (their libraries were missing) are noted the same way.

#include <memory>
#include <string>
#include <vector>

#include "AmbrixHelper/platform/Keychain.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"
#include "AmbrixHelper/platform/x11/X11Platform.hpp"

namespace ambrix {

class FileKeychain;

// Puts menus and sound into an opened desktop; what is missing goes to its notes.
void addDesktopServices(x11::X11Desktop& desktop);

// The Keychain of the real desktop over the key file: the Secret Service's, which takes the
// key out of the file once it works.
std::shared_ptr<Keychain> desktopKeychain(std::shared_ptr<FileKeychain> keyFile, std::shared_ptr<SystemLog> log);

}  // namespace ambrix
