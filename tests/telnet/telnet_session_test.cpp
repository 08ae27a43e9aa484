// The telnet protocol of one connection, byte by byte and without a
// socket: negotiation, line ends, editing, bounds, output conversion.
#include "bbshost/telnet/telnet_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telnet/telnet_fixture.h"

namespace bbs::testing {
namespace {

class Recorder final : public TelnetSession::Peer,
                       public TelnetSession::Reader {
 public:
  explicit Recorder(TelnetSessionOptions options = {})
      : session(*this, options) {
    session.setReader(this);
  }
  void toPeer(std::string_view bytes) override { out.append(bytes); }
  void onLine(std::string line) override { lines.push_back(std::move(line)); }
  void feed(std::string_view bytes, bool oneByOne = true) {
    if (!oneByOne) {
      session.receive(bytes);
      return;
    }
    for (char c : bytes) session.receive(std::string_view(&c, 1));
  }
  std::string take() { return std::exchange(out, std::string()); }

  TelnetSession session;
  std::string out;
  std::vector<std::string> lines;
};

TEST(TelnetNegotiation, OpensInCharacterModeWithHostEcho) {
  Recorder r;
  r.session.start();
  EXPECT_EQ(r.take(), iac({IAC, WILL, ECHO_, IAC, WILL, SGA, IAC, DO, NAWS, IAC,
                           DO, TTYPE}));
  r.feed(iac({IAC, DO, ECHO_, IAC, DO, SGA}));
  EXPECT_TRUE(r.session.hostEchoes());
  // netkit telnet in character mode: each key on its own, CR NUL at the
  // end. The host echoes the characters and ends the line with CR LF.
  r.feed(
      std::string("ALIX\x7f"
                  "CE\r\0",
                  9));
  EXPECT_EQ(r.take(), "ALIX\b \bCE\r\n");
  EXPECT_EQ(r.lines, std::vector<std::string>{"ALICE"});
}

TEST(TelnetNegotiation, AsksForTheTerminalTypeAndReadsIt) {
  Recorder r;
  r.session.start();
  r.take();
  r.feed(iac({IAC, DO, SGA, IAC, WILL, TTYPE}));
  // SB TERMINAL-TYPE SEND.
  EXPECT_EQ(r.take(), iac({IAC, SB, TTYPE, 1, IAC, SE}));
  r.feed(iac({IAC, SB, TTYPE, 0}) + "xterm-256color" + iac({IAC, SE}));
  EXPECT_EQ(r.session.terminalType(), "xterm-256color");
  EXPECT_TRUE(r.session.colour());
  EXPECT_EQ(r.session.charset(), Charset::utf8);
  EXPECT_TRUE(r.lines.empty());
}

// Records the window sizes the session reports.
class ResizeRecorder final : public TelnetSession::Peer,
                             public TelnetSession::Reader {
 public:
  ResizeRecorder() : session(*this) { session.setReader(this); }
  void toPeer(std::string_view) override {}
  void onLine(std::string line) override { lines.push_back(line); }
  void onResize(int w, int h) override { sizes.emplace_back(w, h); }
  TelnetSession session;
  std::vector<std::string> lines;
  std::vector<std::pair<int, int>> sizes;
};

TEST(TelnetNegotiation, ReadsTheWindowSizeAndItsChanges) {
  ResizeRecorder r;
  r.session.start();
  auto naws = [](int w, int h) {
    return iac({IAC, SB, NAWS, w >> 8, w & 0xff, h >> 8, h & 0xff, IAC, SE});
  };
  r.session.receive(iac({IAC, WILL, NAWS}) + naws(132, 50));
  EXPECT_EQ(r.session.width(), 132);
  EXPECT_EQ(r.session.height(), 50);
  // The same size again is no change; a zero keeps that side; a huge one
  // is bounded.
  r.session.receive(naws(132, 50));
  r.session.receive(naws(0, 40) + "ok\r");
  r.session.receive(naws(5000, 60));
  using Sizes = std::vector<std::pair<int, int>>;
  EXPECT_EQ(r.sizes, (Sizes{{132, 50}, {132, 40}, {1000, 60}}));
  EXPECT_EQ(r.lines, std::vector<std::string>{"ok"});
}

TEST(TelnetNegotiation, ThePasswordIsNeverEchoed) {
  // A client that agreed to host echo, and a line-mode client that echoes
  // for itself and is asked again for the password.
  for (bool agreed : {true, false}) {
    Recorder r;
    r.session.start();
    r.feed(iac({IAC, agreed ? DO : DONT, ECHO_}));
    r.take();
    r.session.setPasswordMode(true);
    EXPECT_EQ(r.take(), agreed ? "" : iac({IAC, WILL, ECHO_}));
    if (!agreed) r.feed(iac({IAC, DO, ECHO_}));
    r.feed("secret\r\n");
    // Not one typed character comes back; the line end moves the cursor on.
    EXPECT_EQ(r.take(), "\r\n");
    ASSERT_EQ(r.lines, std::vector<std::string>{"secret"});
    r.session.setPasswordMode(false);
    r.feed("abc\r");
    EXPECT_EQ(r.take(), "abc\r\n");
  }
}

TEST(TelnetNegotiation, ALineModeClientEchoesForItself) {
  Recorder r;
  r.session.start();
  r.feed(iac({IAC, DONT, ECHO_}));
  r.take();
  r.feed("alice\r\n", false);
  EXPECT_EQ(r.take(), "");
  EXPECT_EQ(r.lines, std::vector<std::string>{"alice"});
}

// A reader that asks for the password after the first line, as the logon
// screen does.
class LogonReader final : public TelnetSession::Peer,
                          public TelnetSession::Reader {
 public:
  LogonReader() : session(*this, {}) { session.setReader(this); }
  void toPeer(std::string_view bytes) override { out.append(bytes); }
  void onLine(std::string line) override {
    lines.push_back(std::move(line));
    session.setPasswordMode(lines.size() == 1);
  }
  TelnetSession session;
  std::string out;
  std::vector<std::string> lines;
};

TEST(TelnetNegotiation, APasswordTypedAheadIsNotEchoed) {
  for (bool oneByOne : {false, true}) {
    LogonReader r;
    r.session.start();
    r.session.receive(iac({IAC, DO, ECHO_}));
    r.out.clear();
    // All three lines in one segment, as a paste or a script sends them.
    const std::string typed = "ALICE\r\ncorrect horse\r\nM\r\n";
    if (oneByOne) {
      for (char c : typed) r.session.receive(std::string_view(&c, 1));
    } else {
      r.session.receive(typed);
    }
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"ALICE", "correct horse", "M"}));
    EXPECT_NE(r.out.find("ALICE"), std::string::npos) << "user-id echoed";
    EXPECT_EQ(r.out.find("horse"), std::string::npos) << r.out;
  }
}

