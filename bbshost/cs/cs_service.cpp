#include "bbshost/cs/cs_service.h"
#include "bbshost/util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <variant>
#include <vector>

#include "bbshost/access/access_slots.h"
#include "bbshost/access/source_penalties.h"
#include "bbshost/audit/audit_trail.h"
#include "bbshost/config/config_file.h"
#include "bbshost/cs/logon_guard.h"
#include "bbshost/net/listen_address.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/client_call.h"
#include "bbshost/runtime/client_text.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/output_gate.h"
#include "bbshost/runtime/root_lock.h"
#include "bbshost/store/accounts.h"
#include "wire/frame.h"

namespace bbs {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLoginRefusedText = "invalid user-id or password";
// Followed by the ban's length, as the guard tells it.
constexpr std::string_view kBannedText =
    "too many failed logons; try again in ";
constexpr std::string_view kBusyText = "too many sessions; try later";
constexpr std::string_view kTurnedAwayText =
    "too many connections from your network did not log in; try later";
constexpr std::string_view kNoPlaceText =
    "too many connections are waiting to log in; try later";
constexpr std::string_view kMadeRoomText =
    "closed to make room for a newer connection; log in sooner";
constexpr std::string_view kLoginTimeText = "login time is up";

enum class Phase {
  hello,       // waiting for the client's Hello
  login,       // waiting for Login
  loginWait,   // a Login is being checked, or its refusal delayed
  ready,       // logged in, waiting for a request
  uploading,   // receiving an accepted upload's chunks
  finishing,   // an upload's file is being synced and renamed
  discarding,  // a refused upload's chunks are dropped until UploadEnd
  closing,
};

struct Upload {
  size_t module = 0;
  std::filesystem::path target;
  std::string temp;
  // The file the upload replaces, kept under a second name until the
  // module settles the new one; empty when the target did not exist.
  std::string prior;
  int fd = -1;
  uint64_t announced = 0;
  uint64_t received = 0;
  bool failed = false;
};

void logLine(const std::string& text) {
  bbs::logLine(levelOf(text), "cs: " + text);
}

// Makes the names in the file's directory durable.
void syncDirectory(const std::filesystem::path& file) {
  int dir =
      ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// An upload's file under its final name, once the module answered: taken,
// the unfinished name and a replaced file kept as `prior` go; not taken,
// the file goes (or the prior one comes back).
void settleReceived(const std::filesystem::path& received,
                    const std::string& unfinished, const std::string& prior,
                    bool taken) {
  if (!taken && !prior.empty()) {
    if (::rename(prior.c_str(), received.c_str()) == 0) {
      logLine("restored the earlier " + received.string() +
              ": the module did not take the upload");
    } else {
      // Without the new file the next start-up puts the earlier one back.
      logLine("cannot restore " + prior + ": " + errnoText(errno));
      ::unlink(received.c_str());
    }
  } else if (!taken) {
    if (::unlink(received.c_str()) == 0) {
      logLine("removed " + received.string() +
              ": the module did not take the upload");
    } else if (errno != ENOENT) {
      logLine("cannot remove " + received.string() + ": " + errnoText(errno));
    }
  }
  if (!unfinished.empty() && ::unlink(unfinished.c_str()) != 0 &&
      errno != ENOENT) {
    logLine("cannot remove " + unfinished + ": " + errnoText(errno));
  }
  // Gone only once the new file is settled: a host that dies before
  // this finds it at start-up and puts it back (root_lock.h).
  if (taken && !prior.empty() && ::unlink(prior.c_str()) != 0 &&
      errno != ENOENT) {
    logLine("cannot remove " + prior + ": " + errnoText(errno));
  }
  syncDirectory(received);
}

// Six letters and digits, as mkostemp makes them.
std::string randomSuffix() {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One engine per thread: uploads are finished on the host's file worker.
  static thread_local std::minstd_rand engine(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(
          std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kChars[engine() % (sizeof kChars - 1)];
  return suffix;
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

Result<tcp::endpoint> parseListen(const std::string& text) {
  auto listen = parseListenAddress(text);
  if (!listen) return listen.status();
  return tcp::endpoint(asio::ip::make_address(listen->address), listen->port);
}

using TlsStream = asio::ssl::stream<tcp::socket&>;

// The first byte of a TLS handshake record; a plain frame starts with the
// high byte of its length, which is 0.
constexpr uint8_t kTlsHandshakeRecord = 0x16;

// The server side of TLS 1.2 and later with the host's identity.
Result<std::unique_ptr<asio::ssl::context>> loadTlsContext(
    const std::filesystem::path& root, const ClientServerOptions& options) {
  auto context =
      std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(
      asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  const std::filesystem::path cert = root / options.tlsCert;
  const std::filesystem::path key = root / options.tlsKey;
  asio::error_code ec;
  context->use_certificate_chain_file(cert.string(), ec);
  if (ec) {
    return Status::error("cannot load the TLS certificate " + cert.string() +
                         ": " + ec.message());
  }
  context->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec) {
    return Status::error("cannot load the TLS key " + key.string() + ": " +
                         ec.message());
  }
  return context;
}

struct Connection {
  Connection(asio::io_context& io, tcp::socket s)
      : socket(std::move(s)), idleTimer(io), delayTimer(io), lingerTimer(io) {}

  ClientServerService::Impl* owner = nullptr;  // null once closed
  uint64_t id = 0;
  tcp::socket socket;
  // Over TLS: the stream on the socket, ready once the handshake is done.
  // Its writes are asynchronous, from inFlight, one at a time.
  std::unique_ptr<TlsStream> tls;
  bool tlsReady = false;
  bool writing = false;
  std::string inFlight;
  uint8_t firstByte = 0;
  std::string address;
  Phase phase = Phase::hello;
  uint16_t version = wire::kProtocolVersion;  // the client's, from Hello
  wire::Decoder decoder;
  std::array<uint8_t, 16 * 1024> in{};
  std::string out;
  size_t outPos = 0;
  bool reading = false;
  bool waitingWrite = false;
  bool lost = false;       // the peer is gone or a write failed
  bool cleanedUp = false;  // upload and callback sessions ended
  bool lingering = false;
  bool checking = false;  // the password is on the password workers
  bool timedOut = false;  // cut off at the login deadline
  bool paused = false;    // requests wait until the client reads its replies
  Clock::time_point loginDeadline{};  // fixed at connect
  std::chrono::system_clock::time_point since =
      std::chrono::system_clock::now();
  Clock::time_point lastInput = Clock::now();
  Clock::time_point idleDeadline{};
  bool idleArmed = false;
  Clock::time_point idleArmedFor{};
  asio::steady_timer idleTimer;
  asio::steady_timer delayTimer;
  asio::steady_timer lingerTimer;
  std::optional<Account> account;
  host::ClientSession session{};
  std::vector<SessionId> callbacks;
  std::optional<Upload> upload;
  int transferOutcome = 0;
  bool queueing = false;  // inside queue(): its caller flushes
  // Every frame passes here: a reply leaves once the writes it reports
  // are on disk, and nothing overtakes it.
  std::unique_ptr<OutputGate> gate;
};

using ConnectionPtr = std::shared_ptr<Connection>;

struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
  ClientServerService::Impl* owner = nullptr;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
};

}  // namespace

struct ClientServerService::Impl {
  explicit Impl(ClientServerOptions o)
      : options(std::move(o)),
        guard(options.guard
                  ? options.guard
                  : std::make_shared<LogonGuard>(options.failuresBeforeBan,
                                                 options.banDuration)),
        slots(AccessSlots::Limits{options.maxWaiting,
                                  options.maxWaitingPerAddress,
                                  options.maxSessions,
                                  options.maxSessionsPerAddress,
                                  options.operatorReserve},
              options.penalties) {
    if (!options.clock) options.clock = [] { return Clock::now(); };
  }

  // --- Listening ---
  void accept();
  void admit(tcp::socket socket);
  void startTls(const ConnectionPtr& c);
  void welcome(const ConnectionPtr& c);
  // The Error text for a connection from a banned address.
  std::string bannedText(const std::string& address) const;

  // --- Input ---
  void startRead(const ConnectionPtr& c);
  void onRead(const ConnectionPtr& c, const asio::error_code& ec, size_t n);
  void pump(const ConnectionPtr& c);
  void handle(const ConnectionPtr& c, wire::Message message);
  void handleLogin(const ConnectionPtr& c, const wire::Login& login);
  void loginChecked(const ConnectionPtr& c, const std::string& userId,
                    Result<bool> verified);
  void handleRequest(const ConnectionPtr& c, wire::Message message);
  void runCommand(const ConnectionPtr& c, const wire::Command& command);
  void beginUpload(const ConnectionPtr& c, const wire::UploadBegin& begin);
  void uploadChunk(const ConnectionPtr& c, const wire::UploadChunk& chunk);
  void endUpload(const ConnectionPtr& c);
  // The last steps of a complete upload (sync, the final name, sync of
  // the directory), or the removal of an incomplete one; 1 when the file
  // is in place. Touch only the upload: they run on the host's file worker.
  static int finishUpload(Upload& upload);
  static void discardUpload(Upload& upload);
  // An upload handed to the file worker; removed if it never got there.
  struct FinishingUpload {
    FinishingUpload() = default;
    FinishingUpload(const FinishingUpload&) = delete;
    FinishingUpload& operator=(const FinishingUpload&) = delete;
    ~FinishingUpload();
    Upload upload;
  };
  // Runs the upload-done routine. received: an upload whose file is in
  // place, removed unless the module settles it.
  void runUploadDone(const ConnectionPtr& c, size_t module, bool answer,
                     const Upload* received = nullptr);
  // The module that serves the command, or nothing and *why.
  std::optional<size_t> resolve(const ConnectionPtr& c, std::string_view text,
                                std::string* why);
  void touch(const ConnectionPtr& c);
  void armIdle(const ConnectionPtr& c);

  // --- Output ---
  void send(const ConnectionPtr& c, const wire::Message& message);
  void queue(const ConnectionPtr& c, const wire::Message& message);
  static size_t queued(const Connection& c) {
    return c.out.size() - c.outPos + (c.gate ? c.gate->heldBytes() : 0);
  }
  static bool holding(const Connection& c) { return c.gate && c.gate->holding(); }
  // A reply the service itself gives: committed writes first.
  void flush(const ConnectionPtr& c, bool mayWait);
  void flushTls(const ConnectionPtr& c);
  void afterFlush(const ConnectionPtr& c, bool mayWait);

  // --- Closing ---
  void close(const ConnectionPtr& c, std::optional<wire::Message> last);
  void lose(const ConnectionPtr& c);
  void post(const ConnectionPtr& c, void (*fn)(Impl&, const ConnectionPtr&));
  void finishClose(const ConnectionPtr& c);
  void cleanUp(const ConnectionPtr& c);
  void linger(const ConnectionPtr& c);
  void hardClose(const ConnectionPtr& c);

  size_t liveFrom(const std::string& address) const;
  // A closing connection holds no place; one that never logged in costs
  // its network penalty time.
  void leaveSlots(const Connection& c) {
    slots.leave(c.id, options.clock(),
                c.timedOut ? AccessSlots::Ending::timedOut
                           : AccessSlots::Ending::noLogon);
  }
  void makeRoom(const ConnectionPtr& c);

  ClientServerOptions options;
  std::shared_ptr<LogonGuard> guard;
  AccessSlots slots;
  Host* host = nullptr;
  std::unique_ptr<asio::ssl::context> tlsContext;  // set for a TLS address
  std::shared_ptr<Listener> listener;
  uint16_t port = 0;
  bool stopped = false;
  uint64_t nextId = 1;
  std::map<uint64_t, ConnectionPtr> connections;
  // Checked by the outcomes of work off the loop; reset by stop().
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

namespace {

// One request as a module sees it. Replies go to the connection unless the
// request was already answered or is silent (the client is gone, or the
// service has answered for it).
class Request final : public ClientCall {
 public:
  Request(ClientServerService::Impl& service, ConnectionPtr connection,
          std::string_view text, std::vector<std::string_view> fields,
          bool silent)
      : service_(service),
        c_(std::move(connection)),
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
    return c_->account ? &*c_->account : nullptr;
  }
  host::ClientSession& session() override { return c_->session; }

  void replyText(std::string_view text) override {
    firstAnswer(false);
    if (!claim()) return;
    service_.send(
        c_, wire::ReplyText{std::string(text.substr(0, wire::kMaxReplyText))});
  }
  void replyStatus(int16_t status, std::string_view data) override {
    firstAnswer(status == 1);
    if (!claim()) return;
    service_.send(c_, wire::ReplyStatus{status, std::string(data.substr(
                                                    0, wire::kMaxReplyData))});
  }
  void reject() override {
    firstAnswer(false);
    if (!claim()) return;
    service_.send(c_, wire::ReplyRefused{});
  }
  void acceptUpload(const std::filesystem::path& target) override {
    accepted_ = target;
  }
  int transferOutcome() const override { return c_->transferOutcome; }

  bool answered() const { return answered_; }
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
      settleReceived(*received_, unfinished_, prior_, false);
      return;
    }
    // The unfinished name goes now, before the module's writes are
    // committed: once they are on disk the file must be settled for a
    // start-up, and a host that dies before keeps a file no record names
    // yet rather than a live record without its file.
    if (::unlink(unfinished_.c_str()) != 0 && errno != ENOENT) {
      logLine("cannot remove " + unfinished_ + ": " + errnoText(errno));
    }
    syncDirectory(*received_);
    // The rest waits for the module's writes that take the file; it runs
    // in the connection's order, so before the answer leaves.
    c_->gate->then([received = *received_, prior = prior_](bool durable) {
      settleReceived(received, std::string(), prior, durable);
    });
  }

 public:
  const std::optional<std::filesystem::path>& accepted() const {
    return accepted_;
  }

 private:
  bool claim() {
    if (answered_) return false;
    answered_ = true;
    return true;
  }

  ClientServerService::Impl& service_;
  ConnectionPtr c_;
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

}  // namespace

// --- Listening ---

void ClientServerService::Impl::accept() {
  auto l = listener;
  l->acceptor.async_accept([l](const asio::error_code& ec, tcp::socket s) {
    Impl* self = l->owner;
    if (self == nullptr) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors, say: try again later instead of spinning.
      logLine("accept failed: " + ec.message());
      l->retry.expires_after(std::chrono::milliseconds(200));
      l->retry.async_wait([l](const asio::error_code& error) {
        if (!error && l->owner != nullptr) l->owner->accept();
      });
      return;
    }
    self->admit(std::move(s));
    self->accept();
  });
}

void ClientServerService::Impl::admit(tcp::socket socket) {
  asio::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;
  socket.non_blocking(true, ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  const std::string address = remote.address().to_string();
  const auto now = options.clock();
  // A turned-away caller gets its reason in one plain write, without
  // waiting (over TLS its client can only report a failed handshake).
  auto refuseNow = [&](std::string_view text, const char* why) {
    logLine(std::string("refused a connection from ") + address + ": " + why);
    if (auto frame = wire::encode(wire::Error{std::string(text)})) {
      socket.write_some(asio::buffer(frame->data(), frame->size()), ec);
    }
  };
  if (slots.turnAway(address, now)) {
    refuseNow(kTurnedAwayText, "its network is under penalty");
    return;
  }
  const uint64_t id = nextId++;
  // Registered before the TLS handshake, which counts as waiting too.
  std::optional<uint64_t> closing =
      slots.arrive(id, address, now, [this](uint64_t other) {
        auto it = connections.find(other);
        return it != connections.end() && it->second->checking;
      });
  if (closing == id) {
    refuseNow(kNoPlaceText, "no waiting place free");
    return;
  }
  if (closing) {
    auto it = connections.find(*closing);
    if (it != connections.end()) makeRoom(it->second);
  }

  auto c = std::make_shared<Connection>(host->io(), std::move(socket));
  c->owner = this;
  c->id = id;
  c->address = address;
  std::weak_ptr<Connection> weak = c;
  c->gate = std::make_unique<OutputGate>(
      *host,
      [weak](OutputGate::Kind, std::string_view bytes) {
        ConnectionPtr conn = weak.lock();
        if (conn == nullptr || conn->lost) return;
        conn->out.append(bytes.data(), bytes.size());
        // Held frames go when their batch is durable, in a later turn.
        if (conn->owner != nullptr && !conn->queueing) conn->owner->flush(conn, true);
      },
      [weak] {
        ConnectionPtr conn = weak.lock();
        if (conn != nullptr && conn->owner != nullptr) {
          conn->owner->close(conn,
                             wire::Error{"the host could not store its work"});
        }
      });
  connections[c->id] = c;
  if (tlsContext) {
    startTls(c);
    return;
  }
  welcome(c);
}

void ClientServerService::Impl::startTls(const ConnectionPtr& c) {
  c->tls = std::make_unique<TlsStream>(c->socket, *tlsContext);
  // The handshake counts against the time to log in.
  c->loginDeadline = Clock::now() + options.loginTimeout;
  touch(c);
  c->reading = true;
  c->socket.async_receive(
      asio::buffer(&c->firstByte, 1), tcp::socket::message_peek,
      [c](const asio::error_code& ec, size_t n) {
        c->reading = false;
        Impl* self = c->owner;
        if (self == nullptr) return;
        if (ec || n == 0) {
          self->lose(c);
          return;
        }
        if (c->firstByte != kTlsHandshakeRecord) {
          // A plain client: tell it in its own framing, then close.
          c->tls.reset();
          self->close(c, wire::Error{"this address speaks TLS: connect "
                                     "with TLS (tls = yes in the profile)"});
          return;
        }
        c->reading = true;
        c->tls->async_handshake(asio::ssl::stream_base::server,
                                [c](const asio::error_code& error) {
                                  c->reading = false;
                                  Impl* owner = c->owner;
                                  if (owner == nullptr) return;
                                  if (error) {
                                    logLine("TLS handshake with " + c->address +
                                            " failed: " + error.message());
                                    owner->lose(c);
                                    return;
                                  }
                                  c->tlsReady = true;
                                  owner->welcome(c);
                                });
      });
}

std::string ClientServerService::Impl::bannedText(
    const std::string& address) const {
  const auto left = guard->banLeft(address, options.clock());
  // Whole minutes, rounded up, so that nobody is told to come back early.
  const auto minutes = std::max<std::int64_t>(
      1, std::chrono::ceil<std::chrono::minutes>(left).count());
  return std::string(kBannedText) + std::to_string(minutes) +
         (minutes == 1 ? " minute" : " minutes");
}

void ClientServerService::Impl::welcome(const ConnectionPtr& c) {
  if (guard->banned(c->address, options.clock())) {
    close(c, wire::Error{bannedText(c->address)});
    return;
  }
  // Over TLS the time to log in began before the handshake.
  if (!c->tls) c->loginDeadline = Clock::now() + options.loginTimeout;
  touch(c);
  startRead(c);
}

void ClientServerService::Impl::makeRoom(const ConnectionPtr& c) {
  logLine("closed a connection from " + c->address +
          " not logged in, to make room");
  if (c->tls && !c->tlsReady) {
    // Still in the handshake: there is no channel to tell it on.
    c->phase = Phase::closing;
    hardClose(c);
    return;
  }
  close(c, wire::Error{std::string(kMadeRoomText)});
}

size_t ClientServerService::Impl::liveFrom(const std::string& address) const {
  size_t n = 0;
  for (const auto& [id, c] : connections) {
    if (c->phase != Phase::closing &&
        (address.empty() || c->address == address)) {
      ++n;
    }
  }
  return n;
}

// --- Input ---

void ClientServerService::Impl::startRead(const ConnectionPtr& c) {
  if (c->reading || c->lost) return;
  c->reading = true;
  auto done = [c](const asio::error_code& ec, size_t n) {
    c->reading = false;
    if (c->owner != nullptr) c->owner->onRead(c, ec, n);
  };
  if (c->tls) {
    if (!c->tlsReady) {
      c->reading = false;
      return;
    }
    c->tls->async_read_some(asio::buffer(c->in), done);
  } else {
    c->socket.async_read_some(asio::buffer(c->in), done);
  }
}

void ClientServerService::Impl::onRead(const ConnectionPtr& c,
                                       const asio::error_code& ec, size_t n) {
  if (c->lingering) {
    if (ec || n == 0) {
      hardClose(c);
    } else {
      startRead(c);
    }
    return;
  }
  if (c->phase == Phase::closing) return;
  if (ec || n == 0) {
    lose(c);
    return;
  }
  c->decoder.feed(c->in.data(), n);
  c->lastInput = Clock::now();
  touch(c);
  pump(c);
}

void ClientServerService::Impl::pump(const ConnectionPtr& c) {
  for (;;) {
    if (c->phase == Phase::closing || c->phase == Phase::loginWait ||
        c->phase == Phase::finishing) {
      return;
    }
    if (queued(*c) > options.maxQueuedOutput) {
      c->paused = true;
      return;
    }
    std::optional<wire::Message> message = c->decoder.next();
    if (!message) break;
    handle(c, std::move(*message));
  }
  if (c->decoder.failed()) {
    logLine("bad frame from " + c->address + ": " + c->decoder.error());
    close(c, wire::Error{c->decoder.error().substr(0, wire::kMaxNoticeText)});
    return;
  }
  startRead(c);
}

void ClientServerService::Impl::handle(const ConnectionPtr& c,
                                       wire::Message message) {
  const wire::FrameType type = wire::typeOf(message);
  if (std::holds_alternative<wire::Error>(message)) {
    close(c, std::nullopt);
    return;
  }
  if (!wire::sentByClient(type)) {
    close(c, wire::Error{std::string(wire::typeName(type)) +
                         " is not sent by clients"});
    return;
  }
  switch (c->phase) {
    case Phase::hello:
      if (auto* hello = std::get_if<wire::Hello>(&message)) {
        if (hello->version < wire::kOldestProtocolVersion ||
            hello->version > wire::kProtocolVersion) {
          close(c, wire::Error{"unsupported protocol version " +
                               std::to_string(hello->version)});
          return;
        }
        c->version = hello->version;
        send(c, wire::Hello{hello->version});
        c->phase = Phase::login;
        return;
      }
      close(c, wire::Error{"Hello expected"});
      return;
    case Phase::login:
      if (auto* login = std::get_if<wire::Login>(&message)) {
        handleLogin(c, *login);
        return;
      }
      close(c, wire::Error{"log in first"});
      return;
    case Phase::ready:
    case Phase::uploading:
    case Phase::discarding:
      handleRequest(c, std::move(message));
      return;
    case Phase::loginWait:
    case Phase::finishing:
    case Phase::closing:
      return;
  }
}

void ClientServerService::Impl::handleLogin(const ConnectionPtr& c,
                                            const wire::Login& login) {
  if (guard->banned(c->address, options.clock())) {
    close(c, wire::Error{bannedText(c->address)});
    return;
  }
  // The check runs on the host's password workers; frames that arrive
  // meanwhile wait in the decoder (pump does not read past loginWait).
  c->phase = Phase::loginWait;
  c->checking = true;
  std::weak_ptr<Connection> weak = c;
  std::string userId = login.userId;
  host->checkPassword(login.userId, login.password,
                      [weak, userId](Result<bool> verified) {
                        ConnectionPtr c = weak.lock();
                        if (c == nullptr) return;
                        c->checking = false;
                        if (c->owner == nullptr ||
                            c->phase != Phase::loginWait) {
                          return;
                        }
                        c->owner->loginChecked(c, userId, verified);
                      });
}

void ClientServerService::Impl::loginChecked(const ConnectionPtr& c,
                                             const std::string& userId,
                                             Result<bool> verified) {
  // Other logins from the address may have got it banned while this one
  // was checked; it is then answered as if it had come after them.
  if (guard->banned(c->address, options.clock())) {
    close(c, wire::Error{bannedText(c->address)});
    return;
  }
  std::optional<Account> account;
  if (!verified) {
    logLine("cannot check a logon: " + verified.status().message());
  } else if (verified.value()) {
    auto found = host->accounts().find(userId);
    if (found && found.value()) account = std::move(*found.value());
  }
  if (account) {
    const bool isOperator = host->clientAccessAllowed(&*account);
    if (slots.logOn(c->id, isOperator) != AccessSlots::Refusal::none) {
      logLine("too many sessions; refused a login from " + c->address);
      close(c, wire::Error{std::string(kBusyText)});
      return;
    }
    c->account = std::move(account);
    c->phase = Phase::ready;
    logLine(c->address + " logged in as " + c->account->userId);
    send(c, wire::LoginOk{});
    // After the answer, which does not report it: the entry commits with
    // the session's first writes instead of costing a sync of its own.
    Status audited = host->audit().add(
        "Logon",
        c->account->userId + " (client/server from " + c->address + ")");
    if (!audited) logLine("audit: " + audited.message());
    if (c->phase != Phase::ready) return;
    touch(c);
    c->callbacks = host->startCallbackSessions(*c->account);
    pump(c);
    return;
  }
  const bool nowBanned = guard->recordFailure(c->address, options.clock());
  slots.failedLogon(c->address, options.clock());
  // As on telnet: the address only; the user-id typed may be a password.
  Status audited = host->audit().add("Logon failed", "from " + c->address);
  if (!audited) logLine("audit: " + audited.message());
  if (nowBanned) {
    logLine("address " + c->address + " banned after failed logons");
  }
  c->phase = Phase::loginWait;
  c->delayTimer.expires_after(options.failureDelay);
  c->delayTimer.async_wait([c, nowBanned](const asio::error_code& ec) {
    Impl* self = c->owner;
    if (ec || self == nullptr || c->phase != Phase::loginWait) return;
    self->send(c, wire::LoginRefused{std::string(kLoginRefusedText)});
    if (nowBanned) {
      self->close(c, wire::Error{self->bannedText(c->address)});
      return;
    }
    c->phase = Phase::login;
    self->pump(c);
  });
}

void ClientServerService::Impl::handleRequest(const ConnectionPtr& c,
                                              wire::Message message) {
  if (c->phase == Phase::discarding) {
    if (std::holds_alternative<wire::UploadChunk>(message)) return;
    c->phase = Phase::ready;
    if (std::holds_alternative<wire::UploadEnd>(message)) return;
  }
  if (c->phase == Phase::uploading) {
    if (auto* chunk = std::get_if<wire::UploadChunk>(&message)) {
      uploadChunk(c, *chunk);
    } else if (std::holds_alternative<wire::UploadEnd>(message)) {
      endUpload(c);
    } else {
      close(c, wire::Error{"upload in progress"});
    }
    return;
  }
  if (auto* command = std::get_if<wire::Command>(&message)) {
    runCommand(c, *command);
  } else if (auto* begin = std::get_if<wire::UploadBegin>(&message)) {
    beginUpload(c, *begin);
  } else if (std::holds_alternative<wire::UploadChunk>(message) ||
             std::holds_alternative<wire::UploadEnd>(message)) {
    close(c, wire::Error{"no upload in progress"});
  } else {
    close(c, wire::Error{"already logged in"});
  }
}

std::optional<size_t> ClientServerService::Impl::resolve(const ConnectionPtr& c,
                                                         std::string_view text,
                                                         std::string* why) {
  // The modules check access too; a user without the operator key never
  // reaches them.
  if (!host->clientAccessAllowed(c->account ? &*c->account : nullptr)) {
    *why = wire::kReasonNoOperatorKey;
    return std::nullopt;
  }
  std::optional<std::string> app = applicationOf(text);
  std::optional<size_t> module = app ? host->findClientApp(*app) : std::nullopt;
  if (!module) *why = wire::kReasonUnknownCommand;
  return module;
}

void ClientServerService::Impl::runCommand(const ConnectionPtr& c,
                                           const wire::Command& command) {
  std::string why;
  // The host's own limits, so that a client can check a file before it
  // stores anything that waits for it.
  if (command.text == wire::kLimitsCommand && !command.data) {
    if (!host->clientAccessAllowed(c->account ? &*c->account : nullptr)) {
      send(c, wire::ReplyRefused{wire::kReasonNoOperatorKey});
      return;
    }
    send(c, wire::ReplyText{std::string(wire::kLimitUploadBytes) + '\t' +
                            std::to_string(options.maxUploadBytes) + '\t'});
    return;
  }
  std::optional<size_t> module = resolve(c, command.text, &why);
  std::vector<std::string_view> fields;
  if (command.data) fields = splitFields(*command.data);
  if (module && fields.size() > options.maxFields) {
    why = "more than " + std::to_string(options.maxFields) + " fields";
    module.reset();
  }
  if (!module) {
    send(c, wire::ReplyRefused{why});
    return;
  }
  const ClientRoutine routine = command.data || announcesFile(command.text)
                                    ? ClientRoutine::fieldCommand
                                    : ClientRoutine::command;
  Request request(*this, c, command.text, std::move(fields), false);
  if (command.data) {
    request.setLastFieldEnded(command.data->empty() ||
                              command.data->back() == '\t');
  }
  host->runClientRoutine(request, *module, routine);
  // An upload accepted outside UploadBegin has no file coming: refused.
  if (!request.answered()) send(c, wire::ReplyRefused{});
}

void ClientServerService::Impl::beginUpload(const ConnectionPtr& c,
                                            const wire::UploadBegin& begin) {
  std::string why;
  std::optional<size_t> module = resolve(c, begin.text, &why);
  if (!module) {
    send(c, wire::ReplyRefused{why});
    c->phase = Phase::discarding;
    return;
  }
  Request request(*this, c, begin.text, {}, false);
  host->runClientRoutine(request, *module, ClientRoutine::fieldCommand);
  if (request.answered() || !request.accepted()) {
    if (!request.answered()) send(c, wire::ReplyRefused{});
    c->phase = Phase::discarding;
    return;
  }
  const std::filesystem::path& target = *request.accepted();
  Upload upload;
  upload.module = *module;
  upload.target = target;
  upload.announced = begin.totalSize;
  if (begin.totalSize > options.maxUploadBytes) {
    logLine("upload of " + std::to_string(begin.totalSize) +
            " bytes refused: over the limit of " +
            std::to_string(options.maxUploadBytes));
    why = wire::kReasonUploadLimit + std::to_string(options.maxUploadBytes) +
          " bytes";
  } else {
    std::string pattern = target.string() + ".partXXXXXX";
    upload.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (upload.fd < 0) {
      logLine("cannot receive " + target.string() + ": " + errnoText(errno));
      why = "the host cannot store the file now";
    } else {
      upload.temp = pattern;
    }
  }
  if (upload.fd < 0) {
    send(c, wire::ReplyRefused{why});
    c->phase = Phase::discarding;
    c->transferOutcome = 0;
    runUploadDone(c, *module, false);
    return;
  }
  c->upload = std::move(upload);
  c->phase = Phase::uploading;
}

void ClientServerService::Impl::uploadChunk(const ConnectionPtr& c,
                                            const wire::UploadChunk& chunk) {
  Upload& upload = *c->upload;
  if (upload.received + chunk.bytes.size() > upload.announced) {
    close(c, wire::Error{"upload larger than announced"});
    return;
  }
  upload.received += chunk.bytes.size();
  if (upload.failed) return;
  const char* p = chunk.bytes.data();
  size_t left = chunk.bytes.size();
  while (left > 0) {
    ssize_t n = ::write(upload.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logLine("cannot write " + upload.temp + ": " + errnoText(errno));
      upload.failed = true;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A complete upload's file is synced and renamed into place on the host's
// file worker; the connection reads no further frame meanwhile (the client
// waits for the answer anyway), and the module's upload-done routine, with
// the answer, follows when that is over. Should the connection be lost
// meanwhile, the routine still runs (without an answer), as it does for an
// upload cut off halfway, so the module learns what became of the file.
void ClientServerService::Impl::endUpload(const ConnectionPtr& c) {
  auto upload = std::make_shared<FinishingUpload>();
  upload->upload = std::move(*c->upload);
  c->upload.reset();
  const size_t module = upload->upload.module;
  if (upload->upload.failed ||
      upload->upload.received != upload->upload.announced) {
    c->phase = Phase::ready;
    c->transferOutcome = finishUpload(upload->upload);
    runUploadDone(c, module, true);
    return;
  }
  c->phase = Phase::finishing;
  auto outcome = std::make_shared<int>(0);
  std::weak_ptr<bool> alive = alive_;
  // A received file the module did not take must not wait under its final
  // name for a mailing that later gets that identifier (runUploadDone
  // settles it).
  auto done = [this, alive, c, module, upload, outcome] {
    if (alive.expired()) return;
    c->transferOutcome = *outcome;
    const bool answer = c->phase == Phase::finishing;
    if (answer) c->phase = Phase::ready;
    runUploadDone(c, module, answer, *outcome != 0 ? &upload->upload : nullptr);
    if (answer && c->phase == Phase::ready) pump(c);
  };
  bool started = host->runFileWork(
      [upload, outcome] { *outcome = finishUpload(upload->upload); }, done);
  if (!started) {
    *outcome = finishUpload(upload->upload);
    done();
  }
}

// A job that never ran leaves its open transfer file behind; a finished one
// leaves nothing to do here (its names are settled by runUploadDone, or,
// should the host stop first, found by the next start-up).
ClientServerService::Impl::FinishingUpload::~FinishingUpload() {
  if (upload.fd >= 0) discardUpload(upload);
}

int ClientServerService::Impl::finishUpload(Upload& upload) {
  if (upload.failed || upload.received != upload.announced) {
    discardUpload(upload);
    return 0;
  }
  if (::fsync(upload.fd) != 0) {
    logLine("cannot sync " + upload.temp + ": " + errnoText(errno));
    discardUpload(upload);
    return 0;
  }
  ::close(upload.fd);
  upload.fd = -1;
  // A file already under the final name keeps a second name until the
  // module settles the new one, so that a refusal can put it back.
  struct stat existing {};
  if (::lstat(upload.target.c_str(), &existing) == 0 &&
      S_ISREG(existing.st_mode)) {
    const std::string prior = priorFileName(upload.target).string();
    if ((::unlink(prior.c_str()) != 0 && errno != ENOENT) ||
        ::link(upload.target.c_str(), prior.c_str()) != 0) {
      logLine("cannot keep " + upload.target.string() + " under " + prior +
              ": " + errnoText(errno));
      discardUpload(upload);
      return 0;
    }
    upload.prior = prior;
  }
  // The file gets its final name through a second link renamed over it, so
  // that the unfinished name keeps naming it until the module settles it.
  std::string staged;
  for (int attempt = 0; attempt < 100 && staged.empty(); ++attempt) {
    std::string name = upload.target.string() + ".part" + randomSuffix();
    if (::link(upload.temp.c_str(), name.c_str()) == 0) {
      staged = std::move(name);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (staged.empty() || ::rename(staged.c_str(), upload.target.c_str()) != 0) {
    logLine("cannot put " + upload.temp + " in place: " + errnoText(errno));
    if (!staged.empty()) ::unlink(staged.c_str());
    discardUpload(upload);
    return 0;
  }
  syncDirectory(upload.target);
  return 1;
}

void ClientServerService::Impl::discardUpload(Upload& upload) {
  if (upload.fd >= 0) ::close(upload.fd);
  upload.fd = -1;
  if (!upload.temp.empty()) ::unlink(upload.temp.c_str());
  upload.temp.clear();
  // The target was never replaced: its second name goes.
  if (!upload.prior.empty()) ::unlink(upload.prior.c_str());
  upload.prior.clear();
}

void ClientServerService::Impl::runUploadDone(const ConnectionPtr& c,
                                              size_t module, bool answer,
                                              const Upload* received) {
  const bool silent = !answer || c->lost || c->phase == Phase::closing;
  Request request(*this, c, "", {}, silent);
  if (received != nullptr) {
    request.watchReceivedFile(received->target, received->temp,
                              received->prior);
  }
  host->runClientRoutine(request, module, ClientRoutine::uploadDone);
  request.settleUnanswered();
  if (!request.answered()) send(c, wire::ReplyStatus{0, ""});
}

void ClientServerService::Impl::touch(const ConnectionPtr& c) {
  // Before login the deadline stays where connecting put it: a client
  // that sends a byte now and then must not keep its place for ever.
  c->idleDeadline =
      c->account ? Clock::now() + options.idleTimeout : c->loginDeadline;
  armIdle(c);
}

void ClientServerService::Impl::armIdle(const ConnectionPtr& c) {
  if (c->idleArmed && c->idleArmedFor <= c->idleDeadline) return;
  c->idleArmed = true;
  c->idleArmedFor = c->idleDeadline;
  c->idleTimer.expires_at(c->idleDeadline);
  c->idleTimer.async_wait([c](const asio::error_code& ec) {
    if (ec) return;  // re-armed for an earlier deadline, or closed
    c->idleArmed = false;
    Impl* self = c->owner;
    if (self == nullptr || c->phase == Phase::closing) return;
    if (Clock::now() < c->idleDeadline) {
      self->armIdle(c);
      return;
    }
    c->timedOut = !c->account;
    self->close(c, wire::Error{c->account ? std::string("idle timeout")
                                          : std::string(kLoginTimeText)});
  });
}

// --- Output ---

void ClientServerService::Impl::send(const ConnectionPtr& c,
                                     const wire::Message& message) {
  queue(c, message);
  flush(c, true);
}

void ClientServerService::Impl::queue(const ConnectionPtr& c,
                                      const wire::Message& message) {
  if (c->lost) return;
  // Clients of the first version know refusals without a reason only.
  const auto* refused = std::get_if<wire::ReplyRefused>(&message);
  std::optional<wire::Bytes> frame = refused != nullptr && c->version < 2
                                         ? wire::encode(wire::ReplyRefused{})
                                         : wire::encode(message);
  if (!frame) {
    logLine(std::string("cannot send ") +
            wire::typeName(wire::typeOf(message)) + ": " +
            wire::checkMessage(message));
    return;
  }
  c->queueing = true;
  c->gate->send(std::string_view(reinterpret_cast<const char*>(frame->data()),
                                 frame->size()));
  c->queueing = false;
}


void ClientServerService::Impl::flushTls(const ConnectionPtr& c) {
  if (c->writing || c->lost) return;
  if (!c->tlsReady) {
    // Nothing can be said before the handshake; the close goes on.
    c->out.clear();
    c->outPos = 0;
    afterFlush(c, true);
    return;
  }
  if (c->outPos == c->out.size()) {
    afterFlush(c, true);
    return;
  }
  const size_t length = std::min<size_t>(c->out.size() - c->outPos, 64u << 10);
  c->inFlight.assign(c->out, c->outPos, length);
  c->outPos += length;
  c->writing = true;
  asio::async_write(*c->tls, asio::buffer(c->inFlight),
                    [c](const asio::error_code& ec, size_t) {
                      c->writing = false;
                      Impl* self = c->owner;
                      if (self == nullptr) return;
                      if (ec) {
                        self->lose(c);
                        return;
                      }
                      self->flushTls(c);
                    });
}

void ClientServerService::Impl::flush(const ConnectionPtr& c, bool mayWait) {
  if (c->tls) {
    // TLS writes only through the loop: stop() cannot wait for them.
    if (mayWait) flushTls(c);
    return;
  }
  while (!c->lost && c->outPos < c->out.size()) {
    asio::error_code ec;
    size_t n = c->socket.write_some(
        asio::buffer(c->out.data() + c->outPos, c->out.size() - c->outPos), ec);
    c->outPos += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!mayWait || c->waitingWrite) return;
      c->waitingWrite = true;
      c->socket.async_wait(tcp::socket::wait_write,
                           [c](const asio::error_code& error) {
                             c->waitingWrite = false;
                             Impl* self = c->owner;
                             if (self == nullptr) return;
                             if (error) {
                               self->lose(c);
                             } else {
                               self->flush(c, true);
                             }
                           });
      return;
    }
    if (ec) {
      lose(c);
      return;
    }
  }
  afterFlush(c, mayWait);
}

void ClientServerService::Impl::afterFlush(const ConnectionPtr& c,
                                           bool mayWait) {
  if (c->outPos == c->out.size()) {
    c->out.clear();
    c->outPos = 0;
  } else if (c->outPos > (64u << 10) && c->outPos * 2 > c->out.size()) {
    c->out.erase(0, c->outPos);
    c->outPos = 0;
  }
  if (!mayWait || c->owner == nullptr || c->lost) return;
  if (c->phase == Phase::closing) {
    if (c->cleanedUp && c->out.empty() && !c->writing && !c->lingering &&
        !holding(*c))
      linger(c);
    return;
  }
  if (c->paused && queued(*c) <= options.maxQueuedOutput) {
    c->paused = false;
    post(c, [](Impl& self, const ConnectionPtr& conn) { self.pump(conn); });
  }
}

// --- Closing ---

void ClientServerService::Impl::close(const ConnectionPtr& c,
                                      std::optional<wire::Message> last) {
  if (c->phase == Phase::closing) return;
  c->phase = Phase::closing;
  leaveSlots(*c);
  if (const auto* error = last ? std::get_if<wire::Error>(&*last) : nullptr) {
    logLine("closed the connection from " + c->address + ": " + error->text);
  }
  if (last) send(c, *last);
  // A client that reads nothing cannot keep a closing connection alive.
  c->lingerTimer.expires_after(options.lingerTime);
  c->lingerTimer.async_wait([c](const asio::error_code& ec) {
    if (!ec && c->owner != nullptr) c->owner->hardClose(c);
  });
  post(c,
       [](Impl& self, const ConnectionPtr& conn) { self.finishClose(conn); });
}

void ClientServerService::Impl::lose(const ConnectionPtr& c) {
  // Never closed inline: this may run inside a module's reply call.
  c->lost = true;
  if (c->phase != Phase::closing) {
    logLine(c->address + " hung up");
    c->phase = Phase::closing;
    leaveSlots(*c);
    post(c,
         [](Impl& self, const ConnectionPtr& conn) { self.finishClose(conn); });
  } else if (c->cleanedUp) {
    post(c,
         [](Impl& self, const ConnectionPtr& conn) { self.hardClose(conn); });
  }
}

void ClientServerService::Impl::post(const ConnectionPtr& c,
                                     void (*fn)(Impl&, const ConnectionPtr&)) {
  asio::post(c->socket.get_executor(), [c, fn] {
    if (c->owner != nullptr) fn(*c->owner, c);
  });
}

void ClientServerService::Impl::finishClose(const ConnectionPtr& c) {
  cleanUp(c);
  if (c->lost) {
    hardClose(c);
  } else if (c->out.size() == c->outPos && !c->writing && !holding(*c)) {
    linger(c);
  }
  // else: flush() lingers once the last frame is out.
}

void ClientServerService::Impl::cleanUp(const ConnectionPtr& c) {
  if (c->cleanedUp) return;
  c->cleanedUp = true;
  asio::error_code ignored;
  c->idleTimer.cancel();
  c->delayTimer.cancel();
  if (c->upload) {
    Upload upload = std::move(*c->upload);
    c->upload.reset();
    discardUpload(upload);
    c->transferOutcome = 0;
    runUploadDone(c, upload.module, false);
  }
  for (SessionId id : c->callbacks) host->endCallbackSession(id);
  c->callbacks.clear();
}

void ClientServerService::Impl::linger(const ConnectionPtr& c) {
  // Closing at once could reset the connection and destroy the last frame
  // before the client read it; half-close and drain what it still sends.
  c->lingering = true;
  asio::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  startRead(c);
}

void ClientServerService::Impl::hardClose(const ConnectionPtr& c) {
  if (c->owner == nullptr) return;
  cleanUp(c);
  c->owner = nullptr;
  leaveSlots(*c);
  asio::error_code ignored;
  c->lingerTimer.cancel();
  c->socket.close(ignored);
  connections.erase(c->id);
}

// --- Options ---

Result<ClientServerOptions> ClientServerOptions::fromConfig(
    const ConfigFile& config, const HostSettings& settings) {
  ClientServerOptions o;
  if (!settings.clientListen.empty()) o.listen = settings.clientListen;
  auto number = [&](const char* key, int64_t def, int64_t min,
                    int64_t max) -> Result<int64_t> {
    return config.getInt("host", key, def, min, max);
  };
  struct Count {
    const char* key;
    int64_t def;
    size_t* field;
  };
  for (const Count& count :
       {Count{"cs_max_sessions", 64, &o.maxSessions},
        Count{"cs_max_per_address", 8, &o.maxSessionsPerAddress},
        Count{"cs_max_waiting", 128, &o.maxWaiting},
        Count{"cs_max_waiting_per_address", 8, &o.maxWaitingPerAddress}}) {
    auto value = number(count.key, count.def, 1, 4096);
    if (!value) return value.status();
    *count.field = static_cast<size_t>(value.value());
  }
  auto reserve = number("cs_operator_reserve", 2, 0, 4096);
  if (!reserve) return reserve.status();
  o.operatorReserve = static_cast<size_t>(reserve.value());
  auto loginTimeout = number("cs_login_timeout_s", 60, 1, 3600);
  if (!loginTimeout) return loginTimeout.status();
  o.loginTimeout = std::chrono::seconds(loginTimeout.value());
  auto idle = number("cs_idle_timeout_s", 1800, 1, 86400);
  if (!idle) return idle.status();
  o.idleTimeout = std::chrono::seconds(idle.value());
  auto delay = number("cs_logon_delay_ms", 1000, 0, 60000);
  if (!delay) return delay.status();
  o.failureDelay = std::chrono::milliseconds(delay.value());
  auto failures = number("cs_ban_failures", 5, 1, 1000);
  if (!failures) return failures.status();
  o.failuresBeforeBan = static_cast<int>(failures.value());
  auto ban = number("cs_ban_minutes", 10, 0, 10080);
  if (!ban) return ban.status();
  o.banDuration = std::chrono::minutes(ban.value());
  auto upload =
      number("cs_max_upload_bytes", 16 << 20, 0, wire::kMaxUploadSize);
  if (!upload) return upload.status();
  o.maxUploadBytes = static_cast<uint64_t>(upload.value());
  auto plain = config.getBool("host", "cs_allow_plain_remote", false);
  if (!plain) return plain.status();
  o.allowPlainRemote = plain.value();
  o.tlsCert = config.getString("host", "tls_cert", kTlsCertFile);
  o.tlsKey = config.getString("host", "tls_key", kTlsKeyFile);
  return o;
}

// --- Service ---

ClientServerService::ClientServerService(ClientServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

ClientServerService::~ClientServerService() { stop(); }

Status ClientServerService::start(Host& host) {
  Impl& m = *impl_;
  if (m.host != nullptr) return Status::error("client/server service started");
  std::string address = m.options.listen;
  const bool tls = takeTlsPrefix(address);
  auto endpoint = parseListen(address);
  if (!endpoint) return endpoint.status();
  if (!tls && !m.options.allowPlainRemote &&
      !isLoopbackAddress(endpoint->address().to_string())) {
    return Status::error(
        "refusing to serve the client/server channel in the clear on " +
        m.options.listen + ", which is not a loopback address: listen on tls:" +
        address + ", or set cs_allow_plain_remote = yes");
  }
  if (tls) {
    auto context = loadTlsContext(host.paths().root(), m.options);
    if (!context) return context.status();
    m.tlsContext = std::move(context.value());
  }
  auto listener = std::make_shared<Listener>(host.io());
  asio::error_code ec;
  listener->acceptor.open(endpoint->protocol(), ec);
  if (!ec)
    listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(*endpoint, ec);
  if (!ec)
    listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Status::error("cannot listen on " + m.options.listen + ": " +
                         ec.message());
  }
  m.port = listener->acceptor.local_endpoint(ec).port();
  m.host = &host;
  listener->owner = &m;
  m.listener = std::move(listener);
  m.accept();
  return Status::ok();
}

void ClientServerService::stop() {
  Impl& m = *impl_;
  if (m.host == nullptr || m.stopped) return;
  m.stopped = true;
  m.alive_.reset();
  asio::error_code ignored;
  m.listener->owner = nullptr;
  m.listener->acceptor.close(ignored);
  m.listener->retry.cancel();
  auto connections = m.connections;
  for (auto& [id, c] : connections) {
    m.cleanUp(c);
    if (c->account && c->phase != Phase::closing && !c->lost) {
      logLine("closed the connection from " + c->address + ": host shut-down");
      m.queue(c, wire::Notice{std::string(wire::kSessionShutdown)});
    }
    // The loop may not run again: write what fits now, without waiting.
    m.flush(c, false);
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Unread input would make the close a reset that can destroy the
    // notice before the client reads it.
    std::array<uint8_t, 4096> drain;
    asio::error_code readError;
    for (int i = 0; i < 64 && !readError; ++i) {
      c->socket.read_some(asio::buffer(drain), readError);
    }
    m.hardClose(c);
  }
  m.connections.clear();
}

uint16_t ClientServerService::port() const { return impl_->port; }

std::string ClientServerService::listeningOn() const {
  if (impl_->host == nullptr) return {};
  std::string address = impl_->options.listen;
  const bool tls = takeTlsPrefix(address);
  auto listen = parseListenAddress(address);
  return std::string(tls ? "client/server (TLS) on " : "client/server on ") +
         listenText(listen ? listen->address : "", impl_->port);
}

size_t ClientServerService::sessionCount() const { return impl_->liveFrom(""); }

std::vector<SessionView> ClientServerService::sessions() const {
  std::vector<SessionView> views;
  for (const auto& [id, c] : impl_->connections) {
    SessionView v;
    v.id = "cs-" + std::to_string(id);
    v.service = "cs";
    v.address = c->address;
    v.since = c->since;
    v.lastInput = c->lastInput;
    if (c->account) v.user = c->account->userId;
    switch (c->phase) {
      case Phase::ready:
        v.doing = "client";
        break;
      case Phase::uploading:
      case Phase::finishing:
      case Phase::discarding:
        v.doing = "transfer";
        break;
      case Phase::closing:
        v.doing = "closing";
        break;
      default:
        v.doing = "logon";
    }
    views.push_back(std::move(v));
  }
  return views;
}

bool ClientServerService::kick(const std::string& id, const std::string& why) {
  for (const auto& [number, c] : impl_->connections) {
    if ("cs-" + std::to_string(number) != id) continue;
    if (c->phase == Phase::closing || c->lost) return false;
    impl_->close(c, wire::Error{
                        ("The operator has logged you off: " + why)
                            .substr(0, wire::kMaxNoticeText)});
    return true;
  }
  return false;
}

size_t ClientServerService::cleanupsPending() const {
  size_t n = 0;
  for (const auto& [id, c] : impl_->connections) {
    if (c->phase == Phase::closing && !c->cleanedUp) ++n;
  }
  return n;
}

size_t ClientServerService::activeCallbackSessions() const {
  size_t n = 0;
  if (impl_->host == nullptr) return 0;
  for (const auto& [id, c] : impl_->connections) {
    for (SessionId s : c->callbacks) {
      if (impl_->host->callbackSessionActive(s)) ++n;
    }
  }
  return n;
}

void ClientServerService::setMaxUploadBytes(uint64_t bytes) {
  impl_->options.maxUploadBytes =
      std::min<uint64_t>(bytes, wire::kMaxUploadSize);
}

}  // namespace bbs
