#include "bbshost/runtime/foreground.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bbshost/terminal/charset.h"

#include "bbshost/editor/line_editor.h"
#include "bbshost/editor/screen_editor.h"
#include "bbshost/form/line_form.h"
#include "bbshost/form/screen_form.h"
#include "bbshost/runtime/host_impl.h"
#include "bbshost/transfer/zmodem_relay.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

// The editor's and the form engine's own codes go to the module unchanged.
static_assert(kEditorSaved == host::kEditorSaved);
static_assert(kEditorAbandoned == host::kEditorAbandoned);
static_assert(kFormRefused == host::kFormRefused);

// Posts fn to run later with the module and channel current, unless the
// channel was closed (or its number reused) meanwhile.
void postFor(Host::Impl& m, int module, ChannelId channel, uint64_t generation,
             std::function<void()> fn) {
  m.post([&m, module, channel, generation, fn = std::move(fn)] {
    ChannelState* target = m.channel(channel);
    if (target == nullptr || target->generation != generation) return;
    m.call(Context{module, channel}, fn);
  });
}

// The module's side of a running form.
class ModuleFormHooks final : public FormHooks {
 public:
  ModuleFormHooks(Host::Impl& m, int module, ChannelId channel,
                  uint64_t generation, host::FieldCheckRoutine check,
                  host::FormDoneRoutine done)
      : m_(m),
        module_(module),
        channel_(channel),
        generation_(generation),
        check_(check),
        done_(done) {}

  void write(std::string_view text) override {
    m_.deliver(channel_, std::string(text));
  }

  int16_t check(size_t field, const std::string& answer,
                std::string& refusal) override {
    if (check_ == nullptr) return 0;
    int16_t verdict = 0;
    std::memset(m_.formError, 0, sizeof m_.formError);
    m_.call(Context{module_, channel_}, [&] {
      verdict = check_(static_cast<int16_t>(field), answer.c_str());
    });
    refusal.assign(m_.formError, strnlen(m_.formError, sizeof m_.formError));
    return verdict;
  }

  void finished(bool saved) override {
    if (done_ == nullptr) return;
    host::FormDoneRoutine done = done_;
    postFor(m_, module_, channel_, generation_, [done, saved] {
      done(saved ? host::kFormSaved : host::kFormQuit);
    });
  }

 private:
  Host::Impl& m_;
  int module_;
  ChannelId channel_;
  uint64_t generation_;
  host::FieldCheckRoutine check_;
  host::FormDoneRoutine done_;
};

class LineFormProgram final : public ForegroundProgram {
 public:
  LineFormProgram(FormData& data, std::unique_ptr<ModuleFormHooks> hooks)
      : hooks_(std::move(hooks)), form_(data, *hooks_) {}
  void start() override { form_.start(); }
  void line(std::string text) override { form_.line(text); }
  bool done() const override { return form_.finished(); }

 private:
  std::unique_ptr<ModuleFormHooks> hooks_;
  LineForm form_;
};

class ScreenFormProgram final : public ForegroundProgram {
 public:
  ScreenFormProgram(FormData& data, std::unique_ptr<ModuleFormHooks> hooks,
                    const TerminalInfo& terminal)
      : hooks_(std::move(hooks)),
        form_(data, *hooks_, terminal.width, terminal.height) {}
  void start() override { form_.start(); }
  // A line cannot come while the terminal sends keys; one that does (a
  // client that ignores the mode) is taken as its characters and Enter.
  void line(std::string text) override {
    forEachCharacter(text, [&](char32_t c) { form_.key(Key::character(c)); });
    form_.key(Key::of(KeyCode::enter));
  }
  void key(const Key& key) override { form_.key(key); }
  void resize(int width, int height) override { form_.resize(width, height); }
  bool done() const override { return form_.finished(); }
  InputMode inputMode() const override { return InputMode::keys; }

 private:
  std::unique_ptr<ModuleFormHooks> hooks_;
  ScreenForm form_;
};

// The module's side of a running editor: the buffers it handed over get
// the saved text before its completion routine is posted.
class ModuleEditorHooks final : public EditorHooks {
 public:
  ModuleEditorHooks(Host::Impl& m, int module, ChannelId channel,
                    uint64_t generation, EditorText& text, char* textOut,
                    char* topicOut, host::EditorDoneRoutine done)
      : m_(m),
        module_(module),
        channel_(channel),
        generation_(generation),
        text_(text),
        textOut_(textOut),
        topicOut_(topicOut),
        done_(done) {}

