// The session's protocol state without a socket: frames out, host bytes in.
#include "client/kit/request_core.h"

#include <gtest/gtest.h>

namespace {

using kit::Reply;
using kit::RequestCore;
using Phase = RequestCore::Phase;

// The result is dereferenced unchecked, so pass only messages that can be encoded.
wire::Bytes frameOf(const wire::Message& m) { return *wire::encode(m); }

// Requires that the bytes hold one complete frame with no second message behind it. A failed
// decode is recorded and a default message returned, so the caller's comparison still runs;
// ASSERT_TRUE cannot be used in a function that returns a value.
wire::Message decodeOne(const wire::Bytes& bytes) {
  wire::Decoder d;
  d.feed(bytes);
  auto m = d.next();
  EXPECT_TRUE(m);
  EXPECT_FALSE(d.hasMessage());
  return m ? *m : wire::Message{};
}

void feed(RequestCore& c, const wire::Message& m) {
  const auto b = frameOf(m);
  c.feed(b.data(), b.size());
}

// A core that has been greeted and let in.
RequestCore ready() {
  RequestCore c;
  // The order matters: login is refused until the host's Hello has been fed. The frames that start
  // and login return are dropped, since no host is there to read them.
  c.start();
  feed(c, wire::Hello{});
  EXPECT_TRUE(c.login("SYSOP", "pw"));
  feed(c, wire::LoginOk{});
  EXPECT_EQ(c.phase(), Phase::ready);
  return c;
}

TEST(RequestCore, GreetingAndLoginFramesAndPhases) {
  RequestCore c;
  EXPECT_EQ(decodeOne(c.start()), wire::Message(wire::Hello{}));
  // awaiting holds while an answer from the host is due: after start, and again after login, until
  // LoginOk arrives.
  EXPECT_TRUE(c.awaiting());
  EXPECT_FALSE(c.login("SYSOP", "pw"));  // not before the host's greeting
  feed(c, wire::Hello{});
  EXPECT_EQ(c.phase(), Phase::greeted);
  auto login = c.login("SYSOP", "pw");
  ASSERT_TRUE(login);
  EXPECT_EQ(decodeOne(*login), wire::Message(wire::Login{"SYSOP", "pw"}));
  EXPECT_TRUE(c.awaiting());
  feed(c, wire::LoginOk{});
  EXPECT_EQ(c.phase(), Phase::ready);
  EXPECT_FALSE(c.awaiting());
}

TEST(RequestCore, RefusedLoginAndAStrangeGreetingEndTheSession) {
  RequestCore refused;
  refused.start();
  feed(refused, wire::Hello{});
  ASSERT_TRUE(refused.login("SYSOP", "nope"));
  feed(refused, wire::LoginRefused{"bad login"});
  EXPECT_TRUE(refused.ended());
  EXPECT_EQ(refused.error(), "login refused: bad login");
  // The host itself refused, so there is nothing to tell it. The unknown version below is found on
  // this side and leaves an Error frame to send.
  EXPECT_FALSE(refused.takeAbort());

  RequestCore other;
  other.start();
  feed(other,
       wire::Hello{static_cast<std::uint16_t>(wire::kProtocolVersion + 1)});
  EXPECT_TRUE(other.ended());
  EXPECT_EQ(other.error(), "the host does not speak protocol version " +
                               std::to_string(wire::kProtocolVersion));
  auto abort = other.takeAbort();
  ASSERT_TRUE(abort);
  EXPECT_EQ(decodeOne(*abort),
            wire::Message(wire::Error{"unexpected greeting"}));
  // takeAbort gives the frame away, so the caller must send it when it gets it; a second call
  // returns nothing.
  EXPECT_FALSE(other.takeAbort());  // once
}

TEST(RequestCore, ARequestWithNoticesFedByteByByte) {
  RequestCore c = ready();
  auto cmd = c.command("sa:torvsh_add -1", std::string("f\t"));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(decodeOne(*cmd),
            wire::Message(wire::Command{"sa:torvsh_add -1", "f\t"}));
  // One request may be open at a time. The second is turned down with an error and the first
  // carries on, as its reply below shows.
  EXPECT_EQ(c.command("second", std::nullopt).error().text,
            "the session is busy");
  wire::Bytes bytes = frameOf(wire::Notice{"backup at noon"});
  const auto status = frameOf(wire::ReplyStatus{1, wire::int32Data(131)});
  bytes.insert(bytes.end(), status.begin(), status.end());
  // The notice and the status are joined into one stream and fed in single bytes. The check before
  // each byte shows that neither the finished notice nor a partial status counts as a reply; only
  // the last byte completes it.
  for (std::uint8_t b : bytes) {
    EXPECT_FALSE(c.hasReply());
    c.feed(&b, 1);
  }
  auto reply = c.takeReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, Reply::Kind::kStatus);
  EXPECT_EQ(wire::int32FromData(reply->data), 131);
  // Notices are kept apart from replies, so one that arrives in the middle of a request is not
  // mistaken for its answer.
  EXPECT_EQ(c.takeNotices(), std::vector<std::string>{"backup at noon"});
  EXPECT_FALSE(c.takeReply());
  EXPECT_EQ(c.phase(), Phase::ready);

  ASSERT_TRUE(c.command("sa:torvsh_get 9", std::nullopt));
  // A refusal is an ordinary answer to the request, not a fault: the session stays open.
  feed(c, wire::ReplyRefused{});
  EXPECT_EQ(c.takeReply()->kind, Reply::Kind::kRefused);
  EXPECT_FALSE(c.ended());
}

