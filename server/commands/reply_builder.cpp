/*
 * Appends fields to a buffer the caller owns, with length_ marking the final NUL where the next
 * field starts. Numbers and yes/no answers go through appendText, so the fit check and the
 * overflow rule stay in one place.
 */
#include "commands/reply_builder.h"

#include <charconv>
#include <cstring>

namespace torvsh {

ReplyBuilder::ReplyBuilder(char* buffer, size_t capacity, Overflow overflow)
    : buffer_(buffer),
      capacity_(buffer != nullptr ? capacity : 0),
      overflow_(overflow) {
  if (capacity_ > 0) std::memset(buffer_, 0, capacity_);
}

bool ReplyBuilder::appendText(const char* text, size_t maxLength) {
  size_t fieldLength = text != nullptr ? strnlen(text, maxLength) : 0;
  // Room for the field's characters: its TAB and the final NUL stay inside.
  size_t room = capacity_ >= length_ + 2 ? capacity_ - length_ - 2 : 0;
  // With capacity 10 and length 4, room is 4: a five-character field is refused or cut to four,
  // its TAB at index 8 and the NUL at 9.
  bool whole = capacity_ >= length_ + 2 && fieldLength <= room;
  // Even a cutting builder refuses once TAB and NUL no longer fit; this also keeps a null buffer,
  // whose capacity is 0, from being written.
  if (!whole && (overflow_ == Overflow::kRefuse || capacity_ < length_ + 2)) {
    return false;
  }
  size_t written = whole ? fieldLength : room;
  if (written > 0) std::memcpy(buffer_ + length_, text, written);
  length_ += written;
  buffer_[length_++] = '\t';
  buffer_[length_] = '\0';
  return whole;
}

bool ReplyBuilder::appendNumber(int32_t value) {
  // The longest value takes 11 characters, and to_chars writes no NUL, so one byte is held back
  // for it.
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof(digits) - 1, value);
  *result.ptr = '\0';
  return appendText(digits, sizeof(digits));
}

bool ReplyBuilder::appendYesNo(bool yes) {
  return appendText(yes ? "YES" : "NO", 3);
}

void ReplyBuilder::rollBack(size_t length) {
  if (length >= length_) return;
  std::memset(buffer_ + length, 0, length_ - length);
  length_ = length;
}

}  // namespace torvsh
