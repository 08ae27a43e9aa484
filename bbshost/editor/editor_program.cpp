/*
 * Hands a program's start, lines, keys and resizes to one of two editors, picked once in the
 * constructor by terminal.ansi, and answers each call with popIf(finished()).
 */
#include "bbshost/editor/editor_program.h"

#include "bbshost/terminal/charset.h"

namespace bbs {

EditorProgram::EditorProgram(EditorText& text, EditorHooks& hooks,
                             const TerminalInfo& terminal) {
  if (terminal.ansi) {
    screen_ = std::make_unique<ScreenEditor>(text, hooks, terminal.width,
                                             terminal.height);
  } else {
    lines_ = std::make_unique<LineEditor>(text, hooks);
  }
}

bool EditorProgram::finished() const {
  return screen_ != nullptr ? screen_->finished() : lines_->finished();
}

Next EditorProgram::start() {
  if (screen_ != nullptr) {
    screen_->start();
  } else {
    lines_->start();
  }
  return Next::popIf(finished());
}

Next EditorProgram::line(std::string text) {
  if (screen_ != nullptr) {
    // The full-screen editor takes only keys, so the line is replayed as one key per character and
    // an Enter; if one of them finishes the editor, key() ignores the rest.
    forEachCharacter(text,
                     [&](char32_t c) { screen_->key(Key::character(c)); });
    screen_->key(Key::of(KeyCode::enter));
  } else {
    lines_->line(text);
  }
  return Next::popIf(finished());
}

Next EditorProgram::key(const Key& key) {
  if (screen_ != nullptr) screen_->key(key);
  return Next::popIf(finished());
}

Next EditorProgram::resize(int width, int height) {
  if (screen_ != nullptr) screen_->resize(width, height);
  return Next::popIf(finished());
}

}  // namespace bbs
