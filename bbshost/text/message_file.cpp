/*
 * Turns the bytes of a message file into a sorted list of checked entries, hands out option values
 * and fills in prompt texts. Loading ends in one Parser pass, which walks the content with a
 * single cursor and stops at the first problem, so a file gives either its whole entry list or an
 * error. Values are checked and normalised there, and the option readers later rely on that
 * instead of reporting bad values again. One walker over the %s conversions serves the load-time
 * check, the argument count and the formatting, so the three agree on what a prompt contains.
 */
#include "bbshost/text/message_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>

#include "bbshost/text/texts.h"

namespace bbs {

namespace {

// The offset is the byte position of the offending '%' in the resolved text, not in the file;
// checkValue turns it into a file line.
struct PromptProblem {
  size_t offset;
  std::string message;
};

// One %s conversion: '-' flags, width and precision.
struct Conversion {
  // Repeated '-' flags set this once more without effect, so "%--5s" equals "%-5s".
  bool left = false;
  int width = 0;
  // -1 means that no '.' was written and the whole argument is shown. 0 is a real precision that
  // shows nothing, as in "%.s" or "%.0s".
  int precision = -1;
};

// Walks a prompt text, calling onLiteral for plain bytes and onConversion for
// each %s. Returns the problem at the first conversion that is not allowed.
template <typename Literal, typename Convert>
std::optional<PromptProblem> walkPrompt(std::string_view text,
                                        Literal onLiteral,
                                        Convert onConversion) {
  // For "100%% of %s" the callbacks get "100", "%", " of " and then the conversion. Pieces can be
  // empty, for instance between two adjacent conversions. Output produced before a problem is not
  // taken back, so a caller that must not act on a bad text has to check it in an earlier walk.
  size_t i = 0;
  while (i < text.size()) {
    size_t percent = text.find('%', i);
    if (percent == std::string_view::npos) {
      onLiteral(text.substr(i));
      break;
    }
    onLiteral(text.substr(i, percent - i));
    size_t j = percent + 1;
    if (j < text.size() && text[j] == '%') {
      onLiteral(std::string_view("%"));
      i = j + 1;
      continue;
    }
    Conversion conversion;
    while (j < text.size() && text[j] == '-') {
      conversion.left = true;
      ++j;
    }
    // Reads an optional number at j. Without digits it stores 0 and succeeds, which is why "%s"
    // has width 0 and "%.s" has precision 0.
    auto readNumber = [&](int& out) -> bool {
      size_t start = j;
      long value = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        // A sixth digit is refused before it is added, so value stays at or below 99999 and cannot
        // overflow, however many digits the text has.
        if (j - start >= 5) return false;
        value = value * 10 + (text[j] - '0');
        ++j;
      }
      if (value > MessageFile::kMaxPromptWidth) return false;
      out = static_cast<int>(value);
      return true;
    };
    // This must come before the width is read, because readNumber would take the zero as a
    // harmless leading digit. It follows the '-' loop, so "%-05s" is refused too.
    if (j < text.size() && text[j] == '0') {
      return PromptProblem{percent,
                           "flag '0' is not allowed in a prompt (only "
                           "'-', width and precision)"};
    }
    if (!readNumber(conversion.width)) {
      return PromptProblem{percent,
                           "prompt width is larger than " +
                               std::to_string(MessageFile::kMaxPromptWidth)};
    }
    if (j < text.size() && text[j] == '.') {
      ++j;
      conversion.precision = 0;
      if (!readNumber(conversion.precision)) {
        return PromptProblem{percent,
                             "prompt precision is larger than " +
                                 std::to_string(MessageFile::kMaxPromptWidth)};
      }
    }
    // Flags, width and precision may have used up the text, as in "50%" or "%-10", so this has to
    // precede the read of text[j].
    if (j >= text.size()) {
      return PromptProblem{percent,
                           "incomplete '%' conversion at the end of "
                           "the text (write %% for a percent sign)"};
    }
    if (text[j] != 's') {
      std::string written(text.substr(percent, j + 1 - percent));
      return PromptProblem{percent,
                           "conversion \"" + written +
                               "\" is not allowed in a prompt (only %s, "
                               "with '-', width and precision, and %%)"};
    }
    onConversion(conversion);
    i = j + 1;
  }
  return std::nullopt;
}

// Applies one conversion: precision cuts first, then width pads what is left. "%-5.3s" with
// "abcdef" gives length 3 and pad 2, so "abc" and two blanks. Both count bytes, so a UTF-8
// character of several bytes uses up several positions and may be cut inside.
void appendConverted(std::string& out, const Conversion& conversion,
                     const char* arg) {
  if (arg == nullptr) arg = "";
  // With a precision, strnlen looks at no more than that many bytes, so a long argument is not
  // scanned to its end.
  size_t length = conversion.precision >= 0
                      ? strnlen(arg, static_cast<size_t>(conversion.precision))
                      : std::strlen(arg);
  size_t width = static_cast<size_t>(conversion.width);
  // The comparison guards the unsigned subtraction: an argument longer than the width would
  // otherwise wrap around to a huge pad.
  size_t pad = width > length ? width - length : 0;
  if (!conversion.left) out.append(pad, ' ');
  out.append(arg, length);
  if (conversion.left) out.append(pad, ' ');
}

std::string trimmed(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

// An empty result means that the word is neither yes nor no. Callers must tell that apart from a
// false value, since both are "not true".
std::optional<bool> yesNoValue(std::string_view value) {
  static constexpr const char* kYes[] = {"YES", "Y", "TRUE", "1"};
  static constexpr const char* kNo[] = {"NO", "N", "FALSE", "0"};
  for (const char* word : kYes) {
    if (sameTextView(value, word)) return true;
  }
  for (const char* word : kNo) {
    if (sameTextView(value, word)) return false;
  }
  return std::nullopt;
}

std::optional<int> decimalValue(std::string_view value) {
  int result = 0;
  const char* begin = value.data();
  const char* end = value.data() + value.size();
  // from_chars accepts a leading '-' but no '+', so the plus sign is stepped over by hand.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, result);
  // The whole text must be used up, so "12a" and "12 " are refused, as are an empty text and a
  // number that does not fit an int.
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return result;
}

// Line breaks are left out on purpose of this set: skipBlanks must stay on its line, or line_
// would miss a break.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds a view of the content and a reference to the source name, so both must outlive the parser.
// pos_ and line_ belong together: whatever steps over a '\n' must also raise line_, or later
// errors name the wrong line.
class Parser {
 public:
  Parser(std::string_view content, const std::string& source)
      : s_(content), source_(source) {}

  Status run(std::vector<MessageEntry>& entries) {
    if (s_.size() > MessageFile::kMaxFileBytes) {
      return Status::error(source_ + ": file is larger than " +
                           std::to_string(MessageFile::kMaxFileBytes) +
                           " bytes");
    }
    // Running this first means that no raw zero byte can reach a name, choice or text. As
    // parseText also refuses \x00, entry texts can be used as C strings without being cut short.
    if (Status st = checkBytes(); !st) return st;
    std::map<int, int> seen;
    while (pos_ < s_.size()) {
      skipBlanks();
      if (atLineEnd()) {
        // skipBlanks may have reached the end of the content, where there is no line end to
        // consume; the break then ends the loop.
        if (!skipLineEnd()) break;
        continue;
      }
      if (s_[pos_] == '#') {
        skipToLineEnd();
        continue;
      }
      if (s_[pos_] < '0' || s_[pos_] > '9') {
        return fail(line_, "expected an entry number or a '#' comment");
      }
      MessageEntry entry;
      if (Status st = parseEntry(entry); !st) return st;
      // emplace leaves an existing element alone, so for a repeated number the iterator still
      // gives the line of the first definition for the message.
      auto [it, fresh] = seen.emplace(entry.number, entry.line);
      if (!fresh) {
        return fail(entry.line, "entry " + std::to_string(entry.number) +
                                    " is already defined at line " +
                                    std::to_string(it->second));
      }
      entries.push_back(std::move(entry));
    }
    // The file may list entries in any order, but MessageFile::find searches by halves and needs
    // them ascending. Numbers are unique by now, so the order is fully determined.
    std::sort(entries.begin(), entries.end(),
              [](const MessageEntry& a, const MessageEntry& b) {
                return a.number < b.number;
              });
    return Status::ok();
  }

 private:
  Status fail(int line, const std::string& message) const {
    return Status::error(source_ + ":" + std::to_string(line) + ": " + message);
  }

  Status checkBytes() const {
    // Counts lines on its own, since this pass runs before the cursor moves and must leave line_
    // at 1.
    int line = 1;
    for (char ch : s_) {
      // Where char is signed, bytes of 0x80 and above are negative and would pass for control
      // characters below 0x20. The cast lets UTF-8 text through.
      auto c = static_cast<unsigned char>(ch);
      if (c == '\n') {
        ++line;
      } else if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string code = "0x";
        // The high and low four bits index the digit table: byte 0x1b gives 1 and 11, hence
        // "0x1B".
        code += kHex[c >> 4];
        code += kHex[c & 15];
        return fail(line, "control character " + code +
                              " in the file (write \\e for ESC, \\xHH for "
                              "other codes)");
      }
    }
    return Status::ok();
  }

  void skipBlanks() {
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  }
  // A '\r' counts as a line end only before '\n' or at the end of the content. Elsewhere it is an
  // ordinary character and, for example, becomes part of a token.
  bool atLineEnd() const {
    return pos_ >= s_.size() || s_[pos_] == '\n' ||
           (s_[pos_] == '\r' &&
            (pos_ + 1 >= s_.size() || s_[pos_ + 1] == '\n'));
  }
  // Consumes a line end; false at the end of the content.
  bool skipLineEnd() {
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
    return true;
  }
  // Stops in front of the '\n' so that the next skipLineEnd consumes and counts it.
  void skipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }

