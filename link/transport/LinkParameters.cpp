/*
 * Fills in the two fields derived from the key; the others keep their defaults.
 */
#include "link/transport/LinkParameters.hpp"

namespace ambrix {

LinkParameters linkParameters(const PairingKey& key) {
  LinkParameters parameters;
  parameters.preSharedKey = preSharedKey(key);
  parameters.pskIdentity = pskIdentity(key);
  return parameters;
}

}  // namespace ambrix
