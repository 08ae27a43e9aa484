// ScreenForm: the full-screen form for ANSI terminals.
//
// The screen is drawn with cursor addressing: the title on the top row,
// the module's screen layout (FormData::screen) below it, each field's
// answer in reverse video where the layout marks it, and a status line on
// the bottom row (help, or a refusal). A layout marks a field with its
// name in square brackets, padded with blanks, '_' or '.' to the width the
// field is drawn in: "[AGE1    ]" draws AGE1 eight columns wide between
// the brackets, which stay on the screen. A layout without any mark is not
// drawn; the engine then lays the fields out itself, one per row as
// "NAME ......... [answer]". Marks for names the template lacks are drawn
// as text; fields the layout does not mark are laid out by the engine
// below it. ESC sequences in the layout (colour) pass and take no room.
//
// Keys: Tab, Enter, Down (Ctrl-N, Ctrl-X) go to the next field, Shift-Tab
// and Up (Ctrl-P, Ctrl-E) to the previous one; the check routine runs
// whenever the cursor leaves a field, and a refusal (its text on the
// status line) keeps the cursor there, unless the check compared the
// answer with another field (FormData::consulted): the cursor then goes to
// that field, and when it is left the refused answer, still shown, is
// checked again (kept, or the cursor goes back to it with the refusal).
// Typing as the first key in a field replaces what it holds; any other key
// first (an arrow, Backspace) edits it. In a text field: characters,
// Backspace, Delete (Ctrl-G), Home (Ctrl-A), End (Ctrl-F), Left and Right
// (Ctrl-S, Ctrl-D), Insert (Ctrl-V) between inserting and overwriting;
// what is typed is bounded by the field's width (a longer stored answer is
// kept, and scrolls). A MULTICHOICE field shows its choice; Space, Right
// and Left switch it. Enter on DONE ends the form with its choice (SAVE or
// QUIT); ESC asks on the status line whether to quit without saving (Y
// quits, any other key goes back). Ctrl-L, and a change of the window
// size, draw everything anew. A form taller than the window scrolls so
// that the field the cursor is in is always shown; the title and the
// status line stay. The title and the status line are cut at whole words
// to the window's width.
//
// Stored answers, the title and the layout's text are shown without
// control characters (the layout keeps its ESC sequences). Single-
// threaded; data and hooks outlive the form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/form/form_program.h"
#include "bbshost/terminal/keys.h"

namespace bbs {

class ScreenForm final {
 public:
  ScreenForm(FormData& data, FormHooks& hooks, int width, int height);

  void start();
  void key(const Key& key);
  void resize(int width, int height);
  bool finished() const { return finished_; }
  // The number of the field the cursor is in.
  size_t field() const { return current_; }

  struct Place {
    int row = 0;  // 1-based
    int col = 0;
    int width = 0;
  };
  // Where each field is drawn (for tests and the redraw); rows count from
  // the top of the form, before any scrolling.
  const std::vector<Place>& places() const { return places_; }

 private:
  void layout();
  void redraw();
  void drawField(size_t k, std::string& out) const;
  void drawBody(std::string& out) const;  // the rows below the title
  int screenRow(int row) const;           // 0 when the row is not shown
  bool scrollTo(size_t k);                // true when the form scrolled
  void drawStatus(std::string& out) const;
  void showStatus();  // the status line and the cursor, written
  void placeCursor(std::string& out) const;
  void enterField(size_t k);
  bool leaveField();  // false: refused, the cursor stays
  bool checkAnswer(size_t k, std::string value);  // kept, or refused
  size_t consultedField() const;  // the field a refusal compared with
  void move(int step);
  void editKey(const Key& key);
  std::u32string shown(size_t k) const;
  size_t scrollOffset() const;

  FormData& data_;
  FormHooks& hooks_;
  int width_;
  int height_;
  std::vector<Place> places_;
  // The form's rows as drawn (marks replaced), by row number; rows
  // below the window are reached by scrolling (top_ rows scrolled away).
  std::vector<std::string> rowTexts_;
  int top_ = 0;
  size_t current_ = 0;
  std::u32string edit_;  // the current text field as typed
  size_t cursor_ = 0;
  size_t choice_ = 0;  // the current MULTICHOICE field's choice
  bool overwrite_ = false;
  bool fresh_ = false;  // nothing typed since entering the field
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t pending_ = kNone;  // a refused field, waiting for the one it needs
  std::u32string pendingText_;
  bool askingQuit_ = false;
  std::string status_;
  bool statusIsRefusal_ = false;
  bool finished_ = false;
};

}  // namespace bbs