  // Returns a view into the content, not a copy. Called away from blanks and line ends it takes at
  // least one character, which is what makes the loop in parseKind end.
  std::string_view token() {
    size_t start = pos_;
    while (pos_ < s_.size() && !isBlank(s_[pos_]) && !atLineEnd()) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Reads one entry of the form number, name, {text}, kind. The order of the last steps matters:
  // the kind is written after the text, so the value can be checked only when both are known.
  Status parseEntry(MessageEntry& entry) {
    entry.line = line_;
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    std::string_view digits = s_.substr(start, pos_ - start);
    // Leading zeros are accepted up to five digits, so "00042" is entry 42. A longer run is
    // treated as out of range without being converted.
    auto number = digits.size() <= 5 ? decimalValue(digits) : std::nullopt;
    if (!number || *number < 1 || *number > MessageFile::kMaxNumber) {
      return fail(line_, "entry number " + std::string(digits.substr(0, 12)) +
                             " is outside 1.." +
                             std::to_string(MessageFile::kMaxNumber));
    }
    entry.number = *number;
    if (pos_ >= s_.size() || !isBlank(s_[pos_])) {
      return fail(line_, "expected a blank and a name after entry number " +
                             std::to_string(entry.number));
    }
    skipBlanks();
    start = pos_;
    while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
    entry.name = std::string(s_.substr(start, pos_ - start));
    if (entry.name.empty()) {
      return fail(line_,
                  "expected a name (letters, digits, '_', '-', '.') "
                  "after entry number " +
                      std::to_string(entry.number));
    }
    if (entry.name.size() > MessageFile::kMaxNameBytes) {
      return fail(line_, "entry name is longer than " +
                             std::to_string(MessageFile::kMaxNameBytes) +
                             " bytes");
    }
    skipBlanks();
    if (pos_ >= s_.size() || s_[pos_] != '{') {
      return fail(line_, "expected '{' after entry name " + entry.name);
    }
    ++pos_;
    // The text may span lines, so the line of its '{' is kept here for checkValue to count from.
    int textLine = line_;
    std::vector<size_t> rawBreaks;
    if (Status st = parseText(entry, rawBreaks); !st) return st;
    if (Status st = parseKind(entry); !st) return st;
    return checkValue(entry, textLine, rawBreaks);
  }

  // Resolves escapes while copying up to the closing '}'. rawBreaks collects the offsets in the
  // resolved text where a real line break of the file stands. A \n escape is not recorded, because
  // it does not advance the file line.
  Status parseText(MessageEntry& entry, std::vector<size_t>& rawBreaks) {
    int openLine = line_;
    std::string& out = entry.text;
    while (true) {
      if (pos_ >= s_.size()) {
        return fail(openLine, "text of entry " + std::to_string(entry.number) +
                                  " has no closing '}'");
      }
      // Tested before each character, and a round adds at most one byte, so the text never grows
      // more than one byte past the limit. Resolved bytes are counted: \x41 takes four bytes in
      // the file but one here.
      if (out.size() > MessageFile::kMaxEntryBytes) {
        return fail(entry.line,
                    "text of entry " + std::to_string(entry.number) +
                        " is longer than " +
                        std::to_string(MessageFile::kMaxEntryBytes) + " bytes");
      }
      char c = s_[pos_++];
      if (c == '}') break;
      if (c == '{') {
        return fail(line_, "unescaped '{' inside a text (write \\{)");
      }
      // Drops the '\r' of a CRLF pair so that files with either line ending give the same text. A
      // '\r' on its own is kept.
      if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') continue;
      if (c == '\n') {
        ++line_;
        rawBreaks.push_back(out.size());
        out += '\n';
        continue;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) continue;  // reported as a missing '}'
      char e = s_[pos_++];
      switch (e) {
        case '\\':
        case '{':
        case '}':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'e':
          out += '\x1b';
          break;
        case 'x': {
          // Both digits are looked up with their own bounds check, and pos_ moves only after both
          // are valid. \x41 gives 4 * 16 + 1 = 65, the letter A. The prompt check sees the
          // resolved text, so \x25 acts there as a '%'.
          int hi = pos_ < s_.size() ? hexDigit(s_[pos_]) : -1;
          int lo = pos_ + 1 < s_.size() ? hexDigit(s_[pos_ + 1]) : -1;
          if (hi < 0 || lo < 0) {
            return fail(line_, "\\x needs two hexadecimal digits");
          }
          if (hi == 0 && lo == 0) {
            return fail(line_, "\\x00 is not allowed in a text");
          }
          out += static_cast<char>(hi * 16 + lo);
          pos_ += 2;
          break;
        }
        default:
          if (e == '\n' || e == '\r') {
            return fail(line_, "'\\' at the end of a line");
          }
          return fail(line_, std::string("unknown escape \\") + e);
      }
    }
    if (out.size() > MessageFile::kMaxEntryBytes) {
      return fail(entry.line, "text of entry " + std::to_string(entry.number) +
                                  " is longer than " +
                                  std::to_string(MessageFile::kMaxEntryBytes) +
                                  " bytes");
    }
    return Status::ok();
  }

  // Everything from the '}' to the line end is split into words, the first being the kind. A '#'
  // gets no special treatment here, so a comment after the braces is read as a kind or an
  // argument.
  Status parseKind(MessageEntry& entry) {
    // Kept because skipLineEnd below moves line_ on before the errors are reported.
    int kindLine = line_;
    skipBlanks();
    std::vector<std::string_view> words;
    while (!atLineEnd()) {
      words.push_back(token());
      skipBlanks();
    }
    skipLineEnd();
    if (words.empty()) {
      entry.kind = MessageKind::kMessage;
      return Status::ok();
    }
    std::string_view kind = words[0];
    size_t args = words.size() - 1;
    auto wrongArgs = [&](const char* expected) {
      return fail(kindLine, "entry " + std::to_string(entry.number) +
                                ": kind " + std::string(kind) + " takes " +
                                expected);
    };
    if (kind == "T" || kind == "B") {
      if (args != 0) return wrongArgs("nothing after it");
      entry.kind = kind == "T" ? MessageKind::kText : MessageKind::kYesNo;
    } else if (kind == "N") {
      if (args != 2) return wrongArgs("a minimum and a maximum");
      auto min = decimalValue(words[1]);
      auto max = decimalValue(words[2]);
      // The limits are those of int16_t, the type numberOption returns. Equal bounds are allowed
      // and permit a single value.
      if (!min || !max || *min < INT16_MIN || *max > INT16_MAX || *min > *max) {
        return fail(kindLine, "entry " + std::to_string(entry.number) +
                                  ": bounds must be decimal numbers within " +
                                  std::to_string(INT16_MIN) + ".." +
                                  std::to_string(INT16_MAX) +
                                  ", minimum first");
      }
      entry.kind = MessageKind::kNumber;
      entry.min = *min;
      entry.max = *max;
    } else if (kind == "C") {
      if (args == 0) return wrongArgs("at least one choice");
      if (args > MessageFile::kMaxChoices) {
        // The message spells out the number, so it has to change together with kMaxChoices.
        return wrongArgs("at most 32 choices");
      }
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].size() > MessageFile::kMaxNameBytes) {
          return fail(kindLine, "entry " + std::to_string(entry.number) +
                                    ": a choice is longer than " +
                                    std::to_string(MessageFile::kMaxNameBytes) +
                                    " bytes");
        }
        // Uses the same comparison as the value lookup in checkValue, so choices that would match
        // the same value by that comparison are refused. With at most kMaxChoices words the nested
        // loop stays small.
        for (const std::string& earlier : entry.choices) {
          if (sameTextView(earlier, words[i])) {
            return fail(kindLine, "entry " + std::to_string(entry.number) +
                                      ": choice " + std::string(words[i]) +
                                      " is listed twice");
          }
        }
        entry.choices.emplace_back(words[i]);
      }
      entry.kind = MessageKind::kChoice;
    } else {
      return fail(kindLine,
                  "unknown kind \"" + std::string(kind.substr(0, 16)) +
                      "\" after entry " + std::to_string(entry.number) +
                      " (T, N min max, C choices..., B, or nothing)");
    }
    return Status::ok();
  }

  // Checks the text against its kind and rewrites option values into the form the readers expect.
  // Text options pass unchanged, including blanks and line breaks inside the braces.
  Status checkValue(MessageEntry& entry, int textLine,
                    const std::vector<size_t>& rawBreaks) {
    std::string what =
        "entry " + std::to_string(entry.number) + " (" + entry.name + ")";
    switch (entry.kind) {
      case MessageKind::kMessage: {
        auto problem = walkPrompt(
            entry.text, [](std::string_view) {}, [](const Conversion&) {});
        if (problem) {
          int line =
              textLine + static_cast<int>(std::count_if(
                             rawBreaks.begin(), rawBreaks.end(),
                             [&](size_t b) { return b < problem->offset; }));
          return fail(line, what + ": " + problem->message);
        }
        break;
      }
      case MessageKind::kText:
        break;
      case MessageKind::kNumber: {
        entry.text = trimmed(entry.text);
        auto value = decimalValue(entry.text);
        if (!value || *value < entry.min || *value > entry.max) {
          return fail(entry.line, what + ": value \"" +
                                      entry.text.substr(0, 32) +
                                      "\" is not a number within " +
                                      std::to_string(entry.min) + ".." +
                                      std::to_string(entry.max));
        }
        // Stores the plain decimal form, so a value written as " +007 " is kept as "7" and
        // numberOption can convert it again without trimming.
        entry.text = std::to_string(*value);
        break;
      }
      case MessageKind::kChoice: {
        // Only surrounding white space is removed; the value keeps the spelling used between the
        // braces, not that of the matching choice.
        entry.text = trimmed(entry.text);
        bool found = std::any_of(
            entry.choices.begin(), entry.choices.end(),
            [&](const std::string& c) { return sameTextView(c, entry.text); });
        if (!found) {
          return fail(entry.line, what + ": value \"" +
                                      entry.text.substr(0, 64) +
                                      "\" is none of the listed choices");
        }
        break;
      }
      case MessageKind::kYesNo:
        entry.text = trimmed(entry.text);
        if (!yesNoValue(entry.text)) {
          return fail(entry.line, what + ": value \"" +
                                      entry.text.substr(0, 32) +
                                      "\" is not YES, NO, Y, N, TRUE, FALSE, "
                                      "1 or 0");
        }
        break;
    }
    return Status::ok();
  }

  std::string_view s_;
  const std::string& source_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Shared by all formatPrompt overloads. next is called once per conversion, in text order, and
