// EditorProgram: the text editor as a program, full-screen (ScreenEditor,
// keys) on an ANSI terminal, else line by line (LineEditor). The one
// adapter for the module's editor and the mail reader's reply: the owner
// keeps the text and the hooks, and asks finished() after each call.
#pragma once

#include <string>

#include "bbshost/editor/line_editor.h"
#include "bbshost/editor/screen_editor.h"
#include "bbshost/terminal/screen_or_lines.h"

namespace bbs {

class EditorProgram final : public ScreenOrLines<ScreenEditor, LineEditor> {
 public:
  EditorProgram(EditorText& text, EditorHooks& hooks,
                const TerminalInfo& terminal)
      : ScreenOrLines(text, hooks, terminal) {}
  std::string activity() const override { return "editor"; }
};

}  // namespace bbs
