/*
 * Edits a topic and a body on an ANSI screen, one key at a time. The text is kept as paragraphs of
 * code points with the cursor as paragraph and offset; the screen rows are derived from them by
 * reflow(), which has to run after each change of text or width before a row is looked up. key()
 * sorts out saving, leaving and redrawing, passes other keys to the topic or the text, then
 * scrolls and sends the changes in one write. The caller's text is touched only by finish() when
 * saving.
 */
#include "bbshost/editor/screen_editor.h"

#include <algorithm>

#include "bbshost/terminal/charset.h"
#include "bbshost/text/format.h"

namespace bbs {
namespace {

constexpr const char* kHeader =
    " Text editor   Ctrl-Z save   Esc save/abandon   Ctrl-L redraw";
constexpr const char* kAsk =
    "S saves, A abandons, any other key goes on editing: ";

// What a character of the text looks like on the screen.
std::string shown(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    // One character is shown for each one stored, because the cursor's column is counted in stored
    // characters.
    appendUtf8(out, isControlCharacter(c) ? U'?' : c);
  }
  return out;
}

// The limits count UTF-8 bytes while the text is held as code points; U+20AC, for one, is a single
// element here but costs 3.
size_t utf8Size(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

ScreenEditor::ScreenEditor(EditorText& text, EditorHooks& hooks, int width,
                           int height)
    : text_(text),
      hooks_(hooks),
      width_(std::max(20, width)),
      height_(std::max(6, height)) {}

void ScreenEditor::start() {
  paras_.clear();
  for (const std::string& l : bodyLines(text_.body)) {
    paras_.push_back(charactersOf(l));
  }
  // There is at least one paragraph at all times: the cursor needs one to stand in, and
  // bytesUsed() subtracts one from their number.
  if (paras_.empty()) paras_.emplace_back();
  topic_ = charactersOf(text_.topic);
  topicCol_ = topic_.size();
  inTopic_ = topic_.empty();
  para_ = 0;
  off_ = 0;
  top_ = 0;
  finished_ = false;
  asking_ = false;
  message_.clear();
  reflow();
  redraw();
}

void ScreenEditor::reflow() {
  // Soft wraps: a paragraph is shown in rows of the window's width less
  // one, broken at its last blank that fits (the blank is not shown), or
  // inside a word wider than a row. They exist only on the screen.
  rows_.clear();
  firstRow_.clear();
  const size_t max = static_cast<size_t>(width_ - 1);
  for (size_t p = 0; p < paras_.size(); ++p) {
    const std::u32string& text = paras_[p];
    // Index of the paragraph's first row, where cursorRow() starts looking.
    firstRow_.push_back(rows_.size());
    size_t start = 0;
    while (text.size() - start > max) {
      // The search includes the position just past a full row, since the blank there is not shown.
      // If max were 5, "hello world" would find the blank at 5, giving row {0, 5}, and the rest
      // from 6 fits in a second row.
      size_t blank = text.rfind(U' ', start + max);
      // rfind may also hit a blank at start or in an earlier row; breaking there would give an
      // empty row or go backwards, so the row is cut at full width instead.
      if (blank != std::u32string::npos && blank > start) {
        rows_.push_back({p, start, blank - start});
        start = blank + 1;
      } else {
        rows_.push_back({p, start, max});
        start += max;
      }
    }
    // Runs for an empty paragraph too, so each paragraph has a row for the cursor.
    rows_.push_back({p, start, text.size() - start});
  }
}

// Finds the last row of the paragraph that starts at or before the cursor. An offset on a blank
// hidden by a wrap stays at the end of the upper row; one at a cut inside a word belongs to the
// lower row.
size_t ScreenEditor::cursorRow() const {
  size_t r = firstRow_[para_];
  while (r + 1 < rows_.size() && rows_[r + 1].para == para_ &&
         rows_[r + 1].start <= off_) {
    ++r;
  }
  return r;
}

size_t ScreenEditor::line() const { return cursorRow(); }

size_t ScreenEditor::column() const { return off_ - rows_[cursorRow()].start; }

void ScreenEditor::toRow(size_t r, size_t col) {
  const Row& row = rows_[r];
  para_ = row.para;
  off_ = row.start + std::min(col, row.length);
  // A row cut inside a word ends where the next one begins.
  if (row.length > 0 && off_ == row.start + row.length &&
      r + 1 < rows_.size() && rows_[r + 1].para == row.para &&
      rows_[r + 1].start == off_) {
    // Without the step back, cursorRow() would place this offset at the start of the next row, and
    // End would jump down a line.
    --off_;
  }
}

size_t ScreenEditor::bytesUsed() const {
  size_t used = paras_.size() - 1;  // the CRs between paragraphs
  for (const std::u32string& l : paras_) {
    for (char32_t c : l) used += utf8Size(c);
  }
  return used;
}

size_t ScreenEditor::room() const {
  size_t used = bytesUsed();
  return used >= text_.maxBody ? 0 : text_.maxBody - used;
}

void ScreenEditor::say(std::string message) { message_ = std::move(message); }

void ScreenEditor::drawTopic(std::string& out) const {
  size_t fieldWidth = static_cast<size_t>(width_ - 9);
  std::u32string visible = topic_.substr(0, fieldWidth);
  std::string text = shown(visible);
  out += cursorTo(2, 1) + "\x1b[0m\x1b[2K\x1b[1mTopic:\x1b[0m \x1b[7m" + text +
         std::string(fieldWidth - visible.size(), ' ') + "\x1b[0m";
}

std::string ScreenEditor::rowText(size_t r) const {
  // Screen rows below the end of the text come out empty, which wipes what a longer text left
  // there.
  if (r >= rows_.size()) return {};
  const Row& row = rows_[r];
  return shown(
      std::u32string_view(paras_[row.para]).substr(row.start, row.length));
}

void ScreenEditor::drawTextRows(std::string& out, bool all) {
  drawn_.resize(static_cast<size_t>(textRows()));
  for (int r = 0; r < textRows(); ++r) {
    std::string text = rowText(top_ + static_cast<size_t>(r));
    std::string& before = drawn_[static_cast<size_t>(r)];
    // drawn_ holds what each screen row last showed. After the screen was cleared it no longer
    // matches, and the caller passes all to write every row.
    if (!all && text == before) continue;
    out += cursorTo(3 + r, 1) + "\x1b[2K" + text;
    before = std::move(text);
  }
}

void ScreenEditor::drawStatus(std::string& out) const {
  std::string status;
  if (asking_) {
    status = kAsk;
  } else if (!message_.empty()) {
    status = message_;
  } else {
    status = "Line " + std::to_string(cursorRow() + 1) + " of " +
             std::to_string(rows_.size()) + "   " + std::to_string(room()) +
             " characters left";
  }
  // Never into the last column: the terminal would wrap, and scroll.
  out += cursorTo(height_, 1) + "\x1b[0m\x1b[2K\x1b[36m" +
         cutAtWord(status, static_cast<size_t>(width_ - 1)) + "\x1b[0m";
}

// Has to come last in the output, as each draw step leaves the cursor where it wrote. For the
// text, the cursor's row must already be in the window, or cursorRow() - top_ wraps.
void ScreenEditor::placeCursor(std::string& out) const {
  if (asking_) {
    size_t col = std::min(
        charactersOf(cutAtWord(kAsk, static_cast<size_t>(width_ - 1))).size(),
        static_cast<size_t>(width_ - 2));
    out += cursorTo(height_, static_cast<int>(col) + 1);
  } else if (inTopic_) {
    size_t col = std::min(topicCol_, static_cast<size_t>(width_ - 10));
    out += cursorTo(2, 9 + static_cast<int>(col));
  } else {
    out += cursorTo(3 + static_cast<int>(cursorRow() - top_),
                    1 + static_cast<int>(column()));
  }
}

void ScreenEditor::redraw() {
  std::string out = "\x1b[0m\x1b[2J";
  std::string header = cutAtWord(kHeader, static_cast<size_t>(width_));
  header.resize(static_cast<size_t>(width_), ' ');
  out += cursorTo(1, 1) + "\x1b[1;7m" + header + "\x1b[0m";
  drawTopic(out);
  drawTextRows(out, true);
  drawStatus(out);
  placeCursor(out);
  hooks_.write(out);
}

// Moves the window by the least that shows the cursor: with 20 text rows and top_ 0, a cursor in
// row 20 makes top_ 1.
void ScreenEditor::scrollToCursor() {
  size_t rows = static_cast<size_t>(textRows());
  size_t r = cursorRow();
  if (r < top_) top_ = r;
  if (r >= top_ + rows) top_ = r - rows + 1;
}

bool ScreenEditor::insertCharacter(char32_t c) {
  std::u32string& current = paras_[para_];
  // At a paragraph's end there is nothing to replace, so overwriting inserts there and leaves the
  // paragraph break alone.
  bool replace = overwrite_ && off_ < current.size();
  size_t need = utf8Size(c) - (replace ? utf8Size(current[off_]) : 0);
  if (need > room()) {
    say("The text is full: " + std::to_string(text_.maxBody) +
        " characters at most.");
    return false;
  }
  if (replace) {
    current[off_] = c;
  } else {
    current.insert(current.begin() + static_cast<std::ptrdiff_t>(off_), c);
  }
  ++off_;
  return true;
}

void ScreenEditor::topicKey(const Key& key) {
  switch (key.code) {
    case KeyCode::character: {
      char32_t c = key.ch;
      // Control characters (C0, DEL and C1) never enter the topic by typing; textKey() drops the
      // same ranges.
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return;
      if (utf8Of(topic_).size() + utf8Size(c) > text_.maxTopic) {
        say("The topic is full: " + std::to_string(text_.maxTopic) +
            " characters at most.");
        return;
      }
      topic_.insert(topic_.begin() + static_cast<std::ptrdiff_t>(topicCol_), c);
      ++topicCol_;
      return;
    }
    case KeyCode::backspace:
      if (topicCol_ > 0) topic_.erase(--topicCol_, 1);
      return;
    case KeyCode::del:
      if (topicCol_ < topic_.size()) topic_.erase(topicCol_, 1);
      return;
    case KeyCode::left:
      if (topicCol_ > 0) --topicCol_;
      return;
    case KeyCode::right:
      if (topicCol_ < topic_.size()) ++topicCol_;
      return;
    case KeyCode::home:
      topicCol_ = 0;
      return;
    case KeyCode::end:
      topicCol_ = topic_.size();
      return;
    case KeyCode::enter:
    case KeyCode::tab:
    case KeyCode::down:
      inTopic_ = false;
      return;
    default:
      return;
  }
}

void ScreenEditor::textKey(const Key& key) {
  const size_t rows = static_cast<size_t>(textRows());
  // Row and column are taken from the cursor afresh for each key, so moving through a short row
  // loses the earlier column.
  const size_t r = cursorRow();
  const size_t col = off_ - rows_[r].start;
  std::u32string& current = paras_[para_];
  switch (key.code) {
    case KeyCode::character: {
      char32_t c = key.ch;
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return;
      if (insertCharacter(c)) reflow();
      return;
    }
    case KeyCode::enter: {
      // A new paragraph costs one byte, the CR that will join it to the one before.
      if (room() < 1) {
        say("The text is full: " + std::to_string(text_.maxBody) +
            " characters at most.");
        return;
      }
      // current refers into paras_, and the insert below may move its elements, so the tail is
      // copied and cut off first.
      std::u32string tail = current.substr(off_);
      current.resize(off_);
      paras_.insert(paras_.begin() + static_cast<std::ptrdiff_t>(para_ + 1),
                    std::move(tail));
      ++para_;
      off_ = 0;
      reflow();
      return;
    }
    case KeyCode::backspace:
      if (off_ > 0) {
        current.erase(--off_, 1);
      } else if (para_ > 0) {
        // The cursor goes to the seam, which is the earlier paragraph's length before the join.
        // Joining needs no check for room, since it frees a CR.
        off_ = paras_[para_ - 1].size();
        paras_[para_ - 1] += current;
        paras_.erase(paras_.begin() + static_cast<std::ptrdiff_t>(para_));
        --para_;
      }
      reflow();
      return;
    case KeyCode::del:
      if (off_ < current.size()) {
        current.erase(off_, 1);
      } else if (para_ + 1 < paras_.size()) {
        current += paras_[para_ + 1];
        paras_.erase(paras_.begin() + static_cast<std::ptrdiff_t>(para_ + 1));
      }
      reflow();
      return;
    case KeyCode::left:
      if (off_ > 0) {
        --off_;
      } else if (para_ > 0) {
        off_ = paras_[--para_].size();
      }
      return;
    case KeyCode::right:
      if (off_ < current.size()) {
        ++off_;
      } else if (para_ + 1 < paras_.size()) {
        ++para_;
        off_ = 0;
      }
      return;
    case KeyCode::up:
      if (r == 0) {
        // The topic lies above the first row, so Up leaves the text there.
        inTopic_ = true;
      } else {
        toRow(r - 1, col);
      }
      return;
    case KeyCode::down:
      if (r + 1 < rows_.size()) toRow(r + 1, col);
      return;
    case KeyCode::pageUp:
      // The comparison keeps the unsigned difference from wrapping near the top.
      toRow(r > rows ? r - rows : 0, col);
      return;
    case KeyCode::pageDown:
      toRow(std::min(r + rows, rows_.size() - 1), col);
      return;
    case KeyCode::home:
      off_ = rows_[r].start;
      return;
    case KeyCode::end:
      // Goes through toRow() so that the cursor stays in this row when it was cut inside a word.
      toRow(r, rows_[r].length);
      return;
    case KeyCode::insert:
      overwrite_ = !overwrite_;
      say(overwrite_ ? "Overwriting." : "Inserting.");
      return;
    case KeyCode::backTab:
      inTopic_ = true;
      return;
    default:
      return;
  }
}

void ScreenEditor::finish(int16_t code) {
  if (code == kEditorSaved) {
    std::vector<std::string> lines;
    for (const std::u32string& l : paras_) lines.push_back(utf8Of(l));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    text_.topic = utf8Of(topic_);
    text_.body = joinLines(lines);
  }
  // Set before the hooks run, so the editor already counts as finished when the owner hears of it;
  // the screen is cleared first, leaving the owner an empty one.
  finished_ = true;
  hooks_.write("\x1b[0m\x1b[2J\x1b[H");
  hooks_.finished(code);
}

void ScreenEditor::key(const Key& raw) {
  if (finished_) return;
  Key key = canonicalKey(raw);
  // A message lasts until the next key.
  message_.clear();
  bool save = key.code == KeyCode::control && key.ch == 'Z';
  if (asking_) {
    asking_ = false;
    if (key.code == KeyCode::character && (key.ch == 'a' || key.ch == 'A')) {
      finish(kEditorAbandoned);
      return;
    }
    // Replaces the Ctrl-Z test above: while the question stands, Ctrl-Z is just another key that
    // goes on editing. The answering key is not typed into the text.
    save = key.code == KeyCode::character && (key.ch == 's' || key.ch == 'S');
    if (!save) {
      std::string out;
      drawStatus(out);
      placeCursor(out);
      hooks_.write(out);
      return;
    }
  }
  if (save) {
    if (text_.requireTopic && topic_.empty()) {
      say("A topic is needed.");
      inTopic_ = true;
    } else {
      finish(kEditorSaved);
      return;
    }
  } else if (key.code == KeyCode::escape) {
    asking_ = true;
  } else if (key.code == KeyCode::control && key.ch == 'L') {
    redraw();
    return;
  }
  // save is still true here when the topic was missing; without this test an S that answered the
  // question would be typed into the topic.
  if (!save && !asking_ && key.code != KeyCode::escape) {
    if (inTopic_) {
      topicKey(key);
    } else {
      textKey(key);
    }
  }
  std::string out;
  // Comes before the drawing, which shows the rows from top_ on.
  scrollToCursor();
  drawTopic(out);
  // Only the rows whose text changed are written again.
  drawTextRows(out, false);
  drawStatus(out);
  placeCursor(out);
  hooks_.write(out);
}

void ScreenEditor::resize(int width, int height) {
  width_ = std::max(20, width);
  height_ = std::max(6, height);
  reflow();
  // A wider window may need fewer rows, so the old top_ can lie past the end. The cursor itself
  // needs no change, as it is kept by paragraph and offset.
  top_ = std::min(top_, rows_.size() - 1);
  scrollToCursor();
  redraw();
}

}  // namespace bbs
