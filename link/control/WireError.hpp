#pragma once
// Failures of the control-link frame codec. They carry no user-facing text; their description
// (`what()`) names the case and its value: tooLarge(2000000), unknownType("zoom").

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ambrix {

class WireError : public std::runtime_error {
 public:
  enum class Code : std::uint8_t { tooLarge, unknownType };

  // An envelope or length field above the frame limit; -1 for a stream that ends short.
  static WireError tooLarge(std::int64_t length);
  // A received type name that no request or reply has.
  static WireError unknownType(std::string typeName);

  Code code() const { return code_; }
  // The offending length of `tooLarge`, else 0.
  std::int64_t length() const { return length_; }
  // The unknown type name of `unknownType`, else empty.
  const std::string& typeName() const { return typeName_; }
  std::string description() const { return what(); }

  friend bool operator==(const WireError& a, const WireError& b) {
    return a.code_ == b.code_ && a.length_ == b.length_ && a.typeName_ == b.typeName_;
  }

 private:
  WireError(Code code, std::int64_t length, std::string typeName, const std::string& what)
      : std::runtime_error(what), code_(code), length_(length), typeName_(std::move(typeName)) {}

  Code code_;
  std::int64_t length_;
  std::string typeName_;
};

}  // namespace ambrix
