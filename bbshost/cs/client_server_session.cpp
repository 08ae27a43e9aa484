#include "bbshost/cs/client_server_session.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>
#include <vector>

#include "bbshost/access/logon_guard.h"
#include "bbshost/programs/caller.h"
#include "bbshost/runtime/client_text.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

constexpr std::string_view kLoginRefusedText = "invalid user-id or password";
// Followed by the ban's length, as the guard tells it.
constexpr std::string_view kBannedText =
    "too many failed logons; try again in ";
constexpr std::string_view kBusyText = "too many sessions; try later";
constexpr std::string_view kLoginTimeText = "login time is up";
constexpr std::string_view kNotStoredText = "the host could not store its work";

void logLine(const std::string& text) {
  bbs::logLine(levelOf(text), "cs: " + text);
}

// The client application a command names: "sa:torvsh_list",
// "saf:torvsh_addfile 5" and "sa(c=p):torvsh_defaults" all name "torvsh".
std::optional<std::string> applicationOf(std::string_view text) {
  std::string canonical = canonicalCommand(text);
  size_t colon = canonical.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string prefix = canonical.substr(0, colon);
  for (char& ch : prefix) ch = static_cast<char>(std::tolower(ch));
  if (prefix != "sa" && prefix != "saf") return std::nullopt;
  size_t underscore = canonical.find('_', colon + 1);
  if (underscore == std::string::npos || underscore == colon + 1) {
    return std::nullopt;
  }
  std::string name = canonical.substr(colon + 1, underscore - colon - 1);
  if (name.find(' ') != std::string::npos) return std::nullopt;
  return name;
}

bool announcesFile(std::string_view text) {
  std::string canonical = canonicalCommand(text);
  if (canonical.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    canonical[i] = static_cast<char>(std::tolower(canonical[i]));
  }
  return canonical.compare(0, 4, "saf:") == 0;
}

std::vector<std::string_view> splitFields(std::string_view data) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < data.size()) {
    size_t tab = data.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(data.substr(start));
      break;
    }
    fields.push_back(data.substr(start, tab - start));
    start = tab + 1;
  }
  return fields;
}

}  // namespace

// One request as a module sees it. Replies go to the client unless the
// request was already answered or is silent (the client is gone, or the
// session has answered for it).
class ClientServerSession::Request final : public ClientCall {
 public:
  Request(ClientServerSession& session, std::string_view text,
          std::vector<std::string_view> fields, bool silent)
      : session_(session),
        text_(text),
        fields_(std::move(fields)),
        answered_(silent) {}

  std::string_view requestText() const override { return text_; }
  size_t fieldCount() const override { return fields_.size(); }
  std::string_view field(size_t index) const override {
    return index < fields_.size() ? fields_[index] : std::string_view();
  }
  bool lastFieldEnded() const override { return lastFieldEnded_; }
  void setLastFieldEnded(bool ended) { lastFieldEnded_ = ended; }
  const Account* account() const override {
    return session_.account_ ? &*session_.account_ : nullptr;
  }
  host::ClientSession& session() override { return session_.clientSession_; }

  void replyText(std::string_view text) override {
    firstAnswer(false);
    if (!claim()) return;
    session_.send(
        wire::ReplyText{std::string(text.substr(0, wire::kMaxReplyText))});
  }
  void replyStatus(int16_t status, std::string_view data) override {
    firstAnswer(status == 1);
    if (!claim()) return;
    session_.send(wire::ReplyStatus{
        status, std::string(data.substr(0, wire::kMaxReplyData))});
  }
  void reject() override {
    firstAnswer(false);
    if (!claim()) return;
    session_.send(wire::ReplyRefused{});
  }
  void acceptUpload(const std::filesystem::path& target) override {
    accepted_ = target;
  }
  int transferOutcome() const override { return session_.transferOutcome_; }

