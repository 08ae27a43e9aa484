/*
 * Wraps the editor as a program of its own: each input goes to editor_ and its answer passes
 * through after(). The editor reports its end code through finished(), and after() relies on that
 * code being set by the time the editor answers with a pop. The topic and body are then read from
 * text_, which the editor was given at construction.
 */
#include "bbshost/programs/mailbox/reply_program.h"

#include "bbshost/programs/mailbox/mail_reader.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/runtime/host.h"

namespace bbs {
namespace {

EditorText replyText(Caller& caller, std::string topic) {
  EditorText text;
  text.maxTopic = 50;
  text.maxBody = caller.host().settings().maxMailText - 1;
  text.requireTopic = true;
  text.topic = topic.substr(0, text.maxTopic);
  // Never a split character at the cut.
  while (!text.topic.empty() &&
         (static_cast<unsigned char>(text.topic.back()) & 0xc0) == 0x80) {
    text.topic.pop_back();
  }
  return text;
}

}  // namespace

// The editor is built from text_, so text_ must stay declared before editor_.
ReplyProgram::ReplyProgram(Caller& caller, std::string recipient,
                           std::string topic)
    : caller_(caller),
      recipient_(std::move(recipient)),
      text_(replyText(caller, std::move(topic))),
      editor_(text_, *this, caller.terminal()) {}

Next ReplyProgram::start() {
  caller_.say("\nYour answer to " + printableText(recipient_, 30) + ".\n");
  return after(editor_.start());
}

Next ReplyProgram::after(Next next) {
  if (next.kind != Next::Kind::pop) return next;
  // Any other code, including the initial -1, ends the program without sending.
  if (code_ == kEditorSaved) {
    HostMail answer;
    answer.sender =
        caller_.account() != nullptr ? caller_.account()->userId : "";
    answer.recipient = recipient_;
    answer.topic = text_.topic;
    answer.body = text_.body;
    auto sent = caller_.host().mail().sendHostMail(answer);
    if (sent) {
      caller_.say("Your answer went to " + printableText(recipient_, 30) +
                  ".\n");
    } else {
      caller_.log("answer of " + answer.sender + ": " +
                  sent.status().message());
      caller_.say("Your answer could not be sent now.\n");
    }
  }
  // The pop goes on whether or not the mail went out, so the mailbox resumes either way.
  return next;
}

}  // namespace bbs
