#include "bbshost/ssh/ssh_service.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "bbshost/access/access_slots.h"
#include "bbshost/audit/audit_trail.h"
#include "bbshost/programs/caller_line.h"
#include "bbshost/bbs/caller_session.h"
#include "bbshost/config/config_file.h"
#include "bbshost/access/logon_guard.h"
#include "bbshost/net/listen_address.h"
#include "bbshost/net/service_skeleton.h"
#include "bbshost/net/tcp_listener.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/host.h"
#include "bbshost/ssh/ssh_line.h"
#include "bbshost/store/accounts.h"
#include "bbshost/terminal/charset.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

using asio::ip::tcp;

constexpr int kAuthMethods =
    SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE;
constexpr size_t kMaxTerminalType = 40;
constexpr int kMaxWindow = 1000;
constexpr const char* kLogonTimeUp = "did not log on in time";
constexpr const char* kWrongPassword = "Invalid user-id or password. ";
constexpr const char* kTooManyTries = "Too many attempts; goodbye.";

// Fields of the client's queued requests. libssh marks these accessors
// deprecated in favour of callbacks that must answer before they return,
// which would hold the loop while a password is hashed; the requests are
// taken from libssh's queue instead and answered when their answer is
// known.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const char* requestPassword(ssh_message m) {
  return ssh_message_auth_password(m);
}
const char* requestTerminal(ssh_message m) {
  return ssh_message_channel_request_pty_term(m);
}
int requestWidth(ssh_message m) {
  return ssh_message_channel_request_pty_width(m);
}
int requestHeight(ssh_message m) {
  return ssh_message_channel_request_pty_height(m);
}
#pragma GCC diagnostic pop

// Closes a connection after its last words have been written: the write
// side first, then what the client still sends is read and dropped until
// it closes too or `most` has passed. A plain close with the client's
// bytes unread would reset the connection, and a client may then lose
// those last words before it has read them.
void closeAfterLastWords(asio::io_context& io, int fd,
                         std::chrono::milliseconds most) {
  struct Closing : std::enable_shared_from_this<Closing> {
    Closing(asio::io_context& io, int fd) : socket(io, fd), timer(io) {}
    void drain() {
      socket.async_read_some(
          asio::buffer(buffer),
          [self = shared_from_this()](const std::error_code& error, size_t) {
            if (!error) {
              self->drain();
              return;
            }
            std::error_code ignored;
            self->timer.cancel();
            self->socket.close(ignored);
          });
    }
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    char buffer[512];
  };
  auto closing = std::make_shared<Closing>(io, fd);
  ::shutdown(fd, SHUT_WR);
  closing->timer.expires_after(most);
  closing->timer.async_wait([closing](const std::error_code& error) {
    std::error_code ignored;
    if (!error) closing->socket.close(ignored);
  });
  closing->drain();
}

// A window size from the client, bounded; the old value when it gives none.
int windowSide(int given, int old) {
  return given > 0 ? std::min(given, kMaxWindow) : old;
}

}  // namespace

Result<SshOptions> SshOptions::fromConfig(const ConfigFile& config,
                                          const HostSettings& settings) {
  SshOptions o;
  auto terminal = TerminalOptions::fromConfig(config, settings);
  if (!terminal) return terminal.status();
  o.terminal = std::move(terminal.value());
  o.listen = config.getString("host", "ssh_listen", o.listen);
  if (!listenTurnedOff(o.listen)) {
    auto listen = parseListenAddress(o.listen);
    if (!listen) {
      return Status::error(config.source() + ": " + listen.status().message());
    }
  }
  o.hostKey = config.getString("host", "ssh_host_key", kSshHostKeyFile);
  return o;
}

class SshConnection;

struct SshService::Impl {
  explicit Impl(SshOptions o)
      : options(std::move(o)),
        skeleton(options.terminal.serviceSettings(),
                 [this](const std::string& text) { log(text); }) {}
  ~Impl() {
    if (bind != nullptr) ssh_bind_free(bind);
  }

  void log(const std::string& text) const {
    if (options.terminal.log) {
      options.terminal.log(text);
    } else {
      logLine(levelOf(text), "ssh: " + text);
    }
  }
  void admit(tcp::socket socket,
             const ServiceSkeleton<SshConnection>::Arrival& arrival);
  // Tells a client turned away at the door why, in a line before the
  // protocol's own (which a client shows or skips), then closes.
  void refuse(tcp::socket socket, const std::string& address, const char* why,
              std::string text);
  void remove(uint64_t id, const std::string& address);

