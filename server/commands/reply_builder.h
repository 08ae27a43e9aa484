// ReplyBuilder: assembles a client reply of TAB-ended fields in a buffer.
//
// The buffer is cleared when the builder is made, so the text stays
// NUL-terminated after every field; nothing is ever written past capacity,
// the final NUL included. A builder either refuses a field that does not
// fit (the reply keeps what it had) or cuts the field to the room left;
// either way a field that is written is followed by its TAB. Used by the
// command routines within one host call, on the module-wide replyBuffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvsh {

class ReplyBuilder {
 public:
  enum class Overflow { kRefuse, kCut };

  ReplyBuilder(char* buffer, size_t capacity, Overflow overflow);

  // Appends at most maxLength characters of text (up to its NUL) and a TAB.
  // False when the field was not written whole.
  bool appendText(const char* text, size_t maxLength);
  bool appendNumber(int32_t value);
  bool appendYesNo(bool yes);

  size_t length() const { return length_; }
  // Drops everything appended after the given length.
  void rollBack(size_t length);

 private:
  char* buffer_;
  size_t capacity_;
  Overflow overflow_;
  size_t length_ = 0;
};

}  // namespace torvsh
