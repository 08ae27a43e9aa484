// A channel's input cursor: the line the caller typed last and how far the
// module's command parsing has read it. Commands are separated by blanks;
// single-key commands come back in upper case, words and the rest of the
// line as typed.
//
// The host sets the line before it calls the module's input routine; the
// module reads it through the command-parsing services, which can rewind
// it. Reading past the end gives '\0' or an empty text, never more. Owned
// by the channel's state; single thread.
#pragma once

#include <cstddef>
#include <string>

namespace bbs {

class InputCursor {
 public:
  void setLine(std::string line) {
    line_ = std::move(line);
    pos_ = 0;
  }
  void rewind() { pos_ = 0; }

  // The next non-blank character in upper case; '\0' at the end.
  char nextChar() {
    skipBlanks();
    if (pos_ >= line_.size()) return '\0';
    char c = line_[pos_++];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return c;
  }
  // The next word up to a blank.
  std::string nextWord() {
    skipBlanks();
    size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != ' ') ++pos_;
    return line_.substr(start, pos_ - start);
  }
  // What is left of the line after blanks; nothing is left after it.
  std::string rest() {
    skipBlanks();
    std::string text = line_.substr(pos_);
    pos_ = line_.size();
    return text;
  }
  // Whether only blanks are left.
  bool atEnd() {
    skipBlanks();
    return pos_ >= line_.size();
  }

 private:
  void skipBlanks() {
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
  }

  std::string line_;
  size_t pos_ = 0;
};

}  // namespace bbs