TEST(TelnetNegotiation, EchoesTypedCharactersWhenTheCallerAsksTheHostTo) {
  Recorder r;
  r.session.start();
  r.take();
  r.feed(iac({IAC, DO, ECHO_}));
  EXPECT_EQ(r.take(), "");
  r.feed(
      "ab\x7f"
      "c\r\n");
  EXPECT_EQ(r.take(), "ab\b \bc\r\n");
  EXPECT_EQ(r.lines, std::vector<std::string>{"ac"});
}

struct LineCase {
  const char* name;
  std::string typed;
  std::vector<std::string> lines;
};

TEST(TelnetInput, LineEndsAndEditing) {
  const LineCase cases[] = {
      {"CR LF", "alice\r\nbob\r\n", {"alice", "bob"}},
      {"CR NUL", std::string("alice\r\0bob\r\0", 12), {"alice", "bob"}},
      {"bare LF", "alice\nbob\n", {"alice", "bob"}},
      {"bare CR", "alice\rbob\r", {"alice", "bob"}},
      {"empty lines", "\r\n\n", {"", ""}},
      {"backspace", "alxx\b\bice\r\n", {"alice"}},
      {"delete", "alxx\x7f\x7fice\r\n", {"alice"}},
      {"backspace on empty line", "\b\b\x7fok\r\n", {"ok"}},
      {"erase character IAC EC",
       "alx" + iac({IAC, 247}) + "ice\r\n",
       {"alice"}},
      {"erase line IAC EL", "junk" + iac({IAC, 248}) + "alice\r\n", {"alice"}},
      {"cursor keys dropped", "al\x1b[Dice\x1bOA\r\n", {"alice"}},
      {"control characters dropped", "al\x01\x07ice\r\n", {"alice"}},
      {"tab is a blank", "R\t105\r\n", {"R 105"}},
      {"escaped IAC is data, kept as UTF-8",
       "a" + iac({IAC, IAC}) + "b\r\n",
       {"a\xc3\xbf"
        "b"}},
      {"UTF-8 characters",
       "Gr\xc3\xbc\xc3\x9f\x7f\xc3\x9f\r",
       {"Gr\xc3\xbc\xc3\x9f"}},
      {"C1 controls dropped",
       "a\xc2\x9b"
       "b\r",
       {"ab"}},
      {"function and ANSI-BBS keys dropped",
       "a\x1b[11~\x1b[K\x1b[1;5Cb\r",
       {"ab"}},
  };
  for (const LineCase& c : cases) {
    for (bool oneByOne : {true, false}) {
      Recorder r;
      r.feed(c.typed, oneByOne);
      EXPECT_EQ(r.lines, c.lines)
          << c.name << (oneByOne ? " (byte by byte)" : " (at once)");
    }
  }
}

