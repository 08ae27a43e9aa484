// ScreenEditor: the host's full-screen text editor for ANSI terminals.
//
// The top row names the keys, the second holds the topic, the rows below
// hold the text and the bottom row is a status line with the cursor's row
// and the room left. The text is kept as its lines (saved joined by CR,
// with no line end after the last, and without empty lines at the end).
// A line wider than the window is shown wrapped at its last blank that
// fits (or inside a word wider than a row): the wrap is soft, only on the
// screen, and follows the window when it changes size. Typing inserts
// (Insert, or Ctrl-V, switches to overwriting); Enter splits a line,
// Backspace at a line's start joins it to the one above, Delete at its end
// joins the next. Arrows, Home/End (of the row), Page Up/Down and their
// Ctrl-key equivalents move, Up and Down by rows as shown; Up from the
// first row, or Shift-Tab, goes to the topic, Down or Tab from the topic
// to the text. What would take the text past its limit (counting the CRs
// between lines), or the topic past its own, is refused and said on the
// status line. Ctrl-Z saves (with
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

  // Where the cursor is: in the topic, or at (row, column) of the text as
  // the screen shows it, 0-based.
  bool inTopic() const { return inTopic_; }
  size_t line() const;
  size_t column() const;

 private:
  // A row of the screen: a piece of a paragraph.
  struct Row {
    size_t para;
    size_t start;
    size_t length;
  };

  size_t bytesUsed() const;
  size_t room() const;
  int textRows() const { return height_ - 3; }
  void reflow();
  size_t cursorRow() const;
  void toRow(size_t row, size_t column);
  std::string rowText(size_t row) const;
  void redraw();
  void drawTextRows(std::string& out, bool all);
  void drawTopic(std::string& out) const;
  void drawStatus(std::string& out) const;
  void placeCursor(std::string& out) const;
  void scrollToCursor();
  void say(std::string message);
  bool insertCharacter(char32_t c);
  void topicKey(const Key& key);
  void textKey(const Key& key);
  void finish(int16_t code);

  EditorText& text_;
  EditorHooks& hooks_;
  int width_;
  int height_;
  std::vector<std::u32string> paras_;  // the text's lines, as stored
  std::vector<Row> rows_;              // as shown
  std::vector<size_t> firstRow_;       // per paragraph
  std::vector<std::string> drawn_;     // the text rows on the screen now
  std::u32string topic_;
  bool inTopic_ = false;
  size_t para_ = 0;  // the cursor: paragraph and offset in it
  size_t off_ = 0;
  size_t topicCol_ = 0;
  size_t top_ = 0;  // the first row shown
  bool overwrite_ = false;
  bool asking_ = false;
  std::string message_;
  bool finished_ = false;
};

}  // namespace bbs
