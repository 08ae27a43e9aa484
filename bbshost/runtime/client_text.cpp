/*
 * Matches command names and picks out words of a request's text. Matching brings both the name and
 * the text into canonical form first, then compares the start of the text with the name; word
 * access splits the whole text anew on each call.
 */
#include "bbshost/runtime/client_text.h"

#include <vector>

#include "bbshost/text/texts.h"

namespace bbs {
namespace {

std::vector<std::string_view> words(std::string_view text,
                                    std::string_view separators) {
  // With an empty set the searches below would take the whole text as one word.
  if (separators.empty()) separators = " ";
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(separators, pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

}  // namespace

std::string canonicalCommand(std::string_view text) {
  size_t open = text.find('(');
  size_t colon = text.find(':');
  if (open == std::string_view::npos || colon == std::string_view::npos ||
      open > colon) {
    return std::string(text);
  }
  size_t close = text.find(')', open);
  // The parenthesis must close right before the first colon: in "sa(c=p):x" they stand at 6 and 7,
  // giving "sa:x", while "sa(a:b):x" stays unchanged.
  if (close == std::string_view::npos || close + 1 != colon) {
    return std::string(text);
  }
  return std::string(text.substr(0, open)) + std::string(text.substr(colon));
}

bool isClientCommand(std::string_view name, std::string_view text, bool alone) {
  std::string command = canonicalCommand(text);
  std::string wanted = canonicalCommand(name);
  // An empty name matches nothing, though every text starts with it.
  if (wanted.empty() || command.size() < wanted.size()) return false;
  if (!sameTextView(std::string_view(command).substr(0, wanted.size()),
                    wanted)) {
    return false;
  }
  if (command.size() == wanted.size()) return true;
  // Requiring the blank keeps "sa:getall" from matching "sa:get".
  return !alone && command[wanted.size()] == ' ';
}

std::string commandWord(std::string_view text, int position,
                        std::string_view separators) {
  if (position < 0) return {};
  auto list = words(text, separators);
  if (static_cast<size_t>(position) >= list.size()) return {};
  return std::string(list[static_cast<size_t>(position)]);
}

int commandWordCount(std::string_view text, std::string_view separators) {
  return static_cast<int>(words(text, separators).size());
}

}  // namespace bbs
