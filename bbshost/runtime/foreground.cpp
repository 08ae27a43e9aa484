/*
 * Puts a form, the text editor or an upload on a channel's program stack when a module routine
 * asks for it, and hands the channel's input to that stack. The start functions take channel and
 * module from the current routine, turn down a second program while one is running, and build
 * hooks that lead back to the module. Output leaves through deliver; results return in a posted
 * call tied to the channel's generation. feedLine and feedKey report whether the input was taken,
 * so their caller can fall back to the module.
 */
#include "bbshost/runtime/foreground.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bbshost/terminal/charset.h"

#include "bbshost/editor/editor_program.h"
#include "bbshost/form/form_screen.h"
#include "bbshost/runtime/channel_table.h"
#include "bbshost/runtime/module_program.h"
#include "bbshost/runtime/upload_program.h"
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
void postFor(ProgramHost& m, int module, ChannelId channel, uint64_t generation,
             std::function<void()> fn) {
  m.post([&m, module, channel, generation, fn = std::move(fn)] {
    // The channel is looked up by number when the job runs, since a pointer taken at posting time
    // could dangle by then. If channel 4 closes and is opened for another caller, the lookup
    // succeeds but the generation differs, and fn is dropped.
    ChannelState* target = m.channel(channel);
    if (target == nullptr || target->generation != generation) return;
    m.call(Context{module, channel}, fn);
  });
}

// The module's side of a running form.
class ModuleFormHooks final : public FormHooks {
 public:
  // Either routine may be null: without check_ each answer gets the verdict 0, and without done_
  // the end of the form goes unreported.
  ModuleFormHooks(ProgramHost& m, int module, ChannelId channel,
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
    // The message buffer is shared scratch space. Without clearing it, a routine that sets no
    // message would appear to give the one left by an earlier check.
    std::memset(m_.scratch().formError, 0, sizeof m_.scratch().formError);
    // Called directly instead of posted, because the form needs the verdict before it can go on.
    m_.call(Context{module_, channel_}, [&] {
      verdict = check_(static_cast<int16_t>(field), answer.c_str());
    });
    // strnlen bounds the copy, so a message that fills formError to its last byte without a NUL is
    // still read within the buffer.
    refusal.assign(
        m_.scratch().formError,
        strnlen(m_.scratch().formError, sizeof m_.scratch().formError));
    return verdict;
  }

  void finished(bool saved) override {
    if (done_ == nullptr) return;
    // Copied to a local so that the posted closure does not refer to these hooks, which belong to
    // the program and may be gone when it runs.
    host::FormDoneRoutine done = done_;
    postFor(m_, module_, channel_, generation_, [done, saved] {
      done(saved ? host::kFormSaved : host::kFormQuit);
    });
  }

 private:
  ProgramHost& m_;
  int module_;
  ChannelId channel_;
  uint64_t generation_;
  host::FieldCheckRoutine check_;
  host::FormDoneRoutine done_;
};

}  // namespace

namespace {

// The module's form (FormScreen), its writes committed after each input.
class ModuleFormProgram final : public ModuleProgramOf {
 public:
  // The base receives form_ before that member is constructed, so its constructor may keep the
  // reference but must not use the form. hooks_ is declared before form_ because form_ is built
  // from it and must be destroyed first.
  ModuleFormProgram(ProgramHost& m, FormData& data,
                    std::unique_ptr<ModuleFormHooks> hooks,
                    const TerminalInfo& terminal)
      : ModuleProgramOf(m, form_),
        hooks_(std::move(hooks)),
        form_(data, *hooks_, terminal) {}

 private:
  std::unique_ptr<ModuleFormHooks> hooks_;
  FormScreen form_;
};

// The module's side of a running editor: the buffers it handed over get
// the saved text before its completion routine is posted.
class ModuleEditorHooks final : public EditorHooks {
 public:
  // The text is held by reference and the two buffers by raw pointer: the module must keep both
  // buffers alive until the editor has ended.
  ModuleEditorHooks(ProgramHost& m, int module, ChannelId channel,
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
    // The copy happens now and the completion routine runs later, so the routine finds the saved
    // text in place. With another code both buffers stay as they were.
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
    // With max 79 and a text of 100 characters, 79 bytes are copied and the NUL lands at index 79,
    // so dest needs max + 1 bytes.
    size_t n = std::min(text.size(), max);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
  }