// state is its private cursor; a plain function pointer lets a va_list and a vector serve alike.
Result<std::string> formatWith(const MessageEntry& entry,
                               const char* (*next)(void*), void* state) {
  if (entry.kind != MessageKind::kMessage) {
    return Status::error("entry " + std::to_string(entry.number) + " (" +
                         entry.name + ") is a " + messageKindName(entry.kind) +
                         ", not a prompt");
  }
  // This complete walk comes first so that a faulty text yields an error before next has consumed
  // a single argument.
  if (Result<int> checked = checkPromptText(entry.text); !checked) {
    return Status::error("entry " + std::to_string(entry.number) + " (" +
                         entry.name + "): " + checked.status().message());
  }
  std::string out;
  out.reserve(entry.text.size());
  auto problem = walkPrompt(
      entry.text, [&](std::string_view literal) { out.append(literal); },
      [&](const Conversion& c) { appendConverted(out, c, next(state)); });
  if (problem) {
    return Status::error("entry " + std::to_string(entry.number) + " (" +
                         entry.name + "): " + problem->message);
  }
  return out;
}

Result<std::string> formatFromList(const MessageEntry& entry, va_list args) {
  // Reading from a copy leaves the caller's list where it was. It also gives a true va_list object
  // to point at: on platforms where va_list is an array type, the parameter is really a pointer
  // and its address would have another type.
  va_list copy;
  va_copy(copy, args);
  auto next = [](void* state) -> const char* {
    return va_arg(*static_cast<va_list*>(state), const char*);
  };
  // The result is held in a variable so that va_end runs on success and on error alike.
  Result<std::string> result = formatWith(entry, next, &copy);
  va_end(copy);
  return result;
}

}  // namespace