  bool answered() const { return answered_; }
  const std::optional<std::filesystem::path>& accepted() const {
    return accepted_;
  }
  // The file an ended upload left under its final name, and the unfinished
  // transfer name that still names it until the module answered. When the
  // module's first answer is a success status, the second name goes at
  // once, before the module's writes that take the file are committed, so
  // a host that dies once they are on disk keeps the file; else both go.
  // A host that dies before the module answered leaves the unfinished name
  // for the next start-up to find.
  // A replaced file kept under `prior` comes back when the module does not
  // take the new one or its writes fail, and goes once they are on disk.
  void watchReceivedFile(const std::filesystem::path& file,
                         const std::string& unfinished,
                         const std::string& prior) {
    received_ = file;
    unfinished_ = unfinished;
    prior_ = prior;
  }
  // After the routine: the watched file goes if the module gave no answer.
  void settleUnanswered() { firstAnswer(false); }

 private:
  void firstAnswer(bool success) {
    if (moduleAnswered_) return;
    moduleAnswered_ = true;
    if (!received_) return;
    if (!success) {
      UploadWriter::settle(*received_, unfinished_, prior_, false);
      return;
    }
    // The unfinished name goes now, before the module's writes are
    // committed: once they are on disk the file must be settled for a
    // start-up, and a host that dies before keeps a file no record names
    // yet rather than a live record without its file.
    UploadWriter::dropUnfinished(*received_, unfinished_);
    // The rest waits for the module's writes that take the file; it runs
    // in the connection's order, so before the answer leaves.
    session_.owner_.afterDurable(
        [received = *received_, prior = prior_](bool durable) {
          UploadWriter::settle(received, std::string(), prior, durable);
        });
  }

  bool claim() {
    if (answered_) return false;
    answered_ = true;
    return true;
  }

  ClientServerSession& session_;
  std::string_view text_;
  std::vector<std::string_view> fields_;
  bool lastFieldEnded_ = true;
  bool answered_;
  bool moduleAnswered_ = false;
  std::optional<std::filesystem::path> received_;
  std::string unfinished_;
  std::string prior_;
  std::optional<std::filesystem::path> accepted_;
};

ClientServerSession::ClientServerSession(
    Owner& owner, const ClientServerLimits& limits, LogonGuard& guard,
    std::function<std::chrono::steady_clock::time_point()> clock,
    std::string address)
    : owner_(owner),
      limits_(limits),
      guard_(guard),
      clock_(std::move(clock)),
      address_(std::move(address)) {}

ClientServerSession::~ClientServerSession() = default;

bool ClientServerSession::banned() const {
  return guard_.banned(address_, clock_());
}

std::string ClientServerSession::bannedText() const {
  const auto left = guard_.banLeft(address_, clock_());
  // Whole minutes, rounded up, so that nobody is told to come back early.
  const auto minutes = std::max<std::int64_t>(
      1, std::chrono::ceil<std::chrono::minutes>(left).count());
  return std::string(kBannedText) + std::to_string(minutes) +
         (minutes == 1 ? " minute" : " minutes");
}

bool ClientServerSession::start() {
  if (banned()) {
    close(wire::Error{bannedText()});
    return false;
  }
  return true;
}

void ClientServerSession::receive(std::string_view bytes) {
  if (phase_ == Phase::closing) return;
  decoder_.feed(bytes);
  pump();
}

void ClientServerSession::resume() { pump(); }

bool ClientServerSession::mayResume(size_t queued) {
  if (!paused_ || queued > limits_.maxQueuedOutput) return false;
  paused_ = false;
  return true;
}

void ClientServerSession::pump() {
  for (;;) {
    if (phase_ == Phase::closing || phase_ == Phase::loginWait ||
        phase_ == Phase::finishing) {
      return;
    }
    if (owner_.queuedBytes() > limits_.maxQueuedOutput) {
      paused_ = true;
      return;
    }
    std::optional<wire::Message> message = decoder_.next();
    if (!message) break;
    // Handled in place, so that a Login's password has this one copy, wiped
    // whatever became of the Login.
    handle(*message);
    if (auto* login = std::get_if<wire::Login>(&*message)) {
      wipeSecret(login->password);
    }
  }
  if (decoder_.failed()) {
    logLine("bad frame from " + address_ + ": " + decoder_.error());
    close(wire::Error{decoder_.error().substr(0, wire::kMaxNoticeText)});
    return;
  }
  owner_.readMore();
}

