/*
 * Checks the control protocol from both ends: states and pairing details are encoded, decoded and
 * compared, and damaged input must end in a ControlError. A frame is four length bytes and a JSON
 * envelope with v, type, id and body. encodeFrame builds it, FrameReader cuts it out of a byte
 * stream, decodeBody opens the envelope, and decodeState or decodePairing reads the body. The
 * tests mostly take these layers one by one, so a failure points to one of them.
 */
#include "AmbrixHelper/interface/control/ControlMessage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ambrix::control {
namespace {

using namespace std::chrono_literals;

// lastSeen holds one text for each paired device, in the same order; in the encoded body the text
// sits inside the device's entry as lastSeenText.
InterfaceState sampleState() {
  InterfaceState state;
  auto& s = state.snapshot;
  s.macName = "Studio “Mini”";
  s.connectedDevices = {"iPad13,4"};
  s.pairedDevices = {{"iPad13,4", Date(1'700'000'000s)}, {"iPhone15,2", Date(1'690'000'000s)}};
  s.tailscaleAddress = "100.101.102.103";
  s.displays = {"1194×834 pt, Retina"};
  s.movedWindowCount = 3;
  s.canMoveWindows = true;
  s.version = "1.2.3";
  s.curtainOn = true;
  state.state = HelperSnapshot::State::connected;
  state.lastSeen = {"Last seen just now", "Last seen 2 weeks ago"};
  state.soundAllowed = true;
  state.desktop = Desktop::x11;
  return state;
}

std::string frameBody(const Message& message) {
  auto frame = encodeFrame(message);
  // Skips the four length bytes, since decodeBody takes the JSON text alone.
  return std::string(frame.begin() + 4, frame.end());
}

TEST(ControlMessageTest, StateAndPairingSurviveTheWire) {
  const auto state = sampleState();
  EXPECT_EQ(decodeState(decodeBody(frameBody({type::state, 0, encodeState(state)})).body), state);
  auto bare = state;
  // The second state turns the optional fields round: no address, but a listener problem.
  bare.snapshot.tailscaleAddress.reset();
  bare.snapshot.listenerProblem = "Cannot listen on 127.0.0.1: Address in use";
  bare.state = HelperSnapshot::State::problem;
  bare.desktop = Desktop::simulatedMac;
  EXPECT_EQ(decodeState(encodeState(bare)), bare);

  const PairingInfo info{"Studio", std::nullopt, 5960, "AB12-CD34", "ambrix://pair?v=1&key=abc", 2};
  EXPECT_EQ(decodePairing(encodePairing(info)), info);
}

TEST(ControlMessageTest, FramesCarryABigEndianLengthAndTheEnvelope) {
  const auto frame = encodeFrame({"status", 7, nlohmann::json::object()});
  // The first byte is widened before its shift, since an int shifted by 24 could reach the sign
  // bit; the other bytes stay below 2^24.
  const std::size_t length = (std::size_t(frame[0]) << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
  ASSERT_EQ(length, frame.size() - 4);
  const auto envelope = nlohmann::json::parse(std::string(frame.begin() + 4, frame.end()));
  EXPECT_EQ(envelope, (nlohmann::json{{"v", 1}, {"type", "status"}, {"id", 7}, {"body", nlohmann::json::object()}}));
}

TEST(ControlMessageTest, MalformedEnvelopesAreRefusedWithAReason) {
  // A type that is not a string gets the same reason as a missing one. The last text has matching
  // brackets, but the byte 0xff occurs nowhere in UTF-8, so the parser refuses it.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "The message is not JSON."},
      {"[1,2]", "The message is not a JSON object."},
      {R"({"type":"status","id":1})", "The message has no protocol version."},
      {R"({"v":2,"type":"status","id":1})", "Protocol version 2 is not supported; this helper speaks 1."},
      {R"({"v":1,"id":1})", "The message has no type."},
      {R"({"v":1,"type":5})", "The message has no type."},
      {R"({"v":1,"type":"status","id":"one"})", "The message id is not a whole number."},
      {R"({"v":1,"type":"status","id":1,"body":[]})", "The message body is not an object."},
      {"{\"v\":1,\"type\":\"\xff\"}", "The message is not JSON."},
  };
  for (const auto& [text, reason] : cases) {
    try {
      decodeBody(text);
      // Reached only when decodeBody returns; without it a text accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << text << " was accepted";
    } catch (const ControlError& error) {
      EXPECT_EQ(error.what(), reason) << text;
    }
  }
  // A missing id reads as 0 and a missing body as an empty object, so later decoding need not
  // handle null.
  const auto minimal = decodeBody(R"({"v":1,"type":"status"})");
  EXPECT_EQ(minimal.id, 0);
  EXPECT_TRUE(minimal.body.is_object());
}

TEST(ControlMessageTest, BodiesThatDoNotFitTheirTypeAreRefused) {
  auto good = encodeState(sampleState());
  for (const auto& [field, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"macName", 5},
           {"connectedDevices", "iPad"},
           {"pairedDevices", nlohmann::json::array({{{"name", "x"}, {"lastSeen", "yesterday"}, {"lastSeenText", ""}}})},
           {"pairedDevices", nlohmann::json::array({{{"name", "x"}, {"lastSeen", 1e300}, {"lastSeenText", ""}}})},
           {"movedWindowCount", -1},
           {"movedWindowCount", 1.5},
           {"movedWindowCount", 18446744073709551615ull},
           {"canMoveWindows", 1},
           {"state", "sleeping"},
           {"desktop", "wayland"},
       }) {
    // Each round starts from the good state again, so the one changed field accounts for the
    // throw.
    auto bad = good;
    bad[field] = value;
    EXPECT_THROW(decodeState(bad), ControlError) << field << " = " << value.dump();
  }
  auto missing = good;
  missing.erase("version");
  EXPECT_THROW(decodeState(missing), ControlError);

