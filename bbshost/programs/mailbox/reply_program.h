// ReplyProgram: an answer to a mail's sender written in the editor
// (EditorProgram: full-screen on ANSI terminals), with the topic "Re: "
// and the mail's topic; saved, it goes to the sender as a host mail and
// the caller is told whether it went.
#pragma once

#include <string>

#include "bbshost/programs/caller.h"
#include "bbshost/editor/editor_program.h"

namespace bbs {

class ReplyProgram final : public Program, private EditorHooks {
 public:
  ReplyProgram(Caller& caller, std::string recipient, std::string topic);

  Next start() override;
  Next line(std::string text) override { return after(editor_.line(text)); }
  Next key(const Key& key) override { return after(editor_.key(key)); }
  Next resize(int width, int height) override {
    return after(editor_.resize(width, height));
  }
  InputMode inputMode() const override { return editor_.inputMode(); }
  std::string activity() const override { return "editor"; }

 private:
  void write(std::string_view text) override { caller_.say(text); }
  void finished(int16_t code) override { code_ = code; }
  // Sends the saved answer once the editor has ended.
  Next after(Next next);

  Caller& caller_;
  std::string recipient_;
  EditorText text_;
  EditorProgram editor_;
  int16_t code_ = -1;
};

}  // namespace bbs
