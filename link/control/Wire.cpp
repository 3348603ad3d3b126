/*
 * Turns messages into length-prefixed JSON frames and back. The alternatives of the request and
 * reply variants drive both directions: compile-time tables hold their type names and, at the same
 * positions, functions that read a body into that case. On the receiving side frameLength judges
 * the header, decode reads the envelope that follows it, and recoverID pulls out just the id of an
 * envelope that decode rejected. The functions share only constant tables, so calls do not depend
 * on one another.
 */
#include "link/control/Wire.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace ambrix::Wire {
namespace {

using JsonForm::Json;

[[noreturn]] void fail(const std::string& why) { throw JsonFormError(why); }

std::string quoted(std::string_view key) {
  std::string text;
  text.reserve(key.size() + 2);
  text.append(1, '"').append(key).append(1, '"');
  return text;
}

template <class Variant>
struct Cases;
template <class... Alternatives>
struct Cases<std::variant<Alternatives...>> {
  // The names stand in the variant's own order, so a position here is also the alternative's
  // index; decode relies on that to pick the reader.
  static constexpr std::array<std::string_view, sizeof...(Alternatives)> names = {Alternatives::wireName...};
};

constexpr auto requestNames = Cases<Request::Value>::names;
constexpr auto replyNames = Cases<Reply::Value>::names;

constexpr bool allDistinct() {
  std::array<std::string_view, requestNames.size() + replyNames.size()> all{};
  std::size_t count = 0;
  for (auto name : requestNames) all[count++] = name;
  for (auto name : replyNames) all[count++] = name;
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (all[i] == all[j]) return false;
  return true;
}
// decode searches the requests first, so a reply sharing a request's name could never be received.
static_assert(allDistinct(), "every request and reply needs a type name of its own");

// --- bodies --------------------------------------------------------------------------------

// The body of a case; null for a case without one.
template <class Case>
Json bodyOf(const Case& payload) {
  constexpr auto body = Case::wireBody;
  using Body = std::remove_cvref_t<decltype(body)>;
  if constexpr (std::is_same_v<Body, form::NoBody>) {
    return nullptr;
  } else if constexpr (form::IsWholeBody<Body>::value) {
    // A whole body is one member written bare, not under a key of its own.
    return JsonForm::toJson(payload.*body.member);
  } else {
    static_assert(form::keysDistinct(body), "a key given twice");
    return JsonForm::detail::objectOf(payload, body);
  }
}

// A case from its body (null when the envelope has none). A required body that fails to read
// names "body" in the error.
template <class Case>
Case caseOf(const Json* body) {
  constexpr auto wireBody = Case::wireBody;
  using Body = std::remove_cvref_t<decltype(wireBody)>;
  // Value-initialized, because a body that may be left out returns this object untouched.
  Case payload{};
  if constexpr (!std::is_same_v<Body, form::NoBody>) {
    // A missing body and an explicit null count as the same thing.
    if (!body || body->is_null()) {
      if constexpr (form::mayBeLeftOut<Body>) return payload;
      fail("missing key \"body\"");
    }
    try {
      JsonForm::detail::ReadContext context;
      if constexpr (form::IsWholeBody<Body>::value) {
        using Member = std::remove_cvref_t<decltype(payload.*wireBody.member)>;
        payload.*wireBody.member = JsonForm::detail::read<Member>(*body, context);
      } else {
        JsonForm::detail::readObject(*body, payload, wireBody, context);
      }
    } catch (const JsonFormError& error) {
      JsonForm::detail::failAt("body", error);
    }
  }
  return payload;
}

template <class Payload, std::size_t... Index>
constexpr auto readersOf(std::index_sequence<Index...>) {
  using Value = decltype(Payload::value);
  // One captureless lambda per alternative, each converted to a plain function pointer, lets an
  // index known only at run time choose a type fixed at compile time.
  return std::array<Payload (*)(const Json*), sizeof...(Index)>{
      [](const Json* body) { return Payload(caseOf<std::variant_alternative_t<Index, Value>>(body)); }...};
}

template <class Payload>
constexpr auto readers = readersOf<Payload>(std::make_index_sequence<std::variant_size_v<decltype(Payload::value)>>());

const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  // The pointer leads into the object itself, so it is good only while that object lives and is
  // not changed.
  return found == object.end() ? nullptr : &*found;
}

