// The line editing of SSH callers, byte by byte.
#include "bbshost/ssh/ssh_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bbs {
namespace {

struct Typed {
  std::string shown;
  std::vector<std::string> lines;
};

void typeInto(SshLine& line, std::string_view keys, bool byteByByte) {
  if (byteByByte) {
    for (char c : keys) line.receive(std::string_view(&c, 1));
  } else {
    line.receive(keys);
  }
}

TEST(SshLine, EditsEchoesAndEndsLines) {
  struct Case {
    const char* name;
    std::string keys;
    std::vector<std::string> lines;
    std::string shown;
  };
  const Case cases[] = {
      {"CR ends a line", "M\r", {"M"}, "M\r\n"},
      {"CR LF is one line end", "ab\r\ncd\r\n", {"ab", "cd"}, "ab\r\ncd\r\n"},
      {"LF alone ends a line", "x\n", {"x"}, "x\r\n"},
      {"empty lines", "\r\r", {"", ""}, "\r\n\r\n"},
      {"backspace and delete",
       "abc\x08\x7f"
       "d\r",
       {"ad"},
       "abc\b \b\b \bd\r\n"},
      {"backspace on nothing",
       "\x7f"
       "a\r",
       {"a"},
       "a\r\n"},
      {"cursor keys dropped", "a\x1b[A\x1bOBb\r", {"ab"}, "ab\r\n"},
      {"control characters dropped",
       "a\x01\x03"
       "b\r",
       {"ab"},
       "ab\r\n"},
  };
  for (bool byteByByte : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (bytes)" : ""));
      Typed typed;
      SshLine line([&](std::string_view b) { typed.shown.append(b); },
                   [&](std::string l) { typed.lines.push_back(std::move(l)); });
      typeInto(line, c.keys, byteByByte);
      EXPECT_EQ(typed.lines, c.lines);
      EXPECT_EQ(typed.shown, c.shown);
    }
  }
}

TEST(SshLine, PasswordsAreNotShownAndLongLinesAreCut) {
  Typed typed;
  SshLine line([&](std::string_view b) { typed.shown.append(b); },
               [&](std::string l) { typed.lines.push_back(std::move(l)); }, 4);
  line.setPasswordMode(true);
  line.receive(
      "se\x7f"
      "cret\r");
  EXPECT_EQ(typed.lines, std::vector<std::string>{"scre"});
  EXPECT_EQ(typed.shown, "\r\nLine too long: cut to 4 characters.\r\n");
  line.setPasswordMode(false);
  typed.shown.clear();
  line.write("one\ntwo\r\nthree");
  EXPECT_EQ(typed.shown, "one\r\ntwo\r\nthree");

  // Colour goes only to terminals that show it.
  typed.shown.clear();
  line.write("\x1b[1;36mMenu\x1b[0m\n");
  EXPECT_EQ(typed.shown, "\x1b[1;36mMenu\x1b[0m\r\n");
  typed.shown.clear();
  line.setColour(false);
  line.write("\x1b[1;36mMe");
  line.write("nu\x1b[");
  line.write("0m\n");
  EXPECT_EQ(typed.shown, "Menu\r\n");
}

// Input is taken in the mode the caller's screen asked for, even when it
// changes it in the middle of one read.
TEST(SshLine, TakesInputInTheModeTheScreenAskedFor) {
  Typed typed;
  std::vector<std::string> keys, binary;
  SshLine line([&](std::string_view b) { typed.shown.append(b); },
               [&](std::string l) { typed.lines.push_back(std::move(l)); });
  line.setKeyHandler([&](const Key& k) { keys.push_back(keyName(k)); });
  line.setBinaryHandler([&](std::string_view b) { binary.emplace_back(b); });

  // One key as a line at once; the Enter typed after it belongs to it.
  line.setInputMode(InputMode::singleKey);
  line.receive("M\r");
  line.receive("\r");
  EXPECT_EQ(typed.lines, (std::vector<std::string>{"M", ""}));
  EXPECT_EQ(typed.shown, "M\r\n\r\n");
  // An Enter pressed after the key, in a read of its own, is an answer.
  typed = {};
  line.setInputMode(InputMode::singleKey);
  line.receive("M");
  line.setInputMode(InputMode::lines);
  line.receive("\r");
  EXPECT_EQ(typed.lines, (std::vector<std::string>{"M", ""}));

  // A menu key that opens a screen taking lines: the rest of the read,
  // the Enter after the key included, is read as that screen wants.
  typed = {};
  SshLine menu([&](std::string_view b) { typed.shown.append(b); },
               [&](std::string l) {
                 typed.lines.push_back(l);
                 if (l == "2") menu.setInputMode(InputMode::lines);
               });
  menu.setInputMode(InputMode::singleKey);
  menu.receive("2\r\nab\r");
  EXPECT_EQ(typed.lines, (std::vector<std::string>{"2", "ab"}));

  // Every key, an ESC that ends a read being the Esc key.
  line.setInputMode(InputMode::keys);
  line.receive("a\x1b[A\x1b[15~\t\x7f\r\x1b");
  EXPECT_EQ(keys, (std::vector<std::string>{"'a'", "Up", "F5", "Tab",
                                            "Backspace", "Enter", "Esc"}));

  // A transfer: bytes as they came, and out unchanged.
  line.setInputMode(InputMode::binary);
  const std::string raw("\x00\xff\r\n\x1b[A\x18", 8);
  line.receive(raw);
  EXPECT_EQ(binary, std::vector<std::string>{raw});
  typed.shown.clear();
  line.writeBinary(raw);
  EXPECT_EQ(typed.shown, raw);
}

TEST(SshLine, ReadsAndWritesTheTerminalsCharacterSet) {
  Typed typed;
  SshLine line([&](std::string_view b) { typed.shown.append(b); },
               [&](std::string l) { typed.lines.push_back(std::move(l)); });
  line.setCharset(Charset::cp437);
  // CP437 0x82 is e acute: kept as UTF-8, echoed as the terminal's byte.
  line.receive(
      "caf\x82"
      "\r");
  EXPECT_EQ(typed.lines, std::vector<std::string>{"caf\xc3\xa9"});
  EXPECT_EQ(typed.shown, "caf\x82\r\n");
  typed.shown.clear();
  line.write("caf\xc3\xa9 \xe2\x82\xac\n");
  EXPECT_EQ(typed.shown, "caf\x82 ?\r\n");

  line.setCharset(Charset::utf8);
  typed = {};
  line.receive(
      "caf\xc3\xa9\x7f"
      "e\r");
  EXPECT_EQ(typed.lines, std::vector<std::string>{"cafe"});
  EXPECT_EQ(typed.shown, "caf\xc3\xa9\b \be\r\n");
}

// Without a pty (ssh -T) the client's own terminal shows what is typed;
// the host showing it too made every line appear twice.
TEST(SshLine, AClientWithoutAPtyGetsNoEchoOfItsTyping) {
  Typed typed;
  SshLine line([&](std::string_view b) { typed.shown.append(b); },
               [&](std::string l) { typed.lines.push_back(std::move(l)); });
  line.setHostEchoes(false);
  line.setInputMode(InputMode::singleKey);
  line.receive("M\n");
  line.setInputMode(InputMode::lines);
  line.receive("abc\x7f" "d\n");
  EXPECT_EQ(typed.lines, (std::vector<std::string>{"M", "abd"}));
  EXPECT_EQ(typed.shown, "");
  // What the host says still arrives.
  line.write("Your choice: ");
  EXPECT_EQ(typed.shown, "Your choice: ");
}

}  // namespace
}  // namespace bbs
