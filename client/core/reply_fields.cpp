/*
 * Splits TAB-separated replies, reads and writes numbers in the client's form, and converts and
 * wraps message text. Both wrapText and its callers depend on takeLine, which eats its argument
 * from the front; the other functions leave their input alone.
 */
#include "client/core/reply_fields.h"

namespace core {

std::string fieldOf(std::string_view text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t tab = text.find('\t');
    if (tab == std::string_view::npos) return {};
    text.remove_prefix(tab + 1);
  }
  return std::string(text.substr(0, text.find('\t')));
}

std::size_t fieldCount(std::string_view text) {
  std::size_t tabs = 0;
  for (char c : text) tabs += c == '\t';
  return tabs + 1;
}

// The loop ends once nothing is left, so a closing TAB adds no empty field: "a\tb\t" gives a and
// b, though fieldCount says 3. An empty field in the middle is kept.
std::vector<std::string> tabFields(std::string_view reply) {
  std::vector<std::string> out;
  while (!reply.empty()) {
    const std::size_t tab = reply.find('\t');
    out.emplace_back(reply.substr(0, tab));
    if (tab == std::string_view::npos) break;
    reply.remove_prefix(tab + 1);
  }
  return out;
}

long leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    negative = text[i++] == '-';
  long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tested before the multiplication, so v stays below about ten times this bound.
    if (v > 100'000'000'000L) break;  // far beyond any field; stop growing
    v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

std::string numberField(long value) {
  return value >= 0 ? " " + std::to_string(value) : std::to_string(value);
}

std::string trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// Expects CR alone as the line end: a CR LF already there would gain a second LF.
std::string crToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    out += c;
    if (c == '\r') out += '\n';
  }
  return out;
}

std::string toCrLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The CR of a pair is dropped and its LF becomes the CR, so a pair gives one line end; a lone
    // CR is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' ? '\r' : text[i];
  }
  return out;
}

std::string takeLine(std::string& text, std::size_t width) {
  if (width == 0) width = 1;
  const std::size_t pair = text.find("\r\n");
  // The line before the pair has at most `width` characters.
  if (pair != std::string::npos && pair <= width) {
    std::string line = text.substr(0, pair);
    text.erase(0, pair + 2);
    return line;
  }
  if (pair == std::string::npos && text.size() <= width) {
    std::string line;
    line.swap(text);
    return line;
  }
  // With width 8, "hello world" has its last usable blank at 5, giving "hello" and leaving
  // "world". A blank at 0 gives an empty line but still shortens the text.
  const std::size_t blank = text.rfind(' ', width - 1);
  if (blank != std::string::npos) {
    std::string line = text.substr(0, blank);
    text.erase(0, blank + 1);
    return line;
  }
  std::string line = text.substr(0, width);
  text.erase(0, width);
  return line;
}

// Each takeLine call removes at least one character from a text that is not empty, which is what
// ends the loop.
std::string wrapText(std::string text, std::size_t width) {
  std::string result = takeLine(text, width);
  while (!text.empty()) {
    result += '\r';
    result += takeLine(text, width);
  }
  return result;
}

}  // namespace core
