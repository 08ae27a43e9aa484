#include "bbshost/ssh/ssh_line.h"

#include <utility>

namespace bbs {

SshLine::SshLine(Output output, LineDone lineDone, size_t maxLine)
    : output_(std::move(output)),
      lineDone_(std::move(lineDone)),
      maxLine_(maxLine) {}

void SshLine::receive(std::string_view bytes) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (escape_ == Escape::esc) {
      escape_ = c == '[' || c == 'O' ? Escape::csi : Escape::none;
      continue;
    }
    if (escape_ == Escape::csi) {
      if (c >= 0x40 && c <= 0x7e) escape_ = Escape::none;
      continue;
    }
    const bool wasCr = std::exchange(afterCr_, false);
    if (c == '\r') {
      afterCr_ = true;
      endLine();
    } else if (c == '\n') {
      if (!wasCr) endLine();
    } else if (c == 0x1b) {
      escape_ = Escape::esc;
    } else if (c == 0x08 || c == 0x7f) {
      if (!line_.empty()) {
        line_.pop_back();
        if (!passwordMode_) output_("\b \b");
      }
    } else if (c >= 0x20) {
      if (line_.size() >= maxLine_) {
        lineCut_ = true;
        continue;
      }
      line_ += ch;
      if (!passwordMode_) output_(std::string_view(&ch, 1));
    }
  }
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

void SshLine::write(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  char previous = 0;
  for (char c : text) {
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
    if (c == '\n' && previous != '\r') out += '\r';
    out += c;
    previous = c;
  }
  output_(out);
}

}  // namespace bbs