  void write(std::string_view text) override {
    m_.deliver(channel_, std::string(text));
  }

  void finished(int16_t code) override {
    if (code == kEditorSaved) {
      copyOut(topicOut_, text_.topic, text_.maxTopic);
      copyOut(textOut_, text_.body, text_.maxBody);
    }
    if (done_ == nullptr) return;
    host::EditorDoneRoutine done = done_;
    postFor(m_, module_, channel_, generation_, [done, code] { done(code); });
  }

 private:
  // At most max bytes and a NUL.
  static void copyOut(char* dest, const std::string& text, size_t max) {
    size_t n = std::min(text.size(), max);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
  }

  Host::Impl& m_;
  int module_;
  ChannelId channel_;
  uint64_t generation_;
  EditorText& text_;
  char* textOut_;
  char* topicOut_;
  host::EditorDoneRoutine done_;
};

class LineEditorProgram final : public ForegroundProgram {
 public:
  LineEditorProgram(Host::Impl& m, int module, const ChannelState& ch,
                    EditorText text, char* textOut, char* topicOut,
                    host::EditorDoneRoutine done)
      : text_(std::move(text)),
        hooks_(m, module, ch.id, ch.generation, text_, textOut, topicOut, done),
        editor_(text_, hooks_) {}
  void start() override { editor_.start(); }
  void line(std::string text) override { editor_.line(text); }
  bool done() const override { return editor_.finished(); }

 private:
  EditorText text_;
  ModuleEditorHooks hooks_;
  LineEditor editor_;
};

class ScreenEditorProgram final : public ForegroundProgram {
 public:
  ScreenEditorProgram(Host::Impl& m, int module, const ChannelState& ch,
                      EditorText text, char* textOut, char* topicOut,
                      host::EditorDoneRoutine done,
                      const TerminalInfo& terminal)
      : text_(std::move(text)),
        hooks_(m, module, ch.id, ch.generation, text_, textOut, topicOut, done),
        editor_(text_, hooks_, terminal.width, terminal.height) {}
  void start() override { editor_.start(); }
  // A whole line from a client that ignores the key mode: its characters,
  // then Enter.
  void line(std::string text) override {
    forEachCharacter(text, [&](char32_t c) { editor_.key(Key::character(c)); });
    editor_.key(Key::of(KeyCode::enter));
  }
  void key(const Key& key) override { editor_.key(key); }
  void resize(int width, int height) override { editor_.resize(width, height); }
  bool done() const override { return editor_.finished(); }
  InputMode inputMode() const override { return InputMode::keys; }

 private:
  EditorText text_;
  ModuleEditorHooks hooks_;
  ScreenEditor editor_;
};

namespace fs = std::filesystem;
using transfer::TransferEnd;
using transfer::TransferLimits;
using transfer::TransferReport;
using transfer::ZmodemRelay;

