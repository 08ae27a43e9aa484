#include "bbshost/bbs/caller_session.h"

#include <utility>

#include "bbshost/programs/logon/logon_program.h"
#include "bbshost/programs/mailbox/mailbox_program.h"
#include "bbshost/programs/mailbox/reply_program.h"
#include "bbshost/programs/menu/main_menu.h"
#include "bbshost/programs/transfer/download_program.h"
#include "bbshost/runtime/host.h"

namespace bbs {

class CallerTransport final : public ChannelTransport {
 public:
  explicit CallerTransport(CallerSession* owner) : owner_(owner) {}
  void send(std::string_view bytes) override {
    if (owner_ != nullptr) owner_->hostOutput(bytes);
  }
  void close() override {
    if (CallerSession* owner = std::exchange(owner_, nullptr)) {
      owner->channelClosed();
    }
  }
  TerminalInfo terminal() const override {
    return owner_ != nullptr ? owner_->terminal() : TerminalInfo{};
  }
  void setInputMode(InputMode mode) override {
    if (owner_ != nullptr) owner_->setInputMode(mode);
  }
  void sendBinary(std::string_view bytes) override {
    if (owner_ != nullptr) owner_->hostBinary(bytes);
  }
  // The session's gate holds what the host sends, with its own texts.
  bool holdsOutput() const override { return true; }
  // The host's programs for the caller (a module's form, editor, upload)
  // go on the caller's own stack.
  ProgramStack* programs() override {
    return owner_ != nullptr ? &owner_->programs() : nullptr;
  }
  void detach() { owner_ = nullptr; }

