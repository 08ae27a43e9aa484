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

TEST(TelnetNegotiation, OpensWithSgaNawsAndTerminalType) {
  Recorder r;
  r.session.start();
  EXPECT_EQ(r.take(), iac({IAC, WILL, SGA, IAC, DO, NAWS, IAC, DO, TTYPE}));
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
  EXPECT_TRUE(r.lines.empty());
}

TEST(TelnetNegotiation, ReadsTheWindowSize) {
  Recorder r;
  r.session.start();
  r.feed(iac({IAC, WILL, NAWS, IAC, SB, NAWS, 0, 132, 0, 50, IAC, SE}));
  EXPECT_EQ(r.session.width(), 132);
  EXPECT_EQ(r.session.height(), 50);
}

TEST(TelnetNegotiation, PasswordModeOffersEchoAndTakesItBack) {
  Recorder r;
  r.session.start();
  r.take();
  r.session.setPasswordMode(true);
  EXPECT_EQ(r.take(), iac({IAC, WILL, ECHO_}));
  r.feed(iac({IAC, DO, ECHO_}));
  r.feed("secret\r\n");
  // Not one typed character comes back; the line end moves the cursor on.
  EXPECT_EQ(r.take(), "\r\n");
  ASSERT_EQ(r.lines, std::vector<std::string>{"secret"});
  r.session.setPasswordMode(false);
  EXPECT_EQ(r.take(), iac({IAC, WONT, ECHO_}));
  r.feed(iac({IAC, DONT, ECHO_}));
  r.feed("abc\r");
  EXPECT_EQ(r.take(), "");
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
  EXPECT_EQ(r.take(), iac({IAC, WILL, ECHO_}));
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
      {"escaped IAC is data",
       "a" + iac({IAC, IAC}) + "b\r\n",
       {"a\xff"
        "b"}},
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
  r.session.write("one\ntwo\r\nthree\rfour\xff!");
  EXPECT_EQ(r.take(), std::string("one\r\ntwo\r\nthree\r\0four\xff\xff!", 24));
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

TEST(TelnetOutput, ColourTerminals) {
  for (const char* yes : {"xterm", "XTERM-256COLOR", "ansi", "vt100", "linux",
                          "screen.xterm", "tmux-256color", "putty"}) {
    EXPECT_TRUE(TelnetSession::colourTerminal(yes)) << yes;
  }
  for (const char* no : {"", "dumb", "unknown", "network", "vt52"}) {
    EXPECT_FALSE(TelnetSession::colourTerminal(no)) << no;
  }
}

}  // namespace
}  // namespace bbs::testing