TEST(TelnetInput, OverlongLineIsCutWithAMessage) {
  TelnetSessionOptions options;
  options.maxLine = 10;
  Recorder r(options);
  r.feed(std::string(25, 'x') + "\r\nshort\r\n");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], std::string(10, 'x'));
  EXPECT_EQ(r.lines[1], "short");
  EXPECT_EQ(countOf(r.out, "Line too long: cut to 10 characters."), 1u);
}

TEST(TelnetInput, HostileBytesNeitherCrashNorGrowTheLine) {
  TelnetSessionOptions options;
  options.maxLine = 20;
  Recorder r(options);
  r.session.start();
  // A NUL flood, an IAC cut short by the next byte, an unknown command.
  r.feed(std::string(100000, '\0'), false);
  r.feed(iac({IAC}) + "x" + iac({IAC, 200}) + "ok\r\n");
  // A subnegotiation that never ends swallows what follows, within bounds.
  r.feed(iac({IAC, SB, NAWS}) + std::string(200000, 'y'), false);
  r.feed(iac({IAC, SE}) + "\r\nafter\r\n");
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.front(), "ok");
  for (const std::string& line : r.lines) EXPECT_LE(line.size(), 20u);
  EXPECT_EQ(r.lines.back(), "after");
}

TEST(TelnetOutput, LineEndsIacAndColour) {
  Recorder r;
  r.session.write("one\ntwo\r\nthree\rfour!");
  EXPECT_EQ(r.take(), std::string("one\r\ntwo\r\nthree\r\0four!", 22));
  // NBSP is byte 255 in CP437: it goes out as an escaped IAC.
  r.session.setCharset(Charset::cp437);
  r.session.write(
      "a\xc2\xa0"
      "b");
  EXPECT_EQ(r.take(),
            "a\xff\xff"
            "b");
  r.session.setCharset(Charset::utf8);
  // Without a colour terminal the escape sequences are dropped.
  r.session.write("\x1b[1;33mM\x1b[0m  Mail\n");
  EXPECT_EQ(r.take(), "M  Mail\r\n");
  // A sequence cut across two writes is dropped as a whole.
  r.session.write("a\x1b[1;");
  r.session.write("36mb");
  EXPECT_EQ(r.take(), "ab");
}

