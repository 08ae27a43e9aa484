// SshLine: the line editing a caller's terminal gets over SSH, where the
// host echoes and nothing is negotiated.
//
// Raw bytes from the caller's pty go in through receive(); finished lines
// come out through the callback, and what the caller should see (echo,
// output with CR LF line ends) leaves through the output callback. CR, LF
// and CR LF end a line; BS and DEL remove the last character ("\b \b");
// escape sequences (cursor keys) and other control characters are dropped;
// a line longer than maxLine is cut and the caller told once it ends. In
// password mode nothing typed is shown. A terminal that shows no colour
// gets the host's texts without their ANSI escape sequences, as on telnet. Socket-free and single-threaded;
// the callbacks may call write() and setPasswordMode() but must not
// destroy the line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bbs {

class SshLine final {
 public:
  using Output = std::function<void(std::string_view bytes)>;
  using LineDone = std::function<void(std::string line)>;

  SshLine(Output output, LineDone lineDone, size_t maxLine = 255);

  void receive(std::string_view bytes);
  // Text for the caller: bare LF becomes CR LF; ANSI escape sequences are
  // dropped unless the terminal shows colour.
  void write(std::string_view text);
  void setPasswordMode(bool on) { passwordMode_ = on; }
  // From the pty request's terminal type; on until told otherwise.
  void setColour(bool on) { colour_ = on; }

 private:
  void endLine();

  Output output_;
  LineDone lineDone_;
  size_t maxLine_;
  std::string line_;
  bool lineCut_ = false;
  bool afterCr_ = false;
  bool passwordMode_ = false;
  bool colour_ = true;
  enum class Escape { none, esc, csi };
  Escape escape_ = Escape::none;     // in what the caller types
  Escape outEscape_ = Escape::none;  // in what the caller is sent
};

}  // namespace bbs
