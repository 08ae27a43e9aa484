// FormScreen: a form as a program, full-screen (ScreenForm, keys) on an
// ANSI terminal, else line by line (LineForm). The owner keeps the form's
// data and hooks; the program pops once the form has ended.
#pragma once

#include <memory>
#include <string>

#include "bbshost/form/line_form.h"
#include "bbshost/form/screen_form.h"
#include "bbshost/terminal/program.h"

namespace bbs {

class FormScreen final : public Program {
 public:
  FormScreen(FormData& data, FormHooks& hooks, const TerminalInfo& terminal);

  Next start() override;
  // A line on the full screen (a client that ignores the key mode): its
  // characters, then Enter.
  Next line(std::string text) override;
  Next key(const Key& key) override;
  Next resize(int width, int height) override;
  InputMode inputMode() const override {
    return screen_ != nullptr ? InputMode::keys : InputMode::lines;
  }
  bool finished() const;

 private:
  std::unique_ptr<LineForm> lines_;
  std::unique_ptr<ScreenForm> screen_;
};

}  // namespace bbs