const char* messageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::kMessage:
      return "prompt";
    case MessageKind::kText:
      return "text option";
    case MessageKind::kNumber:
      return "number option";
    case MessageKind::kChoice:
      return "choice option";
    case MessageKind::kYesNo:
      return "yes/no option";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "entry";
}

Result<MessageFile> MessageFile::load(const std::string& path) {
  // Binary mode hands over the bytes as stored, so the parser itself deals with CRLF and its size
  // limit matches the file size.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::error("cannot open " + path + ": " + errnoText(errno));
  }
  std::string content;
  char buffer[65536];
  // The last, short read sets the stream's fail state but still delivers bytes, which the gcount
  // test picks up. A file of 100000 bytes comes as 65536 and then 34464; the next read delivers 0
  // and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<size_t>(in.gcount()));
    // Checking after each block stops an oversized or endless source early instead of collecting
    // it all in memory. Parser::run tests the limit again for callers that come straight to parse.
    if (content.size() > kMaxFileBytes) {
      return Status::error(path + ": file is larger than " +
                           std::to_string(kMaxFileBytes) + " bytes");
    }
  }
  if (in.bad()) {
    return Status::error("cannot read " + path + ": " + errnoText(errno));
  }
  return parse(content, path);
}

Result<MessageFile> MessageFile::parse(std::string_view content,
                                       const std::string& sourceName) {
  MessageFile file;
  // Must be set before the parser is built, which keeps a reference to this member. Entries own
  // copies of their strings, so content may go away after the return.
  file.sourceName_ = sourceName;
  Parser parser(content, file.sourceName_);
  if (Status st = parser.run(file.entries_); !st) return st;
  return file;
}

