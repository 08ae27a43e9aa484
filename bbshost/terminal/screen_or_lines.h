// ScreenOrLines: a program that runs full-screen (Screen, fed keys) on an
// ANSI terminal and line by line (Lines) elsewhere, chosen once when it is
// made. Both kinds offer start() and finished(); Screen also key() and
// resize(), Lines line(). The program pops once its part has finished.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "bbshost/terminal/charset.h"
#include "bbshost/terminal/program.h"

namespace bbs {

template <typename Screen, typename Lines>
class ScreenOrLines : public Program {
 public:
  Next start() override {
    if (screen_ != nullptr) {
      screen_->start();
    } else {
      lines_->start();
    }
    return Next::popIf(finished());
  }
  // A whole line on the full screen (a client that ignores the key mode):
  // its characters, then Enter.
  Next line(std::string text) override {
    if (screen_ != nullptr) {
      forEachCharacter(text,
                       [&](char32_t c) { screen_->key(Key::character(c)); });
      screen_->key(Key::of(KeyCode::enter));
    } else {
      lines_->line(text);
    }
    return Next::popIf(finished());
  }
  Next key(const Key& key) override {
    if (screen_ != nullptr) screen_->key(key);
    return Next::popIf(finished());
  }
  Next resize(int width, int height) override {
    if (screen_ != nullptr) screen_->resize(width, height);
    return Next::popIf(finished());
  }
  InputMode inputMode() const override {
    return screen_ != nullptr ? InputMode::keys : InputMode::lines;
  }
  bool finished() const {
    return screen_ != nullptr ? screen_->finished() : lines_->finished();
  }

 protected:
  // The full screen when the terminal takes ANSI, else the lines; each
  // made from the same arguments, the screen's followed by the window size.
  template <typename Data, typename Hooks>
  ScreenOrLines(Data& data, Hooks& hooks, const TerminalInfo& terminal) {
    if (terminal.ansi) {
      screen_ = std::make_unique<Screen>(data, hooks, terminal.width,
                                         terminal.height);
    } else {
      lines_ = std::make_unique<Lines>(data, hooks);
    }
  }

 private:
  std::unique_ptr<Lines> lines_;
  std::unique_ptr<Screen> screen_;
};

}  // namespace bbs
