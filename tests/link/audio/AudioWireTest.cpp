/*
 * Checks the byte layout and the refusals of AudioWire. encode turns a record into a four-byte
 * big-endian length, a kind byte and a body; frameLength reads the length back, and decode takes
 * what follows the header. So the tests split a frame with first(4) and subspan(4) and hand the
 * pieces to those two. Framing faults come out as AudioWireError, while a JSON body or record that
 * cannot be read or written comes out as AudioJsonError. Kinds 1, 2 and 4 carry JSON, 3 is a
 * binary packet and 5 a ping.
 */
#include "link/audio/AudioWire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

using namespace ambrix;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The result starts at the kind byte, without the four length bytes, because that is the form
// decode takes.
Bytes withKind(std::uint8_t kind, std::string_view body) {
  Bytes out{kind};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Runs `call` and returns the AudioWireError it throws; fails the test when it throws nothing.
AudioWireError wireErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AudioWireError& error) {
    return error;
  }
  ADD_FAILURE() << "no AudioWireError";
  // Reached after the failure is already recorded, so returning truncated cannot make a test pass
  // where truncated is the expected error. Exceptions of other types are not caught here and leave
  // through the caller.
  return AudioWireError::truncated();
}

// The JSON body of an encoded frame (after the 4 header bytes and the kind byte).
nlohmann::json bodyJsonOf(const Bytes& frame) { return nlohmann::json::parse(frame.begin() + 5, frame.end()); }

}  // namespace

TEST(AudioWire, Constants) {
  EXPECT_EQ(AudioWire::version, 1);
  EXPECT_EQ(AudioWire::port, 5961);
  // The limit counts the kind byte and the body but not the four header bytes, so the largest
  // whole frame is 65540 bytes.
  EXPECT_EQ(AudioWire::maxFrameLength, 65536);
}

TEST(AudioWire, PingIsFiveFixedBytesAndIgnoresAnyBodyWhenRead) {
  EXPECT_EQ(AudioWire::encode(AudioFrame::ping()), (Bytes{0x00, 0x00, 0x00, 0x01, 0x05}));
  EXPECT_TRUE(AudioWire::decode(Bytes{0x05}).isPing());
  EXPECT_TRUE(AudioWire::decode(Bytes{0x05, 0xFF, 0x00, '{'}).isPing());
}

TEST(AudioWire, PacketHasTheBinaryLayout) {
  const AudioPacket packet{1, 480, {0xAA, 0xBB}};
  // The length 0x0F is 15: one kind byte, four for the packet's first number, eight for its second
  // and two of payload. 480 is 0x01E0, so the numbers go highest byte first.
  const Bytes expected{0x00, 0x00, 0x00, 0x0F, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xE0, 0xAA, 0xBB};
  const Bytes frame = AudioWire::encode(packet);
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(AudioWire::frameLength(std::span(frame).first(4)), 15);
  EXPECT_EQ(AudioWire::decode(std::span(frame).subspan(4)), AudioFrame(packet));

  // The widest numbers survive, and an empty payload is a valid packet.
  const AudioPacket extreme{0xFFFFFFFFu, 0xFEDCBA9876543210ull, {}};
  const Bytes extremeFrame = AudioWire::encode(extreme);
  // 4 header bytes, 1 kind byte, 4 + 8 bytes of numbers and no payload make 17.
  EXPECT_EQ(extremeFrame.size(), 17u);
  EXPECT_EQ(AudioWire::decode(std::span(extremeFrame).subspan(4)), AudioFrame(extreme));
}

TEST(AudioWire, PacketPayloadLimitIsExactly65523Bytes) {
  // 65536 less the 13 bytes of kind and numbers leaves 65523 for the payload.
  AudioPacket largest{7, 0, Bytes(65523, 0x5A)};
  const Bytes frame = AudioWire::encode(largest);
  ASSERT_EQ(frame.size(), 65540u);
  EXPECT_EQ(AudioWire::frameLength(std::span(frame).first(4)), 65536);
  EXPECT_EQ(AudioWire::decode(std::span(frame).subspan(4)), AudioFrame(largest));

  // One more byte gives 65524 + 13 = 65537, and the error reports that length, again without the
  // header.
  largest.payload.push_back(0);
  const auto error = wireErrorOf([&] { AudioWire::encode(largest); });
  EXPECT_EQ(error, AudioWireError::tooLarge(65537));
}

TEST(AudioWire, JsonRecordsWhoseTextIsTooLongAreRefused) {
  const AudioHello hello{1, {}, std::string(70000, 'x')};
  // The model text alone exceeds 65536 bytes. Just the code is compared, since the exact length
  // also depends on how the rest of the JSON is written.
  EXPECT_EQ(wireErrorOf([&] { AudioWire::encode(hello); }).code(), AudioWireError::Code::tooLarge);
}