const MessageEntry* MessageFile::find(int number) const {
  // lower_bound gives the first entry not below number, which may be a larger one or the end;
  // hence both tests that follow.
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), number,
      [](const MessageEntry& e, int n) { return e.number < n; });
  if (it == entries_.end() || it->number != number) return nullptr;
  return &*it;
}

// The gate for all option readers and messageText: the kind test here is what entitles them to
// rely on the value checks made for that kind at load.
Result<const MessageEntry*> MessageFile::entryOfKind(int number,
                                                     MessageKind kind) const {
  const MessageEntry* entry = find(number);
  if (entry == nullptr) {
    return Status::error(sourceName_ + ": no entry " + std::to_string(number) +
                         " (a " + messageKindName(kind) + " is needed)");
  }
  if (entry->kind != kind) {
    return Status::error(
        sourceName_ + ":" + std::to_string(entry->line) + ": entry " +
        std::to_string(number) + " (" + entry->name + ") is a " +
        messageKindName(entry->kind) + ", not a " + messageKindName(kind));
  }
  return entry;
}

Result<std::string> MessageFile::textOption(int n) const {
  auto entry = entryOfKind(n, MessageKind::kText);
  if (!entry) return entry.status();
  return (*entry)->text;
}

Result<int16_t> MessageFile::numberOption(int n, int16_t min,
                                          int16_t max) const {
  auto entry = entryOfKind(n, MessageKind::kNumber);
  if (!entry) return entry.status();
  // std::clamp is undefined when the lower bound exceeds the upper, so this has to come first.
  if (min > max) {
    return Status::error(sourceName_ + ": entry " + std::to_string(n) +
                         " read with minimum " + std::to_string(min) +
                         " above maximum " + std::to_string(max));
  }
  int value = decimalValue((*entry)->text).value_or(0);
  // The caller's range applies on top of the entry's own and adjusts quietly: a stored 500 read
  // with 0..255 returns 255. The clamped value lies between two int16_t bounds, so the cast loses
  // nothing.
  return static_cast<int16_t>(std::clamp<int>(value, min, max));
}

