#include "bbshost/terminal/line_discipline.h"

#include <utility>

namespace bbs {

LineDiscipline::LineDiscipline(Sink& sink, size_t maxLine, LineEnds lineEnds)
    : sink_(sink), lineEnds_(lineEnds), typed_(maxLine) {}

void LineDiscipline::feed(unsigned char byte) {
  if (mode_ == InputMode::binary) {
    binary_ += static_cast<char>(byte);
    return;
  }
  decoder_.feed(byte, decoded_);
  takeKeys();
}

void LineDiscipline::endOfRead() {
  // A client that echoes for itself sends a line whole, however the
  // network cuts it: the Enter after a key is always the key's own.
  if (hostEchoes_) typed_.endOfRead();
  if (mode_ == InputMode::binary) {
    if (!binary_.empty()) {
      std::string bytes = std::exchange(binary_, std::string());
      sink_.binary(bytes);
    }
    return;
  }
  // A lone ESC at the end of a read is the Esc key only where keys count;
  // in a line a sequence may arrive split across reads.
  if (mode_ == InputMode::keys) {
    decoder_.flush(decoded_);
    takeKeys();
  }
}

void LineDiscipline::takeKeys() {
  // A Sink call may change the mode: the keys of this byte are all taken,
  // each in the mode in force when it comes.
  std::vector<Key> keys = std::exchange(decoded_, std::vector<Key>());
  for (const Key& key : keys) onKey(key);
}

void LineDiscipline::eraseLine() {
  if (mode_ == InputMode::lines) typed_.clear();
}

void LineDiscipline::onKey(const Key& key) {
  if (typed_.swallowed(key)) return;
  if (mode_ == InputMode::keys) {
    sink_.key(key);
    return;
  }
  if (mode_ == InputMode::binary) return;
  std::string shown;
  const bool ended =
      typed_.key(key, mode_ == InputMode::singleKey, charset_, shown);
  if (hostEchoes_ && !passwordMode_ && !shown.empty()) sink_.output(shown);
  if (ended) endLine();
}

void LineDiscipline::endLine() {
  if (hostEchoes_) sink_.output("\r\n");
  bool cut = false;
  std::string line = typed_.take(cut);
  if (cut) {
    sink_.output(encode("Line too long: cut to " +
                        std::to_string(typed_.maxLine()) + " characters.\n"));
  }
  sink_.line(std::move(line));
}

void LineDiscipline::setInputMode(InputMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  typed_.clear();
  binary_.clear();
}

void LineDiscipline::setCharset(Charset charset) {
  charset_ = charset;
  decoder_.setCharset(charset);
}

std::string LineDiscipline::encode(std::string_view text) {
  const std::string encoded = terminalText(text, charset_);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 16 + 2);
  for (char ch : encoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (!colour_) {
      if (outEscape_ == Escape::esc) {
        outEscape_ = c == '[' ? Escape::csi : Escape::none;
        continue;
      }
      if (outEscape_ == Escape::csi) {
        if (c >= 0x40 && c <= 0x7e) outEscape_ = Escape::none;
        continue;
      }
      if (c == 0x1b) {
        outEscape_ = Escape::esc;
        continue;
      }
    }
    if (lineEnds_ == LineEnds::crlf) {
      if (c == '\n' && !outAfterCr_) out += '\r';
      out += ch;
      outAfterCr_ = c == '\r';
      continue;
    }
    // Telnet: a CR is followed by LF or NUL, so that a bare CR stays one.
    if (outAfterCr_) {
      outAfterCr_ = false;
      if (c == '\n') {
        out += '\n';
        continue;
      }
      out += '\0';
    }
    if (c == '\r') {
      out += '\r';
      outAfterCr_ = true;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace bbs