  ProgramHost& m_;
  int module_;
  ChannelId channel_;
  uint64_t generation_;
  EditorText& text_;
  char* textOut_;
  char* topicOut_;
  host::EditorDoneRoutine done_;
};

// The module's editor (EditorProgram), its writes committed after each
// input.
class ModuleEditorProgram final : public ModuleProgramOf {
 public:
  // Member order matters here: hooks_ refers to text_, and editor_ refers to both, so they are
  // declared in that order. editor_ is not yet constructed when the base gets its reference.
  ModuleEditorProgram(ProgramHost& m, int module, const ChannelState& ch,
                      EditorText text, char* textOut, char* topicOut,
                      host::EditorDoneRoutine done,
                      const TerminalInfo& terminal)
      : ModuleProgramOf(m, editor_),
        text_(std::move(text)),
        hooks_(m, module, ch.id, ch.generation, text_, textOut, topicOut, done),
        editor_(text_, hooks_, terminal) {}

 private:
  EditorText text_;
  ModuleEditorHooks hooks_;
  EditorProgram editor_;
};

void run(ChannelState& ch, std::unique_ptr<Program> program) {
  foregroundOf(ch).stack().push(std::move(program));
}

}  // namespace

// The mode callback keeps a reference to ch, which owns this foreground, and reads the transport
// at each call. On a channel without a transport a mode change has no effect.
Foreground::Foreground(ChannelState& ch)
    : channel_(ch), own_([&ch](InputMode mode) {
        if (ch.transport != nullptr) ch.transport->setInputMode(mode);
      }) {}

// The choice is made afresh at each call, so callers should not assume that a stack fetched
// earlier is still the current one once the transport has changed.
ProgramStack& Foreground::stack() const {
  if (channel_.transport != nullptr) {
    if (ProgramStack* programs = channel_.transport->programs()) {
      return *programs;
    }
  }
  return own_;
}

// Walks the stack until at returns null. Programs that no module started do not count, and neither
// does a module program that is over but still on the stack, so its successor can start.
bool Foreground::busy() const {
  const ProgramStack& programs = stack();
  for (size_t i = 0; Program* p = programs.at(i); ++i) {
    if (auto* module = dynamic_cast<ModuleProgram*>(p);
        module != nullptr && !module->over()) {
      return true;
    }
  }
  return false;
}

Foreground& foregroundOf(ChannelState& ch) {
  if (ch.foreground == nullptr) {
    ch.foreground = std::make_unique<Foreground>(ch);
  }
  return *ch.foreground;
}

void startForm(ProgramHost& m, host::FieldCheckRoutine check,
               host::FormDoneRoutine done) {
  ChannelState* ch = m.channel(m.routine().channel);
  int module = m.routine().module;
  // Without a channel or a module there is nobody to answer, so the completion routine is not
  // posted either.
  if (ch == nullptr || module < 0) return;
  Foreground& fg = foregroundOf(*ch);
  // A refused start still ends with kFormQuit, so the module can treat it like a caller who quit
  // the form.
  if (!fg.formPrepared || fg.busy()) {
    if (done != nullptr) {
      postFor(m, module, ch->id, ch->generation,
              [done] { done(host::kFormQuit); });
    }
    return;
  }
  auto hooks = std::make_unique<ModuleFormHooks>(m, module, ch->id,
                                                 ch->generation, check, done);
  TerminalInfo terminal =
      ch->transport != nullptr ? ch->transport->terminal() : TerminalInfo{};
  // The form data is passed by reference and stays in the foreground, so the answers outlive the
  // program.
  run(*ch, std::make_unique<ModuleFormProgram>(m, fg.form, std::move(hooks),
                                               terminal));
}

