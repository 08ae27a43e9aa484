// Keys decoded from what terminals send, one byte at a time.
#include "bbshost/terminal/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bbs {
namespace {

// Turns raw terminal bytes into key names, so that the tests can compare readable lists. Each call
// starts a new decoder, feeds it byte by byte and then flushes it, so no half-read sequence passes
// from one case to the next. The last test works without the decoder and checks how canonicalKey
// maps control letters to editing keys.
std::vector<std::string> decode(std::string_view bytes,
                                Charset charset = Charset::utf8) {
  KeyDecoder decoder(charset);
  std::vector<Key> keys;
  for (char c : bytes) decoder.feed(static_cast<unsigned char>(c), keys);
  // An ESC may begin a sequence, so it gives no key until more bytes or this flush settle it;
  // without the flush the final ESC of "a\x1b" would be lost.
  decoder.flush(keys);
  std::vector<std::string> names;
  for (const Key& key : keys) names.push_back(keyName(key));
  return names;
}

using Names = std::vector<std::string>;

TEST(KeyDecoder, SequencesOfTheUsualTerminals) {
  struct Case {
    const char* what;
    std::string bytes;
    Names keys;
  };
  // Modifiers are dropped: 1;5C is plain Right. A sequence that is unknown or too long is eaten up
  // to its final byte, so the 40 digits and their ~ give nothing and z is the first key. A CR
  // inside a sequence ends it and still counts as Enter.
  const Case cases[] = {
      {"VT100 arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {"Up", "Down", "Right", "Left"}},
      {"application arrows", "\x1bOA\x1bOD", {"Up", "Left"}},
      {"xterm with modifiers", "\x1b[1;5C\x1b[1;2H", {"Right", "Home"}},
      {"VT220 editing keys",
       "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~",
       {"Home", "Insert", "Delete", "End", "PageUp", "PageDown"}},
      {"rxvt Home/End", "\x1b[7~\x1b[8~", {"Home", "End"}},
      {"xterm Home/End",
       "\x1b[H\x1b[F\x1bOH\x1bOF",
       {"Home", "End", "Home", "End"}},
      {"ANSI-BBS keys",
       "\x1b[H\x1b[K\x1b[@\x1b[V\x1b[U",
       {"Home", "End", "Insert", "PageUp", "PageDown"}},
      {"function keys",
       "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[24~",
       {"F1", "F4", "F5", "F6", "F10", "F12"}},
      {"Linux console F1..F5", "\x1b[[A\x1b[[E", {"F1", "F5"}},
      {"Shift-Tab", "\x1b[Z", {"Shift-Tab"}},
      {"modified function key", "\x1b[15;2~", {"F5"}},
      {"unknown sequences swallowed whole",
       "\x1b[2J\x1b[99~\x1b[1;2;3Xq",
       {"'q'"}},
      {"ESC ESC is Esc", "\x1b\x1b[A", {"Esc", "Up"}},
      {"ESC then a letter", "\x1bx", {"Esc", "'x'"}},
      {"lone ESC at the end", "a\x1b", {"'a'", "Esc"}},
      {"a sequence cut by a line end", "\x1b[1\r", {"Enter"}},
      {"overlong sequence dropped",
       "\x1b[" + std::string(40, '1') + "~z",
       {"'z'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
}

TEST(KeyDecoder, ControlBytesAndLineEnds) {
  // The length is given because the text holds a NUL, at which the string would otherwise end
  // after 7 bytes. CR LF and CR NUL are one Enter each, as are the bare CR and the bare LF, which
  // makes four.
  EXPECT_EQ(decode(std::string("a\rb\r\nc\r\0d\ne", 11)),
            (Names{"'a'", "Enter", "'b'", "Enter", "'c'", "Enter", "'d'",
                   "Enter", "'e'"}));
  // A control byte is named by the letter 0x40 above it, so 0x0c is Ctrl-L; Tab and Backspace keep
  // names of their own.
  EXPECT_EQ(
      decode("\t\b\x7f\x01\x0c\x1a"),
      (Names{"Tab", "Backspace", "Backspace", "Ctrl-A", "Ctrl-L", "Ctrl-Z"}));
}

TEST(KeyDecoder, CharactersInEitherSet) {
  EXPECT_EQ(decode("\xc3\xa9\xe2\x94\x80\xf0\x9f\x98\x80"),
            (Names{"'\xc3\xa9'", "'\xe2\x94\x80'", "'\xf0\x9f\x98\x80'"}));
  // A byte that starts no valid UTF-8 reads as Latin-1.
  EXPECT_EQ(decode("\xe9x\xc3(", Charset::utf8),
            (Names{"'\xc3\xa9'", "'x'", "'\xc3\x83'", "'('"}));
  // In CP437 each byte is a whole character, and the key's name is still given in UTF-8.
  EXPECT_EQ(decode("\x82\xc4\xe1", Charset::cp437),
            (Names{"'\xc3\xa9'", "'\xe2\x94\x80'", "'\xc3\x9f'"}));
}

TEST(KeyDecoder, CtrlKeyEquivalents) {
  struct Case {
    char letter;
    KeyCode code;
  };
  // L and Z have no editing key to stand for and stay control keys.
  const Case cases[] = {{'E', KeyCode::up},      {'X', KeyCode::down},
                        {'S', KeyCode::left},    {'D', KeyCode::right},
                        {'A', KeyCode::home},    {'F', KeyCode::end},
                        {'V', KeyCode::insert},  {'G', KeyCode::del},
                        {'N', KeyCode::tab},     {'P', KeyCode::backTab},
                        {'L', KeyCode::control}, {'Z', KeyCode::control}};
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalKey(Key::control(c.letter)).code, c.code) << c.letter;
  }
  // Only the control form is mapped; a typed E must remain a letter.
  EXPECT_EQ(canonicalKey(Key::character('E')), Key::character('E'));
}

}  // namespace
}  // namespace bbs
