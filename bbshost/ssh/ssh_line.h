// SshLine: the terminal a caller gets over SSH, where nothing is
// negotiated: the pty request names the terminal and its size. It is the
// line discipline (LineDiscipline: typed lines, single keys, keys, binary;
// echo and output encoding with CR LF line ends) and nothing else.
//
// Raw bytes from the caller go in through receive(); what the caller typed
// comes out through the callbacks by the input mode, and what the caller
// should see leaves through the output callback. SSH carries all 256 byte
// values, so writeBinary() sends bytes as they are. The host echoes until
// told otherwise: a client without a pty (ssh -T) shows what its user types
// itself, and gets no echo (setHostEchoes(false)). In password mode nothing
// typed is shown. Input after a line or key is taken in the mode the
// callback chose. Socket-free and single-threaded; the callbacks may call
// write(), setPasswordMode() and setInputMode() but must not destroy the
// line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/terminal/charset.h"
#include "bbshost/terminal/keys.h"
#include "bbshost/terminal/line_discipline.h"

namespace bbs {

class SshLine final {
 public:
  using Output = std::function<void(std::string_view bytes)>;
  using LineDone = std::function<void(std::string line)>;
  using KeyDone = std::function<void(const Key& key)>;
  using BinaryDone = std::function<void(std::string_view bytes)>;

  SshLine(Output output, LineDone lineDone, size_t maxLine = 255);

  // Where keys (keys mode) and transfer bytes (binary mode) go; dropped
  // while unset.
  void setKeyHandler(KeyDone keyDone) { keyDone_ = std::move(keyDone); }
  void setBinaryHandler(BinaryDone binaryDone) {
    binaryDone_ = std::move(binaryDone);
  }

  void receive(std::string_view bytes);
  // Text for the caller: encoded for the character set, bare LF becomes
  // CR LF; ANSI escape sequences are dropped unless the terminal shows
  // colour.
  void write(std::string_view text);
  // Bytes of a transfer, as they are.
  void writeBinary(std::string_view bytes) { output_(bytes); }
  void setPasswordMode(bool on) { discipline_.setPasswordMode(on); }
  void setInputMode(InputMode mode) { discipline_.setInputMode(mode); }
  InputMode inputMode() const { return discipline_.inputMode(); }
  // Off for a client that shows its own typing (no pty).
  void setHostEchoes(bool on) { discipline_.setHostEchoes(on); }
  bool hostEchoes() const { return discipline_.hostEchoes(); }
  // From the pty request's terminal type; on until told otherwise.
  void setColour(bool on) { discipline_.setColour(on); }
  bool colour() const { return discipline_.colour(); }
  void setCharset(Charset charset) { discipline_.setCharset(charset); }
  Charset charset() const { return discipline_.charset(); }

 private:
  class Sink final : public LineDiscipline::Sink {
   public:
    explicit Sink(SshLine& owner) : owner_(owner) {}
    void output(std::string_view bytes) override { owner_.output_(bytes); }
    void line(std::string text) override { owner_.lineDone_(std::move(text)); }
    void key(const Key& key) override {
      if (owner_.keyDone_) owner_.keyDone_(key);
    }
    void binary(std::string_view bytes) override {
      if (owner_.binaryDone_) owner_.binaryDone_(bytes);
    }

   private:
    SshLine& owner_;
  };

  Output output_;
  LineDone lineDone_;
  KeyDone keyDone_;
  BinaryDone binaryDone_;
  Sink sink_{*this};
  LineDiscipline discipline_;
};

}  // namespace bbs
