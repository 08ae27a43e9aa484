#include "bbshost/bbs/caller_session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/host.h"
#include "bbshost/terminal/charset.h"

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
  void detach() { owner_ = nullptr; }

 private:
  CallerSession* owner_;
};

class CallerSession::ReplyHooks final : public EditorHooks {
 public:
  explicit ReplyHooks(CallerSession& session) : session_(session) {}
  void write(std::string_view text) override { session_.say(text); }
  // The session ends the editor after its call (afterReply).
  void finished(int16_t code) override { session_.replyCode_ = code; }

 private:
  CallerSession& session_;
};

class CallerSession::DownloadCaller final
    : public transfer::ZmodemRelay::Caller {
 public:
  explicit DownloadCaller(CallerSession& session) : session_(session) {}
  size_t toCaller(std::string_view bytes) override {
    session_.gate_.send(bytes, OutputGate::Kind::binary);
    return session_.line_.unsentBytes() + session_.gate_.heldBytes();
  }
  void finished(const transfer::TransferReport& report) override {
    // Never inside the relay's own call: the session drops it.
    std::weak_ptr<int> alive = session_.alive_;
    CallerSession* session = &session_;
    asio::post(session_.host_.io(), [session, alive, report] {
      if (!alive.expired()) session->downloadDone(report);
    });
  }

 private:
  CallerSession& session_;
};