 private:
  CallerSession* owner_;
};

namespace {

constexpr const char* kBanned =
    "Too many failed logons from your address; try again later.\n";

}  // namespace

CallerSession::CallerSession(Host& host, CallerLine& line, LogonGuard& guard,
                             std::string address, CallerOptions options)
    : host_(host),
      line_(line),
      guard_(guard),
      address_(std::move(address)),
      options_(std::move(options)),
      gate_(
          host,
          [this](OutputGate::Kind kind, std::string_view bytes) {
            if (kind == OutputGate::Kind::binary) {
              line_.writeBinary(bytes);
            } else {
              line_.write(bytes);
            }
          },
          [this] { withheld(); }),
      stack_([this](InputMode mode) {
        if (!gone_) line_.setInputMode(mode);
      }) {}

CallerSession::~CallerSession() {
  const bool hungUp = std::exchange(gone_, true);
  stack_.clear();
  if (transport_ != nullptr) transport_->detach();
  if (channel_ != kNoChannel) {
    if (account_ && !hungUp) {
      log(address_ + " (" + account_->userId + ") hung up on channel " +
          std::to_string(channel_));
    }
    host_.closeChannel(channel_);
  }
}

std::chrono::steady_clock::time_point CallerSession::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void CallerSession::say(std::string_view text) {
  // Our own texts may report writes just made (a new account, a deleted
  // mail); the gate lets them go once those are on disk.
  gate_.send(text);
}

size_t CallerSession::sendBinary(std::string_view bytes) {
  gate_.send(bytes, OutputGate::Kind::binary);
  return line_.unsentBytes() + gate_.heldBytes();
}

void CallerSession::withheld() {
  log(address_ + ": output withheld, its writes were not stored");
  if (gone_) return;
  // What the caller was to see next is lost with its writes (a full disk):
  // told past the gate, which holds or drops everything else, and hung up
  // rather than left waiting for a menu that will not come.
  line_.write(
      "\nThe host cannot store your work now; please call again "
      "later.\n");
  hangUp();
}

void CallerSession::log(const std::string& text) const {
  if (options_.log) options_.log(text);
}

void CallerSession::hangUp() {
  if (gone_) return;
  gone_ = true;
  line_.setPasswordMode(false);
  line_.setInputMode(InputMode::lines);
  // What was said before goes out first.
  gate_.whenEmpty([this] { line_.hangUp(); });
}

void CallerSession::channelClosed() {
  transport_ = nullptr;
  channel_ = kNoChannel;
  if (!gone_) {
    say("\nThe host ended your session.\n");
    hangUp();
  }
}

void CallerSession::hostOutput(std::string_view bytes) {
  if (!gone_) gate_.send(bytes);
}

void CallerSession::hostBinary(std::string_view bytes) {
  if (!gone_) gate_.send(bytes, OutputGate::Kind::binary);
}

TerminalInfo CallerSession::terminal() const {
  TerminalInfo info = line_.terminal();
  // A caller who chose plain screens gets the line-by-line form and editor.
  if (plain_) info.ansi = false;
  return info;
}

void CallerSession::setInputMode(InputMode mode) {
  if (!gone_) line_.setInputMode(mode);
}

void CallerSession::line(std::string text) {
  if (gone_) {
    wipeSecret(text);
    return;
  }
  stack_.line(std::move(text));
}

void CallerSession::key(const Key& key) {
  if (!gone_) stack_.key(key);
}

void CallerSession::binary(std::string_view bytes) {
  if (!gone_) stack_.binary(bytes);
}

void CallerSession::resize() {
  if (gone_) return;
  TerminalInfo terminal = line_.terminal();
  stack_.resize(terminal.width, terminal.height);
}

void CallerSession::outputDrained() {
  if (auto* download = dynamic_cast<DownloadProgram*>(stack_.top())) {
    download->drained();
  }
}

bool CallerSession::openCallerChannel() {
  if (guard_.banned(address_, now())) {
    say(kBanned);
    hangUp();
    return false;
  }
  auto transport = std::make_unique<CallerTransport>(this);
  CallerTransport* raw = transport.get();
  channel_ = host_.openChannel(std::move(transport));
  if (channel_ == kNoChannel) {
    say("All lines are busy; please call again later.\n");
    hangUp();
    return false;
  }
  transport_ = raw;
  return true;
}

std::string CallerSession::greeting() const {
  return "\n\x1b[1;36mWelcome to " + options_.systemName + ".\x1b[0m\n";
}

bool CallerSession::start() {
  if (!openCallerChannel()) return false;
  std::string text = greeting();
  if (options_.signupAllowed) {
    text += "New callers: type NEW at the User-ID prompt to sign up.\n";
  }
  say(text + "\n");
  stack_.push(std::make_unique<LogonProgram>(static_cast<Caller&>(*this)));
  return true;
}

bool CallerSession::startLoggedOn(const Account& account) {
  if (!openCallerChannel()) return false;
  say(greeting());
  stack_.push(
      std::make_unique<LogonProgram>(static_cast<Caller&>(*this), account));
  return true;
}

CallerSession::Step CallerSession::step() const {
  if (gone_) return Step::gone;
  const Program* top = stack_.top();
  if (const auto* logon = dynamic_cast<const LogonProgram*>(top)) {
    using L = LogonProgram::Step;
    switch (logon->step()) {
      case L::askUserId:
        return Step::askUserId;
      case L::askPassword:
        return Step::askPassword;
      case L::verifying:
        return Step::verifying;
      case L::checking:
        return Step::checking;
      case L::signUserId:
        return Step::signUserId;
      case L::signPassword:
        return Step::signPassword;
      case L::signPasswordAgain:
        return Step::signPasswordAgain;
      case L::signAge:
        return Step::signAge;
      case L::signSex:
        return Step::signSex;
      case L::logonWork:
      case L::loggedOn:
        return Step::logonWork;
    }
  }
  if (dynamic_cast<const MainMenu*>(top) != nullptr) return Step::mainMenu;
  if (dynamic_cast<const MailboxProgram*>(top) != nullptr) return Step::mailbox;
  if (dynamic_cast<const DownloadProgram*>(top) != nullptr) {
    return Step::transfer;
  }
  if (dynamic_cast<const ReplyProgram*>(top) != nullptr) return Step::replying;
  // A module's own input, or a program the module started.
  return top != nullptr ? Step::inModule : Step::gone;
}

std::string CallerSession::activity(std::string* module) const {
  if (gone_) return "closing";
  // The nearest program from the top that says what the caller does: a
  // module's own form or editor counts as being in the module.
  std::string doing;
  for (size_t i = stack_.size(); i-- > 0 && doing.empty();) {
    doing = stack_.at(i)->activity();
  }
  if (doing == "module" && module != nullptr) {
    const int16_t number = host_.channelRecord(channel_).moduleNumber;
    for (size_t i = 0; i < host_.moduleCount(); ++i) {
      if (host_.module(i).number == number) *module = host_.module(i).tag;
    }
  }
  return doing.empty() ? "logon" : doing;
}

}  // namespace bbs
