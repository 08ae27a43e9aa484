#include "bbshost/ssh/ssh_line.h"

#include <utility>

namespace bbs {

SshLine::SshLine(Output output, LineDone lineDone, size_t maxLine)
    : output_(std::move(output)),
      lineDone_(std::move(lineDone)),
      typed_(maxLine) {}

void SshLine::receive(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (mode_ == InputMode::binary) {
      // The rest of this read belongs to the transfer.
      if (binaryDone_) binaryDone_(bytes.substr(i));
      return;
    }
    decoder_.feed(static_cast<unsigned char>(bytes[i]), decoded_);
    // A callback may change the mode: the keys of this byte are taken
    // first, the next byte in the new mode.
    std::vector<Key> keys = std::move(decoded_);
    decoded_.clear();
    for (const Key& key : keys) onKey(key);
  }
  // A lone ESC at the end of a read is the Esc key only where keys count;
  // in a line a sequence may arrive split across reads.
  if (mode_ == InputMode::keys) {
    decoder_.flush(decoded_);
    std::vector<Key> keys = std::move(decoded_);
    decoded_.clear();
    for (const Key& key : keys) onKey(key);
  }
  typed_.endOfRead();
}

void SshLine::onKey(const Key& key) {
  if (typed_.swallowed(key)) return;
  if (mode_ == InputMode::keys) {
    if (keyDone_) keyDone_(key);
    return;
  }
  if (mode_ == InputMode::binary) return;
  std::string shown;
  const bool ended =
      typed_.key(key, mode_ == InputMode::singleKey, charset_, shown);
  echo(shown);
  if (ended) endLine();
}

void SshLine::echo(std::string_view bytes) {
  if (!passwordMode_ && !bytes.empty()) output_(bytes);
}

void SshLine::endLine() {
  output_("\r\n");
  bool cut = false;
  std::string line = typed_.take(cut);
  if (cut) {
    write("Line too long: cut to " + std::to_string(typed_.maxLine()) +
          " characters.\n");
  }
  lineDone_(std::move(line));
}

void SshLine::setInputMode(InputMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  typed_.clear();
}

void SshLine::setCharset(Charset charset) {
  charset_ = charset;
  decoder_.setCharset(charset);
}

void SshLine::write(std::string_view text) {
  const std::string encoded = terminalText(text, charset_);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 16 + 2);
  for (char c : encoded) {
    if (!colour_) {
      const auto u = static_cast<unsigned char>(c);
      if (outEscape_ == Escape::esc) {
        outEscape_ = u == '[' ? Escape::csi : Escape::none;
        continue;
      }
      if (outEscape_ == Escape::csi) {
        if (u >= 0x40 && u <= 0x7e) outEscape_ = Escape::none;
        continue;
      }
      if (u == 0x1b) {
        outEscape_ = Escape::esc;
        continue;
      }
    }
    if (c == '\n' && !outAfterCr_) out += '\r';
    out += c;
    outAfterCr_ = c == '\r';
  }
  output_(out);
}

}  // namespace bbs