Result<int16_t> MessageFile::choiceOption(
    int n, const std::vector<std::string>& choices) const {
  auto entry = entryOfKind(n, MessageKind::kChoice);
  if (!entry) return entry.status();
  const std::string& value = (*entry)->text;
  // The position refers to the caller's list, whose order may differ from the choices in the file.
  // The upper limit keeps i + 1 within int16_t: the last index tried is 32766, giving 32767.
  for (size_t i = 0; i < choices.size() && i < INT16_MAX; ++i) {
    if (sameTextView(choices[i], value)) return static_cast<int16_t>(i + 1);
  }
  std::string listed;
  for (const std::string& c : choices)
    listed += (listed.empty() ? "" : ", ") + c;
  return Status::error(sourceName_ + ":" + std::to_string((*entry)->line) +
                       ": entry " + std::to_string(n) + " (" + (*entry)->name +
                       ") value \"" + value + "\" is none of " +
                       (listed.empty() ? "the (empty) choices" : listed));
}

Result<bool> MessageFile::yesNoOption(int n) const {
  auto entry = entryOfKind(n, MessageKind::kYesNo);
  if (!entry) return entry.status();
  // The parser has already refused values that yesNoValue does not know, so the fallback only
  // satisfies the optional.
  return yesNoValue((*entry)->text).value_or(false);
}