void ClientServerSession::handle(wire::Message& message) {
  const wire::FrameType type = wire::typeOf(message);
  if (std::holds_alternative<wire::Error>(message)) {
    close(std::nullopt);
    return;
  }
  if (!wire::sentByClient(type)) {
    close(wire::Error{std::string(wire::typeName(type)) +
                      " is not sent by clients"});
    return;
  }
  switch (phase_) {
    case Phase::hello:
      if (auto* hello = std::get_if<wire::Hello>(&message)) {
        if (hello->version < wire::kOldestProtocolVersion ||
            hello->version > wire::kProtocolVersion) {
          close(wire::Error{"unsupported protocol version " +
                            std::to_string(hello->version)});
          return;
        }
        version_ = hello->version;
        send(wire::Hello{hello->version});
        phase_ = Phase::login;
        return;
      }
      close(wire::Error{"Hello expected"});
      return;
    case Phase::login:
      if (auto* login = std::get_if<wire::Login>(&message)) {
        handleLogin(*login);
        return;
      }
      close(wire::Error{"log in first"});
      return;
    case Phase::ready:
    case Phase::uploading:
    case Phase::discarding:
      handleRequest(message);
      return;
    case Phase::loginWait:
    case Phase::finishing:
    case Phase::closing:
      return;
  }
}

void ClientServerSession::handleLogin(wire::Login& login) {
  if (banned()) {
    close(wire::Error{bannedText()});
    return;
  }
  // Frames that arrive while the check runs wait in the decoder (pump does
  // not read past loginWait).
  phase_ = Phase::loginWait;
  checking_ = true;
  owner_.checkLogin(login.userId, std::move(login.password));
}

void ClientServerSession::loginChecked(std::optional<Account> account) {
  checking_ = false;
  if (phase_ != Phase::loginWait) return;
  // Other logins from the address may have got it banned while this one
  // was checked; it is then answered as if it had come after them.
  if (banned()) {
    close(wire::Error{bannedText()});
    return;
  }
  if (account) {
    const bool isOperator = owner_.accessAllowed(&*account);
    if (!owner_.takeSessionPlace(isOperator)) {
      logLine("too many sessions; refused a login from " + address_);
      close(wire::Error{std::string(kBusyText)});
      return;
    }
    account_ = std::move(account);
    phase_ = Phase::ready;
    logLine(address_ + " logged in as " + account_->userId);
    send(wire::LoginOk{});
    owner_.loggedIn(*account_);
    if (phase_ == Phase::ready) pump();
    return;
  }
  refusalBans_ = guard_.recordFailure(address_, clock_());
  owner_.loginFailed();
  if (refusalBans_)
    logLine("address " + address_ + " banned after failed logons");
  owner_.delayRefusal(limits_.failureDelay);
}

void ClientServerSession::refusalDelayed() {
  if (phase_ != Phase::loginWait) return;
  send(wire::LoginRefused{std::string(kLoginRefusedText)});
  if (refusalBans_) {
    close(wire::Error{bannedText()});
    return;
  }
  phase_ = Phase::login;
  pump();
}

void ClientServerSession::handleRequest(wire::Message& message) {
  if (phase_ == Phase::discarding) {
    if (std::holds_alternative<wire::UploadChunk>(message)) return;
    phase_ = Phase::ready;
    if (std::holds_alternative<wire::UploadEnd>(message)) return;
  }
  if (phase_ == Phase::uploading) {
    if (auto* chunk = std::get_if<wire::UploadChunk>(&message)) {
      if (!upload_->write(chunk->bytes)) {
        close(wire::Error{"upload larger than announced"});
      }
    } else if (std::holds_alternative<wire::UploadEnd>(message)) {
      endUpload();
    } else {
      close(wire::Error{"upload in progress"});
    }
    return;
  }
  if (auto* command = std::get_if<wire::Command>(&message)) {
    runCommand(*command);
  } else if (auto* begin = std::get_if<wire::UploadBegin>(&message)) {
    beginUpload(*begin);
  } else if (std::holds_alternative<wire::UploadChunk>(message) ||
             std::holds_alternative<wire::UploadEnd>(message)) {
    close(wire::Error{"no upload in progress"});
  } else {
    close(wire::Error{"already logged in"});
  }
}

