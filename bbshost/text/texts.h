// Small text helpers behind the host's text services.
//
// Pure functions on NUL-terminated texts, callable from any thread. A
// nullptr text is read as "" where a text is read; functions that return a
// pointer into their argument return nullptr for a nullptr argument.
// Case folding is ASCII only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bbs {

// 1 when a and b are equal ignoring ASCII case, else 0.
int sameText(const char* a, const char* b);
bool sameTextView(std::string_view a, std::string_view b);

// Upper-cases text in place; returns text.
char* upperCase(char* text);

// Copies at most capacity-1 characters of src and a NUL into dest; with
// capacity 0 writes nothing. Returns dest.
char* copyBounded(char* dest, const char* src, size_t capacity);

// The part of path after its last '\\', '/' or ':' (a pointer into path).
const char* fileNamePart(const char* path);

// Decimal, with a leading '-' for negative values.
std::string longToText(int32_t value);

// The text without the blanks (' ') at its ends.
std::string trimBlanks(std::string_view text);

}  // namespace bbs
