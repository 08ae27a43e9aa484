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
    appendUtf8(out, isControlCharacter(c) ? U'?' : c);
  }
  return out;
}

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
  lines_.clear();
  for (const std::string& l : bodyLines(text_.body)) {
    lines_.push_back(charactersOf(l));
  }
  if (lines_.empty()) lines_.emplace_back();
  topic_ = charactersOf(text_.topic);
  topicCol_ = topic_.size();
  inTopic_ = topic_.empty();
  line_ = 0;
  col_ = 0;
  top_ = 0;
  finished_ = false;
  asking_ = false;
  message_.clear();
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].size() > static_cast<size_t>(width_ - 1)) wrapLine(i);
  }
  redraw();
}

size_t ScreenEditor::bytesUsed() const {
  size_t used = 0;
  for (const std::u32string& l : lines_) {
    for (char32_t c : l) used += utf8Size(c);
    used += 1;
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

void ScreenEditor::drawTextRows(std::string& out) {
  for (int r = 0; r < textRows(); ++r) {
    size_t l = top_ + static_cast<size_t>(r);
    out += cursorTo(3 + r, 1) + "\x1b[2K";
    if (l < lines_.size()) out += shown(lines_[l]);
  }
}

void ScreenEditor::drawStatus(std::string& out) const {
  std::string status;
  if (asking_) {
    status = kAsk;
  } else if (!message_.empty()) {
    status = message_;
  } else {
    status = "Line " + std::to_string(line_ + 1) + " of " +
             std::to_string(lines_.size()) + "   " + std::to_string(room()) +
             " characters left";
  }
  // Never into the last column: the terminal would wrap, and scroll.
  out += cursorTo(height_, 1) + "\x1b[0m\x1b[2K\x1b[36m" +
         cutAtWord(status, static_cast<size_t>(width_ - 1)) + "\x1b[0m";
}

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
    out += cursorTo(3 + static_cast<int>(line_ - top_),
                    1 + static_cast<int>(col_));
  }
}

void ScreenEditor::redraw() {
  std::string out = "\x1b[0m\x1b[2J";
  std::string header = cutAtWord(kHeader, static_cast<size_t>(width_));
  header.resize(static_cast<size_t>(width_), ' ');
  out += cursorTo(1, 1) + "\x1b[1;7m" + header + "\x1b[0m";
  drawTopic(out);
  drawTextRows(out);
  drawStatus(out);
  placeCursor(out);
  hooks_.write(out);
}

void ScreenEditor::scrollToCursor() {
  size_t rows = static_cast<size_t>(textRows());
  if (line_ < top_) top_ = line_;
  if (line_ >= top_ + rows) top_ = line_ - rows + 1;
}

void ScreenEditor::wrapLine(size_t l) {
  const size_t max = static_cast<size_t>(width_ - 1);
  while (l < lines_.size() && lines_[l].size() > max) {
    std::u32string& current = lines_[l];
    size_t blank = current.rfind(U' ', max);
    size_t cut = blank != std::u32string::npos && blank > 0 ? blank : max;
    size_t skip = cut == blank ? 1 : 0;
    std::u32string tail = current.substr(cut + skip);
    current.resize(cut);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(l + 1), tail);
    if (line_ == l && col_ > cut) {
      line_ = l + 1;
      col_ = col_ >= cut + skip ? col_ - cut - skip : 0;
    } else if (line_ > l) {
      ++line_;
    }
    ++l;
  }
}

void ScreenEditor::insertCharacter(char32_t c) {
  std::u32string& current = lines_[line_];
  bool replace = overwrite_ && col_ < current.size();
  size_t need = utf8Size(c) - (replace ? utf8Size(current[col_]) : 0);
  // A line that wraps without a blank to break at takes one more CR.
  bool wraps = !replace && current.size() + 1 > static_cast<size_t>(width_ - 1);
  if (static_cast<long>(need) + (wraps ? 1 : 0) > static_cast<long>(room())) {
    say("The text is full: " + std::to_string(text_.maxBody) +
        " characters at most.");
    return;
  }
  if (replace) {
    current[col_] = c;
  } else {
    current.insert(current.begin() + static_cast<std::ptrdiff_t>(col_), c);
  }
  ++col_;
}

