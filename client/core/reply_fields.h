// Reading and writing the module's TAB-ended texts, and fitting message text
// into lines: the pure helpers the command set and the windows share.
//
// Every function here is pure, takes any input (empty, huge, without TABs)
// and never fails. Positions passed in are counted from 0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The n-th TAB-separated field (n from 0); empty when the text has fewer
// than n+1 fields. fieldOf(reply, 0) is the reply's first field.
std::string fieldOf(std::string_view text, std::size_t n);
// The number of TABs in the text plus one: seven TAB-ended fields give 8.
std::size_t fieldCount(std::string_view text);
// Fields of a TAB-ended reply: each field is followed by one TAB; text after
// the last TAB, if any, is one more field. The empty text has no field.
std::vector<std::string> tabFields(std::string_view reply);

// The leading-number rule: blanks, an optional sign, then digits up to the
// first other character; a text without digits reads as 0.
long leadingNumber(std::string_view text);
// A number as the client writes it into commands: one leading blank when it
// is 0 or positive (" 18"), a minus sign when negative ("-5").
std::string numberField(long value);
// The text without its leading and trailing blanks.
std::string trimBlanks(std::string_view text);

// CR line ends (as the module stores texts) to CR LF, and LF or CR LF line
// ends back to CR.
std::string crToCrLf(std::string_view text);
std::string toCrLines(std::string_view text);

// Removes the first line of at most `width` characters from `text` and
// returns it: up to a CR LF pair when that comes within width+1 characters;
// the whole text when it has no CR LF and fits; else broken at the last
// blank of the first `width` characters (the blank is dropped), or after
// `width` characters when there is none. width 0 is taken as 1.
std::string takeLine(std::string& text, std::size_t width);
// The text as lines of at most `width` characters joined by CR alone, line
// by line with takeLine; the result never ends with a line end.
std::string wrapText(std::string text, std::size_t width);

}  // namespace core
