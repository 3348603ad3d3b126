#pragma once
// The error record of the control link: what components throw and what an `error` reply carries.
// Its description (`what()`) is the user-facing `message`.

#include "link/records/Form.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace ambrix {

class LinkError : public std::exception {
 public:
  // Written on the link as the case name ("noSuchWindow").
  enum class Code : std::uint8_t {
    unsupportedVersion,
    badRequest,
    accessibilityDenied,
    displayFailed,
    noSuchDisplay,
    noSuchWindow,
    windowNotMovable,
    noFrontmostWindow,
    internalError,
    noSuchApp,
    menuChanged,
  };

  LinkError(Code code, std::string message) : code(code), message(std::move(message)) {}
  // An `internalError` without a message; what a reader fills in.
  LinkError() : LinkError(Code::internalError, {}) {}

  const char* what() const noexcept override { return message.c_str(); }

  // The raw text of a code; it equals the case name.
  static std::string_view textOf(Code code);
  // The code whose raw text is exactly `text` (case-sensitive); none for any other text.
  static std::optional<Code> codeFromText(std::string_view text);

  friend bool operator==(const LinkError& a, const LinkError& b) {
    return a.code == b.code && a.message == b.message;
  }

  Code code;
  std::string message;

  static constexpr auto jsonForm =
      form::form("LinkError", form::field("code", &LinkError::code), form::field("message", &LinkError::message));
};

}  // namespace ambrix
