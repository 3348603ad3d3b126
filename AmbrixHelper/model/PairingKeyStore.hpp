#pragma once
// The pairing key's Keychain item: one generic-password item, account "pairing-key", under the
// helper's bundle identifier.

#include <optional>
#include <string_view>

#include "AmbrixHelper/platform/Keychain.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"
#include "link/pairing/PairingKey.hpp"

namespace ambrix {

namespace PairingKeyItem {
inline constexpr std::string_view service = "app.ambrix.helper";
inline constexpr std::string_view account = "pairing-key";
inline constexpr std::string_view label = "Ambrix Helper pairing key";
}  // namespace PairingKeyItem

// The stored key, or none: no item, any failure and data of another length all look alike.
std::optional<PairingKey> loadStoredKey(Keychain& keychain);

// Replaces the stored item with `key`. A failed add is logged with its status and the store's
// account of the problem ("Ambrix Helper: Keychain save failed (%d): <store and reason>") and
// otherwise ignored: the caller keeps using the key it holds. A store that refuses to be used
// is logged the same way and not written.
void storeKey(const PairingKey& key, Keychain& keychain, SystemLog& log);

}  // namespace ambrix