TEST(AudioWire, FrameLengthChecksTheHeader) {
  struct Case {
    Bytes header;
    std::optional<std::int64_t> length;
    std::optional<AudioWireError> error;
  };
  // A length of 0 is truncated because a frame needs at least its kind byte. 0x00010001 is 65537,
  // one over the limit, and 0xFFFFFFFF must come out as 4294967295, where a signed 32-bit read
  // would give -1. The header must be exactly four bytes: three and five are both refused.
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x01}, 1, {}},
      {{0x00, 0x01, 0x00, 0x00}, 65536, {}},
      {{0x00, 0x00, 0x00, 0x00}, {}, AudioWireError::truncated()},
      {{0x00, 0x01, 0x00, 0x01}, {}, AudioWireError::tooLarge(65537)},
      {{0xFF, 0xFF, 0xFF, 0xFF}, {}, AudioWireError::tooLarge(4294967295)},
      {{0x00, 0x00, 0x01}, {}, AudioWireError::truncated()},
      {{0x00, 0x00, 0x00, 0x01, 0x05}, {}, AudioWireError::truncated()},
      {{}, {}, AudioWireError::truncated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    if (c.length) {
      EXPECT_EQ(AudioWire::frameLength(c.header), *c.length);
    } else {
      EXPECT_EQ(wireErrorOf([&] { AudioWire::frameLength(c.header); }), *c.error);
    }
  }
}

TEST(AudioWire, DecodeRefusesEmptyUnknownAndShortBodies) {
  // Kind 3 needs twelve bytes of numbers after it, so eleven are truncated, as is an empty body
  // with no kind at all. 0 and 6 lie just outside the kinds 1 to 5.
  const std::pair<Bytes, AudioWireError> cases[] = {
      {{}, AudioWireError::truncated()},
      {{0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, AudioWireError::truncated()},
      {{0x03}, AudioWireError::truncated()},
      {{0x06}, AudioWireError::unknownKind(6)},
      {{0x00}, AudioWireError::unknownKind(0)},
      {{0xFF, '{', '}'}, AudioWireError::unknownKind(255)},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(body));
    EXPECT_EQ(wireErrorOf([&] { AudioWire::decode(body); }), expected);
  }
  // Twelve bytes are a packet with an empty payload.
  const auto frame = AudioWire::decode(Bytes{0x03, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9});
  ASSERT_NE(frame.packet(), nullptr);
  EXPECT_EQ(*frame.packet(), (AudioPacket{2, 9, {}}));
}

TEST(AudioWire, JsonRecordsRoundTripWithTheirKeys) {
  const AudioHello hello{1, {AudioWireCodec::aacELD, AudioWireCodec::pcm16}, "iPad"};
  // The cookie bytes travel as base64: F8 E8 50 00 becomes +OhQAA==, which the key check below
  // expects.
  const AudioStreamFormat format{AudioWireCodec::aacELD, 48000, 2, 480, {0xF8, 0xE8, 0x50, 0x00}};
  const AudioStreamFormat oddRate{AudioWireCodec::pcm16, 22050.5, 1, 240, {}};
  // The curly quotes take several bytes each in UTF-8, so a length counted in characters would
  // fail the header check in the loop.
  const AudioServerStatus failed{AudioServerStatus::State::failed, "Sound capture stopped: “Mac” isn’t playing."};
  for (const AudioFrame& frame : {AudioFrame(hello), AudioFrame(format), AudioFrame(oddRate), AudioFrame(failed)}) {
    const Bytes bytes = AudioWire::encode(frame);
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(bytes[4], static_cast<std::uint8_t>(frame.kind()));
    EXPECT_EQ(AudioWire::frameLength(std::span(bytes).first(4)), static_cast<std::int64_t>(bytes.size() - 4));
    EXPECT_EQ(AudioWire::decode(std::span(bytes).subspan(4)), frame);
  }

  // Both sides are parsed before comparing, so key order and spacing do not matter.
  EXPECT_EQ(bodyJsonOf(AudioWire::encode(hello)),
            nlohmann::json::parse(R"({"version":1,"codecs":["aac-eld","pcm16"],"deviceModel":"iPad"})"));
  EXPECT_EQ(bodyJsonOf(AudioWire::encode(format)),
            nlohmann::json::parse(
                R"({"codec":"aac-eld","sampleRate":48000,"channels":2,"framesPerPacket":480,"magicCookie":"+OhQAA=="})"));
  EXPECT_EQ(bodyJsonOf(AudioWire::encode(failed))["state"], "failed");
}

TEST(AudioWire, StatusWithoutMessageLeavesTheKeyOut) {
  const AudioServerStatus starting{AudioServerStatus::State::starting, std::nullopt};
  const Bytes bytes = AudioWire::encode(starting);
  // Compared as raw text, so a null written for the absent message would show.
  EXPECT_EQ(std::string(bytes.begin() + 5, bytes.end()), R"({"state":"starting"})");
  EXPECT_EQ(AudioWire::decode(std::span(bytes).subspan(4)), AudioFrame(starting));
  // An empty message is a message, not an absent one.
  EXPECT_NE(AudioServerStatus(starting), (AudioServerStatus{AudioServerStatus::State::starting, ""}));
}

