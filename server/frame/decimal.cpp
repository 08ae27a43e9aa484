#include <cstdint>
#include <limits>

#include "torvsh.h"

namespace torvsh {

int32_t readDecimal(const char* text) {
  if (text == nullptr) return 0;
  const char* c = text;
  while (*c == ' ' || *c == '\t') ++c;
  bool negative = false;
  if (*c == '+' || *c == '-') {
    negative = *c == '-';
    ++c;
  }
  // Accumulated as a negative number so that INT32_MIN itself is reachable;
  // longer digit runs stop at the limit instead of overflowing.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  int32_t value = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    const int32_t digit = *c - '0';
    value = value < (kMin + digit) / 10 ? kMin : value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::numeric_limits<int32_t>::max();
  return -value;
}

}  // namespace torvsh
