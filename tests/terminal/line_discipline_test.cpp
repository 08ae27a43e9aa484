// The line discipline telnet and SSH share: bytes in, what the caller sees
// and what the screen gets out.
#include "bbshost/terminal/line_discipline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bbs {
namespace {

// Records everything the discipline hands out, in order; a hook may change
// the mode when a line comes, as a screen does.
struct Recorder final : LineDiscipline::Sink {
  // Kept apart from the events, so a test sees the order within each of the two but not between
  // them.
  std::string shown;
  std::vector<std::string> events;
  // Runs inside line(), while the discipline is still working through a read. It is empty unless a
  // test sets it.
  std::function<void(const std::string&)> onLine;

  void output(std::string_view bytes) override { shown.append(bytes); }
  void line(std::string text) override {
    // Recorded before the hook runs, so anything the hook brings about is listed after the line.
    events.push_back("line " + text);
    if (onLine) onLine(text);
  }
  void key(const Key& key) override { events.push_back("key " + keyName(key)); }
  void binary(std::string_view bytes) override {
    events.push_back("binary " + std::string(bytes));
  }
};

// Plays one read from the connection. endOfRead matters: it settles a trailing ESC as the Esc key,
// and binary bytes are expected as one call for the whole read.
void feed(LineDiscipline& d, std::string_view bytes) {
  for (char c : bytes) d.feed(static_cast<unsigned char>(c));
  d.endOfRead();
}

TEST(LineDiscipline, ScriptsOfBytes) {
  struct Case {
    const char* name;
    InputMode mode;
    bool hostEchoes;
    bool password;
    std::string bytes;
    std::vector<std::string> events;
    std::string shown;
  };
  // Rubbing out a character is echoed as backspace, space, backspace, so "ab", DEL, "c" shows all
  // those bytes but yields the line "ac". In single-key mode m is a line at once and the CR LF
  // after it is swallowed; the second CR is then an empty line of its own.
  const Case cases[] = {
      {"a line, echoed",
       InputMode::lines,
       true,
       false,
       "ab\x7f"
       "c\r\n",
       {"line ac"},
       "ab\b \bc\r\n"},
      {"CR NUL and a bare LF end lines",
       InputMode::lines,
       true,
       false,
       std::string("x\r\0y\n", 5),
       {"line x", "line y"},
       "x\r\ny\r\n"},
      {"a client that echoes itself sees nothing of its own typing",
       InputMode::lines,
       false,
       false,
       "hello\x7f\r",
       {"line hell"},
       ""},
      {"a password shows only the new line",
       InputMode::lines,
       true,
       true,
       "secret\r",
       {"line secret"},
       "\r\n"},
      {"one key is a line; its Enter is dropped",
       InputMode::singleKey,
       true,
       false,
       "m\r\n\r",
       {"line m", "line "},
       "m\r\n\r\n"},
      {"keys, an ESC ending the read being Esc",
       InputMode::keys,
       true,
       false,
       "a\x1b[B\x1b",
       {"key 'a'", "key Down", "key Esc"},
       ""},
      {"binary: one call per read, bytes unchanged",
       InputMode::binary,
       true,
       false,
       "\r\n\x1b[A",
       {"binary \r\n\x1b[A"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // Declared after the recorder it reports to, so it is destroyed first.
    LineDiscipline d(r, 255, LineDiscipline::LineEnds::crlf);
    d.setInputMode(c.mode);
    d.setHostEchoes(c.hostEchoes);
    d.setPasswordMode(c.password);
    feed(d, c.bytes);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.shown, c.shown);
  }
}

// A screen that changes the mode on a line gets the rest of the same read
// in the new mode: after the menu key, keys; then, after a line, binary.
TEST(LineDiscipline, TheRestOfAReadIsTakenInTheModeTheScreenChose) {
  Recorder r;
  LineDiscipline d(r, 255, LineDiscipline::LineEnds::crlf);
  r.onLine = [&](const std::string& text) {
    if (text == "E") d.setInputMode(InputMode::keys);
  };
  d.setInputMode(InputMode::singleKey);
  // E is reported as a line and the hook switches to keys in the middle of the read. The CR LF
  // still belongs to E and is dropped, so no Enter comes before x.
  feed(d, "E\r\nx\x1b[A");
  EXPECT_EQ(r.events,
            (std::vector<std::string>{"line E", "key 'x'", "key Up"}));
}

TEST(LineDiscipline, AnOverlongLineIsCutAndTheCallerTold) {
  Recorder r;
  LineDiscipline d(r, 3, LineDiscipline::LineEnds::crlf);
  // With a limit of 3, "def" is neither kept nor echoed. The line is still delivered at the CR,
  // and the notice comes after the new line.
  feed(d, "abcdef\r");
  EXPECT_EQ(r.events, std::vector<std::string>{"line abc"});
  EXPECT_EQ(r.shown, "abc\r\nLine too long: cut to 3 characters.\r\n");
}

TEST(LineDiscipline, OutputTakesTheTerminalsLineEndsSetAndColour) {
  Recorder r;
  LineDiscipline telnet(r, 255, LineDiscipline::LineEnds::telnet);
  // Telnet wants a CR that is not part of a CR LF to be followed by NUL. A lone LF gains a CR, and
  // a CR LF passes as it is. The expected string needs its length, 9, because of the NUL inside
  // it.
  EXPECT_EQ(telnet.encode("a\nb\rc\r\n"), std::string("a\r\nb\r\0c\r\n", 9));
  LineDiscipline ssh(r, 255, LineDiscipline::LineEnds::crlf);
  EXPECT_EQ(ssh.encode("a\nb\r\n"), "a\r\nb\r\n");
  // Without colour the escape sequences are removed whole and the text between them stays.
  ssh.setColour(false);
  EXPECT_EQ(ssh.encode("\x1b[1mX\x1b[0m\n"), "X\r\n");
  ssh.setCharset(Charset::cp437);
  EXPECT_EQ(ssh.encode("\xc3\xa4"), "\x84");
}

TEST(LineDiscipline, EraseLineForgetsTheLineBeingTyped) {
  Recorder r;
  LineDiscipline d(r, 255, LineDiscipline::LineEnds::crlf);
  // Fed directly and not through feed(), so the read is still open when the line is erased. If
  // "abc" were kept, the event would be "line abcd".
  for (char c : std::string("abc")) d.feed(static_cast<unsigned char>(c));
  d.eraseLine();
  feed(d, "d\r");
  EXPECT_EQ(r.events, std::vector<std::string>{"line d"});
}

}  // namespace
}  // namespace bbs
