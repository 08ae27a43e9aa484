/*
 * Runs one ZMODEM upload as a program on a channel, passing the caller's bytes to a relay and the
 * relay's answers back. Each way a transfer can end goes through ended(), which posts
 * finishUpload() to the loop with copies of all it needs. finishUpload() then asks the module for
 * a place, moves the held file there, reports success or failure, and takes the program off the
 * stack. A module event may close the channel, so id and generation are compared again after each
 * one before the channel is used.
 */
#include "bbshost/runtime/upload_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bbshost/runtime/channel_table.h"
#include "bbshost/runtime/foreground.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

using transfer::TransferEnd;
using transfer::TransferLimits;
using transfer::TransferReport;
using transfer::ZmodemRelay;

// Keeps the channel's id and generation, not a reference, because the channel may be gone when the
// relay or a posted event next needs it. The relay calls back through the privately inherited
// Caller.
class UploadProgram final : public ModuleProgram, private ZmodemRelay::Caller {
 public:
  UploadProgram(ProgramHost& m, int module, const ChannelState& ch,
                host::UploadEventRoutine event, std::string workDir,
                TransferLimits limits)
      : ModuleProgram(m),
        module_(module),
        channel_(ch.id),
        generation_(ch.generation),
        event_(event),
        workDir_(std::move(workDir)),
        limits_(limits),
        relay_(m.io(), *this) {}

  Next start() override {
    m_.deliver(channel_,
               "\nStart your ZMODEM upload now: one file of at most " +
                   std::to_string(limits_.maxFileSize) +
                   " bytes. Ctrl-X five times cancels.\n");
    Status started = relay_.startUpload({workDir_, limits_});
    if (!started) {
      logLine(LogLevel::warning, "upload: " + started.message());
      // A failed start takes the same road as a finished transfer, with an empty report and a
      // reason. The program still stays, since finishUpload() is what removes it.
      ended(std::make_shared<TransferReport>(), kUploadNotAvailable);
    }
    return Next::stay();
  }
  // The program stays until its events have run (finishUpload); what comes
  // meanwhile is dropped.
  Next line(std::string) override { return Next::stay(); }
  Next binary(std::string_view bytes) override {
    // Once the transfer is over the relay gets no more input, though the program is still on the
    // stack until the posted events run.
    if (!done_) relay_.fromCaller(bytes);
    return afterInput(Next::stay());
  }
  InputMode inputMode() const override {
    return done_ ? InputMode::lines : InputMode::binary;
  }
  bool over() const override { return done_; }

  // A friend because it reads done_ to tell a finished upload from one still running.
  friend void bbs::finishUpload(ProgramHost& m, ChannelState& ch, int module,
                                host::UploadEventRoutine event,
                                const TransferReport& report,
                                std::string reason);

 private:
  size_t toCaller(std::string_view bytes) override {
    ChannelState* ch = m_.channel(channel_);
    // Bytes for a channel that has closed or changed hands are dropped.
    if (ch == nullptr || ch->generation != generation_) return 0;
    if (ch->transport == nullptr) {
      ch->virtualOutput.append(bytes);
    } else {
      m_.sendToChannel(*ch, bytes, true);
    }
    // rz's answers are small: nothing is held back for them.
    return 0;
  }
  void finished(const TransferReport& report) override {
    // An empty reason leaves the verdict to the report.
    ended(std::make_shared<TransferReport>(report), {});
  }

  // The transfer is over: the events run from the loop, never inside the
  // relay's own call; the program (and the relay with it) is dropped after
  // them. The report is a copy: the held file it names outlives the relay.
  void ended(std::shared_ptr<TransferReport> report, std::string reason) {
    // The first end wins, so the events are posted once at most.
    if (done_) return;
    done_ = true;
    // Copied to locals so that the posted function does not capture this: the program may be
    // destroyed before it runs. The host outlives both.
    ProgramHost& m = m_;
    ChannelId channel = channel_;
    uint64_t generation = generation_;
    int module = module_;
    host::UploadEventRoutine event = event_;
    m.post([&m, channel, generation, module, event, report,
            reason = std::move(reason)] {
      ChannelState* ch = m.channel(channel);
      if (ch == nullptr || ch->generation != generation) {
        // With the channel gone no module can name a place, so the held file is removed here.
        if (!report->heldPath.empty()) ::unlink(report->heldPath.c_str());
        return;
      }
      finishUpload(m, *ch, module, event, *report, reason);
    });
  }

