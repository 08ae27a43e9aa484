// ScreenEditor: the host's full-screen text editor for ANSI terminals.
//
// The top row names the keys, the second holds the topic, the rows below
// hold the text and the bottom row is a status line with the cursor's line
// and the room left. The text is kept as lines (each ended by CR when
// saved). Typing inserts (Insert, or Ctrl-V, switches to overwriting);
// a line that grows past the screen's width is wrapped at its last blank
// (or at the width when it has none) and the rest continues on a new line;
// Enter splits a line, Backspace at a line's start joins it to the one
// above, Delete at its end joins the next. Arrows, Home/End, Page Up/Down
// and their Ctrl-key equivalents move; Up from the first line, or Shift-
// Tab, goes to the topic, Down or Tab from the topic to the text. What
// would take the text past its limit (counting the CRs), or the topic past
// its own, is refused and said on the status line. Ctrl-Z saves (with
// requireTopic, only once there is a topic); ESC asks on the status line:
// S saves, A abandons, any other key goes on editing. Ctrl-L, and a change
// of the window size, draw everything anew. Stored text is shown without
// control characters.
//
// Single-threaded; the text and hooks outlive the editor.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bbshost/editor/line_editor.h"
#include "bbshost/terminal/keys.h"

namespace bbs {

class ScreenEditor final {
 public:
  ScreenEditor(EditorText& text, EditorHooks& hooks, int width, int height);

  void start();
  void key(const Key& key);
  void resize(int width, int height);
  bool finished() const { return finished_; }

  // Where the cursor is: in the topic, or at (line, column) of the text,
  // 0-based.
  bool inTopic() const { return inTopic_; }
  size_t line() const { return line_; }
  size_t column() const { return col_; }

 private:
  size_t bytesUsed() const;
  size_t room() const;
  int textRows() const { return height_ - 3; }
  void redraw();
  void drawTextRows(std::string& out);
  void drawTopic(std::string& out) const;
  void drawStatus(std::string& out) const;
  void placeCursor(std::string& out) const;
  void scrollToCursor();
  void say(std::string message);
  void insertCharacter(char32_t c);
  void wrapLine(size_t line);
  void topicKey(const Key& key);
  bool textKey(const Key& key);  // true when the whole text area changed
  void finish(int16_t code);

  EditorText& text_;
  EditorHooks& hooks_;
  int width_;
  int height_;
  std::vector<std::u32string> lines_;
  std::u32string topic_;
  bool inTopic_ = false;
  size_t line_ = 0;
  size_t col_ = 0;
  size_t topicCol_ = 0;
  size_t top_ = 0;  // the first line shown
  bool overwrite_ = false;
  bool asking_ = false;
  std::string message_;
  bool finished_ = false;
};

}  // namespace bbs
