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

}  // namespace
}  // namespace bbs