  int module_;
  ChannelId channel_;
  uint64_t generation_;
  host::UploadEventRoutine event_;
  std::string workDir_;
  TransferLimits limits_;
  ZmodemRelay relay_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ModuleProgram> newUploadProgram(ProgramHost& m, int module,
                                                const ChannelState& ch,
                                                host::UploadEventRoutine event,
                                                std::string workDir,
                                                TransferLimits limits) {
  return std::make_unique<UploadProgram>(m, module, ch, event,
                                         std::move(workDir), limits);
}

void finishUpload(ProgramHost& m, ChannelState& ch, int module,
                  host::UploadEventRoutine event, const TransferReport& report,
                  std::string reason) {
  // Taken now because ch and fg may dangle after the first event; below that point the channel is
  // looked up anew by these two.
  ChannelId id = ch.id;
  uint64_t generation = ch.generation;
  Foreground& fg = foregroundOf(ch);
  if (ch.transport != nullptr) ch.transport->setInputMode(InputMode::lines);
  // Runs one module event, if the module gave a routine, and tells whether the channel is still
  // the same one afterwards.
  auto fire = [&](int16_t code) {
    if (event != nullptr) {
      m.call(Context{module, id}, [&] { event(code); });
    }
    ChannelState* now = m.channel(id);
    return now != nullptr && now->generation == generation;
  };
  bool alive = true;
  // A transfer reported complete but without a held file counts as failed too.
  bool ok = reason.empty() && report.end == TransferEnd::complete &&
            !report.heldPath.empty();
  if (reason.empty() && !ok) reason = ZmodemRelay::failureReason(report);
  if (ok) {
    fg.transferName = transfer::senderFileName(report.senderName);
    // Cleared so that a path left from earlier use is not taken for this upload's place when the
    // module names none.
    std::memset(m.scratch().transferPath, 0, sizeof m.scratch().transferPath);
    alive = fire(host::kUploadNamedFile);
    // strnlen() bounds the read if the module filled the whole array without a terminating zero.
    std::string target(
        m.scratch().transferPath,
        strnlen(m.scratch().transferPath, sizeof m.scratch().transferPath));
    Status placed = Status::error("no place was named for the file");
    // If the channel closed or no place was named, placed keeps its error and the held file is
    // removed below.
    if (alive && !target.empty()) {
      auto mapped = m.paths().map(target);
      placed = mapped ? transfer::commitReceived(report.heldPath,
                                                 mapped.value().string())
                      : mapped.status();
    }
    if (alive && placed) {
      std::string said =
          ZmodemRelay::summaryLine(report, storedText(report.senderName, 64));
      m.deliver(id, "\n" + said +
                        (report.extraFiles
                             ? "Only one file is taken; the others were "
                               "skipped.\n"
                             : ""));
      alive = fire(host::kUploadDone);
    } else if (alive) {
      logLine(LogLevel::warning, "upload: " + placed.message());
      reason = "the file could not be stored";
      // Leads into the failure branch below, so the module gets kUploadFailed after
      // kUploadNamedFile.
      ok = false;
    }
    // Not taken to its place: the held file goes now.
    if (!placed) ::unlink(report.heldPath.c_str());
  }
  if (alive && !ok) {
    alive = fire(host::kUploadFailed);
    if (alive) {
      m.deliver(id, "\nThe upload did not complete: " + reason +
                        ".\nType Y to try again, anything else to go on "
                        "without a file: ");
    }
  }
  ChannelState* now = m.channel(id);
  if (now == nullptr || now->generation != generation) return;
  // What the module queued at its last event (its menu) goes out now.
  m.deliver(id, now->queued.take());
  // The relay (and the held file's directory) goes only now.
  ProgramStack& stack = foregroundOf(*now).stack();
  // Only an upload that is done is ended, so one the module started during its events and that is
  // still running is left alone. The loop stops at once, as the stack has changed under the index.
  for (size_t i = 0; Program* p = stack.at(i); ++i) {
    if (auto* upload = dynamic_cast<UploadProgram*>(p);
        upload != nullptr && upload->done_) {
      stack.end(p);
      break;
    }
  }
}

}  // namespace bbs
