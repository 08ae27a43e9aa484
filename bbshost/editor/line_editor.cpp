/*
 * Edits a topic and a body through whole typed lines, for terminals that cannot place a cursor.
 * start() splits the body into lines_, a working copy, and asks for the topic; from then on line()
 * reads its input either as the topic's answer or as a command or body line, depending on
 * askingTopic_. The body is joined and written back only in finish(), which both ways out go
 * through.
 */
#include "bbshost/editor/line_editor.h"

#include <cctype>
#include <charconv>

#include "bbshost/terminal/charset.h"
#include "bbshost/text/texts.h"

namespace bbs {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // toupper() is undefined for negative values, which bytes of 0x80 and up may be as plain char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Cuts a UTF-8 text to at most max bytes without splitting a character.
std::string cutTo(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Steps back while the first byte left out is a continuation byte. "aé" is 3 bytes; with max 2,
  // text[2] continues the é, so end drops to 1 and "a" is left.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

std::vector<std::string> bodyLines(std::string_view body) {
  std::vector<std::string> lines;
  std::string current;
  bool pending = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      lines.push_back(std::move(current));
      // A moved-from string has no promised content, so it is emptied before the next line is
      // gathered.
      current.clear();
      pending = false;
    } else {
      current += c;
      pending = true;
    }
  }
  if (pending) lines.push_back(std::move(current));
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    // Compares addresses, not texts: a later line equal to the first still gets its CR.
    if (&l != &lines.front()) out += '\r';
    out += l;
  }
  return out;
}

void LineEditor::start() {
  lines_ = bodyLines(text_.body);
  askingTopic_ = true;
  finished_ = false;
  askTopic();
}

void LineEditor::askTopic() {
  hooks_.write("Topic [" + storedText(text_.topic, text_.maxTopic) + "]: ");
}

void LineEditor::prompt() {
  hooks_.write(std::to_string(lines_.size() + 1) + ": ");
}

size_t LineEditor::room() const {
  size_t used = joinLines(lines_).size();
  // A body handed in may already be past the limit; the unsigned subtraction would then wrap to a
  // huge room.
  return used >= text_.maxBody ? 0 : text_.maxBody - used;
}

void LineEditor::help() {
  hooks_.write(
      "Type the text line by line. On a line of its own:\n"
      "  /S  save      /A  abandon   /L  list the text\n"
      "  /C  clear the text          /D N  delete line N\n"
      "  /?  these commands\n");
}

void LineEditor::list() {
  if (lines_.empty()) {
    hooks_.write("The text is empty.\n");
    return;
  }
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += std::to_string(i + 1) + ": " +
           storedText(lines_[i], lines_[i].size()) + "\n";
  }
  hooks_.write(out);
}

void LineEditor::finish(int16_t code) {
  // Set before the hook is called, so an owner that asks finished() from inside it gets true. The
  // body is likewise stored before the hook, ready to be read there.
  finished_ = true;
  if (code == kEditorSaved) {
    while (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
    text_.body = joinLines(lines_);
  }
  hooks_.finished(code);
}

void LineEditor::line(std::string_view typed) {
  if (finished_) return;
  if (askingTopic_) {
    std::string topic = trimBlanks(typed);
    if (!topic.empty()) {
      std::string cut = cutTo(topic, text_.maxTopic);
      if (cut.size() < topic.size()) {
        hooks_.write("The topic is cut to " + std::to_string(cut.size()) +
                     " characters.\n");
      }
      text_.topic = cut;
    }
    if (text_.requireTopic && text_.topic.empty()) {
      hooks_.write("A topic is needed.\n");
      askTopic();
      return;
    }
    askingTopic_ = false;
    // /S without a needed topic came here to ask for one, and the answer completes that save. An
    // empty answer has already returned above with the flag still set, so the next answer saves.
    if (savingAfterTopic_) {
      finish(kEditorSaved);
      return;
    }
    help();
    if (!lines_.empty()) {
      hooks_.write("The text has " + std::to_string(lines_.size()) +
                   " lines; what you type is added after them.\n");
    }
    prompt();
    return;
  }
  // Only this trimmed, upper-case copy is compared with the commands; the body gets the line as it
  // was typed.
  std::string command = upper(trimBlanks(typed));
  if (command == "/S") {
    if (text_.requireTopic && text_.topic.empty()) {
      savingAfterTopic_ = true;
      askingTopic_ = true;
      hooks_.write("A topic is needed.\n");
      askTopic();
      return;
    }
    finish(kEditorSaved);
    return;
  }
  if (command == "/A") {
    hooks_.write("The text is abandoned.\n");
    finish(kEditorAbandoned);
    return;
  }
  if (command == "/L") {
    list();
  } else if (command == "/?") {
    help();
  } else if (command == "/C") {
    lines_.clear();
    hooks_.write("The text is cleared.\n");
  } else if (command.rfind("/D", 0) == 0 && command.size() > 2 &&
             command[2] == ' ') {
    std::string number = trimBlanks(std::string_view(command).substr(2));
    size_t n = 0;
    auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), n);
    // The whole rest must be a number: "2x" stops before its end, and "-1" or an overflow sets
    // error. Typed numbers count from 1, so "/D 1" erases index 0.
    if (error != std::errc() || end != number.data() + number.size() || n < 1 ||
        n > lines_.size()) {
      hooks_.write("There is no line " + storedText(number, 10) + ".\n");
    } else {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(n - 1));
      hooks_.write("Line " + std::to_string(n) + " deleted.\n");
    }
  } else if (typed.size() + (lines_.empty() ? 0 : 1) > room()) {
    // A line after others takes a CR before it.
    const size_t cr = lines_.empty() ? 0 : 1;
    // With maxBody 10 and the one line "abcd", room() is 6: five more characters and their CR fit,
    // six are refused, and the caller is told 5.
    hooks_.write("The text is full: room for " +
                 std::to_string(room() > cr ? room() - cr : 0) +
                 " more characters. /S saves, /A abandons.\n");
  } else {
    lines_.emplace_back(typed);
  }
  prompt();
}

}  // namespace bbs