TEST(AudioWire, ReadsTheDocumentedExamplesAndIgnoresUnknownKeys) {
  const auto format = AudioWire::decode(withKind(
      2, R"({"codec":"pcm16","sampleRate":24000,"channels":2,"framesPerPacket":240,"magicCookie":"","extra":[1]})"));
  EXPECT_EQ(format, AudioFrame(AudioStreamFormat{AudioWireCodec::pcm16, 24000, 2, 240, {}}));

  const auto hello =
      AudioWire::decode(withKind(1, R"({"deviceModel":"iPhone","codecs":["pcm16"],"version":2,"build":"x"})"));
  EXPECT_EQ(hello, AudioFrame(AudioHello{2, {AudioWireCodec::pcm16}, "iPhone"}));

  for (const char* text : {R"({"state":"needsPermission","message":"Allow it."})", R"({"state":"streaming"})"}) {
    const auto status = AudioWire::decode(withKind(4, text));
    ASSERT_NE(status.status(), nullptr) << text;
  }
}

TEST(AudioWire, UndecodableJsonBodiesAreErrors) {
  // The bodies fail for different reasons: text that is not a JSON object, unknown or wrongly
  // cased names, wrong types, missing keys, numbers out of range, base64 of a bad length, and a
  // byte that is not UTF-8. Version 1.5 is refused here while 2.0 is accepted in the next test: a
  // fraction is an error, not something to round.
  const std::pair<std::uint8_t, const char*> cases[] = {
      {1, ""},
      {1, "not json"},
      {1, "[1,2]"},
      {1, R"({"version":1,"codecs":["aac-eld","opus"],"deviceModel":"iPad"})"},
      {1, R"({"version":1,"codecs":["AAC-ELD"],"deviceModel":"iPad"})"},
      {1, R"({"version":1,"codecs":"pcm16","deviceModel":"iPad"})"},
      {1, R"({"version":"1","codecs":[],"deviceModel":"iPad"})"},
      {1, R"({"version":1.5,"codecs":[],"deviceModel":"iPad"})"},
      {1, R"({"version":1,"codecs":[]})"},
      {1, R"({"version":1,"codecs":[],"deviceModel":7})"},
      // Above 2^63 - 1: out of range, not wrapped to -1 or -2.
      {1, R"({"version":18446744073709551615,"codecs":[],"deviceModel":"iPad"})"},
      {1, R"({"version":9223372036854775808,"codecs":[],"deviceModel":"iPad"})"},
      {2, R"({"codec":"pcm16","sampleRate":1,"channels":18446744073709551614,"framesPerPacket":240,"magicCookie":""})"},
      {2, R"({"codec":"mp3","sampleRate":1,"channels":2,"framesPerPacket":240,"magicCookie":""})"},
      {2, R"({"codec":"pcm16","sampleRate":"fast","channels":2,"framesPerPacket":240,"magicCookie":""})"},
      {2, R"({"codec":"pcm16","sampleRate":1,"channels":2,"framesPerPacket":240})"},
      {2, R"({"codec":"pcm16","sampleRate":1,"channels":2,"framesPerPacket":240,"magicCookie":"abc"})"},
      {2, R"({"codec":"pcm16","sampleRate":1,"channels":true,"framesPerPacket":240,"magicCookie":""})"},
      {4, R"({"state":"paused"})"},
      {4, R"({"message":"hi"})"},
      {4, R"({"state":"failed","message":3})"},
      {4, "{\"state\":\"failed\",\"message\":\"\xFF\"}"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(AudioWire::decode(withKind(kind, text)), AudioJsonError);
  }
}

TEST(AudioWire, WholeNumbersReadInEveryWrittenForm) {
  // Splices the number in as text, so that its written form reaches the parser unchanged. The
  // pointer from hello() refers into the temporary frame, so version is copied out within the same
  // expression.
  const auto hello = [](const char* version) {
    return AudioWire::decode(withKind(1, std::string(R"({"codecs":[],"deviceModel":"d","version":)") + version + "}"))
        .hello()
        ->version;
  };
  // A double cannot hold 2^63 - 1 and would round it to 2^63, so this passes just when the number
  // is read as an integer.
  EXPECT_EQ(hello("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(hello("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(hello("2.0"), 2);
  EXPECT_EQ(hello("2e0"), 2);
}

TEST(AudioWire, RecordsJsonCannotHoldAreNotWritten) {
  // JSON has no way to write NaN, so encode throws instead of sending a changed rate.
  const AudioStreamFormat nanRate{AudioWireCodec::pcm16, std::nan(""), 2, 240, {}};
  EXPECT_THROW(AudioWire::encode(nanRate), AudioJsonError);
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent.
  const AudioHello badText{1, {}, "\xC3"};
  EXPECT_THROW(AudioWire::encode(badText), AudioJsonError);
}