namespace {

constexpr const char* kBanned =
    "Too many failed logons from your address; try again later.\n";

std::string trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

CallerSession::CallerSession(Host& host, CallerLine& line, LogonGuard& guard,
                             std::string address, CallerOptions options)
    : host_(host),
      line_(line),
      guard_(guard),
      address_(std::move(address)),
      options_(std::move(options)),
      timer_(host.io()),
      gate_(
          host,
          [this](OutputGate::Kind kind, std::string_view bytes) {
            if (kind == OutputGate::Kind::binary) {
              line_.writeBinary(bytes);
            } else {
              line_.write(bytes);
            }
          },
          [this] { withheld(); }) {}

CallerSession::~CallerSession() {
  timer_.cancel();
  transfer_.reset();
  wipe(signupPassword_);
  if (transport_ != nullptr) transport_->detach();
  if (channel_ != kNoChannel) {
    if (account_ && step_ != Step::gone) {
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

void CallerSession::withheld() {
  log(address_ + ": output withheld, its writes were not stored");
  if (step_ == Step::gone) return;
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
  if (step_ == Step::gone) return;
  step_ = Step::gone;
  timer_.cancel();
  typeAhead_.clear();
  line_.setPasswordMode(false);
  line_.setInputMode(InputMode::lines);
  // What was said before goes out first.
  gate_.whenEmpty([this] { line_.hangUp(); });
}

void CallerSession::channelClosed() {
  transport_ = nullptr;
  channel_ = kNoChannel;
  if (step_ != Step::gone) {
    say("\nThe host ended your session.\n");
    hangUp();
  }
}

void CallerSession::hostOutput(std::string_view bytes) {
  if (step_ != Step::gone) gate_.send(bytes);
}

TerminalInfo CallerSession::terminal() const {
  TerminalInfo info = line_.terminal();
  // A caller who chose plain screens gets the line-by-line form and editor.
  if (plain_) info.ansi = false;
  return info;
}

void CallerSession::setInputMode(InputMode mode) {
  if (step_ == Step::inModule) line_.setInputMode(mode);
}

void CallerSession::key(const Key& key) {
  if (step_ == Step::inModule) host_.key(channel_, key);
  if (step_ == Step::replying && replyScreen_ != nullptr) {
    replyScreen_->key(key);
    afterReply();
  }
}

void CallerSession::binary(std::string_view bytes) {
  if (step_ == Step::inModule) host_.binary(channel_, bytes);
  if (step_ == Step::transfer && transfer_ != nullptr) {
    transfer_->fromCaller(bytes);
  }
}

void CallerSession::hostBinary(std::string_view bytes) {
  if (step_ != Step::gone) gate_.send(bytes, OutputGate::Kind::binary);
}

void CallerSession::resize() {
  if (step_ == Step::inModule) host_.resize(channel_);
  if (step_ == Step::replying && replyScreen_ != nullptr) {
    TerminalInfo terminal = line_.terminal();
    replyScreen_->resize(terminal.width, terminal.height);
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
  askUserId();
  return true;
}

bool CallerSession::startLoggedOn(const Account& account) {
  if (!openCallerChannel()) return false;
  say(greeting());
  logOn(account);
  return true;
}

void CallerSession::askUserId() {
  step_ = Step::askUserId;
  line_.setPasswordMode(false);
  say("User-ID: ");
}

void CallerSession::askPassword() {
  step_ = Step::askPassword;
  line_.setPasswordMode(true);
  say("Password: ");
}

void CallerSession::line(std::string text) {
  switch (step_) {
    case Step::replying:
      if (replyLines_ != nullptr) {
        replyLines_->line(text);
      } else if (replyScreen_ != nullptr) {
        forEachCharacter(
            text, [&](char32_t c) { replyScreen_->key(Key::character(c)); });
        replyScreen_->key(Key::of(KeyCode::enter));
      }
      afterReply();
      return;
    case Step::gone:
    case Step::checking:
    case Step::transfer:
      wipe(text);
      return;
    case Step::verifying:
    case Step::logonWork:
      if (typeAhead_.size() < options_.maxTypeAhead) {
        typeAhead_.push_back(std::move(text));
      }
      return;
    case Step::askUserId: {
      std::string id = trimmed(text);
      if (id.empty()) {
        askUserId();
      } else if (upper(id) == "NEW") {
        if (!options_.signupAllowed) {
          say("Sign-up is closed here; ask the operator for an account.\n");
          askUserId();
          return;
        }
        if (std::string refusal = signupRefusal(); !refusal.empty()) {
          refuseSignup(std::move(refusal));
          return;
        }
        say("\nSign-up: a new account.\n");
        step_ = Step::signUserId;
        say("Choose a user-id (letters, digits, blanks, - _ .; up to 29; "
            "empty to go back): ");
      } else {
        userId_ = id;
        askPassword();
      }
      return;
    }
    case Step::askPassword:
      // Echo stays off until the verdict: lines typed meanwhile may be
      // dropped unseen, and may hold the password again.
      checkPassword(std::move(text));
      return;
    case Step::signUserId:
    case Step::signPassword:
    case Step::signPasswordAgain:
    case Step::signAge:
    case Step::signSex:
      signUpLine(std::move(text));
      return;
    case Step::mainMenu:
      line_.setInputMode(InputMode::lines);
      mainMenuChoice(trimmed(text));
      return;
    case Step::inModule: {
      int16_t stays = host_.input(channel_, std::move(text));
      if (step_ == Step::inModule && stays == 0) showMainMenu();
      return;
    }
    case Step::mailbox:
      if (!reader_->line(text)) {
        reader_.reset();
        showMainMenu();
      }
      return;
  }
}

void CallerSession::checkPassword(std::string password) {
  step_ = Step::checking;
  if (guard_.banned(address_, now())) {
    wipe(password);
    say(kBanned);
    hangUp();
    return;
  }
  step_ = Step::verifying;
  std::weak_ptr<int> alive = alive_;
  host_.checkPassword(userId_, std::move(password),
                      [this, alive](Result<bool> verified) {
                        if (!alive.expired()) passwordChecked(verified);
                      });
  wipe(password);
}

void CallerSession::passwordChecked(Result<bool> verified) {
  if (step_ != Step::verifying) return;
  step_ = Step::checking;
  // Other guesses from the address may have got it banned while this one
  // was checked; it is then answered as if it had come after them.
  if (guard_.banned(address_, now())) {
    typeAhead_.clear();
    say(kBanned);
    hangUp();
    return;
  }
  std::optional<Account> account;
  if (verified && verified.value()) {
    auto found = host_.accounts().find(userId_);
    if (found && found->has_value()) {
      account = found->value();
    } else {
      verified = found ? Status::error("account gone") : found.status();
    }
  }
  if (!verified) {
    log("cannot check a logon: " + verified.status().message());
    say("Logons cannot be checked now; please call again later.\n");
    hangUp();
    return;
  }
  if (account) {
    line_.setPasswordMode(false);
    logOn(*account);
    return;
  }
  typeAhead_.clear();
  std::weak_ptr<int> alive = alive_;
  timer_.expires_after(options_.failureDelay);
  timer_.async_wait([this, alive](const std::error_code& error) {
    if (error || alive.expired()) return;
    failedLogon();
  });
}

void CallerSession::failedLogon() {
  if (step_ != Step::checking) return;
  ++failures_;
  bool nowBanned = guard_.recordFailure(address_, now());
  if (options_.failedLogon) options_.failedLogon();
  Status audited =
      host_.audit().add("Logon failed", "from " + address_, channel_);
  if (!audited) log("audit: " + audited.message());
  log("failed logon from " + address_);
  if (nowBanned || guard_.banned(address_, now())) {
    if (nowBanned) log(address_ + " banned after repeated failed logons");
    say(std::string("Invalid user-id or password.\n") + kBanned);
    hangUp();
    return;
  }
  if (failures_ >= options_.attemptsPerConnection) {
    say("Invalid user-id or password.\nToo many attempts; goodbye.\n");
    hangUp();
    return;
  }
  say("Invalid user-id or password.\n");
  askUserId();
}

void CallerSession::logOn(const Account& account) {
  if (options_.admit) {
    std::string refusal = options_.admit(account);
    if (!refusal.empty()) {
      log(address_ + " refused a place for " + account.userId);
      say(refusal);
      hangUp();
      return;
    }
  }
  account_ = account;
  userId_ = account.userId;
  Status status = host_.setChannelUser(channel_, account);
  if (!status) {
    log("cannot log on " + account.userId + ": " + status.message());
    say("Logons cannot be completed now; please call again later.\n");
    hangUp();
    return;
  }
  log(address_ + " logged on as " + account.userId + " on channel " +
      std::to_string(channel_));
  line_.loggedOn();
  say("\nWelcome, " + account.userId + ".\n");
  // After the welcome, which does not report it: the entry then commits
  // (and syncs) with the delivery's first writes, not in a sync of its own.
  Status audited = host_.audit().add("Logon", account.userId, channel_);
  if (!audited) log("audit: " + audited.message());
  step_ = Step::logonWork;
  std::weak_ptr<int> alive = alive_;
  status = host_.logon(channel_, [this, alive] {
    if (!alive.expired()) logonWorkDone();
  });
  if (!status) {
    log("logon work for " + account.userId + ": " + status.message());
    logonWorkDone();
  }
}

void CallerSession::logonWorkDone() {
  if (step_ != Step::logonWork) return;
  auto unread = unreadMailCount(host_.mail(), userId_);
  if (unread) {
    say("You have " + newMailsText(unread.value()) + ".\n");
  } else {
    log("mailbox of " + userId_ + ": " + unread.status().message());
  }
  showMainMenu();
  while (!typeAhead_.empty() && step_ != Step::gone &&
         step_ != Step::logonWork) {
    std::string next = std::move(typeAhead_.front());
    typeAhead_.pop_front();
    line(std::move(next));
  }
}

void CallerSession::showMainMenu() {
  step_ = Step::mainMenu;
  menu_.clear();
  for (size_t i = 0; i < host_.moduleCount(); ++i) {
    const ModuleInfo& info = host_.module(i);
    if (!info.hasInput) continue;
    if (!info.requiredKey.empty() &&
        !AccountStore::hasKey(*account_, info.requiredKey)) {
      continue;
    }
    menu_.push_back(
        {i, info.description.empty() ? info.tag : info.description});
  }
  std::string out = "\n\x1b[1;36m=== Main menu ===\x1b[0m\n";
  auto unread = unreadMailCount(host_.mail(), userId_);
  out += "  \x1b[1;33mM\x1b[0m  Mail";
  if (unread) out += " (" + std::to_string(unread.value()) + " new)";
  out += "\n";
  for (size_t k = 0; k < menu_.size(); ++k) {
    out += "  \x1b[1;33m" + std::to_string(k + 1) + "\x1b[0m  " +
           printableText(menu_[k].label, 40) + "\n";
  }
  out += std::string("  \x1b[1;33mP\x1b[0m  Plain screens: ") +
         (plain_ ? "on" : "off") + "\n";
  out += std::string("  \x1b[1;33mC\x1b[0m  Characters: ") +
         (line_.charset() == Charset::cp437 ? "CP437" : "UTF-8") + "\n";
  out += "  \x1b[1;33mG\x1b[0m  Goodbye: log off\n\nYour choice: ";
  say(out);
  // With no more than nine entries every choice is one key.
  if (menu_.size() <= 9) line_.setInputMode(InputMode::singleKey);
}

void CallerSession::mainMenuChoice(const std::string& answer) {
  std::string choice = upper(answer);
  if (choice.empty()) {
    showMainMenu();
    return;
  }
  if (choice == "M") {
    openMailbox();
    return;
  }
  if (choice == "P") {
    plain_ = !plain_;
    say(plain_ ? "Forms and the editor go line by line now.\n"
               : "Forms and the editor use the full screen where the "
                 "terminal can.\n");
    showMainMenu();
    return;
  }
  if (choice == "C") {
    bool cp437 = line_.charset() == Charset::utf8;
    line_.setCharset(cp437 ? Charset::cp437 : Charset::utf8);
    say(cp437 ? "Characters go out in CP437 now.\n"
              : "Characters go out in UTF-8 now.\n");
    showMainMenu();
    return;
  }
  if (choice == "G") {
    Status audited = host_.audit().add("Logoff", userId_, channel_);
    if (!audited) log("audit: " + audited.message());
    log(address_ + " (" + userId_ + ") logged off");
    say("\nGoodbye, " + userId_ + ". Thank you for calling " +
        options_.systemName + ".\n");
    hangUp();
    return;
  }
  size_t number = 0;
  auto [end, error] =
      std::from_chars(choice.data(), choice.data() + choice.size(), number);
  if (error != std::errc() || end != choice.data() + choice.size() ||
      number < 1 || number > menu_.size()) {
    say("There is no such choice.\n");
    showMainMenu();
    return;
  }
  if (!host_.enterModule(channel_, menu_[number - 1].module)) {
    say("You may not enter that.\n");
    showMainMenu();
    return;
  }
  step_ = Step::inModule;
  // A module shows its own menu on the first line it gets after entry.
  int16_t stays = host_.input(channel_, std::string());
  if (step_ == Step::inModule && stays == 0) showMainMenu();
}

void CallerSession::openMailbox() {
  TerminalInfo terminal = this->terminal();
  MailReaderOptions options;
  options.width = terminal.width;
  options.height = terminal.height;
  options.download = [this](const StoredMail& mail) {
    return startDownload(mail);
  };
  options.reply = [this](const StoredMail& mail) { return startReply(mail); };
  reader_ = std::make_unique<MailReader>(
      host_.mail(), host_.accounts(), userId_,
      [this](std::string_view text) { say(text); },
      [this](const std::string& text) { log(text); }, std::move(options));
  if (reader_->open()) {
    step_ = Step::mailbox;
    return;
  }
  reader_.reset();
  showMainMenu();
}

bool CallerSession::startDownload(const StoredMail& mail) {
  if (!line_.terminal().transfers) return false;
  auto limits = transfer::TransferLimits::fromConfig(host_.config());
  auto dir =
      limits ? transfer::transferWorkDirectory(host_.paths().root().string())
             : Result<std::string>(limits.status());
  if (!dir) {
    log("download: " + dir.status().message());
    return false;
  }
  // The caller's client gets the file under the name its sender gave it.
  std::string name = transfer::cleanFileName(mail.attachmentName);
  if (name.empty()) name = "FILE";
  if (downloadCaller_ == nullptr) {
    downloadCaller_ = std::make_unique<DownloadCaller>(*this);
  }
  transfer_ =
      std::make_unique<transfer::ZmodemRelay>(host_.io(), *downloadCaller_);
  transfer::ZmodemRelay::Download download;
  download.file = (host_.paths().root() / mail.filePath).string();
  download.offeredName = name;
  download.workDirectory = dir.value();
  download.limits = limits.value();
  say("\nStart your ZMODEM download: " + name + ", " +
      std::to_string(mail.fileSize) + " bytes. Ctrl-X five times cancels.\n");
  line_.setInputMode(InputMode::binary);
  step_ = Step::transfer;
  Status started = transfer_->startDownload(download);
  if (!started) {
    log("download: " + started.message());
    line_.setInputMode(InputMode::lines);
    step_ = Step::mailbox;
    transfer_.reset();
    return false;
  }
  return true;
}

void CallerSession::outputDrained() {
  if (transfer_ != nullptr) transfer_->callerDrained();
}

void CallerSession::downloadDone(const transfer::TransferReport& report) {
  if (step_ != Step::transfer) return;
  line_.setInputMode(InputMode::lines);
  transfer_.reset();
  step_ = Step::mailbox;
  if (report.end == transfer::TransferEnd::complete) {
    say("\n" + transfer::ZmodemRelay::summaryLine(report));
  } else {
    say("\nThe download did not complete: " +
        transfer::ZmodemRelay::failureReason(report) + ".\n");
  }
  reader_->transferDone();
}

bool CallerSession::startReply(const StoredMail& mail) {
  auto sender = host_.accounts().find(mail.sender);
  if (!sender || !sender->has_value()) return false;
  replyTo_ = sender->value().userId;
  replyText_ = std::make_unique<EditorText>();
  replyText_->maxTopic = 50;
  replyText_->maxBody = host_.settings().maxMailText - 1;
  replyText_->requireTopic = true;
  std::string topic = "Re: " + storedText(mail.topic, 50);
  replyText_->topic = topic.substr(0, replyText_->maxTopic);
  // Never a split character at the cut.
  while (!replyText_->topic.empty() &&
         (static_cast<unsigned char>(replyText_->topic.back()) & 0xc0) ==
             0x80) {
    replyText_->topic.pop_back();
  }
  replyHooks_ = std::make_unique<ReplyHooks>(*this);
  replyCode_ = -1;
  step_ = Step::replying;
  say("\nYour answer to " + printableText(replyTo_, 30) + ".\n");
  TerminalInfo terminal = this->terminal();
  if (terminal.ansi) {
    replyScreen_ = std::make_unique<ScreenEditor>(
        *replyText_, *replyHooks_, terminal.width, terminal.height);
    line_.setInputMode(InputMode::keys);
    replyScreen_->start();
  } else {
    replyLines_ = std::make_unique<LineEditor>(*replyText_, *replyHooks_);
    replyLines_->start();
  }
  return true;
}

void CallerSession::afterReply() {
  if (replyCode_ < 0 || step_ != Step::replying) return;
  if (replyCode_ == kEditorSaved) {
    HostMail answer;
    answer.sender = userId_;
    answer.recipient = replyTo_;
    answer.topic = replyText_->topic;
    answer.body = replyText_->body;
    auto sent = host_.mail().sendHostMail(answer);
    if (sent) {
      say("Your answer went to " + printableText(replyTo_, 30) + ".\n");
    } else {
      log("answer of " + userId_ + ": " + sent.status().message());
      say("Your answer could not be sent now.\n");
    }
  }
  line_.setInputMode(InputMode::lines);
  replyLines_.reset();
  replyScreen_.reset();
  replyHooks_.reset();
  replyText_.reset();
  step_ = Step::mailbox;
  reader_->replyDone();
}

std::string CallerSession::signupRefusal() {
  if (!options_.signupLimits) return {};
  switch (options_.signupLimits->check(address_,
                                       std::chrono::system_clock::now())) {
    case SignupLimits::Verdict::allowed:
      return {};
    case SignupLimits::Verdict::addressLimit:
      return "Too many new accounts from your address lately; please try "
             "again later.\n";
    case SignupLimits::Verdict::overallLimit:
      return "Too many new accounts lately; please try again later.\n";
  }
  return {};
}

void CallerSession::refuseSignup(std::string reason) {
  log("sign-up from " + address_ + " refused: over the hourly limit");
  // What is typed during the delay is dropped: not echoed either.
  line_.setPasswordMode(true);
  step_ = Step::checking;
  std::weak_ptr<int> alive = alive_;
  timer_.expires_after(options_.failureDelay);
  timer_.async_wait(
      [this, alive, reason = std::move(reason)](const std::error_code& error) {
        if (error || alive.expired() || step_ != Step::checking) return;
        say(reason);
        askUserId();
      });
}

void CallerSession::signUpLine(std::string text) {
  switch (step_) {
    case Step::signUserId: {
      std::string id = trimmed(text);
      if (id.empty()) {
        askUserId();
        return;
      }
      Status valid = checkNewUserId(id);
      if (valid && upper(id) == "NEW") {
        valid = Status::error("NEW is not a user-id");
      }
      if (valid) {
        auto taken = host_.accounts().find(id);
        if (!taken) {
          log("sign-up: " + taken.status().message());
          valid = Status::error("user-ids cannot be checked now");
        } else if (taken->has_value()) {
          valid = Status::error("that user-id is taken; choose another");
        }
      }
      if (!valid) {
        say("Sorry: " + valid.message() + ".\nChoose a user-id: ");
        return;
      }
      signup_ = Account{};
      signup_.userId = id;
      step_ = Step::signPassword;
      line_.setPasswordMode(true);
      say("Choose a password: ");
      return;
    }
    case Step::signPassword: {
      Status valid = checkNewPassword(text, options_.minPasswordLength);
      if (!valid) {
        wipe(text);
        say("Sorry: " + valid.message() + ".\nChoose a password: ");
        return;
      }
      signupPassword_ = std::move(text);
      step_ = Step::signPasswordAgain;
      say("Type the password again: ");
      return;
    }
    case Step::signPasswordAgain: {
      bool same = text == signupPassword_;
      wipe(text);
      if (!same) {
        wipe(signupPassword_);
        step_ = Step::signPassword;
        say("The two passwords differ.\nChoose a password: ");
        return;
      }
      line_.setPasswordMode(false);
      step_ = Step::signAge;
      say("Your age: ");
      return;
    }
    case Step::signAge: {
      std::string answer = trimmed(text);
      int age = 0;
      auto [end, error] =
          std::from_chars(answer.data(), answer.data() + answer.size(), age);
      if (error != std::errc() || end != answer.data() + answer.size() ||
          age < 1 || age > 120) {
        say("Please give your age as a number from 1 to 120.\nYour age: ");
        return;
      }
      signup_.age = static_cast<uint8_t>(age);
      step_ = Step::signSex;
      say("Your sex (M or F): ");
      return;
    }
    case Step::signSex: {
      std::string answer = upper(trimmed(text));
      if (answer != "M" && answer != "F") {
        say("Please type M or F.\nYour sex (M or F): ");
        return;
      }
      signup_.sex = answer[0];
      signup_.userClass = options_.signupClass;
      if (std::string refusal = signupRefusal(); !refusal.empty()) {
        wipe(signupPassword_);
        refuseSignup(std::move(refusal));
        return;
      }
      step_ = Step::verifying;
      std::weak_ptr<int> alive = alive_;
      host_.hashPassword(std::move(signupPassword_),
                         [this, alive](Result<std::string> hash) {
                           if (!alive.expired()) signUpHashed(std::move(hash));
                         });
      wipe(signupPassword_);
      return;
    }
    default:
      return;
  }
}

void CallerSession::signUpHashed(Result<std::string> hash) {
  if (step_ != Step::verifying) return;
  step_ = Step::checking;
  // Other sign-ups from the address may have used up its allowance while
  // this password was hashed.
  if (std::string refusal = signupRefusal(); !refusal.empty()) {
    if (hash) wipe(hash.value());
    typeAhead_.clear();
    refuseSignup(std::move(refusal));
    return;
  }
  Status added =
      hash ? host_.accounts().addHashed(signup_, hash.value()) : hash.status();
  if (hash) wipe(hash.value());
  if (!added) {
    typeAhead_.clear();
    log("sign-up of " + signup_.userId + ": " + added.message());
    say("Sorry: " + added.message() + ".\nChoose a user-id: ");
    step_ = Step::signUserId;
    return;
  }
  if (options_.signupLimits) {
    options_.signupLimits->record(address_, std::chrono::system_clock::now());
  }
  Status audited = host_.audit().add("Sign-up", signup_.userId, channel_);
  if (!audited) log("audit: " + audited.message());
  log(address_ + " signed up as " + signup_.userId);
  say("Account " + signup_.userId + " created.\n");
  auto account = host_.accounts().find(signup_.userId);
  if (!account || !account->has_value()) {
    say("The new account cannot be used now; please call again.\n");
    hangUp();
    return;
  }
  logOn(account->value());
}

std::string CallerSession::activity(std::string* module) const {
  switch (step_) {
    case Step::mainMenu:
      return "menu";
    case Step::mailbox:
      return "mailbox";
    case Step::replying:
      return "editor";
    case Step::transfer:
      return "transfer";
    case Step::inModule: {
      const int16_t number = host_.channelRecord(channel_).moduleNumber;
      for (size_t i = 0; module != nullptr && i < host_.moduleCount(); ++i) {
        if (host_.module(i).number == number) *module = host_.module(i).tag;
      }
      return "module";
    }
    case Step::gone:
      return "closing";
    default:
      return "logon";
  }
}

}  // namespace bbs
