// EditorProgram: the text editor as a program, full-screen (ScreenEditor,
// keys) on an ANSI terminal, else line by line (LineEditor). The one
// adapter for the module's editor and the mail reader's reply: the owner
// keeps the text and the hooks, and asks finished() after each call.
#pragma once

#include <memory>
#include <string>

#include "bbshost/editor/line_editor.h"
#include "bbshost/editor/screen_editor.h"
#include "bbshost/terminal/program.h"

namespace bbs {

class EditorProgram final : public Program {
 public:
  EditorProgram(EditorText& text, EditorHooks& hooks,
                const TerminalInfo& terminal);

  Next start() override;
  // A whole line on the full screen (a client that ignores the key mode):
  // its characters, then Enter.
  Next line(std::string text) override;
  Next key(const Key& key) override;
  Next resize(int width, int height) override;
  InputMode inputMode() const override {
    return screen_ != nullptr ? InputMode::keys : InputMode::lines;
  }
  std::string activity() const override { return "editor"; }
  bool finished() const;

 private:
  std::unique_ptr<LineEditor> lines_;
  std::unique_ptr<ScreenEditor> screen_;
};

}  // namespace bbs
