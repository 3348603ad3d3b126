#pragma once
// The audio link's framing: a 4-byte big-endian length L, then L bytes of kind byte and body.
// Pure functions; every error is thrown to the caller, which ends the connection.

#include "link/audio/AudioFrame.hpp"
#include "link/audio/AudioWireError.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace ambrix::AudioWire {

// The audio protocol version this side speaks.
inline constexpr std::int64_t version = 1;
// TCP port of the audio link (the control link uses 5960).
inline constexpr std::uint16_t port = 5961;
// The largest allowed value of a frame's length field.
inline constexpr std::int64_t maxFrameLength = 65536;
// Bytes a packet frame adds to its payload: length, kind, sequence, sample time.
inline constexpr std::int64_t packetFrameOverhead = 17;

// The whole frame, header included. Throws `AudioWireError::tooLarge(L)` when L > 65536
// (nothing is produced), `AudioJsonError` when a record cannot be written as JSON.
std::vector<std::uint8_t> encode(const AudioFrame& frame);

// L from exactly 4 header bytes. Throws `truncated` for another byte count or L < 1,
// `tooLarge(L)` for L > 65536.
std::int64_t frameLength(std::span<const std::uint8_t> header);

// The frame from the L bytes after the header (kind byte first). Throws `truncated` for an empty
// argument or a packet body under 12 bytes, `unknownKind(kind)` for a kind outside 1 to 5, and
// `AudioJsonError` for a JSON body that does not decode. A ping's body is ignored.
AudioFrame decode(std::span<const std::uint8_t> body);

}  // namespace ambrix::AudioWire
