/*
 * Translates between AudioFrame values and their bytes on the link. encode() builds the body, as
 * JSON for the hello, format and status records and as fixed binary fields for audio packets, and
 * puts length and kind in front. A receiver works in two steps: frameLength() checks the 4 header
 * bytes, then decode() takes that many further bytes and dispatches on the kind. Faults in the
 * framing surface as AudioWireError and faults in a record as AudioJsonError. Key names and kind
 * numbers appear on both the writing and the reading side and must be changed together.
 */
#include "link/audio/AudioWire.hpp"

#include "common/Base64.hpp"
#include "link/records/WholeNumber.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace ambrix::AudioWire {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// --- writing -------------------------------------------------------------------------------

OrderedJson numberJson(double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) throw AudioJsonError("a sample rate that is not a finite number cannot be written");
  // Whole rates are written as integers, as a peer's JSON writer would ("sampleRate":48000).
  constexpr double exactLimit = 9007199254740992.0;  // 2^53
  // 48000.0 is written as 48000, while 44100.5 stays a floating-point number. The limit also keeps
  // the cast within the range of int64.
  if (value == std::trunc(value) && std::fabs(value) <= exactLimit) return static_cast<std::int64_t>(value);
  return value;
}

OrderedJson jsonOf(const AudioHello& hello) {
  // Made an array explicitly, so that an empty codec list is written as [] and not as null, which
  // helloOf() would refuse.
  OrderedJson codecs = OrderedJson::array();
  for (auto codec : hello.codecs) codecs.push_back(std::string(textOf(codec)));
  return {{"version", hello.version}, {"codecs", std::move(codecs)}, {"deviceModel", hello.deviceModel}};
}

OrderedJson jsonOf(const AudioStreamFormat& format) {
  // The cookie is arbitrary bytes, which a JSON string cannot hold directly, hence Base64.
  // formatOf() requires the key, so it is written for an empty cookie too.
  return {{"codec", std::string(textOf(format.codec))},
          {"sampleRate", numberJson(format.sampleRate)},
          {"channels", format.channels},
          {"framesPerPacket", format.framesPerPacket},
          {"magicCookie", Base64::encode(format.magicCookie)}};
}

OrderedJson jsonOf(const AudioServerStatus& status) {
  OrderedJson object = {{"state", std::string(textOf(status.state))}};
  // Without a message the key is left out altogether.
  if (status.message) object["message"] = *status.message;
  return object;
}

std::string dumped(const OrderedJson& json) {
  try {
    // Compact output with non-ASCII text left as UTF-8. In strict mode a string that is not valid
    // UTF-8, such as a damaged device model, throws instead of being altered.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    throw AudioJsonError(error.what());
  }
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Starts with the highest byte: 258 in 4 bytes shifts by 24, 16, 8 and 0 and gives 00 00 01 02.
  // Bits above the requested width are dropped.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// --- reading -------------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& why) { throw AudioJsonError(why); }

// The result refers into `object`, which has to outlive it.
const Json& member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) fail(std::string("missing \"") + key + "\"");
  return *found;
}

std::int64_t integerOf(const Json& value, const char* key) {
  // The reader both links share: whole numbers in any written form, nothing wrapped.
  if (auto number = wholeNumberOf<std::int64_t>(value)) return *number;
  fail(std::string("\"") + key + "\" is not a whole number in range");
}

double doubleOf(const Json& value, const char* key) {
  // Integers pass as well, so 48000 and 48000.0 read alike; a quoted "48000" does not.
  if (!value.is_number()) fail(std::string("\"") + key + "\" is not a number");
  double number = value.get<double>();
  if (!std::isfinite(number)) fail(std::string("\"") + key + "\" is not finite");
  return number;
}

const std::string& stringOf(const Json& value, const char* key) {
  if (!value.is_string()) fail(std::string("\"") + key + "\" is not a string");
  // A reference into `value`, not a copy.
  return value.get_ref<const std::string&>();
}

AudioWireCodec codecOf(const Json& value, const char* key) {
  auto codec = audioWireCodecFromText(stringOf(value, key));
  if (!codec) fail(std::string("unknown codec in \"") + key + "\"");
  return *codec;
}

Json parseObject(std::span<const std::uint8_t> bytes) {
  Json json;
  try {
    // The whole span must be a single JSON text, so an empty body or stray bytes after the object
    // fail here.
    json = Json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& error) {
    throw AudioJsonError(error.what());
  }
  // Valid JSON such as [1] gets this far; the record readers look up keys and need an object.
  if (!json.is_object()) fail("the body is not a JSON object");
  return json;
}

AudioHello helloOf(const Json& json) {
  AudioHello hello;
  hello.version = integerOf(member(json, "version"), "version");
  const Json& codecs = member(json, "codecs");
  if (!codecs.is_array()) fail("\"codecs\" is not an array");
  // One unknown codec name rejects the whole hello. Keys that are not looked up here are ignored,
  // and the version is read but not compared.
  for (const Json& codec : codecs) hello.codecs.push_back(codecOf(codec, "codecs"));
  hello.deviceModel = stringOf(member(json, "deviceModel"), "deviceModel");
  return hello;
}

