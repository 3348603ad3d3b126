/*
 * Pins the format of control messages in both directions: the exact bytes and JSON text that are
 * written, the texts that are read, and the exception each refusal raises. A frame is a four-byte
 * length followed by a JSON envelope. Wire::encode produces both parts while Wire::decode takes
 * the envelope alone, so tests cut off the first four bytes between the two calls. Refusals come
 * in two main kinds, JsonFormError for JSON that cannot be read or written and WireError for an
 * unknown type name or an oversized envelope, and the tests keep them apart. One shared list of
 * sample messages feeds both the round-trip test and the type-name test.
 */
#include "link/control/Wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <variant>

using namespace ambrix;

namespace {

// Converts char by char, so a char such as '\xff' becomes the byte 255 whether or not plain char
// is signed. A literal passed as const char* ends at its first zero character, so texts here
// cannot contain one.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Drops the four length bytes, so a comparison with this text says nothing about the header; other
// tests check that.
std::string envelopeOf(const Message& message) {
  auto frame = Wire::encode(message);
  return std::string(frame.begin() + 4, frame.end());
}

Message decodeText(std::string_view text) { return Wire::decode(bytesOf(text)); }

// Display 1 is the main one and higher ids are virtual. Each display starts where the one before
// it ends: id 2 has its frame at x 1512 and its framebuffer at x 3024. The id must be at least 1,
// because id - 1 is unsigned and would wrap for 0.
DisplayInfo display(std::uint32_t id) {
  return DisplayInfo{id, "Display " + std::to_string(id), id == 1, id > 1, Rect(1512.0 * (id - 1), 0, 1512, 982),
                     Size{3024, 1964}, 2, Rect(3024.0 * (id - 1), 0, 3024, 1964)};
}

// Every request and reply case with a representative payload.
std::vector<Message> everyCase() {
  // These samples leave some optional fields unset and fill others, so the round trip covers both
  // forms. The second window in the replies has the fields filled the other way round.
  const AppTarget target{321, "com.example.app"};
  const WindowInfo window{17, "Finder", std::nullopt, "Downloads", Rect(10, 20, 300.5, 400), 2};
  const MenuNode item{"Save", true, std::nullopt, MenuShortcut{"S", MenuModifiers::command}, false, std::nullopt, false};
  // A new kind of request must be added here by hand, otherwise the tests that loop over this list
  // pass without ever seeing it. ListLayouts appears twice because its display id is optional.
  std::vector<Request> requests = {
      Request::Hello{Hello{"2.0", "iPhone15,2", Size{393, 852}, 3, Orientation::portrait}},
      Request::CreateDisplay{DisplayRequest{1194, 834, 2}},
      Request::ResizeDisplay{9, DisplayRequest{834, 1194, 2}},
      Request::RemoveDisplay{9},
      Request::MoveWindow{MoveWindow{17, 9, true}},
      Request::BringFrontmostHere{9, false},
      Request::BringUsualWindows{9},
      Request::ListLayouts{},
      Request::ListLayouts{9},
      Request::ForgetLayout{"com.example.app"},
      Request::SetCurtain{true},
      Request::GetAppIcons{{"a", "b"}},
      Request::ActivateApp{ActivateApp{target, 9, true}},
      Request::HideApp{target},
      Request::QuitApp{AppTarget{5, std::nullopt}},
      Request::ReadMenuBar{MenuBarRequest{2, 321}},
      Request::PerformMenuItem{MenuItemPath{321, {MenuStep{0, "File"}, MenuStep{3, "Save"}}}},
      Request::ListWindows{},
      Request::RestoreWindows{},
      Request::Ping{},
      Request::ListApps{},
  };
  // The same holds for new replies. The icon data includes 250, a byte above 127, and the menu bar
  // nests one node inside another to exercise recursion.
  std::vector<Reply> replies = {
      Reply::HelloReply{HelloReply{"0.1", "Mac", true, {display(1), display(2)},
                                   std::vector<std::string>{"windowLayouts", "curtain"}, true}},
      Reply::Display{display(3)},
      Reply::Windows{{window, WindowInfo{18, "Mail", "com.apple.mail", "", Rect(0, 0, 1, 1), std::nullopt}}},
      Reply::Window{window},
      Reply::Error{LinkError(LinkError::Code::menuChanged, "The menu changed.")},
      Reply::Layouts{{LayoutSummary{"com.x", "X", false, true}}},
      Reply::Curtain{CurtainStatus{true, 3}},
      Reply::Apps{{MacApp{321, "App", "com.example.app", "321", true, false}}},
      Reply::AppIcons{{AppIcon{"321", {1, 2, 3, 250}}}},
      Reply::MenuBar{MenuBarSnapshot{321, "App", std::nullopt,
                                     {MenuNode{"File", true, std::nullopt, std::nullopt, false,
                                               std::vector<MenuNode>{item}, false}}}},
      Reply::Done{},
      Reply::Pong{},
  };
  // The ids run on across both lists, so the 21 requests get 0 to 20 and the 12 replies get 21 to
  // 32. Each message therefore carries its own id through the round trip.
  std::vector<Message> messages;
  std::uint32_t id = 0;
  for (auto& request : requests) messages.push_back(Message{1, id++, request});
  for (auto& reply : replies) messages.push_back(Message{1, id++, reply});
  return messages;
}

}  // namespace

