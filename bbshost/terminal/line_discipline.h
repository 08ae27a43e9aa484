// LineDiscipline: what a caller's terminal does with the bytes the caller
// types and the text the host writes, the same over telnet and SSH (the
// telnet session takes its own protocol bytes out first; SSH has none).
//
// Input, by the input mode (setInputMode):
// - lines: Enter (CR, CR LF, CR NUL, LF) ends a line; Backspace (BS or
//   DEL) removes the last character, shown as "\b \b"; TAB is a blank;
//   escape sequences (cursor keys) and other control characters are
//   dropped; a line longer than maxLine bytes is cut and the caller told
//   once it ends. Typed characters are kept as UTF-8 whatever the
//   terminal's set.
// - singleKey: the first character key is a line of its own at once
//   (shown, then a new line); Enter alone is an empty line, and an Enter
//   right after that key belongs to it and is dropped in every mode.
// - keys: every decoded key (KeyDecoder) goes to the Sink; an ESC that ends
//   a read (endOfRead) is the Esc key.
// - binary: the bytes of a read go to the Sink unchanged, in one call at
//   endOfRead.
// A change of mode forgets the line being typed.
//
// Echo: what the caller types is shown only while the host echoes
// (setHostEchoes; off for a client that shows its typing itself: a telnet
// client in line mode, an SSH client without a pty) and no password is
// being typed; the new line after an ended line is shown whenever the host
// echoes, password or not.
//
// Output (encode): text encoded for the terminal's character set (C1
// controls dropped), ANSI escape sequences dropped unless the terminal shows
// colour, and line ends made the terminal's: a bare LF becomes CR LF and,
// with LineEnds::telnet, a bare CR becomes CR NUL.
//
// Socket-free and single-threaded. The Sink's calls happen inside feed()
// and endOfRead(); they may change the mode, the echo or the character set
// (the next byte is taken under the new ones) but must not destroy the
// discipline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/terminal/charset.h"
#include "bbshost/terminal/keys.h"
#include "bbshost/terminal/typed_line.h"

namespace bbs {

class LineDiscipline final {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // Bytes for the caller's terminal as they are (echo, notices).
    virtual void output(std::string_view bytes) = 0;
    // A typed line without its line end (lines, singleKey).
    virtual void line(std::string text) = 0;
    virtual void key(const Key&) {}
    virtual void binary(std::string_view) {}
  };
  enum class LineEnds : uint8_t { telnet, crlf };

  LineDiscipline(Sink& sink, size_t maxLine, LineEnds lineEnds);

  // One byte the caller typed.
  void feed(unsigned char byte);
  // The bytes of one read are used up.
  void endOfRead();
  // Forgets the line being typed (telnet's Erase Line).
  void eraseLine();

  // Text for the caller, as the terminal takes it (see Output above).
  std::string encode(std::string_view text);

  void setInputMode(InputMode mode);
  InputMode inputMode() const { return mode_; }
  void setPasswordMode(bool on) { passwordMode_ = on; }
  bool passwordMode() const { return passwordMode_; }
  void setHostEchoes(bool on) { hostEchoes_ = on; }
  bool hostEchoes() const { return hostEchoes_; }
  void setColour(bool on) { colour_ = on; }
  bool colour() const { return colour_; }
  void setCharset(Charset charset);
  Charset charset() const { return charset_; }
  size_t maxLine() const { return typed_.maxLine(); }

 private:
  void takeKeys();
  void onKey(const Key& key);
  void endLine();

  Sink& sink_;
  LineEnds lineEnds_;
  InputMode mode_ = InputMode::lines;
  KeyDecoder decoder_;
  std::vector<Key> decoded_;
  TypedLine typed_;
  std::string binary_;
  bool passwordMode_ = false;
  bool hostEchoes_ = true;
  bool colour_ = true;
  Charset charset_ = Charset::utf8;
  enum class Escape : uint8_t { none, esc, csi } outEscape_ = Escape::none;
  bool outAfterCr_ = false;
};

}  // namespace bbs
