// MailboxProgram: the caller's mailbox (MailReader) as a program. A mail's
// file goes out with ZMODEM (DownloadProgram, within the [transfer]
// limits) and an answer to a mail's sender is written in the editor
// (ReplyProgram); both are pushed above the mailbox, which asks again when
// they end. Leaving the reader (or an empty mailbox) pops it.
#pragma once

#include <memory>
#include <string>

#include "bbshost/programs/mailbox/mail_reader.h"
#include "bbshost/programs/caller.h"

namespace bbs {

class MailboxProgram final : public Program {
 public:
  explicit MailboxProgram(Caller& caller) : caller_(caller) {}

  Next start() override;
  Next line(std::string text) override;
  Next resumed() override;
  std::string activity() const override { return "mailbox"; }

 private:
  bool startDownload(const StoredMail& mail);
  bool startReply(const StoredMail& mail);

  Caller& caller_;
  std::unique_ptr<MailReader> reader_;
  // What the reader started inside its call, pushed once it returns.
  std::unique_ptr<Program> started_;
  enum class Waiting { none, download, reply } waiting_ = Waiting::none;
};

}  // namespace bbs
