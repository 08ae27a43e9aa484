// LineEditor: the host's text editor taken line by line, for terminals
// without ANSI and for screen readers.
//
// A text has a topic and a body; the body is kept as lines joined by CR,
// with no line end after the last, as the rest of the system stores them
// (empty lines at the end are dropped when it is saved). start() asks "Topic
// [current]: " (an empty line keeps the topic; a longer one is cut to its
// limit, and the caller is told), then takes the body line by line after the
// lines it already has. A line that is only a command does that instead:
//   /S  save: the text as it stands goes back (EditorHooks::finished, 0)
//   /A  abandon: nothing is saved (finished, 1)
//   /L  list the text with line numbers
//   /C  clear the text
//   /D N  delete line N
//   /?  list the commands
// (commands in either case). A line that would take the body past its
// limit is refused, and the caller is told how much room there is; the
// limit counts the CRs. With requireTopic, /S asks for a topic first when
// there is none. Stored texts are shown without control characters.
//
// Single-threaded; the hooks outlive the editor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {

struct EditorText {
  std::string topic;
  std::string body;      // lines joined by CR, none after the last
  size_t maxTopic = 50;  // characters (bytes) of topic
  size_t maxBody = 15000;
  bool requireTopic = false;
};

// Code of finished(): the text was saved, or abandoned.
inline constexpr int16_t kEditorSaved = 0;
inline constexpr int16_t kEditorAbandoned = 1;

class EditorHooks {
 public:
  virtual ~EditorHooks() = default;
  virtual void write(std::string_view text) = 0;
  // Once; text holds what the caller saved (unchanged when abandoned).
  virtual void finished(int16_t code) = 0;
};

// The body's lines (split at CR, CR LF or LF; a line end at the very end
// ends the last line, it starts no empty one).
std::vector<std::string> bodyLines(std::string_view body);
// Lines joined by CR, with no line end after the last.
std::string joinLines(const std::vector<std::string>& lines);

class LineEditor final {
 public:
  LineEditor(EditorText& text, EditorHooks& hooks)
      : text_(text), hooks_(hooks) {}

  void start();
  void line(std::string_view typed);
  bool finished() const { return finished_; }

 private:
  void askTopic();
  void prompt();
  void list();
  void help();
  void finish(int16_t code);
  size_t room() const;

  EditorText& text_;
  EditorHooks& hooks_;
  std::vector<std::string> lines_;
  bool askingTopic_ = true;
  bool savingAfterTopic_ = false;
  bool finished_ = false;
};

}  // namespace bbs
