#include "bbshost/ssh/ssh_line.h"

#include <utility>

namespace bbs {

SshLine::SshLine(Output output, LineDone lineDone, size_t maxLine)
    : output_(std::move(output)),
      lineDone_(std::move(lineDone)),
      maxLine_(maxLine) {}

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
}

void SshLine::onKey(const Key& key) {
  if (std::exchange(swallowEnter_, false) && key.code == KeyCode::enter) return;
  switch (mode_) {
    case InputMode::lines:
      lineKey(key);
      return;
    case InputMode::singleKey:
      if (key.code == KeyCode::enter) {
        line_.clear();
        endLine();
        return;
      }
      if (key.code != KeyCode::character || (key.ch >= 0x80 && key.ch <= 0x9f))
        return;
      line_.clear();
      appendUtf8(line_, key.ch);
      echo(encodeCharacter(key.ch, charset_));
      swallowEnter_ = true;
      endLine();
      return;
    case InputMode::keys:
      if (keyDone_) keyDone_(key);
      return;
    case InputMode::binary:
      return;
  }
}

void SshLine::lineKey(const Key& key) {
  switch (key.code) {
    case KeyCode::enter:
      endLine();
      return;
    case KeyCode::backspace:
      if (!line_.empty()) {
        // Remove one whole UTF-8 character.
        size_t end = line_.size() - 1;
        while (end > 0 &&
               (static_cast<unsigned char>(line_[end]) & 0xc0) == 0x80) {
          --end;
        }
        line_.erase(end);
        echo("\b \b");
      }
      return;
    case KeyCode::tab:
    case KeyCode::character: {
      const char32_t c = key.code == KeyCode::tab ? U' ' : key.ch;
      if (c >= 0x80 && c <= 0x9f) return;
      std::string encoded;
      appendUtf8(encoded, c);
      if (line_.size() + encoded.size() > maxLine_) {
        lineCut_ = true;
        return;
      }
      line_ += encoded;
      echo(encodeCharacter(c, charset_));
      return;
    }
    default:
      return;
  }
}

void SshLine::echo(std::string_view bytes) {
  if (!passwordMode_) output_(bytes);
}

void SshLine::endLine() {
  output_("\r\n");
  if (lineCut_) {
    write("Line too long: cut to " + std::to_string(maxLine_) +
          " characters.\n");
    lineCut_ = false;
  }
  std::string line = std::move(line_);
  line_.clear();
  lineDone_(std::move(line));
}

void SshLine::setInputMode(InputMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  line_.clear();
  lineCut_ = false;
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