class UploadProgram final : public ForegroundProgram,
                            private ZmodemRelay::Caller {
 public:
  UploadProgram(Host::Impl& m, int module, const ChannelState& ch,
                host::UploadEventRoutine event, std::string workDir,
                TransferLimits limits)
      : m_(m),
        module_(module),
        channel_(ch.id),
        generation_(ch.generation),
        event_(event),
        workDir_(std::move(workDir)),
        limits_(limits),
        relay_(m.io, *this) {}

  void start() override {
    m_.deliver(channel_,
               "\nStart your ZMODEM upload now: one file of at most " +
                   std::to_string(limits_.maxFileSize) +
                   " bytes. Ctrl-X five times cancels.\n");
    Status started = relay_.startUpload({workDir_, limits_});
    if (!started) {
      logLine(LogLevel::warning, "upload: " + started.message());
      ended(std::make_shared<TransferReport>(), kNotAvailable);
    }
  }
  void line(std::string) override {}
  void binary(std::string_view bytes) override {
    if (!done_) relay_.fromCaller(bytes);
  }
  bool done() const override { return done_; }
  InputMode inputMode() const override { return InputMode::binary; }

  static constexpr const char* kNotAvailable =
      "file transfers are not available now";

  // The events after a transfer (report null: none could start, for the
  // reason given), from the loop with the channel still the one it was.
  static void finishUpload(Host::Impl& m, ChannelState& ch, int module,
                           host::UploadEventRoutine event,
                           const TransferReport& report, std::string reason) {
    ChannelId id = ch.id;
    uint64_t generation = ch.generation;
    if (ch.transport != nullptr) ch.transport->setInputMode(InputMode::lines);
    auto fire = [&](int16_t code) {
      if (event != nullptr) {
        m.call(Context{module, id}, [&] { event(code); });
      }
      ChannelState* now = m.channel(id);
      return now != nullptr && now->generation == generation;
    };
    Foreground& fg = foregroundOf(ch);
    bool alive = true;
    bool ok = reason.empty() && report.end == TransferEnd::complete &&
              !report.heldPath.empty();
    if (reason.empty() && !ok) reason = ZmodemRelay::failureReason(report);
    if (ok) {
      fg.transferName = report.fileName;
      std::memset(m.transferPath, 0, sizeof m.transferPath);
      alive = fire(host::kUploadNamedFile);
      std::string target(m.transferPath,
                         strnlen(m.transferPath, sizeof m.transferPath));
      Status placed = Status::error("no place was named for the file");
      if (alive && !target.empty()) {
        auto mapped = m.paths.map(target);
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
    if (now->foreground != nullptr) now->foreground->program.reset();
  }

 private:
  size_t toCaller(std::string_view bytes) override {
    ChannelState* ch = m_.channel(channel_);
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
    ended(std::make_shared<TransferReport>(report), {});
  }

  // The transfer is over: the events run from the loop, never inside the
  // relay's own call; the program (and the relay with it) is dropped after
  // them. The report is a copy: the held file it names outlives the relay.
  void ended(std::shared_ptr<TransferReport> report, std::string reason) {
    if (done_) return;
    done_ = true;
    Host::Impl& m = m_;
    ChannelId channel = channel_;
    uint64_t generation = generation_;
    int module = module_;
    host::UploadEventRoutine event = event_;
    m.post([&m, channel, generation, module, event, report,
            reason = std::move(reason)] {
      ChannelState* ch = m.channel(channel);
      if (ch == nullptr || ch->generation != generation) {
        if (!report->heldPath.empty()) ::unlink(report->heldPath.c_str());
        return;
      }
      finishUpload(m, *ch, module, event, *report, reason);
    });
  }

  Host::Impl& m_;
  int module_;
  ChannelId channel_;
  uint64_t generation_;
  host::UploadEventRoutine event_;
  std::string workDir_;
  TransferLimits limits_;
  ZmodemRelay relay_;
  bool done_ = false;
};

// After a program's call: a finished program is dropped and the terminal
// goes back to lines.
void afterProgram(ChannelState& ch) {
  if (ch.foreground == nullptr || ch.foreground->program == nullptr) return;
  if (!ch.foreground->program->done()) return;
  bool keys = ch.foreground->program->inputMode() != InputMode::lines;
  ch.foreground->program.reset();
  if (keys && ch.transport != nullptr) {
    ch.transport->setInputMode(InputMode::lines);
  }
}

void run(ChannelState& ch, std::unique_ptr<ForegroundProgram> program) {
  Foreground& fg = foregroundOf(ch);
  fg.program = std::move(program);
  if (ch.transport != nullptr) {
    ch.transport->setInputMode(fg.program->inputMode());
  }
  fg.program->start();
  afterProgram(ch);
}

}  // namespace

Foreground& foregroundOf(ChannelState& ch) {
  if (ch.foreground == nullptr) ch.foreground = std::make_unique<Foreground>();
  return *ch.foreground;
}

void startForm(Host::Impl& m, host::FieldCheckRoutine check,
               host::FormDoneRoutine done) {
  ChannelState* ch = m.channel(m.context.current().channel);
  int module = m.context.current().module;
  if (ch == nullptr || module < 0) return;
  Foreground& fg = foregroundOf(*ch);
  if (!fg.formPrepared || fg.busy()) {
    if (done != nullptr) {
      postFor(m, module, ch->id, ch->generation, [done] { done(0); });
    }
    return;
  }
  auto hooks = std::make_unique<ModuleFormHooks>(m, module, ch->id,
                                                 ch->generation, check, done);
  TerminalInfo terminal =
      ch->transport != nullptr ? ch->transport->terminal() : TerminalInfo{};
  if (terminal.ansi) {
    run(*ch, std::make_unique<ScreenFormProgram>(fg.form, std::move(hooks),
                                                 terminal));
  } else {
    run(*ch, std::make_unique<LineFormProgram>(fg.form, std::move(hooks)));
  }
}

void startEditor(Host::Impl& m, size_t maxText, char* text, size_t maxTopic,
                 char* topic, host::EditorDoneRoutine done, int16_t mode) {
  ChannelState* ch = m.channel(m.context.current().channel);
  int module = m.context.current().module;
  if (ch == nullptr || module < 0) return;
  Foreground& fg = foregroundOf(*ch);
  if (text == nullptr || topic == nullptr || maxTopic == 0 || fg.busy()) {
    if (done != nullptr) {
      postFor(m, module, ch->id, ch->generation,
              [done] { done(host::kEditorAbandoned); });
    }
    return;
  }
  EditorText edited;
  edited.maxTopic = maxTopic - 1;
  edited.maxBody = maxText;
  edited.topic.assign(topic, strnlen(topic, edited.maxTopic));
  edited.body.assign(text, strnlen(text, edited.maxBody));
  edited.requireTopic = (mode & kEditorTopicRequired) != 0;
  TerminalInfo terminal =
      ch->transport != nullptr ? ch->transport->terminal() : TerminalInfo{};
  if (terminal.ansi) {
    run(*ch,
        std::make_unique<ScreenEditorProgram>(m, module, *ch, std::move(edited),
                                              text, topic, done, terminal));
  } else {
    run(*ch, std::make_unique<LineEditorProgram>(
                 m, module, *ch, std::move(edited), text, topic, done));
  }
}

void startUpload(Host::Impl& m, host::UploadEventRoutine event) {
  ChannelState* ch = m.channel(m.context.current().channel);
  int module = m.context.current().module;
  if (ch == nullptr || module < 0) return;
  Foreground& fg = foregroundOf(*ch);
  auto refuse = [&](const std::string& why) {
    logLine(LogLevel::warning, "upload: " + why);
    uint64_t generation = ch->generation;
    ChannelId id = ch->id;
    m.post([&m, id, generation, module, event]() {
      ChannelState* target = m.channel(id);
      if (target == nullptr || target->generation != generation) return;
      UploadProgram::finishUpload(m, *target, module, event, TransferReport{},
                                  UploadProgram::kNotAvailable);
    });
  };
  if (fg.busy()) {
    refuse("a program has the channel");
    return;
  }
  TerminalInfo terminal =
      ch->transport != nullptr ? ch->transport->terminal() : TerminalInfo{};
  if (!terminal.transfers) {
    refuse("the caller's connection carries no file transfers");
    return;
  }
  auto limits = TransferLimits::fromConfig(*m.config);
  if (!limits) {
    refuse(limits.status().message());
    return;
  }
  auto dir = transfer::transferWorkDirectory(m.paths.root().string());
  if (!dir) {
    refuse(dir.status().message());
    return;
  }
  run(*ch, std::make_unique<UploadProgram>(m, module, *ch, event, dir.value(),
                                           limits.value()));
}

void feedBinary(Host::Impl& m, ChannelId channel, std::string_view bytes) {
  ChannelState* ch = m.channel(channel);
  if (ch == nullptr || ch->foreground == nullptr || !ch->foreground->busy()) {
    return;
  }
  ch->foreground->program->binary(bytes);
}

bool feedLine(Host::Impl& m, ChannelId channel, const std::string& line) {
  ChannelState* ch = m.channel(channel);
  if (ch == nullptr || ch->foreground == nullptr || !ch->foreground->busy()) {
    return false;
  }
  uint64_t generation = ch->generation;
  ch->foreground->program->line(line);
  ch = m.channel(channel);
  if (ch != nullptr && ch->generation == generation) afterProgram(*ch);
  return true;
}

bool feedKey(Host::Impl& m, ChannelId channel, const Key& key) {
  ChannelState* ch = m.channel(channel);
  if (ch == nullptr || ch->foreground == nullptr || !ch->foreground->busy()) {
    return false;
  }
  uint64_t generation = ch->generation;
  ch->foreground->program->key(key);
  ch = m.channel(channel);
  if (ch != nullptr && ch->generation == generation) afterProgram(*ch);
  return true;
}

void feedResize(Host::Impl& m, ChannelId channel) {
  ChannelState* ch = m.channel(channel);
  if (ch == nullptr || ch->foreground == nullptr || !ch->foreground->busy()) {
    return;
  }
  TerminalInfo info =
      ch->transport != nullptr ? ch->transport->terminal() : TerminalInfo{};
  ch->foreground->program->resize(info.width, info.height);
}

}  // namespace bbs