TEST(Wire, PingIsTheExactFrame) {
  const std::string envelope = R"({"v":1,"id":7,"type":"ping"})";
  // 0x1C is 28, the length of the envelope text. The header does not count its own four bytes, so
  // the whole frame has 28 + 4 = 32.
  std::vector<std::uint8_t> expected = {0, 0, 0, 0x1C};
  expected.insert(expected.end(), envelope.begin(), envelope.end());
  EXPECT_EQ(Wire::encode(Message{1, 7, Request::Ping{}}), expected);
  EXPECT_EQ(expected.size(), 32u);

  auto pong = Wire::encode(Message{1, 7, Reply::Pong{}});
  EXPECT_EQ(std::string(pong.begin() + 4, pong.end()), R"({"v":1,"id":7,"type":"pong"})");
  // The length is read from the header alone, before any of the body is needed. "pong" is as long
  // as "ping", hence 28 again.
  EXPECT_EQ(Wire::frameLength(std::span(pong).first(4)), 28);
}

TEST(Wire, WritesTheEnvelopes) {
  // Whole strings are compared, so the order of the keys matters as well as their values. Unset
  // optional fields are left out rather than written as null: HideApp without a bundle id writes
  // only the pid. ListLayouts without a display still writes an empty body object, while Done
  // writes no body key at all. The slash in "a/b" stays unescaped, and 4294967295 checks that the
  // largest 32-bit id is not written as a negative number.
  const std::pair<Message, const char*> cases[] = {
      {Message{1, 9, Reply(LinkError(LinkError::Code::badRequest, "Expected a request."))},
       R"({"v":1,"id":9,"type":"error","body":{"code":"badRequest","message":"Expected a request."}})"},
      {Message{1, 3, Request::ListLayouts{}}, R"({"v":1,"id":3,"type":"listLayouts","body":{}})"},
      {Message{1, 3, Request::ListLayouts{5}}, R"({"v":1,"id":3,"type":"listLayouts","body":{"displayID":5}})"},
      {Message{1, 4, Request::ResizeDisplay{5, DisplayRequest{800, 600, 2}}},
       R"({"v":1,"id":4,"type":"resizeDisplay","body":{"displayID":5,"size":{"width":800,"height":600,"scale":2}}})"},
      {Message{1, 4, Request::BringFrontmostHere{5, true}},
       R"({"v":1,"id":4,"type":"bringFrontmostHere","body":{"displayID":5,"fit":true}})"},
      {Message{1, 4, Request::RemoveDisplay{4294967295u}},
       R"({"v":1,"id":4,"type":"removeDisplay","body":{"displayID":4294967295}})"},
      {Message{1, 4, Request::GetAppIcons{{}}}, R"({"v":1,"id":4,"type":"getAppIcons","body":{"keys":[]}})"},
      {Message{1, 4, Request::SetCurtain{false}}, R"({"v":1,"id":4,"type":"setCurtain","body":{"on":false}})"},
      {Message{1, 4, Request::ForgetLayout{"a/b"}}, R"({"v":1,"id":4,"type":"forgetLayout","body":{"bundleID":"a/b"}})"},
      {Message{1, 4, Request::HideApp{AppTarget{8, std::nullopt}}}, R"({"v":1,"id":4,"type":"hideApp","body":{"pid":8}})"},
      {Message{-3, 4294967295u, Reply::Windows{}}, R"({"v":-3,"id":4294967295,"type":"windows","body":[]})"},
      {Message{1, 2, Reply::Display{DisplayInfo{}}},
       R"({"v":1,"id":2,"type":"displayInfo","body":{"id":0,"name":"","isMain":false,"isVirtual":false,)"
       R"("frame":[[0,0],[0,0]],"pixelSize":[0,0],"scale":0,"framebufferRect":[[0,0],[0,0]]}})"},
      {Message{1, 2, Reply::Done{}}, R"({"v":1,"id":2,"type":"done"})"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(envelopeOf(message), text);
}

TEST(Wire, EveryCaseRoundTrips) {
  for (const Message& message : everyCase()) {
    auto frame = Wire::encode(message);
    // An ASSERT ends the test at the first wrong length, so later messages go unchecked until that
    // one is mended.
    ASSERT_EQ(Wire::frameLength(std::span(frame).first(4)), static_cast<std::int64_t>(frame.size() - 4));
    EXPECT_EQ(Wire::decode(std::span(frame).subspan(4)), message) << std::string(frame.begin() + 4, frame.end());
  }
}

// An envelope has no field that says whether it is a request or a reply, so the type name alone
// must decide it. A name used on both sides would leave decode unable to tell which one was sent.
TEST(Wire, NoRequestSharesATypeNameWithAReply) {
  std::set<std::string> requestNames, replyNames;
  for (const Message& message : everyCase()) {
    // The name is taken from the encoded text, so the test sees what is really sent and not the
    // C++ case name.
    auto envelope = JsonForm::parse(envelopeOf(message));
    (message.isRequest() ? requestNames : replyNames).insert(envelope["type"].get<std::string>());
  }
  for (const std::string& name : requestNames) EXPECT_EQ(replyNames.count(name), 0u) << name;
}

// Reading is more lenient than writing. For listLayouts a missing body, a null body and an empty
// object all mean that no display was given. Types without a body ignore whatever body arrives,
// unknown keys are skipped, and keys may come in any order. Whole numbers may be spelled 1.0 or
// 7e0, and decode passes on a v of 2 or even the lowest 64-bit value as it was read.
TEST(Wire, DecodesWhatOtherWritersMayProduce) {
  const std::pair<const char*, Message> cases[] = {
      {R"({"v":1,"id":3,"type":"listLayouts"})", Message{1, 3, Request::ListLayouts{}}},
      {R"({"v":1,"id":3,"type":"listLayouts","body":null})", Message{1, 3, Request::ListLayouts{}}},
      {R"({"v":1,"id":3,"type":"listLayouts","body":{}})", Message{1, 3, Request::ListLayouts{}}},
      {R"({"v":1,"id":3,"type":"listLayouts","body":{"displayID":5}})", Message{1, 3, Request::ListLayouts{5}}},
      {R"({"v":1,"id":3,"type":"ping","body":{"x":1}})", Message{1, 3, Request::Ping{}}},
      {R"({"v":1,"id":3,"type":"done","body":"anything"})", Message{1, 3, Reply::Done{}}},
      {R"({"v":2,"id":3,"type":"ping"})", Message{2, 3, Request::Ping{}}},
      {R"({"type":"pong","extra":[1,{"a":null}],"id":4294967295,"v":-9223372036854775808})",
       Message{std::numeric_limits<std::int64_t>::min(), 4294967295u, Reply::Pong{}}},
      {" {\n\t\"v\" : 1.0 , \"id\" : 7e0 , \"type\" : \"ping\" } ", Message{1, 7, Request::Ping{}}},
      {R"({"v":1,"id":1,"type":"forgetLayout","body":{"bundleID":"com\/example"}})",
       Message{1, 1, Request::ForgetLayout{"com/example"}}},
      {R"({"v":1,"id":1,"type":"removeDisplay","body":{"displayID":8,"size":null}})",
       Message{1, 1, Request::RemoveDisplay{8}}},
      {R"({"v":1,"id":1,"type":"error","body":{"message":"Expected a request.","code":"badRequest"}})",
       Message{1, 1, Reply(LinkError(LinkError::Code::badRequest, "Expected a request."))}},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(decodeText(text), message) << text;
}

TEST(Wire, UnknownTypeNamesAreReportedWithTheName) {
  // Names must match exactly, including case and trailing spaces. "display" fails although there
  // is a Reply::Display, because that reply is called displayInfo in the envelope.
  for (const char* name : {"zoom", "Ping", "display", "PING", "", "hello "}) {
    std::string text = std::string(R"({"v":1,"id":3,"type":")") + name + R"("})";
    try {
      decodeText(text);
      // Reached only if decoding did not throw. An exception of another type is not caught below
      // and fails the test as well.
      ADD_FAILURE() << "decoded " << text;
    } catch (const WireError& error) {
      EXPECT_EQ(error, WireError::unknownType(name));
    }
  }
}

// These all give JsonFormError, even where the type name is known and only its body is wrong. The
// numbers sit just past their ranges: 9223372036854775808 is one more than a signed 64-bit integer
// holds, and 4294967296 one more than an unsigned 32-bit one. moveWindow refuses the null body
// that listLayouts accepts, because its fields are required. Enumerated words are case-sensitive,
// so "Portrait" fails. In the last text \xc3 starts a two-byte UTF-8 character that never gets its
// second byte.
TEST(Wire, RejectsUnreadableEnvelopes) {
  const char* cases[] = {
      "",
      "not json",
      R"({"v":1,"id":3,"type":"ping")",
      R"([{"v":1,"id":3,"type":"ping"}])",
      R"("ping")",
      R"({"id":3,"type":"ping"})",
      R"({"v":1,"type":"ping"})",
      R"({"v":1,"id":3})",
      R"({"v":null,"id":3,"type":"ping"})",
      R"({"v":"1","id":3,"type":"ping"})",
      R"({"v":1.5,"id":3,"type":"ping"})",
      R"({"v":9223372036854775808,"id":3,"type":"ping"})",
      R"({"v":1,"id":4294967296,"type":"ping"})",
      R"({"v":1,"id":-1,"type":"ping"})",
      R"({"v":1,"id":"3","type":"ping"})",
      R"({"v":1,"id":3,"type":7})",
      R"({"v":1,"id":3,"type":null})",
      R"({"v":1,"id":3,"type":"moveWindow"})",
      R"({"v":1,"id":3,"type":"moveWindow","body":null})",
      R"({"v":1,"id":3,"type":"moveWindow","body":[]})",
      R"({"v":1,"id":3,"type":"moveWindow","body":{"windowID":1,"displayID":2}})",
      R"({"v":1,"id":3,"type":"listLayouts","body":{"displayID":-5}})",
      R"({"v":1,"id":3,"type":"listLayouts","body":[5]})",
      R"({"v":1,"id":3,"type":"resizeDisplay","body":{"displayID":1,"width":1,"height":1,"scale":1}})",
      R"({"v":1,"id":3,"type":"getAppIcons","body":{"keys":"a"}})",
      R"({"v":1,"id":3,"type":"setCurtain","body":{"on":"true"}})",
      R"({"v":1,"id":3,"type":"windows","body":{}})",
      R"({"v":1,"id":3,"type":"windows","body":[{"id":1}]})",
      R"({"v":1,"id":3,"type":"error","body":{"code":"NoSuchWindow","message":""}})",
      R"({"v":1,"id":3,"type":"hello","body":{"appVersion":"1","deviceModel":"d","screenSize":[1,2],)"
      R"("screenScale":2,"orientation":"Portrait"}})",
      "{\"v\":1,\"id\":3,\"type\":\"forgetLayout\",\"body\":{\"bundleID\":\"\xc3\"}}",
  };
  for (const char* text : cases) EXPECT_THROW(decodeText(text), JsonFormError) << text;
}

TEST(Wire, FrameLengthIsBigEndianAndLimited) {
  // The first byte is the most significant: {0, 0, 1, 2} is 1 × 256 + 2 = 258. The limit of
  // 1048576 itself is still accepted.
  const std::pair<std::array<std::uint8_t, 4>, std::int64_t> good[] = {
      {{0, 0, 0, 0}, 0}, {{0, 0, 1, 2}, 258}, {{0, 0x10, 0, 0}, 1048576}, {{0, 0x0F, 0xFF, 0xFF}, 1048575}};
  for (const auto& [header, length] : good) EXPECT_EQ(Wire::frameLength(header), length);

  // The first header is one byte over the limit. Four 0xFF bytes must come out as 4294967295 and
  // not as -1, which is why lengths are held in 64 bits. {1, 0, 0, 0} shows that the top byte is
  // not ignored.
  const std::pair<std::array<std::uint8_t, 4>, std::int64_t> bad[] = {
      {{0, 0x10, 0, 1}, 1048577}, {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295}, {{1, 0, 0, 0}, 16777216}};
  for (const auto& [header, length] : bad) {
    try {
      Wire::frameLength(header);
      ADD_FAILURE() << length;
    } catch (const WireError& error) {
      EXPECT_EQ(error, WireError::tooLarge(length));
    }
  }
  // A header of any size but four is a mistake by the caller and not bad input from the peer, so
  // it gives std::invalid_argument instead of a WireError. Callers must cut the span with
  // first(4), as the tests above do.
  const std::uint8_t five[5] = {0, 0, 0, 0, 0};
  EXPECT_THROW(Wire::frameLength(std::span(five).first(3)), std::invalid_argument);
  EXPECT_THROW(Wire::frameLength(five), std::invalid_argument);
}

TEST(Wire, EncodeLimitsTheEnvelopeSize) {
  // {"v":1,"id":0,"type":"forgetLayout","body":{"bundleID":""}} is 60 bytes without the text.
  const std::size_t overhead = std::string(R"({"v":1,"id":0,"type":"forgetLayout","body":{"bundleID":""}})").size();
  // Each 'x' takes one byte and needs no escaping, so the envelope comes out exactly
  // envelopeLength bytes long. The argument must not be smaller than overhead, since the unsigned
  // subtraction would wrap.
  auto withText = [&](std::size_t envelopeLength) {
    return Message{1, 0, Request::ForgetLayout{std::string(envelopeLength - overhead, 'x')}};
  };
  auto frame = Wire::encode(withText(1048576));
  // The limit applies to the envelope alone. The largest allowed frame is four bytes longer,
  // 1048580 in all.
  EXPECT_EQ(frame.size(), 4u + 1048576u);
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin(), frame.begin() + 4)), (std::vector<std::uint8_t>{0, 0x10, 0, 0}));
  EXPECT_EQ(Wire::decode(std::span(frame).subspan(4)), withText(1048576));
  try {
    Wire::encode(withText(1048577));
    ADD_FAILURE() << "encoded an envelope over the limit";
  } catch (const WireError& error) {
    // The error carries the length of the envelope without its header, the same number a reader
    // would find in the header.
    EXPECT_EQ(error, WireError::tooLarge(1048577));
  }
}

TEST(Wire, EncodeFailsOnValuesJsonCannotCarry) {
  // JSON has no way to write NaN, and the byte 0xFE occurs in no valid UTF-8 text. Such values,
  // and the null rectangle, make encode throw, so no frame comes back that the other side could
  // not read.
  const double nan = std::nan("");
  EXPECT_THROW(Wire::encode(Message{1, 1, Request::CreateDisplay{DisplayRequest{nan, 1, 1}}}), JsonFormError);
  EXPECT_THROW(Wire::encode(Message{1, 1, Reply::Window{WindowInfo{.frame = Rect::null()}}}), JsonFormError);
  EXPECT_THROW(Wire::encode(Message{1, 1, Request::ForgetLayout{"\xfe"}}), JsonFormError);
}

TEST(Wire, RepliesQuotingBytesThatAreNotUtf8StillEncode) {
  // The server answers an unreadable frame with the reader's error, which quotes the raw bytes.
  const std::vector<std::uint8_t> frameBodies[] = {{0xA2}, bytesOf("{\"v\":1,\xff"), bytesOf("\xc3(")};
  // Each body breaks UTF-8 in its own way: 0xA2 is a continuation byte with nothing before it,
  // 0xFF is never valid, and 0xC3 is followed by "(" instead of a continuation byte.
  for (const auto& body : frameBodies) {
    std::string why;
    try {
      Wire::decode(body);
      ADD_FAILURE() << "decoded";
    } catch (const JsonFormError& error) {
      why = error.what();
    }
    // The message now contains whatever bytes the reader quoted, so encode has to repair them for
    // the error to reach the peer.
    const Message answer{1, 0, Reply(LinkError(LinkError::Code::badRequest, "Unreadable message: " + why))};
    std::vector<std::uint8_t> frame;
    // This must stop the test on failure, because frame would stay empty and subspan(4) below
    // needs at least four bytes.
    ASSERT_NO_THROW(frame = Wire::encode(answer)) << why;
    const Message read = Wire::decode(std::span(frame).subspan(4));
    const auto* error = read.reply()->as<Reply::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->error.message.starts_with("Unreadable message: ")) << error->error.message;
    // EF BF BD is U+FFFD in UTF-8. Finding it shows that a bad byte was replaced and not silently
    // dropped.
    EXPECT_NE(error->error.message.find("\xEF\xBF\xBD"), std::string::npos) << error->error.message;
  }
  // Any reply text: each bad byte becomes U+FFFD; a request's own text is still refused.
  EXPECT_EQ(envelopeOf(Message{1, 2, Reply::Layouts{{LayoutSummary{"a\xff" "b", "\xc3", false, true}}}}),
            "{\"v\":1,\"id\":2,\"type\":\"layouts\",\"body\":[{\"bundleID\":\"a\xEF\xBF\xBD" "b\",\"appName\":\"\xEF\xBF\xBD\","
            "\"isRunning\":false,\"fitsDisplay\":true}]}");
  // The literal is split because a hex escape takes in all hex digits that follow it, so "\xffb"
  // would be read as a single escape.
  EXPECT_THROW(Wire::encode(Message{1, 2, Request::HideApp{AppTarget{1, "a\xff" "b"}}}), JsonFormError);
}

