/*
 * Keeps the pairing key in the Keychain between runs. Saving is a delete followed by an add, and
 * loading looks up the same service and account, so both must go on using the PairingKeyItem
 * constants.
 */
#include "AmbrixHelper/model/PairingKeyStore.hpp"

#include <string>

namespace ambrix {

std::optional<PairingKey> loadStoredKey(Keychain& keychain) {
  KeychainLookup found =
      keychain.copyData(std::string(PairingKeyItem::service), std::string(PairingKeyItem::account));
  if (found.status != KeychainStatus::success || !found.data) return std::nullopt;
  return PairingKey::fromBytes(*found.data);
}

void storeKey(const PairingKey& key, Keychain& keychain, SystemLog& log) {
  const std::string service(PairingKeyItem::service), account(PairingKeyItem::account);
  // Shared by both failure paths; the colon and the text after it are left out when the store has
  // no problem to tell of.
  auto failed = [&](int status) {
    const std::string problem = keychain.problem();
    log.write("Ambrix Helper: Keychain save failed (" + std::to_string(status) + ")" +
              (problem.empty() ? "" : ": " + problem));
  };
  // A store that must not be used is not written at all, not even by the delete.
  if (int removed = keychain.deleteItems(service, account); removed == KeychainStatus::refused) {
    failed(removed);
    return;
  }
  // Reached after any delete result but a refusal, so only the add's status decides whether a
  // failure is logged.
  int status = keychain.add(KeychainItem{service, account, {key.bytes().begin(), key.bytes().end()},
                                         std::string(PairingKeyItem::label),
                                         KeychainAccessibility::afterFirstUnlockThisDeviceOnly});
  if (status != KeychainStatus::success) failed(status);
}

}  // namespace ambrix
