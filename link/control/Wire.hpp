#pragma once
// The control link's frames: a 4-byte big-endian length L, then L bytes of JSON envelope
//   {"v": version, "id": id, "type": <the case's wireName>, "body": <as its wireBody says>}
// with "body" left out for cases without one (Message.hpp, Form.hpp). Pure functions; every
// failure is thrown.

#include "link/records/JsonForm.hpp"
#include "link/records/Message.hpp"
#include "link/control/WireError.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ambrix::Wire {

// The largest envelope a frame may carry (2^20 bytes); exactly this many is allowed.
inline constexpr std::int64_t maxFrameLength = 1048576;
// Bytes of the length header.
inline constexpr std::size_t headerLength = 4;

// The whole frame: header and envelope. Throws `WireError::tooLarge(n)` for an envelope of more
// than `maxFrameLength` bytes and `JsonFormError` for a value JSON cannot carry (a double that is
// not finite; in a request, text that is not UTF-8); nothing is produced then. A reply always
// carries its text: bytes that are not UTF-8 (a peer's bytes quoted in an error) are written
// as U+FFFD, so that answering can never fail on them.
std::vector<std::uint8_t> encode(const Message& message);

// L from the header. `header` must be exactly 4 bytes (std::invalid_argument otherwise: the caller
// reads exactly four). Throws `WireError::tooLarge(L)` when L > `maxFrameLength`.
std::int64_t frameLength(std::span<const std::uint8_t> header);

// The message from the L envelope bytes. Throws `WireError::unknownType(name)` for a type name not
// in the table (exact, case-sensitive) and `JsonFormError` for anything else unreadable: not JSON,
// not an object, "v", "id" or "type" missing or mistyped or out of range, a required body missing
// or not the case's record. The version is not checked here. A body of a case without payload is
// ignored; a labelled body whose fields are all optional may be left out (`listLayouts` without a
// body has no display).
Message decode(std::span<const std::uint8_t> envelope);

// The id of an envelope that failed to decode, for answering it: present when the bytes are a
// JSON object whose "id" is a whole number from 0 to 4294967295. Never throws.
std::optional<std::uint32_t> recoverID(std::span<const std::uint8_t> envelope) noexcept;

}  // namespace ambrix::Wire