// Checks that the values have the right type, not that they make sense: a channel count of 0
// passes here and is refused by the AudioPacketDecoder constructor.
AudioStreamFormat formatOf(const Json& json) {
  AudioStreamFormat format;
  format.codec = codecOf(member(json, "codec"), "codec");
  format.sampleRate = doubleOf(member(json, "sampleRate"), "sampleRate");
  format.channels = integerOf(member(json, "channels"), "channels");
  format.framesPerPacket = integerOf(member(json, "framesPerPacket"), "framesPerPacket");
  auto cookie = Base64::decode(stringOf(member(json, "magicCookie"), "magicCookie"));
  if (!cookie) fail("\"magicCookie\" is not Base64");
  format.magicCookie = std::move(*cookie);
  return format;
}

AudioServerStatus statusOf(const Json& json) {
  AudioServerStatus status;
  auto state = audioServerStateFromText(stringOf(member(json, "state"), "state"));
  if (!state) fail("unknown \"state\"");
  status.state = *state;
  // An explicit null counts as absent, as for any optional key.
  if (auto message = json.find("message"); message != json.end() && !message->is_null())
    status.message = stringOf(*message, "message");
  return status;
}

std::uint64_t readBigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  // The inverse of appendBigEndian(): 00 00 01 02 gives 258. Up to 8 bytes fit; with more, the
  // first ones would be shifted out.
  for (auto byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

std::vector<std::uint8_t> encode(const AudioFrame& frame) {
  std::vector<std::uint8_t> out;
  // This number goes out as the kind byte and has to agree with the case labels in decode().
  const auto kind = static_cast<std::uint8_t>(frame.kind());
  auto withBody = [&](std::size_t bodyLength, auto&& writeBody) {
    // The length field counts the kind byte but not itself. A 1920-byte audio payload has a
    // 1932-byte body, a length of 1933 and 1937 bytes in total. The limit is tested before the
    // first byte is written, and it leaves room for a payload of 65523 bytes.
    const auto length = static_cast<std::int64_t>(bodyLength) + 1;
    if (length > maxFrameLength) throw AudioWireError::tooLarge(length);
    out.reserve(4 + static_cast<std::size_t>(length));
    appendBigEndian(out, static_cast<std::uint64_t>(length), 4);
    out.push_back(kind);
    writeBody();
  };
  if (const auto* packet = frame.packet()) {
    withBody(12 + packet->payload.size(), [&] {
      appendBigEndian(out, packet->sequence, 4);
      appendBigEndian(out, packet->sampleTime, 8);
      out.insert(out.end(), packet->payload.begin(), packet->payload.end());
    });
  } else if (frame.isPing()) {
    withBody(0, [] {});
  } else {
    // The text is finished before the header is written, because the header needs its size in
    // bytes.
    std::string text;
    if (const auto* hello = frame.hello()) text = dumped(jsonOf(*hello));
    if (const auto* format = frame.format()) text = dumped(jsonOf(*format));
    if (const auto* status = frame.status()) text = dumped(jsonOf(*status));
    withBody(text.size(), [&] { out.insert(out.end(), text.begin(), text.end()); });
  }
  return out;
}

std::int64_t frameLength(std::span<const std::uint8_t> header) {
  if (header.size() != 4) throw AudioWireError::truncated();
  const auto length = static_cast<std::int64_t>(readBigEndian(header));
  // The kind byte is part of the count, so even a ping has length 1 and 0 cannot be a frame.
  if (length < 1) throw AudioWireError::truncated();
  if (length > maxFrameLength) throw AudioWireError::tooLarge(length);
  return length;
}

AudioFrame decode(std::span<const std::uint8_t> body) {
  if (body.empty()) throw AudioWireError::truncated();
  const std::uint8_t kind = body[0];
  const auto rest = body.subspan(1);
  switch (kind) {
    case 1: return helloOf(parseObject(rest));
    case 2: return formatOf(parseObject(rest));
    case 3: {
      // The sequence occupies bytes 0 to 3, the sample time bytes 4 to 11, and the payload the
      // rest. Exactly 12 bytes are accepted and give an empty payload.
      if (rest.size() < 12) throw AudioWireError::truncated();
      AudioPacket packet;
      packet.sequence = static_cast<std::uint32_t>(readBigEndian(rest.first(4)));
      packet.sampleTime = readBigEndian(rest.subspan(4, 8));
      packet.payload.assign(rest.begin() + 12, rest.end());
      return packet;
    }
    case 4: return statusOf(parseObject(rest));
    case 5: return AudioFrame::ping();
    default: throw AudioWireError::unknownKind(kind);
  }
}

}  // namespace ambrix::AudioWire