Result<std::string> MessageFile::messageText(int n) const {
  auto entry = entryOfKind(n, MessageKind::kMessage);
  if (!entry) return entry.status();
  // This is the unformatted text: "%%" and the %s conversions are still in it.
  return (*entry)->text;
}

Result<int> checkPromptText(std::string_view text) {
  int count = 0;
  auto problem = walkPrompt(
      text, [](std::string_view) {}, [&](const Conversion&) { ++count; });
  if (problem) return Status::error(problem->message);
  return count;
}

int countPromptArguments(const MessageEntry& entry) {
  if (entry.kind != MessageKind::kMessage) return 0;
  Result<int> count = checkPromptText(entry.text);
  // A text that fails the check also counts as 0. The formatPrompt overloads still refuse it,
  // because formatWith makes the check again and reports the problem.
  return count ? *count : 0;
}

Result<std::string> formatPrompt(const MessageEntry& entry, va_list args) {
  return formatFromList(entry, args);
}

Result<std::string> formatPrompt(const MessageEntry& entry, int available,
                                 va_list args) {
  int needed = countPromptArguments(entry);
  if (needed > available) {
    return Status::error("entry " + std::to_string(entry.number) + " (" +
                         entry.name + ") needs " + std::to_string(needed) +
                         " texts, " + std::to_string(available) + " given");
  }
  return formatFromList(entry, args);
}

Result<std::string> formatPrompt(const MessageEntry& entry,
                                 const std::vector<std::string>& args) {
  int needed = countPromptArguments(entry);
  // The callback below indexes the vector without a bounds check, so this comparison is what keeps
  // it in range. Surplus texts are ignored.
  if (static_cast<size_t>(needed) > args.size()) {
    return Status::error("entry " + std::to_string(entry.number) + " (" +
                         entry.name + ") needs " + std::to_string(needed) +
                         " texts, " + std::to_string(args.size()) + " given");
  }
  struct State {
    const std::vector<std::string>* args;
    size_t next;
  } state{&args, 0};
  auto next = [](void* p) -> const char* {
    auto* s = static_cast<State*>(p);
    // The pointer stays valid because args is not changed during the call. Being read as a C
    // string, a text with an embedded zero byte is shown only up to that byte.
    return (*s->args)[s->next++].c_str();
  };
  return formatWith(entry, next, &state);
}

}  // namespace bbs
