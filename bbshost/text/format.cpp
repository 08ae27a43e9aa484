#include "bbshost/text/format.h"

#include <cstdio>

namespace bbs {

std::string formatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  // Most texts (an audit line per mail, for one) fit a small buffer: one
  // pass then, instead of one to measure and one to write.
  char small[256];
  va_list first;
  va_copy(first, args);
  int length = std::vsnprintf(small, sizeof small, format, first);
  va_end(first);
  if (length <= 0) return {};
  if (static_cast<size_t>(length) < sizeof small) {
    return std::string(small, static_cast<size_t>(length));
  }
  std::string out(static_cast<size_t>(length) + 1, '\0');
  va_list write;
  va_copy(write, args);
  std::vsnprintf(out.data(), out.size(), format, write);
  va_end(write);
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = formatV(format, args);
  va_end(args);
  return out;
}

TextRing::TextRing(size_t slots)
    : texts_(slots < kMinSlots ? kMinSlots : slots) {}

const char* TextRing::keep(std::string text) {
  std::string& slot = texts_[next_];
  next_ = (next_ + 1) % texts_.size();
  slot = std::move(text);
  return slot.c_str();
}

}  // namespace bbs
