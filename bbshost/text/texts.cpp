/*
 * Compares, copies, trims and cuts texts byte by byte without consulting the locale. Both
 * comparisons and upperCase fold letters through the same function, so they agree on which letters
 * are equal. Nothing here keeps state between calls.
 */
#include "bbshost/text/texts.h"

#include <cstring>

namespace bbs {

namespace {
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
}  // namespace

bool sameTextView(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

int sameText(const char* a, const char* b) {
  return sameTextView(a ? a : "", b ? b : "") ? 1 : 0;
}

char* upperCase(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p != '\0'; ++p) *p = upper(*p);
  return text;
}

char* copyBounded(char* dest, const char* src, size_t capacity) {
  if (dest == nullptr || capacity == 0) return dest;
  // At most capacity - 1 bytes of src are looked at, so src needs no NUL within that range: with
  // capacity 4, "ABCDE" becomes "ABC". A nullptr src gives "".
  size_t length = src ? strnlen(src, capacity - 1) : 0;
  // memmove, because src and dest may overlap.
  if (length > 0) std::memmove(dest, src, length);
  dest[length] = '\0';
  return dest;
}

const char* fileNamePart(const char* path) {
  if (path == nullptr) return nullptr;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  }
  return name;
}

std::string longToText(int32_t value) { return std::to_string(value); }

std::string trimBlanks(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace bbs
