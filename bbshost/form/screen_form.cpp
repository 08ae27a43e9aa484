/*
 * Runs a form on the full screen: layout() turns the screen text into rows and field places, and
 * key() edits the current field or moves on. An edit lives in edit_ or choice_ and reaches
 * data_.answers only through checkAnswer(), when the field is left. Drawing methods append to a
 * string that is written in one piece. Form rows count from 1, with the title in row 1, and top_
 * is how far the form is scrolled; whoever changes current_ must call scrollTo() before placing
 * the cursor.
 */
#include "bbshost/form/screen_form.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "bbshost/terminal/charset.h"
#include "bbshost/text/format.h"
#include "bbshost/text/texts.h"

namespace bbs {
namespace {

constexpr const char* kHelp =
    "Tab/Enter next  Shift-Tab/Up back  Space/Left/Right choose  Esc quit  "
    "Ctrl-L redraw";
constexpr const char* kAskQuit = "Quit without saving? (Y/N)";
constexpr int kLabelWidth = 16;
constexpr int kDefaultWidth = 30;

// A stored text as shown: controls become '?'.
std::u32string decode(std::string_view text) {
  std::u32string out = charactersOf(text);
  for (char32_t& c : out) {
    if (isControlCharacter(c)) c = U'?';
  }
  return out;
}

}  // namespace

// The minimum of 20 by 5 keeps the width and row arithmetic below from going negative.
ScreenForm::ScreenForm(FormData& data, FormHooks& hooks, int width, int height)
    : data_(data),
      hooks_(hooks),
      width_(std::max(20, width)),
      height_(std::max(5, height)) {}

void ScreenForm::start() {
  finished_ = false;
  // Has to be cleared before enterField(0), which would otherwise bring back text parked in an
  // earlier run.
  pending_ = kNone;
  askingQuit_ = false;
  status_ = kHelp;
  statusIsRefusal_ = false;
  layout();
  // DONE is the last stop; the form starts at the first field.
  enterField(0);
  top_ = 0;
  scrollTo(current_);
  redraw();
}

// Computes places_ and rowTexts_ anew from the layout and the window width, without touching
// answers or the edit in progress. A place with row 0 means "not placed yet", which works because
// real rows start at 1. If the layout marks no field at all, its text is not shown and every field
// gets a row of the engine's own.
void ScreenForm::layout() {
  const size_t n = data_.fields.size();
  places_.assign(n, Place{});
  // The layout is read character by character; marks and SGR sequences
  // are found on the way.
  std::u32string screen;
  forEachCharacter(data_.screen, [&](char32_t c) { screen += c; });
  bool anyMark = false;
  std::vector<std::string> lines(1);
  std::vector<Place> found(n);
  int row = 2;
  int col = 1;
  for (size_t i = 0; i < screen.size(); ++i) {
    char32_t c = screen[i];
    if (c == '\n') {
      ++row;
      col = 1;
      lines.emplace_back();
      continue;
    }
    if (c == 0x1b) {
      // Only colour (SGR) passes; anything that moves or clears is
      // dropped, since the engine places everything itself.
      size_t j = i + 1;
      if (j < screen.size() && screen[j] == '[') {
        ++j;
        while (j < screen.size() && screen[j] >= 0x20 && screen[j] < 0x40) ++j;
        if (j < screen.size() && screen[j] == 'm') {
          // The sequence is copied without advancing col, since it takes no space on the screen.
          // An ESC without '[' after it is dropped alone, and the characters behind it stay as
          // text.
          lines.back() += utf8Of(screen.substr(i, j - i + 1));
        }
        i = j;
      }
      continue;
    }
    if (isControlCharacter(c)) continue;
    if (c == '[') {
      size_t close = screen.find(']', i);
      size_t eol = screen.find('\n', i);
      // A mark must close on its own line; with no newline left, eol is npos and any close passes.
      if (close != std::u32string::npos && close < eol) {
        std::u32string inside = screen.substr(i + 1, close - i - 1);
        size_t nameEnd = 0;
        auto nameChar = [](char32_t ch) {
          return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                 (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        };
        while (nameEnd < inside.size() && nameChar(inside[nameEnd])) ++nameEnd;
        // A name, then only padding.
        bool padding = std::all_of(
            inside.begin() + static_cast<std::ptrdiff_t>(nameEnd), inside.end(),
            [](char32_t p) { return p == ' ' || p == '_' || p == '.'; });
        // "[AGE1____]" is scanned as the name "AGE1____" and trimmed to "AGE1", but the field
        // keeps the full width of 8 between the brackets.
        std::string name = utf8Of(inside.substr(0, nameEnd));
        // '_' ends a name only as padding after it.
        while (!name.empty() && name.back() == '_') name.pop_back();
        for (size_t k = 0; padding && !name.empty() && k < n; ++k) {
          // Only a field still without a place is taken, so a second mark for the same field stays
          // as plain text. The engine's own DONE is never matched and gets a row below the layout.
          if (found[k].row == 0 && !data_.fields[k].own &&
              sameTextView(data_.fields[k].name, name)) {
            // The field starts right after the bracket. In "Age: [AGE1 ]" the '[' is in column 6,
            // so the field is at column 7 with width 5, and col goes on at 6 + 7 = 13.
            found[k] = {row, col + 1, static_cast<int>(inside.size())};
            anyMark = true;
            lines.back() += "[" + std::string(inside.size(), ' ') + "]";
            col += static_cast<int>(inside.size()) + 2;
            i = close;
            break;
          }
        }
        // True only after a match, because i otherwise still stands on the '['; the bracket then
        // falls through and is drawn as text.
        if (i == close) continue;
      }
    }
    appendUtf8(lines.back(), c);
    ++col;
  }
  int nextRow = 3;
  rowTexts_.assign(3, std::string());
  if (anyMark) {
    places_ = found;
    rowTexts_.resize(lines.size() + 2);
    for (size_t r = 0; r < lines.size(); ++r) rowTexts_[r + 2] = lines[r];
    // Leaves one blank row under the layout: four lines fill rows 2 to 5, row 6 stays empty and
    // the first added field is in row 7.
    nextRow = static_cast<int>(lines.size()) + 3;
  }
  // The engine's own rows for fields without a mark.
  for (size_t k = 0; k < n; ++k) {
    if (places_[k].row != 0) continue;
    const FormField& f = data_.fields[k];
    int fieldWidth = kDefaultWidth;
    if (f.multichoice) {
      fieldWidth = 1;
      for (const std::string& choice : f.choices) {
        fieldWidth =
            std::max(fieldWidth, static_cast<int>(decode(choice).size()));
      }
    }
    // In 80 columns the default of 30 fits; in 40 columns it shrinks to 40 - 16 - 4 = 20.
    fieldWidth = std::max(1, std::min(fieldWidth, width_ - kLabelWidth - 4));
    std::string label = storedText(f.name, kMaxFieldName) + " ";
    while (static_cast<int>(label.size()) < kLabelWidth) label += '.';
    rowTexts_.resize(static_cast<size_t>(nextRow) + 1);
    rowTexts_[static_cast<size_t>(nextRow)] =
        " " + label + " [" + std::string(static_cast<size_t>(fieldWidth), ' ') +
        "]";
    // One blank, a label of 16, a blank and the '[' fill columns 1 to 19, so the field begins in
    // column 20.
    places_[k] = {nextRow, kLabelWidth + 4, fieldWidth};
    ++nextRow;
  }
}

// What a field displays can differ from its stored answer: the current field shows the edit or
// choice in progress, and the parked one shows the text waiting for its second check.
std::u32string ScreenForm::shown(size_t k) const {
  const FormField& f = data_.fields[k];
  if (k == current_) {
    return f.multichoice ? decode(f.choices[choice_]) : edit_;
  }
  if (k == pending_) return pendingText_;
  return decode(data_.answers[k]);
}

size_t ScreenForm::scrollOffset() const {
  // A text longer than its field scrolls so that the cursor stays in it.
  size_t width = static_cast<size_t>(places_[current_].width);
  if (data_.fields[current_].multichoice || edit_.size() <= width ||
      cursor_ < width) {
    return 0;
  }
  // Puts the cursor in the last cell: with width 10 and the cursor at 12 the offset is 3, and
  // characters 3 to 12 are visible.
  return cursor_ - width + 1;
}

// Gives 0 for a row that is scrolled out or would fall on the title or status line. With height 24
// and top_ 5, form rows 7 to 28 appear on screen rows 2 to 23.
int ScreenForm::screenRow(int row) const {
  const int shown = row - top_;
  return shown >= 2 && shown < height_ ? shown : 0;
}

bool ScreenForm::scrollTo(size_t k) {
  // The rows between the title and the status line show the form; a
  // field outside them scrolls the form until it is in.
  const int row = places_[k].row;
  const int old = top_;
  // Back within the first screenful: the form's top is shown again.
  if (row - top_ < 2) top_ = row < height_ ? 0 : row - 2;
  if (row - top_ > height_ - 1) top_ = row - (height_ - 1);
  return top_ != old;
}

void ScreenForm::drawBody(std::string& out) const {
  for (int r = 2; r < height_; ++r) {
    const size_t row = static_cast<size_t>(r + top_);
    out += cursorTo(r, 1) + "\x1b[0m\x1b[2K";
    if (row < rowTexts_.size()) out += rowTexts_[row] + "\x1b[0m";
  }
  // Fields come after the row texts, which hold only blanks between the brackets and would wipe
  // the answers.
  for (size_t k = 0; k < places_.size(); ++k) drawField(k, out);
}

void ScreenForm::drawField(size_t k, std::string& out) const {
  const Place& p = places_[k];
  const int row = screenRow(p.row);
  if (row == 0) return;
  std::u32string text = shown(k);
  size_t width = static_cast<size_t>(p.width);
  size_t offset = k == current_ ? scrollOffset() : 0;
  std::u32string visible = text.substr(std::min(offset, text.size()), width);
  // Padding to the full width overwrites what a longer text left behind.
  visible.resize(width, U' ');
  out += cursorTo(row, p.col) + "\x1b[7m" + utf8Of(visible) + "\x1b[0m";
}

void ScreenForm::drawStatus(std::string& out) const {
  // Never into the last column: the terminal would wrap, and scroll.
  std::string text =
      cutAtWord(utf8Of(decode(status_)), static_cast<size_t>(width_ - 1));
  out += cursorTo(height_, 1) + "\x1b[0m\x1b[2K" +
         (statusIsRefusal_ ? "\x1b[1;31m" : "\x1b[36m") + text + "\x1b[0m";
}

void ScreenForm::placeCursor(std::string& out) const {
  if (askingQuit_) {
    size_t shown =
        charactersOf(cutAtWord(status_, static_cast<size_t>(width_ - 1)))
            .size();
    // The 26 characters of the question put the cursor in column 28, one blank after it; a narrow
    // window limits it to the last column.
    out += cursorTo(height_, static_cast<int>(std::min(
                                 shown + 2, static_cast<size_t>(width_))));
    return;
  }
  const Place& p = places_[current_];
  int offset = 0;
  if (!data_.fields[current_].multichoice) {
    size_t shown = cursor_ - scrollOffset();
    // When a text just fills its field, the cursor offset after its end equals the width; it is
    // then held on the last cell instead of the closing bracket.
    offset =
        static_cast<int>(std::min(shown, static_cast<size_t>(p.width) - 1));
  }
  // Does no visibility test of its own and relies on scrollTo(current_) having been called.
  out += cursorTo(p.row - top_, p.col + offset);
}

void ScreenForm::showStatus() {
  std::string out;
  drawStatus(out);
  placeCursor(out);
  hooks_.write(out);
}

void ScreenForm::redraw() {
  std::string out = "\x1b[0m\x1b[2J\x1b[H";
  std::u32string title = charactersOf(
      cutAtWord(utf8Of(decode(data_.title)), static_cast<size_t>(width_)));
  title.resize(static_cast<size_t>(width_), U' ');
  out += cursorTo(1, 1) + "\x1b[1;7m" + utf8Of(title) + "\x1b[0m";
  drawBody(out);
  drawStatus(out);
  placeCursor(out);
  hooks_.write(out);
}

// Loads the edit state for field k but neither scrolls nor draws. A stored answer that matches no
// choice selects the first one.
void ScreenForm::enterField(size_t k) {
  current_ = k;
  const FormField& f = data_.fields[k];
  overwrite_ = false;
  fresh_ = false;
  if (f.multichoice) {
    choice_ = 0;
    for (size_t c = 0; c < f.choices.size(); ++c) {
      if (f.choices[c] == data_.answers[k]) choice_ = c;
    }
  } else if (k == pending_) {
    // What was typed before the refusal, to go on with.
    edit_ = pendingText_;
    cursor_ = edit_.size();
    pending_ = kNone;
  } else {
    edit_ = decode(data_.answers[k]);
    cursor_ = edit_.size();
    // Not set for parked text above, so typing there continues the text instead of replacing it.
    fresh_ = !edit_.empty();
  }
}

// Serves both the field being left and a parked one. An accepted answer also resets the status
// line, so after two checks in a row the status is that of the second.
bool ScreenForm::checkAnswer(size_t k, std::string value) {
  if (value.size() > kMaxFormAnswer) value.resize(kMaxFormAnswer);
  std::string refusal;
  data_.consulted.clear();
  int16_t verdict = hooks_.check(k, value, refusal);
  if (verdict < 0) {
    status_ = verdict == kFormRefused ? storedText(refusal, 200)
                                      : std::string(kFormNotAccepted);
    statusIsRefusal_ = true;
    return false;
  }
  data_.answers[k] = std::move(value);
  status_ = kHelp;
  statusIsRefusal_ = false;
  return true;
}

bool ScreenForm::leaveField() {
  const FormField& f = data_.fields[current_];
  return checkAnswer(current_,
                     f.multichoice ? f.choices[choice_] : utf8Of(edit_));
}

// Reads the list the latest check left behind, so it is of use only directly after a refusal.
size_t ScreenForm::consultedField() const {
  for (size_t k : data_.consulted) {
    if (k != current_ && k < data_.fields.size() && !data_.fields[k].done) {
      return k;
    }
  }
  return kNone;
}

// Leaves the current field if its answer is accepted, and may be sent elsewhere than the next
// stop. Say AGE1 "30" is refused after a look at AGE2: "30" is parked and the cursor goes to AGE2.
// Once AGE2 is accepted, "30" is checked again; it is either kept, and the move goes on from AGE2,
// or the cursor returns to AGE1 with the refusal.
void ScreenForm::move(int step) {
  std::string out;
  const size_t old = current_;
  size_t other = kNone;
  if (leaveField()) {
    size_t n = data_.fields.size();
    // n is added before subtracting because the index is unsigned: from field 0 of 5, a step back
    // gives (0 + 5 - 1) % 5 = 4.
    size_t next = step > 0 ? (current_ + 1) % n : (current_ + n - 1) % n;
    if (pending_ != kNone) {
      // The field this one was set for is checked again: kept now, or
      // the cursor goes back to it with the refusal.
      other = pending_;
      if (checkAnswer(pending_, utf8Of(pendingText_))) {
        // Cleared before enterField(), which takes a field equal to pending_ for one to restore.
        // After a refusal it stays set, so that the text is restored.
        pending_ = kNone;
      } else {
        next = pending_;
      }
    }
    enterField(next);
  } else if (size_t first = consultedField();
             first != kNone && pending_ == kNone &&
             !data_.fields[current_].multichoice) {
    // Refused by comparing with another field: the cursor goes there, and
    // what was typed here waits until that field is left.
    pending_ = current_;
    pendingText_ = edit_;
    enterField(first);
  }
  if (current_ != old) {
    // A scroll shifts every row, so the whole body is drawn; otherwise only the fields whose
    // display may have changed are.
    if (scrollTo(current_)) {
      drawBody(out);
    } else {
      drawField(old, out);
      if (other != kNone) drawField(other, out);
      drawField(current_, out);
    }
  }
  drawStatus(out);
  placeCursor(out);
  hooks_.write(out);
}

void ScreenForm::key(const Key& raw) {
  if (finished_) return;
  Key key = canonicalKey(raw);
  // An arrow or editing key first means the caller wants to edit the text, so typing after it no
  // longer replaces the answer.
  if (key.code != KeyCode::character) fresh_ = false;
  if (askingQuit_) {
    // Whatever key answers the question is used up by it: Y quits, and any other key only brings
    // the help line back.
    askingQuit_ = false;
    if (key.code == KeyCode::character && (key.ch == 'y' || key.ch == 'Y')) {
      finished_ = true;
      hooks_.write("\x1b[0m\x1b[2J\x1b[H");
      hooks_.finished(false);
      return;
    }
    status_ = kHelp;
    statusIsRefusal_ = false;
    showStatus();
    return;
  }
  switch (key.code) {
    case KeyCode::escape: {
      askingQuit_ = true;
      status_ = kAskQuit;
      statusIsRefusal_ = false;
      showStatus();
      return;
    }
    case KeyCode::control:
      if (key.ch == 'L') redraw();
      return;
    case KeyCode::enter:
      // No parked field can be waiting here: the cursor is never sent to a DONE field by a
      // refusal, and leaving the consulted field settles the parked one.
      if (data_.fields[current_].done) {
        if (leaveField()) {
          finished_ = true;
          hooks_.write("\x1b[0m\x1b[2J\x1b[H");
          // The hook comes last, after finished_ is set, because the program must do nothing once
          // it has been called.
          hooks_.finished(isSaveAnswer(data_.answers[current_]));
        } else {
          showStatus();
        }
        return;
      }
      move(1);
      return;
    case KeyCode::tab:
    case KeyCode::down:
      move(1);
      return;
    case KeyCode::backTab:
    case KeyCode::up:
      move(-1);
      return;
    default: {
      std::string out;
      editKey(key);
      drawField(current_, out);
      placeCursor(out);
      hooks_.write(out);
      return;
    }
  }
}

void ScreenForm::editKey(const Key& key) {
  const FormField& f = data_.fields[current_];
  if (f.multichoice) {
    size_t n = f.choices.size();
    if ((key.code == KeyCode::character && key.ch == ' ') ||
        key.code == KeyCode::right) {
      // Both directions wrap: with three choices, left from 0 gives (0 + 3 - 1) % 3 = 2.
      choice_ = (choice_ + 1) % n;
    } else if (key.code == KeyCode::left) {
      choice_ = (choice_ + n - 1) % n;
    }
    return;
  }
  size_t width = static_cast<size_t>(places_[current_].width);
  // A stored answer longer than its field can be edited at its full length but not made longer:
  // width 10 with 25 characters stored gives a limit of 25.
  size_t limit = std::max(width, decode(data_.answers[current_]).size());
  const bool fresh = std::exchange(fresh_, false);
  switch (key.code) {
    case KeyCode::character: {
      char32_t c = key.ch;
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return;
      // Typing on entering a field replaces what it holds.
      if (fresh) {
        edit_.clear();
        cursor_ = 0;
      }
      // The change is tried on a copy, so a refused character leaves the text and cursor alone.
      // Overwriting at the end of the text inserts, and is then subject to the limit.
      std::u32string next = edit_;
      if (overwrite_ && cursor_ < next.size()) {
        next[cursor_] = c;
      } else {
        if (next.size() >= limit) return;
        next.insert(next.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
      }
      // The limit above counts characters and this one UTF-8 bytes: 127 two-byte letters take 254
      // bytes, and one more would exceed 255.
      if (utf8Of(next).size() > kMaxFormAnswer) return;
      edit_ = std::move(next);
      ++cursor_;
      return;
    }
    case KeyCode::backspace:
      if (cursor_ > 0) {
        edit_.erase(cursor_ - 1, 1);
        --cursor_;
      }
      return;
    case KeyCode::del:
      if (cursor_ < edit_.size()) edit_.erase(cursor_, 1);
      return;
    case KeyCode::home:
      cursor_ = 0;
      return;
    case KeyCode::end:
      cursor_ = edit_.size();
      return;
    case KeyCode::left:
      if (cursor_ > 0) --cursor_;
      return;
    case KeyCode::right:
      if (cursor_ < edit_.size()) ++cursor_;
      return;
    case KeyCode::insert:
      overwrite_ = !overwrite_;
      return;
    default:
      return;
  }
}

void ScreenForm::resize(int width, int height) {
  width_ = std::max(20, width);
  height_ = std::max(5, height);
  // Places are computed first because scrollTo() reads them and the added fields' widths depend on
  // the window. The edit state is kept, so resizing loses no typing.
  layout();
  top_ = 0;
  scrollTo(current_);
  redraw();
}

}  // namespace bbs
