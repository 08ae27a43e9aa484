/*
 * Pins down the wire format from both sides: what encode and appendFrame write or refuse, and how
 * Decoder turns bytes back into messages. everyKind supplies valid samples, used one at a time for
 * the round trip and joined by stream for the buffering tests. header and u32 build bytes by hand,
 * so bad input does not lean on the encoder. A decoder is fed, then drained through next; a
 * failure sticks to it, so each malformed case gets a new one.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wire {
namespace {

using namespace std::string_literals;

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A refused message is recorded as a failure with checkMessage's reason, and the empty string
// returned then lets the calling test run on instead of reading an empty optional.
std::string frameOf(const Message& m) {
  auto bytes = encode(m);
  EXPECT_TRUE(bytes.has_value()) << checkMessage(m);
  return bytes ? asString(*bytes) : std::string();
}

// Big-endian length, then the type byte. The length counts the payload alone, without these five
// bytes: header(258, 0x20) gives 00 00 01 02 20.
std::string header(std::uint32_t length, std::uint8_t type) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(length >> 24);
  h[1] = static_cast<char>(length >> 16);
  h[2] = static_cast<char>(length >> 8);
  h[3] = static_cast<char>(length);
  h[4] = static_cast<char>(type);
  return h;
}

std::string u32(std::uint32_t v) { return header(v, 0).substr(0, 4); }

std::vector<Message> drain(Decoder& d) {
  std::vector<Message> out;
  while (auto m = d.next()) out.push_back(std::move(*m));
  return out;
}

// Holds all 13 frame types, with some fields empty and others at their exact maximum. Some texts
// carry TAB, CR, NUL or bytes above 0x7f to show that content passes unchanged. The stream tests
// compare against this list in order. A new frame type needs its own entry here, since nothing
// checks the list for completeness.
std::vector<Message> everyKind() {
  return {
      Hello{},
      Hello{0xfffe},
      Login{"SYSOP", "s3cret"},
      Login{std::string(kMaxUserId, 'U'), std::string(kMaxPassword, 'p')},
      LoginOk{},
      LoginRefused{"bad user-id or password"},
      LoginRefused{""},
      Command{"sa:torvsh_list", std::nullopt},
      Command{"sa:torvsh_add -1",
              "SYSOP\tTopic\tALL\t\t\t 18\t 99\t 2\tNO\t 30\tNO\t \tHello\r\t"},
      Command{"sa:torvsh_get 100", ""s},
      Command{std::string(kMaxCommand, 'c'), std::string(kMaxDataBlock, 'd')},
      UploadBegin{"saf:torvsh_addfile 131", 12345},
      UploadBegin{"saf:torvsh_addfile 131", 0},
      UploadBegin{"saf:torvsh_addfile 131", kMaxUploadSize},
      UploadChunk{"\0\x01\xff binary"s},
      UploadChunk{std::string(kMaxChunk, '\xab')},
      UploadEnd{},
      ReplyText{"1/2/25\tNEVER\t\t\tTopic\tYES\t100\t"},
      ReplyText{""},
      ReplyText{std::string(kMaxReplyText, 'r')},
      ReplyStatus{1, int32Data(131)},
      ReplyStatus{1, "OK\0"s},
      ReplyStatus{0, ""},
      ReplyStatus{-32768, std::string(kMaxReplyData, 'x')},
      ReplyRefused{},
      Notice{std::string(kSessionShutdown)},
      Error{"frame type 0x7f unknown"},
      Error{""},
  };
}

TEST(FrameRoundTrip, EveryKindDecodesToItself) {
  for (const Message& m : everyKind()) {
    SCOPED_TRACE(typeName(typeOf(m)));
    const std::string bytes = frameOf(m);
    ASSERT_GE(bytes.size(), kHeaderSize);
    EXPECT_EQ(bytes.substr(0, 5),
              header(bytes.size() - 5, static_cast<std::uint8_t>(typeOf(m))));
    Decoder d;
    EXPECT_TRUE(d.feed(bytes));
    auto got = drain(d);
    ASSERT_EQ(got.size(), 1u) << d.error();
    EXPECT_EQ(got[0], m);
    EXPECT_EQ(d.pending(), 0u);
  }
}

// The flag byte behind the command text carries the difference: absent data is a flag of 0 and
// ends the payload at 4 + 14 + 1 = 19 bytes, empty data is a flag of 1 followed by a zero length,
// 23 bytes.
TEST(FrameRoundTrip, AbsentAndEmptyDataBlocksStayDistinct) {
  Message absent = Command{"sa:torvsh_list", std::nullopt};
  Message empty = Command{"sa:torvsh_list", ""s};
  EXPECT_NE(frameOf(absent), frameOf(empty));
  Decoder d;
  d.feed(frameOf(empty));
  auto got = drain(d);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(std::get<Command>(got[0]).data.has_value());
  EXPECT_EQ(*std::get<Command>(got[0]).data, "");
}

// Compares with literal bytes because a round trip would still pass if encoder and decoder shared
// the same mistake.
TEST(FrameBytes, LayoutsOnTheWire) {
  struct Case {
    Message message;
    std::string bytes;
  };
  // The s suffix keeps the NULs inside the literals. Some literals are split because a hex escape
  // takes in every hex digit after it, so \x04 directly before an a would be read as one escape.
  // ReplyStatus with 131 shows both byte orders: 2 + 4 + 4 = 10 payload bytes, status and length
  // big-endian, the data as it stands. ReplyRefused without text has no payload at all, not a zero
  // length.
  const Case cases[] = {
      {Hello{}, "\0\0\0\x02\x01\0\x02"s},
      {Hello{1}, "\0\0\0\x02\x01\0\x01"s},
      {LoginOk{}, "\0\0\0\0\x03"s},
      {ReplyRefused{}, "\0\0\0\0\x22"s},
      {ReplyRefused{"no"}, "\0\0\0\x06\x22\0\0\0\x02no"s},
      {UploadEnd{}, "\0\0\0\0\x13"s},
      {Command{"sa:torvsh_list", std::nullopt},
       "\0\0\0\x13\x10\0\0\0\x0esa:torvsh_list\0"s},
      {Command{"x", "a\tb\t"s},
       "\0\0\0\x0e\x10\0\0\0\x01x\x01\0\0\0\x04"
       "a\tb\t"s},
      {Login{"SYSOP", "pw"}, "\0\0\0\x0f\x02\0\0\0\x05SYSOP\0\0\0\x02pw"s},
      {UploadBegin{"u", 0x01020304},
       "\0\0\0\x09\x11\0\0\0\x01u\x01\x02\x03\x04"s},
      {UploadChunk{"abc"},
       "\0\0\0\x03\x12"
       "abc"s},
      {ReplyStatus{1, int32Data(131)},
       "\0\0\0\x0a\x21\0\x01\0\0\0\x04\x83\0\0\0"s},
      {ReplyStatus{-2, ""}, "\0\0\0\x06\x21\xff\xfe\0\0\0\0"s},
      {ReplyText{"OK"}, "\0\0\0\x06\x20\0\0\0\x02OK"s},
      {Notice{"Session shutdown"}, "\0\0\0\x14\x30\0\0\0\x10Session shutdown"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(typeName(typeOf(c.message)));
    EXPECT_EQ(frameOf(c.message), c.bytes);
  }
}

TEST(FrameEncode, RefusesFieldsOutOfBounds) {
  const std::vector<Message> bad = {
      Login{"", "pw"},
      Login{std::string(kMaxUserId + 1, 'U'), "pw"},
      Login{"SYSOP", ""},
      Login{"SYSOP", std::string(kMaxPassword + 1, 'p')},
      Command{"", std::nullopt},
      Command{std::string(kMaxCommand + 1, 'c'), std::nullopt},
      Command{"sa:torvsh_add -1", std::string(kMaxDataBlock + 1, 'd')},
      UploadBegin{"", 1},
      UploadBegin{"saf:torvsh_addfile 1", kMaxUploadSize + 1},
      UploadChunk{""},
      UploadChunk{std::string(kMaxChunk + 1, 'b')},
      ReplyText{std::string(kMaxReplyText + 1, 'r')},
      ReplyStatus{1, std::string(kMaxReplyData + 1, 'x')},
      Notice{""},
      Notice{std::string(kMaxNoticeText + 1, 'n')},
      Error{std::string(kMaxNoticeText + 1, 'e')},
      LoginRefused{std::string(kMaxNoticeText + 1, 'e')},
  };
  for (const Message& m : bad) {
    SCOPED_TRACE(typeName(typeOf(m)));
    EXPECT_FALSE(checkMessage(m).empty());
    EXPECT_FALSE(encode(m).has_value());
    // The byte already in the buffer shows that a refused append changes nothing, leaving not even
    // a header behind.
    Bytes out = {7};
    EXPECT_FALSE(appendFrame(out, m));
    EXPECT_EQ(out, Bytes{7});
  }
}

TEST(FrameEncode, AppendFrameAddsBehindExistingBytes) {
  Bytes out;
  ASSERT_TRUE(appendFrame(out, ReplyRefused{}));
  ASSERT_TRUE(appendFrame(out, ReplyText{"NO"}));
  EXPECT_EQ(asString(out), "\0\0\0\0\x22\0\0\0\x06\x20\0\0\0\x02NO"s);
}

struct Malformed {
  const char* name;
  std::string bytes;
  DecodeFault fault;
};

TEST(FrameDecode, MalformedInputsFailWithTheirFault) {
  // Where the payload is at fault, the header's length is correct, so the decoder judges the
  // content instead of waiting for more bytes. For the text running too far, the payload is 6
  // bytes, 4 for the length field and 2 for OK, while that field claims 3. Leftover bytes and
  // flags other than 0 and 1 count as malformed too. The 30 and 1025 are plain numbers, so raising
  // those two limits means changing the cases.
  const Malformed cases[] = {
      {"length over the maximum", header(kMaxPayload + 1, 0x20),
       DecodeFault::kOversized},
      {"length all ones", "\xff\xff\xff\xff\x20"s, DecodeFault::kOversized},
      {"unknown type 0x00", header(0, 0x00), DecodeFault::kUnknownType},
      {"unknown type 0x7f", header(2, 0x7f) + "ab", DecodeFault::kUnknownType},
      {"unknown type 0xff", header(0, 0xff), DecodeFault::kUnknownType},
      {"hello truncated", header(1, 0x01) + "\x01", DecodeFault::kMalformed},
      {"hello with trailing byte", header(3, 0x01) + "\0\x01\0"s,
       DecodeFault::kMalformed},
      {"login without password", header(9, 0x02) + u32(5) + "SYSOP",
       DecodeFault::kMalformed},
      {"login empty user-id", header(10, 0x02) + u32(0) + u32(2) + "pw",
       DecodeFault::kMalformed},
      {"login user-id of 30 bytes",
       header(4 + 30 + 6, 0x02) + u32(30) + std::string(30, 'U') + u32(2) +
           "pw",
       DecodeFault::kMalformed},
      {"login empty password", header(13, 0x02) + u32(5) + "SYSOP" + u32(0),
       DecodeFault::kMalformed},
      {"text length beyond the payload", header(6, 0x20) + u32(3) + "OK",
       DecodeFault::kMalformed},
      {"text length huge", header(6, 0x20) + "\xff\xff\xff\xf0OK"s,
       DecodeFault::kMalformed},
      {"command empty text", header(5, 0x10) + u32(0) + "\0"s,
       DecodeFault::kMalformed},
      {"command without data flag", header(5, 0x10) + u32(1) + "x",
       DecodeFault::kMalformed},
      {"command data flag 2", header(6, 0x10) + u32(1) + "x\x02",
       DecodeFault::kMalformed},
      {"command data flag set but no block", header(6, 0x10) + u32(1) + "x\x01",
       DecodeFault::kMalformed},
      {"command text over 1024",
       header(4 + 1025 + 1, 0x10) + u32(1025) + std::string(1025, 'c') + "\0"s,
       DecodeFault::kMalformed},
      {"upload begin without size", header(5, 0x11) + u32(1) + "u",
       DecodeFault::kMalformed},
      {"upload begin size over the limit",
       header(9, 0x11) + u32(1) + "u" + u32(kMaxUploadSize + 1),
       DecodeFault::kMalformed},
      {"empty upload chunk", header(0, 0x12), DecodeFault::kMalformed},
      {"upload chunk over 64 KiB",
       header(kMaxChunk + 1, 0x12) + std::string(kMaxChunk + 1, 'b'),
       DecodeFault::kMalformed},
      {"login ok with payload", header(1, 0x03) + "x", DecodeFault::kMalformed},
      {"refused with payload", header(1, 0x22) + "x", DecodeFault::kMalformed},
      {"upload end with payload", header(1, 0x13) + "x",
       DecodeFault::kMalformed},
      {"status without data length", header(2, 0x21) + "\0\x01"s,
       DecodeFault::kMalformed},
      {"empty notice", header(4, 0x30) + u32(0), DecodeFault::kMalformed},
      {"empty reply payload", header(0, 0x20), DecodeFault::kMalformed},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    EXPECT_FALSE(d.feed(c.bytes));
    EXPECT_TRUE(d.failed());
    EXPECT_EQ(d.fault(), c.fault);
    EXPECT_FALSE(d.error().empty());
    EXPECT_FALSE(d.next().has_value());
    // Once failed, good frames are ignored.
    EXPECT_FALSE(d.feed(frameOf(Hello{})));
    EXPECT_FALSE(d.next().has_value());
    // A failed decoder keeps no bytes, neither those of the bad frame nor the ones offered later.
    EXPECT_EQ(d.pending(), 0u);
  }
}

// Only the five header bytes are fed. An excessive length or an unknown type is judged from them
// at once, so the decoder does not wait for 2147483647 bytes. The expected text also fixes
// kMaxPayload at 1048576.
TEST(FrameDecode, BadHeaderFailsBeforeThePayloadArrives) {
  Decoder oversized;
  EXPECT_FALSE(oversized.feed(header(0x7fffffff, 0x20)));
  EXPECT_EQ(oversized.fault(), DecodeFault::kOversized);
  EXPECT_EQ(oversized.error(),
            "frame length 2147483647 above the maximum 1048576");

  Decoder unknown;
  EXPECT_FALSE(unknown.feed(header(100, 0x42)));
  EXPECT_EQ(unknown.fault(), DecodeFault::kUnknownType);
  EXPECT_EQ(unknown.error(), "frame type 0x42 unknown");
}

TEST(FrameDecode, ErrorReasonNamesTheFrameAndTheField) {
  Decoder d;
  d.feed(header(6, 0x20) + u32(3) + "OK");
  EXPECT_EQ(d.error(), "ReplyText: reply text length runs past the payload");
}

TEST(FrameDecode, MaximumPayloadIsAccepted) {
  // Four payload bytes go to the text's length field, which leaves kMaxPayload - 4 for the text.
  // The limit is inclusive; one byte more is refused as oversized.
  const std::string bytes = header(kMaxPayload, 0x20) + u32(kMaxPayload - 4) +
                            std::string(kMaxPayload - 4, 'r');
  Decoder d;
  EXPECT_TRUE(d.feed(bytes));
  auto m = d.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<ReplyText>(*m).text.size(), kMaxPayload - 4);
}

std::string stream() {
  std::string all;
  for (const Message& m : everyKind()) all += frameOf(m);
  return all;
}

TEST(FrameDecode, SeveralFramesInOneBuffer) {
  Decoder d;
  EXPECT_TRUE(d.feed(stream()));
  EXPECT_EQ(drain(d), everyKind());
}

TEST(FrameDecode, ByteByByteEqualsWholeBuffer) {
  const std::string all = stream();
  Decoder d;
  std::vector<Message> got;
  for (char c : all) {
    // False would mean failure, not an incomplete frame, so the result must stay true throughout.
    // The view points at c, which the next pass overwrites: the decoder has to keep its own copy
    // of the byte.
    ASSERT_TRUE(d.feed(std::string_view(&c, 1)));
    for (auto m : drain(d)) got.push_back(std::move(m));
  }
  EXPECT_EQ(got, everyKind());
  EXPECT_EQ(d.pending(), 0u);
}

TEST(FrameDecode, SplitsAtEveryOffsetOfTwoFrames) {
  const std::string two =
      frameOf(Command{"sa:torvsh_get 100", std::nullopt}) + frameOf(LoginOk{});
  // The command frame takes 5 + 4 + 17 + 1 = 27 bytes and LoginOk 5, so cut runs from 0 to 32.
  // Cuts 1 to 4 split the length field, 27 falls between the frames, and both ends feed an empty
  // piece, which must be accepted.
  for (std::size_t cut = 0; cut <= two.size(); ++cut) {
    SCOPED_TRACE(cut);
    Decoder d;
    ASSERT_TRUE(d.feed(two.substr(0, cut)));
    ASSERT_TRUE(d.feed(two.substr(cut)));
    auto got = drain(d);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<Command>(got[0]).text, "sa:torvsh_get 100");
    EXPECT_TRUE(std::holds_alternative<LoginOk>(got[1]));
  }
}

TEST(FrameDecode, IncompleteFrameIsHeldBack) {
  const std::string bytes = frameOf(ReplyText{"YES"});
  Decoder d;
  EXPECT_TRUE(d.feed(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(d.hasMessage());
  EXPECT_EQ(d.pending(), bytes.size() - 1);
  EXPECT_TRUE(d.feed(bytes.substr(bytes.size() - 1)));
  ASSERT_TRUE(d.hasMessage());
  EXPECT_EQ(std::get<ReplyText>(*d.next()).text, "YES");
}

TEST(FrameDecode, FramesBeforeABadOneAreStillDelivered) {
  Decoder d;
  // feed returns false although its first frame was good, so a caller has to drain before giving
  // up. What follows the bad frame is lost, as the decoder does not look for a new start.
  EXPECT_FALSE(d.feed(frameOf(ReplyText{"first"}) + header(0, 0x99) +
                      frameOf(ReplyText{"after"})));
  auto got = drain(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<ReplyText>(got[0]).text, "first");
  EXPECT_EQ(d.fault(), DecodeFault::kUnknownType);
}

TEST(FrameTypes, DirectionAndNames) {
  EXPECT_TRUE(sentByClient(FrameType::kCommand));
  EXPECT_FALSE(sentByHost(FrameType::kCommand));
  EXPECT_TRUE(sentByHost(FrameType::kNotice));
  EXPECT_FALSE(sentByClient(FrameType::kNotice));
  EXPECT_TRUE(sentByClient(FrameType::kHello) && sentByHost(FrameType::kHello));
  EXPECT_TRUE(sentByClient(FrameType::kError) && sentByHost(FrameType::kError));
  int known = 0;
  // An int counter, because a std::uint8_t would wrap before reaching 256. Each known code must
  // have at least one sending side.
  for (int code = 0; code < 256; ++code)
    if (isKnownType(static_cast<std::uint8_t>(code))) {
      ++known;
      auto t = static_cast<FrameType>(code);
      EXPECT_NE(sentByClient(t) || sentByHost(t), false) << code;
    }
  EXPECT_EQ(known, 13);
  EXPECT_STREQ(typeName(FrameType::kUploadBegin), "UploadBegin");
}

// These bytes are little-endian, unlike the frame's own numbers: 131 is 83 00 00 00. int32FromData
// needs 4 bytes, so the 3 bytes of OK and its NUL are not a number.
TEST(Int32Data, LittleEndianSignedIdentifier) {
  EXPECT_EQ(int32Data(131), "\x83\0\0\0"s);
  EXPECT_EQ(int32Data(-1), "\xff\xff\xff\xff"s);
  EXPECT_EQ(int32Data(0x01020304), "\x04\x03\x02\x01"s);
  EXPECT_EQ(int32FromData("\x83\0\0\0"s), 131);
  EXPECT_EQ(int32FromData("\xfe\xff\xff\xff"s), -2);
  EXPECT_FALSE(int32FromData("OK\0"s).has_value());
  EXPECT_FALSE(int32FromData("").has_value());
}

}  // namespace
}  // namespace wire