TEST(TelnetOutput, ColourIsKeptForColourTerminals) {
  Recorder r;
  r.session.start();
  r.feed(iac({IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) + "ANSI" + iac({IAC, SE}));
  r.take();
  r.session.write("\x1b[1;33mM\x1b[0m\n");
  EXPECT_EQ(r.take(), "\x1b[1;33mM\x1b[0m\r\n");
}

// A reader that takes single keys at a menu and lines after it, keys in
// a full-screen program and bytes in a transfer.
class ModeReader final : public TelnetSession::Peer,
                         public TelnetSession::Reader {
 public:
  ModeReader() : session(*this) { session.setReader(this); }
  void toPeer(std::string_view bytes) override { out.append(bytes); }
  void onLine(std::string line) override {
    lines.push_back(line);
    if (session.inputMode() == InputMode::singleKey) {
      session.setInputMode(line == "K" ? InputMode::keys : InputMode::lines);
    }
  }
  void onKey(const Key& key) override {
    keys.push_back(keyName(key));
    if (key.code == KeyCode::escape) session.setInputMode(InputMode::lines);
  }
  void onBinary(std::string_view bytes) override { binary.append(bytes); }
  std::string take() { return std::exchange(out, std::string()); }
  TelnetSession session;
  std::string out;
  std::vector<std::string> lines;
  std::vector<std::string> keys;
  std::string binary;
};

TEST(TelnetModes, SingleKeyAnswersAtOnceAndEatsTheLineEndAfterIt) {
  struct Case {
    const char* name;
    std::string typed;
    bool oneByOne;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // The key, then what follows is read as lines again.
      {"character mode", "m1\r", true, {"m", "1"}},
      {"a line-mode client sends the key with its line end",
       "M\r\n1\r\n",
       false,
       {"M", "1"}},
      // Pressed after the key, in reads of their own, each Enter is an
      // answer.
      {"Enters pressed after the key", "M\r\r", true, {"M", "", ""}},
      {"Enter alone is an empty answer", "\r", true, {""}},
      {"UTF-8 key", "\xc3\xa9x\r", true, {"\xc3\xa9", "x"}},
      {"arrows are no answer", "\x1b[A\x1b[BG", false, {"G"}},
  };
  for (const Case& c : cases) {
    ModeReader r;
    r.session.start();
    r.session.receive(iac({IAC, DO, ECHO_}));
    r.take();
    r.session.setInputMode(InputMode::singleKey);
    if (c.oneByOne) {
      for (char ch : c.typed) r.session.receive(std::string_view(&ch, 1));
    } else {
      r.session.receive(c.typed);
    }
    EXPECT_EQ(r.lines, c.lines) << c.name;
  }
  // The key is echoed and followed by a new line.
  ModeReader r;
  r.session.start();
  r.session.receive(iac({IAC, DO, ECHO_}));
  r.take();
  r.session.setInputMode(InputMode::singleKey);
  r.session.receive("g");
  EXPECT_EQ(r.take(), "g\r\n");
}

// The Enter after a single key belongs to it only when it came with the
// key: a character-mode caller's next Enter (CR NUL or CR LF) answers the
// screen the key opened; a client that echoes for itself sends whole lines,
// however they are cut.
TEST(TelnetModes, AnEnterPressedAfterAKeyIsAnAnswer) {
  struct Case {
    const char* name;
    bool hostEchoes;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CR NUL after the key", true, {"M", std::string("\r\0", 2)}, {"M", ""}},
      {"CR LF after the key", true, {"M", "\r\n"}, {"M", ""}},
      {"the key with its line end", true, {"M\r\n", "\r\n"}, {"M", ""}},
      {"a line-mode client's line cut up", false, {"M", "\r", "\n"}, {"M"}},
  };
  for (const Case& c : cases) {
    ModeReader r;
    r.session.start();
    if (c.hostEchoes) r.session.receive(iac({IAC, DO, ECHO_}));
    r.session.setInputMode(InputMode::singleKey);
    for (const std::string& read : c.reads) {
      r.session.receive(read);
      r.session.setInputMode(InputMode::lines);
    }
    EXPECT_EQ(r.lines, c.lines) << c.name;
  }
}

TEST(TelnetModes, KeysModeHandsOverEveryDecodedKey) {
  ModeReader r;
  r.session.start();
  r.session.setInputMode(InputMode::singleKey);
  // K switches to keys mode; what follows in the same read is decoded as
  // keys; Esc (alone at the end of a read) goes back to lines.
  r.session.receive("K\x1b[A\x1b[3~\x1bOP\x1b[Z\tx\x0c\x7f\r\n");
  r.session.receive("\x1b");
  r.session.receive("back\r");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"K", "back"}));
  EXPECT_EQ(r.keys, (std::vector<std::string>{"Up", "Delete", "F1", "Shift-Tab",
                                              "Tab", "'x'", "Ctrl-L",
                                              "Backspace", "Enter", "Esc"}));
}

TEST(TelnetModes, BinaryModeNegotiatesAndPassesBytesWithIacUndoubled) {
  ModeReader r;
  r.session.start();
  r.take();
  r.session.setInputMode(InputMode::binary);
  EXPECT_EQ(r.take(), iac({IAC, WILL, 0, IAC, DO, 0}));
  r.session.receive(iac({IAC, DO, 0, IAC, WILL, 0}));
  EXPECT_TRUE(r.session.binaryAgreed());
  const std::string payload(
      "\x00\r\n\x1b[A"
      "\xff",
      7);
  r.session.receive("*" + iac({IAC, IAC}) + std::string("\x00\r\n\x1b[A", 6) +
                    iac({IAC, IAC}));
  r.session.receive(std::string_view("\r\0", 2));
  EXPECT_EQ(r.binary, "*\xff" + payload + std::string("\r\0", 2));
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(r.keys.empty());
  r.take();
  r.session.writeBinary(std::string("\xff\r\n\x00", 4));
  EXPECT_EQ(r.take(), std::string("\xff\xff\r\n\x00", 5));
  r.session.setInputMode(InputMode::lines);
  EXPECT_EQ(r.take(), iac({IAC, WONT, 0, IAC, DONT, 0}));
  r.session.receive("line\r\n");
  EXPECT_EQ(r.lines, std::vector<std::string>{"line"});
}

