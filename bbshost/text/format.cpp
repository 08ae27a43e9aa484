#include "bbshost/text/format.h"

#include <cstdio>

namespace bbs {

std::string formatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return {};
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