// Reports an absent key, a non-number and an unusable number as separate errors. For the 32-bit
// id, 4294967295 is the last value accepted; -1, 1.5 and 4294967296 reach the third error.
template <std::integral Int>
Int envelopeInteger(const Json& envelope, std::string_view key) {
  const Json* value = member(envelope, key);
  if (!value) fail(std::string("missing key ") + quoted(key));
  if (!value->is_number()) fail(quoted(key) + ": not a number");
  auto number = JsonForm::wholeNumberOf<Int>(*value);
  if (!number) fail(quoted(key) + ": not a whole number in the field's range");
  return *number;
}

}  // namespace

std::vector<std::uint8_t> encode(const Message& message) {
  Json envelope = Json::object();
  envelope["v"] = message.version;
  envelope["id"] = message.id;
  const bool isReply = message.isReply();
  std::visit(
      [&](const auto& payload) {
        std::visit(
            [&](const auto& payload) {
              using Case = std::remove_cvref_t<decltype(payload)>;
              envelope["type"] = Case::wireName;
              Json body = bodyOf(payload);
              // A null body leaves the key out altogether, which caseOf reads the same way as a
              // null.
              if (!body.is_null()) envelope["body"] = std::move(body);
            },
            payload.value);
      },
      message.payload);

  // The text is finished before any frame byte is written, because the header counts its encoded
  // bytes, not its characters. Passing the limit check below also means the length fits the 32-bit
  // header.
  std::string text =
      JsonForm::serialize(envelope, isReply ? JsonForm::BadText::replace : JsonForm::BadText::refuse);
  if (text.size() > static_cast<std::size_t>(maxFrameLength))
    throw WireError::tooLarge(static_cast<std::int64_t>(text.size()));

  std::vector<std::uint8_t> frame;
  frame.reserve(headerLength + text.size());
  auto length = static_cast<std::uint32_t>(text.size());
  // Most significant byte first: a length of 300 is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

std::int64_t frameLength(std::span<const std::uint8_t> header) {
  if (header.size() != headerLength) throw std::invalid_argument("a frame header is exactly 4 bytes");
  std::int64_t length = 0;
  // Reverses the shifts in encode, so 00 00 01 2C gives 300. The 64-bit sum keeps a header of FF
  // FF FF FF at 4294967295, which the limit then refuses, instead of turning negative.
  for (std::uint8_t byte : header) length = (length << 8) | byte;
  if (length > maxFrameLength) throw WireError::tooLarge(length);
  return length;
}

Message decode(std::span<const std::uint8_t> envelopeBytes) {
  Json envelope = JsonForm::parse(envelopeBytes);
  if (!envelope.is_object()) fail("the envelope is not a JSON object");

  Message message;
  message.version = envelopeInteger<std::int64_t>(envelope, "v");
  message.id = envelopeInteger<std::uint32_t>(envelope, "id");
  const Json* type = member(envelope, "type");
  if (!type) fail("missing key \"type\"");
  if (!type->is_string()) fail("\"type\": not a string");
  // Refers to the string inside the envelope, which outlives both searches.
  const auto& name = type->get_ref<const std::string&>();
  // May be null here; whether that is an error depends on the case, so caseOf decides.
  const Json* body = member(envelope, "body");

  for (std::size_t index = 0; index < requestNames.size(); ++index) {
    if (requestNames[index] == name) {
      message.payload = readers<Request>[index](body);
      return message;
    }
  }
  for (std::size_t index = 0; index < replyNames.size(); ++index) {
    if (replyNames[index] == name) {
      message.payload = readers<Reply>[index](body);
      return message;
    }
  }
  throw WireError::unknownType(name);
}

std::optional<std::uint32_t> recoverID(std::span<const std::uint8_t> envelope) noexcept {
  try {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // ends at the next test.
    Json json = Json::parse(envelope.begin(), envelope.end(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const Json* id = member(json, "id");
    if (!id) return std::nullopt;
    return JsonForm::wholeNumberOf<std::uint32_t>(*id);
  } catch (...) {
    // Only allocation can fail here; an unanswerable id is then the safe answer.
    return std::nullopt;
  }
}

}  // namespace ambrix::Wire
