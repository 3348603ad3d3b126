#pragma once
// The Keychain in the desktop's Secret Service (GNOME Keyring, KeePassXC, KWallet's service)
// through libsecret: one item per service and account, in the default collection, under the
// schema "app.ambrix.helper.Keychain" with the attributes "service" and "account".
//
// It wraps a fallback Keychain (the key file) and never loses a key to a missing service:
// - Where the service is absent, its keyring locked, or it does not answer within the time
//   limit or refuses a write, the fallback is the store, and one log line says why (again only
//   after the service has worked in between). A locked keyring is never unlocked: unlocking
//   would put a prompt on the screen and block until someone answers it.
// - An item found in the fallback while the service works is moved into the service (the
//   fallback's copy is deleted, and its file removed once it holds nothing). The fallback is
//   only ever written while the service does not work, so its item is the newer one and
//   replaces whatever the service holds.
// - An item in the service is never copied into the fallback.
//
// Every call returns within about the time limit (twice it for an add, which looks before it
// writes): the library's calls run asynchronously on a thread of this object's own, and a call
// that runs out of time is cancelled. After a call has run out of time the service is left
// alone for a minute, so a hung service costs one wait, not one per call. Safe to call from any
// thread; calls are served one at a time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "AmbrixHelper/platform/Keychain.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"

namespace ambrix {

struct SecretServiceOptions {
  // How long one call to the service may take.
  std::chrono::milliseconds timeLimit{1500};
  // How long the service is left alone after a call ran out of time.
  std::chrono::milliseconds holdOff{60000};
  // The fallback's file (FileKeychain's keychain.json): removed once the last item moved out.
  std::optional<std::filesystem::path> fallbackFile;
  // The label an item moved out of the fallback gets (the fallback does not give its label);
  // empty: the service and account.
  std::string migratedLabel;
};

// The Keychain described above, over `fallback`; `log` gets the lines about the fallback.
std::shared_ptr<Keychain> makeSecretServiceKeychain(std::shared_ptr<Keychain> fallback,
                                                    std::shared_ptr<SystemLog> log,
                                                    SecretServiceOptions options = {});

}  // namespace ambrix
