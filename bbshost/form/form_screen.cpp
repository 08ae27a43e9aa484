/*
 * Passes the caller's input to whichever of two form programs the constructor made: exactly one of
 * screen_ and lines_ is set, and the other methods test screen_ to pick it. Each event returns
 * popIf(finished()), so the very call that ends the form also reports its end.
 */
#include "bbshost/form/form_screen.h"

#include "bbshost/terminal/charset.h"

namespace bbs {

FormScreen::FormScreen(FormData& data, FormHooks& hooks,
                       const TerminalInfo& terminal) {
  if (terminal.ansi) {
    screen_ = std::make_unique<ScreenForm>(data, hooks, terminal.width,
                                           terminal.height);
  } else {
    lines_ = std::make_unique<LineForm>(data, hooks);
  }
}

bool FormScreen::finished() const {
  return screen_ != nullptr ? screen_->finished() : lines_->finished();
}

Next FormScreen::start() {
  if (screen_ != nullptr) {
    screen_->start();
  } else {
    lines_->start();
  }
  return Next::popIf(finished());
}

Next FormScreen::line(std::string text) {
  // A whole line is replayed as keys: "30" becomes 3, 0 and Enter.
  if (screen_ != nullptr) {
    forEachCharacter(text,
                     [&](char32_t c) { screen_->key(Key::character(c)); });
    screen_->key(Key::of(KeyCode::enter));
  } else {
    lines_->line(text);
  }
  return Next::popIf(finished());
}

Next FormScreen::key(const Key& key) {
  if (screen_ != nullptr) screen_->key(key);
  return Next::popIf(finished());
}

Next FormScreen::resize(int width, int height) {
  if (screen_ != nullptr) screen_->resize(width, height);
  return Next::popIf(finished());
}

}  // namespace bbs