std::optional<size_t> ClientServerSession::resolve(std::string_view text,
                                                   std::string* why) {
  // The modules check access too; a user without the operator key never
  // reaches them.
  if (!owner_.accessAllowed(account_ ? &*account_ : nullptr)) {
    *why = wire::kReasonNoOperatorKey;
    return std::nullopt;
  }
  std::optional<std::string> app = applicationOf(text);
  std::optional<size_t> module =
      app ? owner_.findClientApp(*app) : std::nullopt;
  if (!module) *why = wire::kReasonUnknownCommand;
  return module;
}

void ClientServerSession::runCommand(const wire::Command& command) {
  std::string why;
  // The host's own limits, so that a client can check a file before it
  // stores anything that waits for it.
  if (command.text == wire::kLimitsCommand && !command.data) {
    if (!owner_.accessAllowed(account_ ? &*account_ : nullptr)) {
      send(wire::ReplyRefused{wire::kReasonNoOperatorKey});
      return;
    }
    send(wire::ReplyText{std::string(wire::kLimitUploadBytes) + '\t' +
                         std::to_string(limits_.maxUploadBytes) + '\t'});
    return;
  }
  std::optional<size_t> module = resolve(command.text, &why);
  std::vector<std::string_view> fields;
  if (command.data) fields = splitFields(*command.data);
  if (module && fields.size() > limits_.maxFields) {
    why = "more than " + std::to_string(limits_.maxFields) + " fields";
    module.reset();
  }
  if (!module) {
    send(wire::ReplyRefused{why});
    return;
  }
  const ClientRoutine routine = command.data || announcesFile(command.text)
                                    ? ClientRoutine::fieldCommand
                                    : ClientRoutine::command;
  Request request(*this, command.text, std::move(fields), false);
  if (command.data) {
    request.setLastFieldEnded(command.data->empty() ||
                              command.data->back() == '\t');
  }
  owner_.runRoutine(request, *module, routine);
  // An upload accepted outside UploadBegin has no file coming: refused.
  if (!request.answered()) send(wire::ReplyRefused{});
}

void ClientServerSession::beginUpload(const wire::UploadBegin& begin) {
  std::string why;
  std::optional<size_t> module = resolve(begin.text, &why);
  if (!module) {
    send(wire::ReplyRefused{why});
    phase_ = Phase::discarding;
    return;
  }
  Request request(*this, begin.text, {}, false);
  owner_.runRoutine(request, *module, ClientRoutine::fieldCommand);
  if (request.answered() || !request.accepted()) {
    if (!request.answered()) send(wire::ReplyRefused{});
    phase_ = Phase::discarding;
    return;
  }
  const std::filesystem::path target = *request.accepted();
  std::optional<UploadWriter> upload;
  if (begin.totalSize > limits_.maxUploadBytes) {
    logLine("upload of " + std::to_string(begin.totalSize) +
            " bytes refused: over the limit of " +
            std::to_string(limits_.maxUploadBytes));
    why = wire::kReasonUploadLimit + std::to_string(limits_.maxUploadBytes) +
          " bytes";
  } else {
    auto opened = UploadWriter::open(target, begin.totalSize);
    if (opened) {
      upload = std::move(opened.value());
    } else {
      why = opened.status().message();
    }
  }
  if (!upload) {
    send(wire::ReplyRefused{why});
    phase_ = Phase::discarding;
    transferOutcome_ = 0;
    runUploadDone(*module, false);
    return;
  }
  upload_ = std::move(upload);
  uploadModule_ = *module;
  phase_ = Phase::uploading;
}