TEST(WireError, DescriptionsAndEquality) {
  EXPECT_STREQ(WireError::tooLarge(2000000).what(), "tooLarge(2000000)");
  // The factory stores the number unchecked, so a negative length is kept and printed as it is.
  EXPECT_EQ(WireError::tooLarge(-1).description(), "tooLarge(-1)");
  EXPECT_STREQ(WireError::unknownType("zoom").what(), "unknownType(\"zoom\")");
  EXPECT_EQ(WireError::unknownType("zoom").typeName(), "zoom");
  EXPECT_EQ(WireError::tooLarge(5).length(), 5);
  EXPECT_EQ(WireError::tooLarge(5), WireError::tooLarge(5));
  EXPECT_FALSE(WireError::tooLarge(5) == WireError::tooLarge(6));
  EXPECT_FALSE(WireError::unknownType("a") == WireError::unknownType("b"));
  // The kind of error takes part in the comparison, so errors of different kinds are never equal
  // here, whatever values they carry.
  EXPECT_FALSE(WireError::unknownType("") == WireError::tooLarge(0));
}

TEST(Wire, RecoversTheIdOfAnUnreadableEnvelope) {
  // recoverID needs only a complete JSON object with a usable id, so it succeeds where decode
  // fails on an unknown type or a missing field. The id follows the same rules as in decode: 42.0
  // counts as 42, while 4.5, "42" and values outside 32 bits give none. Zero is a real id and must
  // not be confused with no result. Text that breaks off gives none even though the number is
  // already visible.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {R"({"v":1,"id":42,"type":"zoom"})", 42},
      {R"({"id":0})", 0},
      {R"({"id":4294967295,"type":"moveWindow"})", 4294967295u},
      {R"({"id":42.0})", 42},
      {R"({"id":"42"})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":4294967296})", std::nullopt},
      {R"({"id":4.5})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"v":1})", std::nullopt},
      {R"([{"id":42}])", std::nullopt},
      {R"({"id":42)", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(Wire::recoverID(bytesOf(text)), id) << text;
}