  auto pairing = encodePairing({"Studio", "100.1.2.3", 5960, "AB", "ambrix://x", 0});
  // Ports end at 65535; cut down to 16 bits, 70000 would turn into 4464 unnoticed.
  pairing["port"] = 70000;
  EXPECT_THROW(decodePairing(pairing), ControlError);
}

TEST(ControlMessageTest, TheReaderCutsFramesWhereverTheBytesBreak) {
  std::vector<std::uint8_t> stream;
  for (int i = 1; i <= 3; ++i) {
    auto frame = encodeFrame({"status", i, nlohmann::json::object()});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  FrameReader reader;
  std::vector<std::int64_t> ids;
  for (std::uint8_t byte : stream) {  // one byte at a time, the worst split there is
    reader.append(std::span(&byte, 1));
    while (auto body = reader.next()) ids.push_back(decodeBody(*body).id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(ControlMessageTest, AnOverlongLengthBreaksTheStreamForGood) {
  FrameReader reader;
  const std::uint8_t huge[] = {0x00, 0x10, 0x00, 0x01, '{'};  // 1 MiB + 1
  reader.append(std::span(huge));
  // One body byte has arrived, so next() has to refuse on the length alone instead of waiting for
  // the rest.
  EXPECT_THROW(reader.next(), ControlError);
  EXPECT_TRUE(reader.broken());
  // Even a well-formed frame is refused now: after a bad length nobody knows where the next frame
  // begins.
  auto frame = encodeFrame({"status", 1, nlohmann::json::object()});
  reader.append(std::span(frame));
  EXPECT_THROW(reader.next(), ControlError);
}

TEST(ControlMessageTest, NamesRoundTrip) {
  // Relies on the actions counting up from 0 without gaps and on relaunch being the last; one
  // added after it would go untested.
  for (int i = 0; i <= static_cast<int>(Action::relaunch); ++i)
    EXPECT_EQ(actionNamed(actionName(static_cast<Action>(i))), static_cast<Action>(i));
  for (auto window : {Window::pairing, Window::accessibility, Window::sound, Window::panel})
    EXPECT_EQ(windowNamed(windowName(window)), window);
  EXPECT_EQ(actionNamed("format-disk"), std::nullopt);
  EXPECT_EQ(windowNamed(""), std::nullopt);
}

}  // namespace
}  // namespace ambrix::control
