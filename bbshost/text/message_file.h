// MessageFile: a module's numbered prompts and configuration options.
//
// The host loads a message file once (load or parse) on its one thread and
// keeps the MessageFile for the rest of the run; after that it is read-only
// and may be read from anywhere. Entry texts live inside the MessageFile:
// pointers to MessageEntry objects and to their text stay valid for the
// MessageFile's lifetime, also across a move of the MessageFile.
//
// The format is documented in docs/message-files.md. Loading refuses a bad
// file as a whole with a Status "FILE:LINE: what is wrong"; a file is at most
// kMaxFileBytes, an entry text at most kMaxEntryBytes, numbers are 1..9999
// and each appears once. Option readers return an error Status naming the
// file and the number for a missing entry or an entry of another kind; the
// host stops its start-up with that Status.
//
// Prompts (entries without a kind) may contain only %s conversions (with an
// optional '-' flag, width and precision, each at most kMaxPromptWidth) and
// "%%". Every argument a module passes to a prompt is a text; the loader
// refuses any other conversion, so the file can never make the host read an
// argument of another type.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

enum class MessageKind {
  kMessage,  // a prompt or message: no kind after the braces
  kText,     // T
  kNumber,   // N min max
  kChoice,   // C choice...
  kYesNo,    // B
};

// "prompt", "text option", "number option", "choice option", "yes/no option".
const char* messageKindName(MessageKind kind);

struct MessageEntry {
  int number = 0;
  std::string name;
  std::string text;  // escapes resolved; for options the value
  MessageKind kind = MessageKind::kMessage;
  int min = 0, max = 0;              // kNumber only
  std::vector<std::string> choices;  // kChoice only, as written
  int line = 0;                      // line of the entry's number
};

class MessageFile {
 public:
  static constexpr size_t kMaxFileBytes = 1024 * 1024;
  static constexpr size_t kMaxEntryBytes = 16 * 1024;
  static constexpr int kMaxNumber = 9999;
  static constexpr size_t kMaxNameBytes = 64;
  static constexpr size_t kMaxChoices = 32;
  static constexpr int kMaxPromptWidth = 4096;

  // Reads and parses the file at path (errors name the path).
  static Result<MessageFile> load(const std::string& path);
  // Parses content; sourceName is used in error messages.
  static Result<MessageFile> parse(std::string_view content,
                                   const std::string& sourceName);

  const std::string& sourceName() const { return sourceName_; }
  // All entries, ordered by number.
  const std::vector<MessageEntry>& entries() const { return entries_; }

  // nullptr when there is no entry with that number.
  const MessageEntry* find(int number) const;
  // The entry with that number and kind, or an error naming file and number.
  Result<const MessageEntry*> entryOfKind(int number, MessageKind kind) const;

  Result<std::string> textOption(int n) const;
  // The value clamped to min..max (min > max is an error).
  Result<int16_t> numberOption(int n, int16_t min, int16_t max) const;
  // 1-based position of the value among the caller's choices, compared
  // case-insensitively; a value not among them is an error.
  Result<int16_t> choiceOption(int n,
                               const std::vector<std::string>& choices) const;
  Result<bool> yesNoOption(int n) const;
  // The text of a prompt/message entry.
  Result<std::string> messageText(int n) const;

 private:
  MessageFile() = default;
  std::string sourceName_;
  std::vector<MessageEntry> entries_;
};

// Checks that text uses only %s (optionally "-", width, precision) and "%%";
// the error names no file, the caller adds it. Returns the number of %s.
Result<int> checkPromptText(std::string_view text);

// Number of %s conversions in a prompt entry (0 for option entries).
int countPromptArguments(const MessageEntry& entry);

// Formats a prompt entry, reading countPromptArguments(entry) arguments of
// type const char* from args (nullptr is shown as an empty text). The caller
// must pass at least that many texts: va_list cannot tell how many there
// are. An entry that is not a prompt, or a text that fails checkPromptText,
// is an error and reads no argument.
Result<std::string> formatPrompt(const MessageEntry& entry, va_list args);

// As above, but refuses (without reading any argument) when the entry needs
// more than available arguments.
Result<std::string> formatPrompt(const MessageEntry& entry, int available,
                                 va_list args);

// As above with the arguments in a vector; refuses when there are too few.
Result<std::string> formatPrompt(const MessageEntry& entry,
                                 const std::vector<std::string>& args);

}  // namespace bbs