TEST(TelnetCharsets, ChosenFromTheTerminalTypeBothWays) {
  struct Case {
    const char* type;
    Charset charset;
    std::string typed;  // a typed "e acute"
    std::string shown;  // how "Gr\u00fc\u00df \u2500" reaches the terminal
  };
  const Case cases[] = {
      {"ANSI-BBS", Charset::cp437, "\x82", "Gr\x81\xe1 \xc4"},
      {"syncterm", Charset::cp437, "\x82", "Gr\x81\xe1 \xc4"},
      {"ANSI", Charset::cp437, "\x82", "Gr\x81\xe1 \xc4"},
      {"xterm-256color", Charset::utf8, "\xc3\xa9",
       "Gr\xc3\xbc\xc3\x9f \xe2\x94\x80"},
      {"VT100", Charset::utf8, "\xc3\xa9", "Gr\xc3\xbc\xc3\x9f \xe2\x94\x80"},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.session.start();
    r.feed(iac({IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) + c.type +
           iac({IAC, SE}));
    EXPECT_EQ(r.session.charset(), c.charset) << c.type;
    r.take();
    r.session.write("Gr\xc3\xbc\xc3\x9f \xe2\x94\x80");
    EXPECT_EQ(r.take(), c.shown) << c.type;
    // What is typed is kept as UTF-8, whatever the terminal's set.
    r.feed(c.typed + "\r");
    EXPECT_EQ(r.lines, std::vector<std::string>{"\xc3\xa9"}) << c.type;
  }
}

TEST(TelnetCharsets, C1ControlsNeverReachTheTerminalRaw) {
  for (Charset charset : {Charset::utf8, Charset::cp437}) {
    Recorder r;
    r.session.setCharset(charset);
    // A raw CSI byte and a UTF-8 encoded one; the host's own colour stays.
    r.session.write(
        "\x1b[1m[\x9b"
        "2J|\xc2\x9b"
        "2J]");
    std::string out = r.take();
    EXPECT_EQ(out.find('\x9b'), std::string::npos);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  }
}

}  // namespace
}  // namespace bbs::testing

namespace bbs::testing {
namespace {

// Repeated requests get an answer only when they change an option's state:
// neither those already agreed nor those already refused are answered
// again, and the terminal type is asked for once however often the caller
// offers it.
TEST(TelnetNegotiation, OnlyChangesOfStateAreAnswered) {
  struct Case {
    const char* name;
    std::string request;
    std::string firstAnswer;
  };
  constexpr int kUnknown = 200;
  for (const Case& c : {
           Case{"WILL TTYPE", iac({IAC, WILL, TTYPE}),
                iac({IAC, SB, TTYPE, 1, IAC, SE})},
           Case{"DO ECHO", iac({IAC, DO, ECHO_}), ""},
           Case{"WILL NAWS", iac({IAC, WILL, NAWS}), ""},
           Case{"WILL ECHO (refused)", iac({IAC, WILL, ECHO_}),
                iac({IAC, DONT, ECHO_})},
           Case{"DO NAWS (refused)", iac({IAC, DO, NAWS}),
                iac({IAC, WONT, NAWS})},
           Case{"WILL unknown", iac({IAC, WILL, kUnknown}),
                iac({IAC, DONT, kUnknown})},
           Case{"DO unknown", iac({IAC, DO, kUnknown}),
                iac({IAC, WONT, kUnknown})},
       }) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.session.start();
    r.take();
    const std::string& once = c.request;
    r.feed(once, false);
    EXPECT_EQ(r.take(), c.firstAnswer);
    std::string many;
    for (int i = 0; i < 10000; ++i) many += once;
    r.feed(many, false);
    EXPECT_EQ(r.take().size(), 0u) << "30 kB of the same request";
    // Cut anywhere, the same.
    for (char ch : once + once) r.feed(std::string_view(&ch, 1));
    EXPECT_EQ(r.take().size(), 0u) << "byte by byte";
  }
  // Offered, taken back and offered again: a change each time, but the
  // type is asked for once.
  Recorder r;
  r.session.start();
  r.take();
  std::string flip;
  for (int i = 0; i < 1000; ++i) {
    flip += iac({IAC, WILL, TTYPE, IAC, WONT, TTYPE});
  }
  r.feed(flip, false);
  const std::string out = r.take();
  const std::string asked = iac({IAC, SB, TTYPE, 1, IAC, SE});
  EXPECT_LE(out.size(), flip.size() + asked.size()) << "no more than came in";
  EXPECT_EQ(countOf(out, asked), 1u);
}

}  // namespace
}  // namespace bbs::testing
