/*
 * Builds each audio-link error with its code and user-facing text; both forms of
 * `connectionFailed` end in the string one, so they share its wording.
 */
#include "link/audio/AudioLinkClientError.hpp"

#include "link/control/LinkClientError.hpp"

namespace ambrix {

AudioLinkClientError AudioLinkClientError::connectionFailed(std::string reason) {
  // Built before `reason` is moved from below; "timed out" gives "Could not reach Mac sound: timed
  // out".
  std::string text = "Could not reach Mac sound: " + reason;
  return AudioLinkClientError(Code::connectionFailed, std::move(reason), std::move(text));
}

AudioLinkClientError AudioLinkClientError::connectionFailed(const std::error_code& error) {
  return connectionFailed(networkErrorReason(error));
}

AudioLinkClientError AudioLinkClientError::closed() {
  return AudioLinkClientError(Code::closed, {}, "The Mac sound connection closed.");
}

AudioLinkClientError AudioLinkClientError::silent() {
  return AudioLinkClientError(Code::silent, {}, "The Mac stopped sending sound.");
}

}  // namespace ambrix