TEST(RequestCore, AnUploadEndsEarlyWhenTheHostAnswers) {
  RequestCore c = ready();
  // The upload announces 10 bytes, but the host refuses after the first 5.
  ASSERT_TRUE(c.uploadBegin("saf:torvsh_addfile 100", 10));
  auto chunk = c.uploadChunk("12345");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(decodeOne(*chunk), wire::Message(wire::UploadChunk{"12345"}));
  feed(c, wire::ReplyRefused{});
  EXPECT_TRUE(c.hasReply());
  // Once the reply is in, both uploadChunk and uploadEnd fail. A sender must therefore stop its
  // loop and take the reply rather than go on to the announced size.
  EXPECT_FALSE(c.uploadChunk("67890"));
  EXPECT_FALSE(c.uploadEnd());
  EXPECT_EQ(c.takeReply()->kind, Reply::Kind::kRefused);

  // The core takes a new upload after the abandoned one. With size 0 the end may follow the
  // beginning directly, without a chunk.
  ASSERT_TRUE(c.uploadBegin("saf:torvsh_addfile 100", 0));
  auto end = c.uploadEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(decodeOne(*end), wire::Message(wire::UploadEnd{}));
  // The length of 3 keeps the NUL byte in the data; without it the string would stop after "OK".
  feed(c, wire::ReplyStatus{1, std::string("OK\0", 3)});
  EXPECT_EQ(c.takeReply()->status, 1);
}

TEST(RequestCore, ProtocolFaultsEndTheSessionAndTellTheHost) {
  // toHost holds the text of the Error frame owed to the host, or nullopt when nothing may be
  // sent.
  struct Case {
    const char* name;
    std::function<void(RequestCore&)> act;
    std::string error;
    std::optional<std::string> toHost;
  } cases[] = {
      {"malformed frame",
       [](RequestCore& c) {
         // The last byte is the one the error reports as an unknown frame type.
         const std::uint8_t bad[] = {0, 0, 0, 0, 0x7f};
         c.feed(bad, sizeof bad);
       },
       "malformed frame from the host: frame type 0x7f unknown",
       "frame type 0x7f unknown"},
      {"reply without a request",
       [](RequestCore& c) { feed(c, wire::ReplyText{"x"}); },
       "unexpected ReplyText from the host",
       "unexpected ReplyText from the host"},
      {"host's own error",
       [](RequestCore& c) { feed(c, wire::Error{"going away"}); },
       "the host ended the session: going away", std::nullopt},
      {"connection lost",
       [](RequestCore& c) { c.lost("the host closed the connection"); },
       "the host closed the connection", std::nullopt},
  };
  for (const Case& k : cases) {
    // Each case needs a fresh core because an ended session does not come back.
    RequestCore c = ready();
    k.act(c);
    EXPECT_TRUE(c.ended()) << k.name;
    EXPECT_EQ(c.error(), k.error) << k.name;
    auto abort = c.takeAbort();
    // Faults found on this side are told to the host. When the host ended the session or the
    // connection is gone, takeAbort stays empty.
    if (k.toHost) {
      ASSERT_TRUE(abort) << k.name;
      EXPECT_EQ(decodeOne(*abort), wire::Message(wire::Error{*k.toHost}))
          << k.name;
    } else {
      EXPECT_FALSE(abort) << k.name;
    }
    // After the end a command fails with "not connected", whatever ended the session.
    EXPECT_EQ(c.command("sa:torvsh_list", std::nullopt).error().text,
              "not connected")
        << k.name;
    // Bytes after the end are ignored.
    feed(c, wire::ReplyText{"late"});
    EXPECT_FALSE(c.hasReply()) << k.name;
  }
}

// A host that greets in another protocol gets nothing back: its port is
// named for what it is.
TEST(RequestCore, AGreetingInAnotherProtocolNamesThePort) {
  // One 0xff byte is already enough to name telnet. The TLS bytes carry an explicit length of 7
  // because they contain a NUL.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"telnet", "\xff\xfb\x01\xff\xfb\x03",
       "not a client/server port: it answered with telnet negotiation (is it "
       "the telnet port?)"},
      {"telnet, one byte at first", "\xff",
       "not a client/server port: it answered with telnet negotiation (is it "
       "the telnet port?)"},
      {"ssh", "SSH-2.0-OpenSSH_9.6\r\n",
       "not a client/server port: it answered with an SSH greeting (is it the "
       "SSH port?)"},
      {"tls alert", std::string("\x15\x03\x03\x00\x02\x02\x46", 7),
       "not a client/server port: it answered in TLS (connect with TLS)"},
      {"text banner", "Welcome to the board\r\n",
       "not a client/server port: it answered with bytes that are no frame of "
       "this protocol"},
  };
  for (const Case& k : cases) {
    // The core has only been started, so these are the first bytes from the host. In a session
    // that is already let in, bad bytes are reported as a malformed frame instead.
    RequestCore c;
    c.start();
    c.feed(reinterpret_cast<const std::uint8_t*>(k.bytes.data()),
           k.bytes.size());
    EXPECT_TRUE(c.ended()) << k.name;
    EXPECT_EQ(c.error(), k.error) << k.name;
    // Unlike a Hello with the wrong version, a foreign greeting leaves no Error frame, as the
    // other side could not read one.
    EXPECT_FALSE(c.takeAbort()) << k.name;
  }
  // A greeting that is a frame is read as before, even in pieces.
  RequestCore c;
  c.start();
  const auto hello = frameOf(wire::Hello{});
  // The first byte of a real Hello must not be judged foreign on its own; the core has to wait for
  // the rest.
  c.feed(hello.data(), 1);
  c.feed(hello.data() + 1, hello.size() - 1);
  EXPECT_EQ(c.phase(), Phase::greeted);
}

}  // namespace
