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
#include "bbshost/transfer/zmodem_transfer.h"

namespace bbs {
namespace {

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
    postFor(m_, module_, channel_, generation_,
            [done, saved] { done(saved ? 1 : 0); });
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

bool syncPath(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Moves a received file to its place: fsynced, then renamed (copied first
// under a temporary name when the two are on different file systems), then
// the directory fsynced. Nothing is left under the target's name on
// failure.
Status placeFile(const fs::path& from, const fs::path& to) {
  if (!syncPath(from, O_RDONLY)) {
    return Status::error("cannot sync the received file");
  }
  std::error_code error;
  fs::rename(from, to, error);
  if (error == std::errc::cross_device_link) {
    fs::path part = to;
    part += ".part";
    error.clear();
    fs::copy_file(from, part, fs::copy_options::overwrite_existing, error);
    if (!error && !syncPath(part, O_RDONLY)) {
      error = std::make_error_code(std::errc::io_error);
    }
    if (!error) fs::rename(part, to, error);
    if (error) {
      std::error_code ignored;
      fs::remove(part, ignored);
    }
  }
  if (error) return Status::error("cannot store the file: " + error.message());
  syncPath(to.parent_path(), O_RDONLY | O_DIRECTORY);
  return Status::ok();
}

class UploadProgram final : public ForegroundProgram {
 public:
  UploadProgram(Host::Impl& m, int module, const ChannelState& ch,
                host::UploadEventRoutine event, fs::path dir,
                TransferLimits limits)
      : m_(m),
        module_(module),
        channel_(ch.id),
        generation_(ch.generation),
        event_(event),
        dir_(std::move(dir)),
        limits_(limits) {}

  ~UploadProgram() override {
    receive_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void start() override {
    m_.deliver(channel_,
               "\nStart your ZMODEM upload now: one file of at most " +
                   std::to_string(limits_.maxBytes) +
                   " bytes. Ctrl-X five times cancels.\n");
    receive_ = std::make_unique<ZmodemTransfer>(
        m_.io, dir_, std::string(), limits_,
        [this](std::string_view bytes) { toCaller(bytes); },
        [this](TransferOutcome outcome) { ended(std::move(outcome)); });
    Status started = receive_->start();
    if (!started) {
      std::fprintf(stderr, "bbshost: upload: %s\n", started.message().c_str());
      TransferOutcome outcome;
      outcome.reason = "file transfers are not available now";
      ended(std::move(outcome));
    }
  }
  void line(std::string) override {}
  void binary(std::string_view bytes) override {
    if (receive_ != nullptr && !done_) receive_->fromCaller(bytes);
  }
  bool done() const override { return done_; }
  InputMode inputMode() const override { return InputMode::binary; }

 private:
  void toCaller(std::string_view bytes) {
    ChannelState* ch = m_.channel(channel_);
    if (ch == nullptr || ch->generation != generation_) return;
    if (ch->transport == nullptr) {
      ch->virtualOutput.append(bytes);
    } else if (m_.beforeOutputOk()) {
      ch->transport->sendBinary(bytes);
    }
  }

  // The transfer is over: the events run from the loop, never inside the
  // relay's own call; the program is dropped after them.
  void ended(TransferOutcome outcome) {
    if (done_) return;
    done_ = true;
    Host::Impl& m = m_;
    ChannelId channel = channel_;
    uint64_t generation = generation_;
    int module = module_;
    host::UploadEventRoutine event = event_;
    m.post([&m, channel, generation, module, event,
            outcome = std::move(outcome)]() mutable {
      ChannelState* ch = m.channel(channel);
      if (ch == nullptr || ch->generation != generation) return;
      finishUpload(m, *ch, module, event, std::move(outcome));
    });
  }

 public:
  static void finishUpload(Host::Impl& m, ChannelState& ch, int module,
                           host::UploadEventRoutine event,
                           TransferOutcome outcome) {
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
    if (outcome.ok) {
      fg.transferName = cleanTransferName(outcome.senderName);
      std::memset(m.transferPath, 0, sizeof m.transferPath);
      alive = fire(5);
      std::string target(m.transferPath,
                         strnlen(m.transferPath, sizeof m.transferPath));
      Status placed = Status::error("no place was named for the file");
      if (alive && !target.empty()) {
        auto mapped = m.paths.map(target);
        placed =
            mapped ? placeFile(outcome.file, mapped.value()) : mapped.status();
      }
      if (alive && placed) {
        m.deliver(id, "\nReceived " + storedText(outcome.senderName, 64) +
                          ": " + std::to_string(outcome.size) + " bytes in " +
                          transferSpeedText(outcome) + ".\n" +
                          (outcome.refused > 0
                               ? "Only one file is taken; the others were "
                                 "dropped.\n"
                               : ""));
        alive = fire(8);
      } else if (alive) {
        std::fprintf(stderr, "bbshost: upload: %s\n", placed.message().c_str());
        outcome.reason = "the file could not be stored";
        outcome.ok = false;
      }
    }
    if (alive && !outcome.ok) {
      alive = fire(7);
      if (alive) {
        m.deliver(id, "\nThe upload did not complete: " + outcome.reason +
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
  Host::Impl& m_;
  int module_;
  ChannelId channel_;
  uint64_t generation_;
  host::UploadEventRoutine event_;
  fs::path dir_;
  TransferLimits limits_;
  std::unique_ptr<ZmodemTransfer> receive_;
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
              [done] { done(kEditorAbandoned); });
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
    std::fprintf(stderr, "bbshost: upload: %s\n", why.c_str());
    TransferOutcome outcome;
    outcome.reason = "file transfers are not available now";
    uint64_t generation = ch->generation;
    ChannelId id = ch->id;
    m.post([&m, id, generation, module, event, outcome]() {
      ChannelState* target = m.channel(id);
      if (target == nullptr || target->generation != generation) return;
      UploadProgram::finishUpload(m, *target, module, event, outcome);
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
  auto limits = transferLimits(*m.config);
  if (!limits) {
    refuse(limits.status().message());
    return;
  }
  auto dir = freshTransferDirectory(m.paths.root(), "upload");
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