  SshOptions options;
  Host* host = nullptr;
  ssh_bind bind = nullptr;
  ServiceSkeleton<SshConnection> skeleton;
  // The skeleton's, by their short names.
  AccessSlots& slots = skeleton.slots();
  std::shared_ptr<LogonGuard> guard = skeleton.guard();
};

// One SSH connection: libssh's session on the socket, driven from the loop.
class SshConnection final : public std::enable_shared_from_this<SshConnection>,
                            public CallerLine {
 public:
  SshConnection(SshService::Impl& service, uint64_t id, std::string address)
      : service_(service),
        id_(id),
        address_(std::move(address)),
        watch_(service.host->io()),
        timer_(service.host->io()),
        delay_(service.host->io()),
        line_([this](std::string_view bytes) { output(bytes); },
              [this](std::string text) { lineTyped(std::move(text)); },
              service.options.terminal.maxLine) {
    line_.setKeyHandler([this](const Key& key) { keyTyped(key); });
    line_.setBinaryHandler(
        [this](std::string_view bytes) { binaryReceived(bytes); });
  }

  ~SshConnection() override { release(); }

  // Takes the accepted socket; false when libssh cannot take it.
  bool start(tcp::socket socket) {
    session_ = ssh_new();
    if (session_ == nullptr) return false;
    const int fd = socket.release();
    const int watched = ::dup(fd);
    if (watched < 0 ||
        ssh_bind_accept_fd(service_.bind, session_, fd) != SSH_OK) {
      if (watched >= 0) ::close(watched);
      service_.log("cannot take a connection from " + address_ + ": " +
                   ssh_get_error(session_));
      return false;
    }
    std::error_code error;
    watch_.assign(watched, error);
    if (error) return false;

    // No server or message callbacks: libssh queues the client's requests
    // (handleRequests takes them), so that a password request can wait for
    // its check on the password workers and be answered then.
    ssh_set_auth_methods(session_, kAuthMethods);
    ssh_set_blocking(session_, 0);

    ssh_callbacks_init(&channelCallbacks_);
    channelCallbacks_.userdata = this;
    channelCallbacks_.channel_data_function = &SshConnection::onData;
    channelCallbacks_.channel_eof_function = &SshConnection::onEof;
    channelCallbacks_.channel_close_function = &SshConnection::onEof;

    armTimer(service_.options.terminal.logonTimeout, kLogonTimeUp);
    pump();
    return true;
  }

  // Whether the client's password is being checked, or has been found
  // right (the client is about to open its session).
  bool checkingPassword() const {
    return kbdintState_ == Kbdint::checking || passwordRequest_ != nullptr ||
           account_.has_value();
  }

  // Ends the connection now.
  void finish() {
    if (finished_) return;
    finished_ = true;
    leaveSlots();
    caller_.reset();
    timer_.cancel();
    delay_.cancel();
    release();
    service_.remove(id_, address_);
  }

  SessionView view() const {
    SessionView v;
    v.id = "ssh-" + std::to_string(id_);
    v.service = "ssh";
    v.address = address_;
    v.since = since_;
    v.lastInput = lastInput_;
    v.doing = "logon";
    if (caller_ != nullptr) {
      v.user = caller_->userId();
      v.doing = caller_->activity(&v.module);
    }
    if (finished_ || hangingUp_ || ending_) v.doing = "closing";
    return v;
  }

  // The operator ends the session: the caller is told why, then hung up on.
  bool kick(const std::string& why) {
    if (finished_ || hangingUp_ || ending_) return false;
    service_.log(address_ + " logged off by the operator: " + why);
    if (caller_ == nullptr) {
      endSoon();
      return true;
    }
    write("\n\nThe operator has logged you off: " + why + "\n");
    hangUp();
    return true;
  }

  // A newer caller needs this one's place (it has not logged on yet).
  void makeRoom() {
    if (finished_ || hangingUp_) return;
    service_.log(address_ + " had not logged on; closed to make room");
    if (caller_ == nullptr) {
      // Still authenticating: there is no channel to tell it on.
      endSoon();
      return;
    }
    write("\nToo many callers are waiting to log on; please call again.\n");
    hangUp();
  }

  // --- CallerLine ---
  void write(std::string_view text) override {
    if (!finished_) line_.write(text);
  }
  void writeBinary(std::string_view bytes) override {
    if (!finished_) line_.writeBinary(bytes);
  }
  void setPasswordMode(bool on) override { line_.setPasswordMode(on); }
  void setInputMode(InputMode mode) override {
    if (!finished_) line_.setInputMode(mode);
  }
  TerminalInfo terminal() const override {
    // Without a pty the client shows no cursor movement of its own.
    return {pty_ && line_.colour(), true, width_, height_};
  }
  Charset charset() const override { return line_.charset(); }
  void setCharset(Charset charset) override {
    if (!finished_) line_.setCharset(charset);
  }
  void hangUp() override {
    if (hangingUp_ || finished_) return;
    hangingUp_ = true;
    leaveSlots();
    // Called from inside the caller's or the host's code: the channel is
    // closed from the loop once what was said is on its way.
    asio::post(service_.host->io(), [self = shared_from_this()] {
      if (self->finished_) return;
      self->armTimer(self->service_.options.terminal.lingerTime, nullptr);
      self->pump();
    });
  }

 private:
  enum class Phase { keyExchange, session };

  // A closing connection holds no place; one that never logged on costs
  // its network penalty time.
  void leaveSlots() {
    service_.slots.leave(id_, AccessSlots::Clock::now(),
                         timedOut_ ? AccessSlots::Ending::timedOut
                                   : AccessSlots::Ending::noLogon);
  }

  void release() {
    if (passwordRequest_ != nullptr) {
      ssh_message_free(passwordRequest_);
      passwordRequest_ = nullptr;
    }
    if (channel_ != nullptr) {
      ssh_remove_channel_callbacks(channel_, &channelCallbacks_);
      channel_ = nullptr;  // freed with the session
    }
    if (event_ != nullptr) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
    std::error_code ignored;
    if (turnedAway_ && watch_.is_open()) {
      // The disconnect says why: it must not be lost to a reset.
      watch_.cancel(ignored);
      closeAfterLastWords(service_.host->io(), watch_.release(),
                          service_.options.terminal.lingerTime);
    } else if (watch_.is_open()) {
      watch_.close(ignored);
    }
  }

  // Lets libssh do what the socket allows, then waits for more.
  void pump() {
    if (finished_ || session_ == nullptr || delayed_) return;
    auto self = shared_from_this();  // callbacks may finish the connection
    if (phase_ == Phase::keyExchange) {
      const int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_AGAIN) {
        arm();
        return;
      }
      if (rc != SSH_OK) {
        service_.log("key exchange with " + address_ +
                     " failed: " + ssh_get_error(session_));
        finish();
        return;
      }
      phase_ = Phase::session;
      event_ = ssh_event_new();
      if (event_ == nullptr ||
          ssh_event_add_session(event_, session_) != SSH_OK) {
        finish();
        return;
      }
    }
    if (ssh_event_dopoll(event_, 0) == SSH_ERROR) {
      finish();
      return;
    }
    if (finished_) return;
    handleRequests();
    if (finished_) return;
    flushOutput();
    if (finished_) return;
    if (!ssh_is_connected(session_)) {
      finish();
      return;
    }
    if (hangingUp_ && outbox_.empty() && !channelClosed_) {
      // The client answers the close and disconnects itself; a client
      // that does not is cut off when the linger time is up.
      closeChannel();
      if (channel_ == nullptr) {
        finish();
        return;
      }
    }
    arm();
  }

  bool writePending() const {
    return session_ != nullptr &&
           (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
  }

  void arm() {
    if (finished_ || delayed_) return;
    if (!waitingRead_) {
      waitingRead_ = true;
      watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this()](const std::error_code& e) {
                          self->waitingRead_ = false;
                          if (self->finished_) return;
                          if (e) {
                            self->finish();
                            return;
                          }
                          self->pump();
                        });
    }
    if ((writePending() || !outbox_.empty()) && !waitingWrite_) {
      waitingWrite_ = true;
      watch_.async_wait(asio::posix::stream_descriptor::wait_write,
                        [self = shared_from_this()](const std::error_code& e) {
                          self->waitingWrite_ = false;
                          if (self->finished_ || e) return;
                          self->pump();
                        });
    }
  }

  void armTimer(std::chrono::milliseconds after, const char* why) {
    timer_.expires_after(after);
    timer_.async_wait(
        [self = shared_from_this(), why](const std::error_code& error) {
          if (error || self->finished_) return;
          if (why != nullptr)
            self->service_.log(self->address_ + " " + why + "; closed");
          self->timedOut_ = why == kLogonTimeUp;
          self->finish();
        });
  }

  void closeChannel() {
    channelClosed_ = true;
    if (channel_ == nullptr) return;
    ssh_channel_request_send_exit_status(channel_, 0);
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
  }

  // Output for the caller; what the channel's window cannot take yet waits.
  void output(std::string_view bytes) {
    if (finished_ || overflowed_) return;
    if (outbox_.size() + bytes.size() >
        service_.options.terminal.maxQueuedOutput) {
      overflowed_ = true;
      outbox_.clear();
      service_.log("output to " + address_ + " not read; closed");
      hangUp();
      return;
    }
    outbox_.append(bytes.data(), bytes.size());
    if (!inCallback_) {
      flushOutput();
      arm();
    }
  }

  void flushOutput() {
    if (channel_ == nullptr || outbox_.empty() || finished_) return;
    const uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0) return;
    const size_t length = std::min<size_t>(outbox_.size(), window);
    const int written = ssh_channel_write(channel_, outbox_.data(),
                                          static_cast<uint32_t>(length));
    if (written == SSH_ERROR) {
      finish();
      return;
    }
    if (written > 0) outbox_.erase(0, static_cast<size_t>(written));
  }

  void lineTyped(std::string text) {
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    caller_->line(std::move(text));
    stillThere();
  }
  void keyTyped(const Key& key) {
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    caller_->key(key);
    stillThere();
  }
  void binaryReceived(std::string_view bytes) {
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    caller_->binary(bytes);
    stillThere();
  }
  void stillThere() {
    if (!finished_ && !hangingUp_ && caller_ != nullptr) {
      armTimer(service_.options.terminal.idleTimeout, "idle too long");
    }
  }

  // After a wrong password nothing more is read from the client for the
  // failure delay, so the next try is checked only once it is over.
  void holdBack() {
    const auto delay = service_.options.terminal.caller.failureDelay;
    if (delay.count() <= 0) return;
    delayed_ = true;
    holdingBack_ = true;
    delay_.expires_after(delay);
    delay_.async_wait([self = shared_from_this()](const std::error_code& e) {
      if (e || self->finished_) return;
      self->holdingBack_ = false;
      self->delayed_ = false;
      self->pump();
    });
  }

  // --- Authentication ---
  // Ends the connection from the loop, not inside libssh's call; until then
  // no authentication succeeds (libssh may take the client's next request
  // in the same poll).
  void endSoon() {
    ending_ = true;
    leaveSlots();
    asio::post(service_.host->io(),
               [self = shared_from_this()] { self->finish(); });
  }

  // Turns the client away with a reason: it goes out as the reason of the
  // disconnect that ends the connection, which clients show (OpenSSH:
  // "Received disconnect from ...: <why>"); a line before the version or
  // a failure reply would be skipped, or followed by one more prompt.
  // Nothing is answered to the client's requests meanwhile.
  void turnAway(const std::string& why) {
    if (ending_) return;
    if (session_ != nullptr) {
      ssh_session_set_disconnect_message(session_, why.c_str());
    }
    turnedAway_ = true;
    endSoon();
  }

  // How long the address's ban lasts, in whole minutes rounded up, so that
  // nobody is told to come back early.
  std::string bannedText() const {
    const auto left =
        service_.guard->banLeft(address_, LogonGuard::Clock::now());
    const auto minutes = std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::minutes>(left).count());
    return "Too many failed logons from your address; try again in " +
           std::to_string(minutes) + (minutes == 1 ? " minute." : " minutes.");
  }

  // True, and the client told why and for how long, when the address is
  // banned.
  bool turnAwayIfBanned() {
    if (ending_) return true;
    if (!service_.guard->banned(address_, LogonGuard::Clock::now())) {
      return false;
    }
    service_.log(address_ + " is banned; told so and closed");
    turnAway(bannedText());
    return true;
  }

  // The "password" method: the request is kept, and nothing more is read,
  // while the password workers check it; the verdict answers it.
  void startPasswordCheck(ssh_message request) {
    passwordRequest_ = request;
    delayed_ = true;
    const std::string userId = boundedUser(ssh_message_auth_user(request));
    std::string secret = boundedSecret(requestPassword(request));
    std::weak_ptr<SshConnection> weak = shared_from_this();
    service_.host->checkPassword(userId, std::move(secret),
                                 [weak, userId](Result<bool> verified) {
                                   auto self = weak.lock();
                                   if (self == nullptr || self->finished_)
                                     return;
                                   self->passwordChecked(userId, verified);
                                 });
  }

  void passwordChecked(const std::string& userId,
                       const Result<bool>& verified) {
    ssh_message request = passwordRequest_;
    passwordRequest_ = nullptr;
    // Others from the address may have got it banned meanwhile.
    const bool ok = !turnAwayIfBanned() && logonVerdict(userId, verified);
    if (ok) {
      ssh_message_auth_reply_success(request, 0);
    } else if (!ending_) {
      ssh_message_auth_set_methods(request, kAuthMethods);
      ssh_message_reply_default(request);
    }
    ssh_message_free(request);
    // A wrong password holds the connection for the failure delay
    // (holdBack); reading goes on once it is over.
    if (finished_ || holdingBack_) return;
    delayed_ = false;
    pump();
  }

  static std::string boundedUser(const char* user) {
    return std::string(user != nullptr ? user : "",
                       user != nullptr ? strnlen(user, 64) : 0);
  }
  static std::string boundedSecret(const char* password) {
    return std::string(password != nullptr ? password : "",
                       password != nullptr ? strnlen(password, 256) : 0);
  }

  // Keyboard-interactive: the password is checked on the host's password
  // workers. The client is sent a round without prompts, which it answers
  // at once; that answer is read only once the verdict is in, and gets it.
  void startKbdintCheck(const std::string& userId, const char* password) {
    kbdintState_ = Kbdint::checking;
    delayed_ = true;  // nothing more is read until the verdict
    std::string secret = boundedSecret(password);
    std::weak_ptr<SshConnection> weak = shared_from_this();
    service_.host->checkPassword(
        userId, std::move(secret), [weak, userId](Result<bool> verified) {
          auto self = weak.lock();
          if (self == nullptr || self->finished_) return;
          // Others from the address may have got it banned meanwhile.
          const bool banned = self->turnAwayIfBanned();
          self->kbdintOk_ = !banned && self->logonVerdict(userId, verified);
          self->kbdintState_ = Kbdint::decided;
          if (self->finished_) return;
          // A wrong password keeps the connection held for the delay
          // (holdBack); the verdict is answered once it is over.
          if (!self->holdingBack_) {
            self->delayed_ = false;
            self->pump();
          }
        });
  }

  // What a checked password leads to: true for a good one (the account is
  // taken); else the failure is counted, audited, and may end the
  // connection or hold it back for the failure delay.
  bool logonVerdict(const std::string& userId, const Result<bool>& verified) {
    const auto now = LogonGuard::Clock::now();
    Host& host = *service_.host;
    if (verified && verified.value()) {
      auto found = host.accounts().find(userId);
      if (found && found->has_value()) {
        account_ = found->value();
        return true;
      }
    }
    if (!verified) {
      service_.log("cannot check a logon: " + verified.status().message());
      return false;
    }
    const bool nowBanned = service_.guard->recordFailure(address_, now);
    service_.slots.failedLogon(address_, now);
    Status audited = host.audit().add("Logon failed", "from " + address_, -1);
    if (!audited) service_.log("audit: " + audited.message());
    service_.log("failed logon from " + address_);
    if (nowBanned) {
      service_.log(address_ + " banned after repeated failed logons");
      turnAway(kWrongPassword + bannedText());
    } else if (++failures_ >=
               service_.options.terminal.caller.attemptsPerConnection) {
      // As at the telnet prompt: a few tries per connection, then hang up.
      turnAway(std::string(kWrongPassword) + kTooManyTries);
    } else {
      holdBack();
    }
    return false;
  }

  // The client's requests that libssh queued: authentication, the session
  // channel; anything else gets libssh's default answer (a refusal, or the
  // acceptance of the authentication service).
  void handleRequests() {
    while (!finished_ && !delayed_ && session_ != nullptr) {
      ssh_message message = ssh_message_get(session_);
      if (message == nullptr) return;
      bool kept = false;
      switch (ssh_message_type(message)) {
        case SSH_REQUEST_AUTH:
          kept = authRequest(message);
          break;
        case SSH_REQUEST_CHANNEL_OPEN:
          channelOpenRequest(message);
          break;
        case SSH_REQUEST_CHANNEL:
          channelRequest(message);
          break;
        default:
          ssh_message_reply_default(message);
          break;
      }
      if (!kept) ssh_message_free(message);
    }
  }

  // One authentication request; true when the request is kept to be
  // answered later.
  bool authRequest(ssh_message message) {
    // A connection being turned away answers nothing more: its disconnect
    // says why.
    if (turnAwayIfBanned()) return false;
    if (ssh_message_subtype(message) == SSH_AUTH_METHOD_PASSWORD) {
      kbdintState_ = Kbdint::none;
      startPasswordCheck(message);
      return true;
    }
    kbdintRequest(message);
    return false;
  }

  // Keyboard-interactive (and the "none" method, which gets the methods).
  void kbdintRequest(ssh_message message) {
    const bool interactive =
        ssh_message_subtype(message) == SSH_AUTH_METHOD_INTERACTIVE;
    // Any other request forgets a verdict not yet answered.
    if (!interactive || !ssh_message_auth_kbdint_is_response(message)) {
      kbdintState_ = Kbdint::none;
    }
    if (!interactive) {
      ssh_message_auth_set_methods(message, kAuthMethods);
      ssh_message_reply_default(message);
      return;
    }
    if (!ssh_message_auth_kbdint_is_response(message)) {
      // The response that follows does not name the user again.
      promptedUser_ = boundedUser(ssh_message_auth_user(message));
      const char* prompts[] = {"Password: "};
      char echo[] = {0};
      ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
      return;
    }
    bool ok = false;
    if (kbdintState_ == Kbdint::decided) {
      // The answer to the round without prompts: the verdict goes out.
      kbdintState_ = Kbdint::none;
      ok = kbdintOk_ && ssh_userauth_kbdint_getnanswers(session_) == 0;
    } else if (kbdintState_ == Kbdint::none &&
               ssh_userauth_kbdint_getnanswers(session_) == 1) {
      startKbdintCheck(promptedUser_,
                       ssh_userauth_kbdint_getanswer(session_, 0));
      ssh_message_auth_interactive_request(message, "", "", 0, nullptr,
                                           nullptr);
      return;
    }
    // Refused, as is a response while a check runs (nothing is read then).
    if (ok) {
      ssh_message_auth_reply_success(message, 0);
    } else {
      ssh_message_auth_set_methods(message, kAuthMethods);
      ssh_message_reply_default(message);
    }
  }

  // --- Channel ---
  // The one session channel, once the client has logged on.
  void channelOpenRequest(ssh_message message) {
    if (!account_ || channel_ != nullptr ||
        ssh_message_subtype(message) != SSH_CHANNEL_SESSION) {
      ssh_message_reply_default(message);
      return;
    }
    channel_ = ssh_message_channel_request_open_reply_accept(message);
    if (channel_ != nullptr) {
      ssh_set_channel_callbacks(channel_, &channelCallbacks_);
    }
  }

  // A request on the session channel: the pty (the terminal's type and
  // size), its window changes and the shell; exec and the others are
  // refused.
  void channelRequest(ssh_message message) {
    ssh_channel channel = ssh_message_channel_request_channel(message);
    if (channel_ == nullptr || channel != channel_) {
      ssh_message_reply_default(message);
      return;
    }
    int refused = 1;
    switch (ssh_message_subtype(message)) {
      case SSH_CHANNEL_REQUEST_PTY:
        refused =
            onPty(session_, channel, requestTerminal(message),
                  requestWidth(message), requestHeight(message), 0, 0, this);
        break;
      case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
        refused = onWindowChange(session_, channel, requestWidth(message),
                                 requestHeight(message), 0, 0, this);
        break;
      case SSH_CHANNEL_REQUEST_SHELL:
        refused = onShell(session_, channel, this);
        break;
      default:
        break;
    }
    if (refused == 0) {
      ssh_message_channel_request_reply_success(message);
    } else {
      ssh_message_reply_default(message);
    }
  }

  static int onPty(ssh_session, ssh_channel, const char* term, int width,
                   int height, int, int, void* self) {
    auto* c = static_cast<SshConnection*>(self);
    c->terminalType_.assign(
        term != nullptr ? term : "",
        term != nullptr ? strnlen(term, kMaxTerminalType) : 0);
    c->width_ = windowSide(width, c->width_);
    c->height_ = windowSide(height, c->height_);
    c->pty_ = true;
    c->line_.setColour(colourTerminal(c->terminalType_));
    c->line_.setCharset(charsetForTerminal(c->terminalType_));
    return 0;
  }

  static int onWindowChange(ssh_session, ssh_channel, int width, int height,
                            int, int, void* self) {
    auto* c = static_cast<SshConnection*>(self);
    const int w = windowSide(width, c->width_);
    const int h = windowSide(height, c->height_);
    if (w == c->width_ && h == c->height_) return 0;
    c->width_ = w;
    c->height_ = h;
    if (c->caller_ != nullptr && !c->hangingUp_) {
      c->inCallback_ = true;
      c->caller_->resize();
      c->inCallback_ = false;
    }
    return 0;
  }

  static int onShell(ssh_session, ssh_channel, void* self) {
    auto* c = static_cast<SshConnection*>(self);
    if (c->caller_ != nullptr || !c->account_) return 1;
    c->service_.log(c->address_ + " over SSH, terminal " +
                    (c->terminalType_.empty() ? "none" : c->terminalType_) +
                    " " + std::to_string(c->width_) + "x" +
                    std::to_string(c->height_));
    // Without a pty the client's own terminal shows what is typed.
    if (!c->pty_) c->line_.setHostEchoes(false);
    c->startCaller();
    return 0;
  }

  void startCaller() {
    CallerOptions options = service_.options.terminal.caller;
    if (!options.log) {
      options.log = [&service = service_](const std::string& text) {
        service.log(text);
      };
    }
    options.admit = [&service = service_,
                     id = id_](const Account& account) -> std::string {
      return AccessSlots::refusalText(
          service.slots.logOn(id, service.host->clientAccessAllowed(&account)));
    };
    caller_ = std::make_unique<CallerSession>(
        *service_.host, *this, *service_.guard, address_, std::move(options));
    armTimer(service_.options.terminal.idleTimeout, "idle too long");
    // Inside libssh's callback: output is written after it returns.
    inCallback_ = true;
    caller_->startLoggedOn(*account_);
    inCallback_ = false;
  }

  static int onData(ssh_session, ssh_channel, void* data, uint32_t length,
                    int isStderr, void* self) {
    auto* c = static_cast<SshConnection*>(self);
    if (isStderr || c->caller_ == nullptr) return static_cast<int>(length);
    c->inCallback_ = true;
    c->lastInput_ = std::chrono::steady_clock::now();
    c->line_.receive(std::string_view(static_cast<const char*>(data), length));
    c->inCallback_ = false;
    return static_cast<int>(length);
  }

  static void onEof(ssh_session, ssh_channel, void* self) {
    auto* c = static_cast<SshConnection*>(self);
    c->hangUp();
  }

  SshService::Impl& service_;
  uint64_t id_;
  std::string address_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct channelCallbacks_{};
  asio::posix::stream_descriptor watch_;
  asio::steady_timer timer_;
  asio::steady_timer delay_;  // after a wrong password
  SshLine line_;
  std::unique_ptr<CallerSession> caller_;
  std::optional<Account> account_;
  std::chrono::system_clock::time_point since_ =
      std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point lastInput_ =
      std::chrono::steady_clock::now();
  std::string promptedUser_;  // keyboard-interactive, until its response
  // A "password" request kept while its password is checked.
  ssh_message passwordRequest_ = nullptr;
  std::string terminalType_;
  int width_ = 80, height_ = 24;
  bool pty_ = false;
  bool delayed_ = false;      // nothing is read from the client meanwhile
  bool holdingBack_ = false;  // ... for the failure delay
  bool ending_ = false;       // finish() is posted: nothing more succeeds
  bool turnedAway_ = false;   // ... and the disconnect tells why
  // Keyboard-interactive: a password being checked, then its verdict, which
  // answers the client's next response.
  enum class Kbdint { none, checking, decided };
  Kbdint kbdintState_ = Kbdint::none;
  bool kbdintOk_ = false;
  std::string outbox_;
  Phase phase_ = Phase::keyExchange;
  bool waitingRead_ = false, waitingWrite_ = false;
  bool inCallback_ = false;
  bool hangingUp_ = false, finished_ = false, overflowed_ = false;
  bool channelClosed_ = false;
  int failures_ = 0;
  bool timedOut_ = false;  // cut off at the logon deadline
};