void ScreenEditor::topicKey(const Key& key) {
  switch (key.code) {
    case KeyCode::character: {
      char32_t c = key.ch;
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

bool ScreenEditor::textKey(const Key& key) {
  const size_t before = lines_.size();
  const size_t rows = static_cast<size_t>(textRows());
  switch (key.code) {
    case KeyCode::character: {
      char32_t c = key.ch;
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
      insertCharacter(c);
      if (lines_[line_].size() > static_cast<size_t>(width_ - 1)) {
        wrapLine(line_);
      }
      break;
    }
    case KeyCode::enter: {
      if (room() < 1) {
        say("The text is full: " + std::to_string(text_.maxBody) +
            " characters at most.");
        return false;
      }
      std::u32string tail = lines_[line_].substr(col_);
      lines_[line_].resize(col_);
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(line_ + 1),
                    tail);
      ++line_;
      col_ = 0;
      break;
    }
    case KeyCode::backspace:
      if (col_ > 0) {
        lines_[line_].erase(--col_, 1);
      } else if (line_ > 0) {
        col_ = lines_[line_ - 1].size();
        lines_[line_ - 1] += lines_[line_];
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(line_));
        --line_;
        wrapLine(line_);
        return true;
      }
      break;
    case KeyCode::del:
      if (col_ < lines_[line_].size()) {
        lines_[line_].erase(col_, 1);
      } else if (line_ + 1 < lines_.size()) {
        lines_[line_] += lines_[line_ + 1];
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(line_ + 1));
        wrapLine(line_);
        return true;
      }
      break;
    case KeyCode::left:
      if (col_ > 0) {
        --col_;
      } else if (line_ > 0) {
        col_ = lines_[--line_].size();
      }
      break;
    case KeyCode::right:
      if (col_ < lines_[line_].size()) {
        ++col_;
      } else if (line_ + 1 < lines_.size()) {
        ++line_;
        col_ = 0;
      }
      break;
    case KeyCode::up:
      if (line_ == 0) {
        inTopic_ = true;
        return false;
      }
      --line_;
      break;
    case KeyCode::down:
      if (line_ + 1 < lines_.size()) ++line_;
      break;
    case KeyCode::pageUp:
      line_ = line_ > rows ? line_ - rows : 0;
      break;
    case KeyCode::pageDown:
      line_ = std::min(line_ + rows, lines_.size() - 1);
      break;
    case KeyCode::home:
      col_ = 0;
      break;
    case KeyCode::end:
      col_ = lines_[line_].size();
      break;
    case KeyCode::insert:
      overwrite_ = !overwrite_;
      say(overwrite_ ? "Overwriting." : "Inserting.");
      break;
    case KeyCode::backTab:
      inTopic_ = true;
      return false;
    default:
      return false;
  }
  col_ = std::min(col_, lines_[line_].size());
  return lines_.size() != before;
}

void ScreenEditor::finish(int16_t code) {
  if (code == kEditorSaved) {
    std::vector<std::string> lines;
    for (const std::u32string& l : lines_) lines.push_back(utf8Of(l));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    text_.topic = utf8Of(topic_);
    text_.body = joinLines(lines);
  }
  finished_ = true;
  hooks_.write("\x1b[0m\x1b[2J\x1b[H");
  hooks_.finished(code);
}

void ScreenEditor::key(const Key& raw) {
  if (finished_) return;
  Key key = canonicalKey(raw);
  message_.clear();
  bool save = key.code == KeyCode::control && key.ch == 'Z';
  if (asking_) {
    asking_ = false;
    if (key.code == KeyCode::character && (key.ch == 'a' || key.ch == 'A')) {
      finish(kEditorAbandoned);
      return;
    }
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
  std::string out;
  size_t oldTop = top_;
  size_t oldLine = line_;
  bool whole = false;
  if (!save && !asking_ && key.code != KeyCode::escape) {
    if (inTopic_) {
      topicKey(key);
    } else {
      whole = textKey(key);
    }
  }
  scrollToCursor();
  drawTopic(out);
  if (whole || top_ != oldTop) {
    drawTextRows(out);
  } else if (!inTopic_ || oldLine != line_) {
    for (size_t l : {oldLine, line_}) {
      if (l < top_ || l >= top_ + static_cast<size_t>(textRows())) continue;
      out += cursorTo(3 + static_cast<int>(l - top_), 1) + "\x1b[2K";
      if (l < lines_.size()) out += shown(lines_[l]);
    }
  }
  drawStatus(out);
  placeCursor(out);
  hooks_.write(out);
}

void ScreenEditor::resize(int width, int height) {
  width_ = std::max(20, width);
  height_ = std::max(6, height);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].size() > static_cast<size_t>(width_ - 1)) wrapLine(i);
  }
  scrollToCursor();
  redraw();
}

}  // namespace bbs
