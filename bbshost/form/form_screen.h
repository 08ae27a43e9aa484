// FormScreen: a form as a program, full-screen (ScreenForm, keys) on an
// ANSI terminal, else line by line (LineForm). The owner keeps the form's
// data and hooks; the program pops once the form has ended.
#pragma once

#include "bbshost/form/line_form.h"
#include "bbshost/form/screen_form.h"
#include "bbshost/terminal/screen_or_lines.h"

namespace bbs {

class FormScreen final : public ScreenOrLines<ScreenForm, LineForm> {
 public:
  FormScreen(FormData& data, FormHooks& hooks, const TerminalInfo& terminal)
      : ScreenOrLines(data, hooks, terminal) {}
};

}  // namespace bbs