void SshService::Impl::admit(
    tcp::socket socket, const ServiceSkeleton<SshConnection>::Arrival& arrival) {
  auto connection =
      std::make_shared<SshConnection>(*this, arrival.id, arrival.address);
  skeleton.add(arrival.id, connection);
  skeleton.makeRoom(arrival.closing);
  log("connection from " + arrival.address);
  if (!connection->start(std::move(socket))) connection->finish();
}

void SshService::Impl::refuse(tcp::socket socket, const std::string& address,
                              const char* why, std::string text) {
  log("connection from " + address + " refused: " + why);
  if (!text.empty() && text.back() == '\n') text.insert(text.size() - 1, "\r");
  sendAndClose(std::move(socket), std::move(text));
}

void SshService::Impl::remove(uint64_t id, const std::string& address) {
  std::shared_ptr<SshConnection> keep = skeleton.remove(id);
  if (keep == nullptr) return;
  log("session from " + address + " ended");
  // The connection may be inside its own call: it goes from the loop.
  asio::post(host->io(), [keep] {});
}

SshService::SshService(SshOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

SshService::~SshService() { stop(); }

Status SshService::start(Host& host) {
  Impl& m = *impl_;
  if (m.skeleton.running()) {
    return Status::error("the SSH service is already running");
  }
  auto listen = parseListenAddress(m.options.listen);
  if (!listen) return listen.status();
  const std::filesystem::path key = host.paths().root() / m.options.hostKey;
  ssh_key hostKey = nullptr;
  if (ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr,
                                  &hostKey) != SSH_OK) {
    return Status::error("ssh: cannot load the host key " + key.string());
  }
  m.bind = ssh_bind_new();
  if (m.bind == nullptr ||
      ssh_bind_options_set(m.bind, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey) !=
          SSH_OK) {
    ssh_key_free(hostKey);
    return Status::error("ssh: cannot use the host key " + key.string());
  }
  m.host = &host;
  using Skeleton = ServiceSkeleton<SshConnection>;
  Skeleton::Hooks hooks;
  // A banned address is let in as far as the key exchange, to be told why
  // and for how long at its first authentication request.
  hooks.screen = [](tcp::socket&, const std::string&) { return true; };
  hooks.refuse = [&m](tcp::socket socket, const std::string& address,
                      Skeleton::Refusal refusal) {
    if (refusal == Skeleton::Refusal::penalty) {
      m.refuse(std::move(socket), address, "its network is under penalty",
               AccessSlots::turnedAwayText());
    } else {
      m.refuse(std::move(socket), address, "no waiting place free",
               "Too many callers are waiting to log on; please call again.\n");
    }
  };
  hooks.admit = [&m](tcp::socket socket, const Skeleton::Arrival& arrival) {
    m.admit(std::move(socket), arrival);
  };
  Status listening = m.skeleton.start(host.io(), listen.value(), hooks);
  if (!listening) return Status::error("ssh: " + listening.message());
  return Status::ok();
}

void SshService::stop() {
  impl_->skeleton.stop(
      [](const std::shared_ptr<SshConnection>& c) { c->finish(); });
}

uint16_t SshService::port() const { return impl_->skeleton.port(); }

std::string SshService::listeningOn() const {
  return impl_->skeleton.listeningOn("ssh");
}

size_t SshService::sessionCount() const {
  return impl_->skeleton.connections().size();
}

std::vector<SessionView> SshService::sessions() const {
  return impl_->skeleton.views();
}

bool SshService::kick(const std::string& id, const std::string& why) {
  return impl_->skeleton.kick("ssh", id, why);
}

}  // namespace bbs
