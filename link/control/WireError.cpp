/*
 * Builds the codec's two errors together with their descriptions.
 */
#include "link/control/WireError.hpp"

namespace ambrix {

WireError WireError::tooLarge(std::int64_t length) {
  return WireError(Code::tooLarge, length, {}, "tooLarge(" + std::to_string(length) + ")");
}

WireError WireError::unknownType(std::string typeName) {
  // Composed first, because the next line moves the name away.
  std::string what = "unknownType(\"" + typeName + "\")";
  return WireError(Code::unknownType, 0, std::move(typeName), what);
}

}  // namespace ambrix