void startEditor(ProgramHost& m, size_t maxText, char* text, size_t maxTopic,
                 char* topic, host::EditorDoneRoutine done, int16_t mode) {
  ChannelState* ch = m.channel(m.routine().channel);
  int module = m.routine().module;
  if (ch == nullptr || module < 0) return;
  Foreground& fg = foregroundOf(*ch);
  // A maxTopic of 0 must be refused here, because maxTopic - 1 below would wrap around to a huge
  // size.
  if (text == nullptr || topic == nullptr || maxTopic == 0 || fg.busy()) {
    if (done != nullptr) {
      postFor(m, module, ch->id, ch->generation,
              [done] { done(host::kEditorAbandoned); });
    }
    return;
  }
  EditorText edited;
  // maxTopic counts the NUL and maxText does not. A maxTopic of 80 leaves 79 characters, while a
  // maxText of 1000 needs a buffer of 1001 bytes.
  edited.maxTopic = maxTopic - 1;
  edited.maxBody = maxText;
  // strnlen stops at the limit, so a starting text with no NUL in range is cut there instead of
  // being read further.
  edited.topic.assign(topic, strnlen(topic, edited.maxTopic));
  edited.body.assign(text, strnlen(text, edited.maxBody));
  edited.requireTopic = (mode & kEditorTopicRequired) != 0;
  TerminalInfo terminal =
      ch->transport != nullptr ? ch->transport->terminal() : TerminalInfo{};
  run(*ch, std::make_unique<ModuleEditorProgram>(
               m, module, *ch, std::move(edited), text, topic, done, terminal));
}

void startUpload(ProgramHost& m, host::UploadEventRoutine event) {
  ChannelState* ch = m.channel(m.routine().channel);
  int module = m.routine().module;
  if (ch == nullptr || module < 0) return;
  Foreground& fg = foregroundOf(*ch);
  // The caller is told `told`; the log says why.
  auto refuse = [&](const std::string& why,
                    std::string told = kUploadNotAvailable) {
    logLine(LogLevel::warning, "upload: " + why);
    // The job gets copies of these values, because the locals that refuse refers to are gone when
    // it runs.
    uint64_t generation = ch->generation;
    ChannelId id = ch->id;
    m.post([&m, id, generation, module, event, told = std::move(told)]() {
      ChannelState* target = m.channel(id);
      if (target == nullptr || target->generation != generation) return;
      finishUpload(m, *target, module, event, transfer::TransferReport{}, told);
    });
  };
  // The tests go from the channel's state through the configuration to the work directory, so a
  // refusal for an earlier reason leaves the directory untouched.
  if (fg.busy()) {
    refuse("a program has the channel");
    return;
  }
  // A file received now could be named by no stored record.
  if (m.writesStopped()) {
    refuse(kWritesRefused, kWritesRefused);
    return;
  }
  TerminalInfo terminal =
      ch->transport != nullptr ? ch->transport->terminal() : TerminalInfo{};
  if (!terminal.transfers) {
    refuse("the caller's connection carries no file transfers");
    return;
  }
  auto limits = transfer::TransferLimits::fromConfig(m.config());
  if (!limits) {
    refuse(limits.status().message());
    return;
  }
  auto dir = transfer::transferWorkDirectory(m.paths().root().string());
  if (!dir) {
    refuse(dir.status().message());
    return;
  }
  run(*ch,
      newUploadProgram(m, module, *ch, event, dir.value(), limits.value()));
}

// Only the foreground's own stack: a transport with a stack of its own
// feeds it itself.
namespace {
// Null tells the feed functions that the input is not for a program here. A channel without a
// foreground is not given one just because input arrived.
ProgramStack* ownStack(ProgramHost& m, ChannelId channel) {
  ChannelState* ch = m.channel(channel);
  if (ch == nullptr || ch->foreground == nullptr) return nullptr;
  if (ch->transport != nullptr && ch->transport->programs() != nullptr) {
    return nullptr;
  }
  ProgramStack& stack = ch->foreground->stack();
  return stack.empty() ? nullptr : &stack;
}
}  // namespace

void feedBinary(ProgramHost& m, ChannelId channel, std::string_view bytes) {
  if (ProgramStack* stack = ownStack(m, channel)) stack->binary(bytes);
}

bool feedLine(ProgramHost& m, ChannelId channel, const std::string& line) {
  ProgramStack* stack = ownStack(m, channel);
  return stack != nullptr && stack->line(line);
}

bool feedKey(ProgramHost& m, ChannelId channel, const Key& key) {
  ProgramStack* stack = ownStack(m, channel);
  return stack != nullptr && stack->key(key);
}

void feedResize(ProgramHost& m, ChannelId channel) {
  ChannelState* ch = m.channel(channel);
  ProgramStack* stack = ownStack(m, channel);
  // A stack was found only if the channel exists, so ch needs no null test of its own below.
  if (stack == nullptr) return;
  TerminalInfo info =
      ch->transport != nullptr ? ch->transport->terminal() : TerminalInfo{};
  stack->resize(info.width, info.height);
}

}  // namespace bbs
