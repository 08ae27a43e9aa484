/*
 * Connects the mail reader, which handles a line inside one call, to the program stack. While the
 * reader runs, its download and reply callbacks only build the next program, park it in started_
 * and note its kind in waiting_; line() pushes it after the reader has returned. When that program
 * ends, resumed() uses waiting_ to tell the reader which of the two is over. start() must come
 * first, as it creates the reader the other two use.
 */
#include "bbshost/programs/mailbox/mailbox_program.h"

#include "bbshost/paths/root_paths.h"
#include "bbshost/programs/mailbox/reply_program.h"
#include "bbshost/programs/transfer/download_program.h"
#include "bbshost/runtime/host.h"

namespace bbs {

Next MailboxProgram::start() {
  TerminalInfo terminal = caller_.terminal();
  MailReaderOptions options;
  options.width = terminal.width;
  options.height = terminal.height;
  options.download = [this](const StoredMail& mail) {
    return startDownload(mail);
  };
  options.reply = [this](const StoredMail& mail) { return startReply(mail); };
  const std::string userId =
      caller_.account() != nullptr ? caller_.account()->userId : "";
  reader_ = std::make_unique<MailReader>(
      caller_.host().mail(), caller_.host().accounts(), userId,
      [this](std::string_view text) { caller_.say(text); },
      [this](const std::string& text) { caller_.log(text); },
      std::move(options));
  return Next::popIf(!reader_->open());
}

Next MailboxProgram::line(std::string text) {
  const bool stays = reader_->line(text);
  // Checked before stays, so a parked program is pushed whatever the reader answered. The move
  // empties started_, so the next line does not push it again.
  if (started_ != nullptr) return Next::push(std::move(started_));
  return Next::popIf(!stays);
}

Next MailboxProgram::resumed() {
  const Waiting was = std::exchange(waiting_, Waiting::none);
  if (was == Waiting::download) reader_->transferDone();
  if (was == Waiting::reply) reader_->replyDone();
  return Next::stay();
}

bool MailboxProgram::startDownload(const StoredMail& mail) {
  Host& host = caller_.host();
  if (!caller_.line().terminal().transfers) return false;
  auto limits = transfer::TransferLimits::fromConfig(host.config());
  // A failed limits status is carried into dir, so the one check below covers both failures.
  auto dir = limits
                 ? transfer::transferWorkDirectory(host.paths().root().string())
                 : Result<std::string>(limits.status());
  if (!dir) {
    caller_.log("download: " + dir.status().message());
    return false;
  }
  // The caller's client gets the file under the name its sender gave it.
  std::string name = transfer::cleanFileName(mail.attachmentName);
  if (name.empty()) name = "FILE";
  transfer::ZmodemRelay::Download download;
  download.file = (host.paths().root() / mail.filePath).string();
  download.offeredName = name;
  download.workDirectory = dir.value();
  download.limits = limits.value();
  auto program = std::make_unique<DownloadProgram>(caller_, std::move(download),
                                                   mail.fileSize);
  // Started before it is parked: on failure started_ and waiting_ stay untouched, the reader gets
  // false and line() has nothing to push.
  if (!program->begin()) return false;
  started_ = std::move(program);
  waiting_ = Waiting::download;
  return true;
}

bool MailboxProgram::startReply(const StoredMail& mail) {
  auto sender = caller_.host().accounts().find(mail.sender);
  if (!sender || !sender->has_value()) return false;
  // A 50-byte topic grows to 54 with the prefix; replyText() cuts it to 50 again.
  started_ = std::make_unique<ReplyProgram>(
      caller_, sender->value().userId, "Re: " + storedText(mail.topic, 50));
  waiting_ = Waiting::reply;
  return true;
}

}  // namespace bbs