// A whole upload's file is synced and renamed into place away from the
// loop; the session reads no further frame meanwhile (the client waits for
// the answer anyway), and the module's upload-done routine, with the
// answer, follows when that is over. Should the connection be lost
// meanwhile, the routine still runs (without an answer), as it does for an
// upload cut off halfway, so the module learns what became of the file.
void ClientServerSession::endUpload() {
  auto upload = std::make_shared<UploadWriter>(std::move(*upload_));
  upload_.reset();
  if (!upload->whole()) {
    phase_ = Phase::ready;
    transferOutcome_ = upload->finish() ? 1 : 0;
    runUploadDone(uploadModule_, true);
    return;
  }
  phase_ = Phase::finishing;
  owner_.finishUpload(std::move(upload));
}

void ClientServerSession::uploadFinished(std::shared_ptr<UploadWriter> upload,
                                         bool inPlace) {
  transferOutcome_ = inPlace ? 1 : 0;
  const bool answer = phase_ == Phase::finishing;
  if (answer) phase_ = Phase::ready;
  // A received file the module did not take must not wait under its final
  // name for a mailing that later gets that identifier.
  runUploadDone(uploadModule_, answer, inPlace ? upload.get() : nullptr);
  if (answer && phase_ == Phase::ready) pump();
}

void ClientServerSession::runUploadDone(size_t module, bool answer,
                                        const UploadWriter* received) {
  const bool silent = !answer || lost_ || phase_ == Phase::closing;
  Request request(*this, "", {}, silent);
  if (received != nullptr) {
    request.watchReceivedFile(received->target(), received->temporaryName(),
                              received->priorName());
  }
  owner_.runRoutine(request, module, ClientRoutine::uploadDone);
  request.settleUnanswered();
  if (!request.answered()) send(wire::ReplyStatus{0, ""});
}

void ClientServerSession::abandon() {
  if (!upload_) return;
  UploadWriter upload = std::move(*upload_);
  upload_.reset();
  upload.discard();
  transferOutcome_ = 0;
  runUploadDone(uploadModule_, false);
}

void ClientServerSession::timeUp() {
  if (phase_ == Phase::closing) return;
  timedOut_ = !account_;
  close(wire::Error{account_ ? std::string("idle timeout")
                             : std::string(kLoginTimeText)});
}

void ClientServerSession::send(const wire::Message& message, bool pastGate) {
  if (lost_) return;
  // Clients of the first version know refusals without a reason only.
  const auto* refused = std::get_if<wire::ReplyRefused>(&message);
  std::optional<wire::Bytes> frame = refused != nullptr && version_ < 2
                                         ? wire::encode(wire::ReplyRefused{})
                                         : wire::encode(message);
  if (!frame) {
    logLine(std::string("cannot send ") +
            wire::typeName(wire::typeOf(message)) + ": " +
            wire::checkMessage(message));
    return;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(frame->data()),
                               frame->size());
  if (pastGate) {
    owner_.sendPastGate(bytes);
  } else {
    owner_.sendFrame(bytes);
  }
}

void ClientServerSession::close(std::optional<wire::Message> last) {
  closeWith(std::move(last), false);
}

void ClientServerSession::withheld() {
  closeWith(wire::Error{std::string(kNotStoredText)}, true);
}

void ClientServerSession::closeWith(std::optional<wire::Message> last,
                                    bool pastGate) {
  if (phase_ == Phase::closing) return;
  phase_ = Phase::closing;
  if (const auto* error = last ? std::get_if<wire::Error>(&*last) : nullptr) {
    logLine("closed the connection from " + address_ + ": " + error->text);
  }
  if (last) send(*last, pastGate);
  owner_.closed();
}

bool ClientServerSession::lost() {
  lost_ = true;
  if (phase_ == Phase::closing) return false;
  logLine(address_ + " hung up");
  phase_ = Phase::closing;
  return true;
}

std::string ClientServerSession::doing() const {
  switch (phase_) {
    case Phase::ready:
      return "client";
    case Phase::uploading:
    case Phase::finishing:
    case Phase::discarding:
      return "transfer";
    case Phase::closing:
      return "closing";
    default:
      return "logon";
  }
}

}  // namespace bbs
