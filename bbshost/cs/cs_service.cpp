/*
 * Runs the client/server channel on the host's loop: it puts a socket, optional TLS, timers and an
 * output gate under each ClientServerSession. An admitted socket passes through startTls() when a
 * TLS context is loaded, then welcome(), and from there onRead() hands bytes to the session.
 * Frames travel the other way through the OutputGate into Connection::out, which flush() or
 * flushTls() writes. Closing goes in steps: the session ends, a posted finishClose() cleans up,
 * linger() half-closes and drains, and hardClose() sets Connection::owner to null. Handlers keep
 * their Connection alive by shared pointer, so they must test owner before they touch the service.
 */
#include "bbshost/cs/cs_service.h"
#include "bbshost/util/log.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "bbshost/access/access_slots.h"
#include "bbshost/access/source_penalties.h"
#include "bbshost/audit/audit_trail.h"
#include "bbshost/config/config_file.h"
#include "bbshost/access/logon_guard.h"
#include "bbshost/cs/client_server_session.h"
#include "bbshost/net/listen_address.h"
#include "bbshost/net/service_skeleton.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/programs/caller.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/output_gate.h"
#include "bbshost/store/accounts.h"
#include "wire/frame.h"

namespace bbs {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTurnedAwayText =
    "too many connections from your network did not log in; try later";
constexpr std::string_view kNoPlaceText =
    "too many connections are waiting to log in; try later";
constexpr std::string_view kMadeRoomText =
    "closed to make room for a newer connection; log in sooner";

// The level is taken from the bare text, before the "cs: " prefix is put in front of it.
void logLine(const std::string& text) {
  bbs::logLine(levelOf(text), "cs: " + text);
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
  // The tls_server method negotiates a version with the client, so everything below TLS 1.2 has to
  // be switched off here one by one.
  context->set_options(
      asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  // With the path operator /, a relative name is looked up under root, while an absolute path in
  // the options replaces root altogether.
  const std::filesystem::path cert = root / options.tlsCert;
  const std::filesystem::path key = root / options.tlsKey;
  asio::error_code ec;
  context->use_certificate_chain_file(cert.string(), ec);
  if (ec) {
    return Status::error("cannot load the TLS certificate " + cert.string() +
                         ": " + ec.message());
  }
  // Loaded after the certificate, so that OpenSSL can compare the two: a key that does not belong
  // to the certificate fails here and not in the first handshake.
  context->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec) {
    return Status::error("cannot load the TLS key " + key.string() + ": " +
                         ec.message());
  }
  return context;
}

// The socket, TLS and timers under one ClientServerSession; the session's
// actions are carried out here, on the host.
struct Connection final : ClientServerSession::Owner,
                          std::enable_shared_from_this<Connection> {
  Connection(asio::io_context& io, tcp::socket s,
             ClientServerService::Impl& impl, std::string peer);

  // --- ClientServerSession::Owner ---
  void sendFrame(std::string_view frame) override;
  void sendPastGate(std::string_view frame) override;
  size_t queuedBytes() const override;
  void afterDurable(std::function<void(bool durable)> fn) override {
    gate->then(std::move(fn));
  }
  void readMore() override;
  void checkLogin(const std::string& userId, std::string password) override;
  bool accessAllowed(const Account* account) override;
  bool takeSessionPlace(bool isOperator) override;
  void loggedIn(const Account& account) override;
  void loginFailed() override;
  void delayRefusal(std::chrono::milliseconds delay) override;
  std::optional<size_t> findClientApp(const std::string& name) override;
  void runRoutine(ClientCall& call, size_t module,
                  ClientRoutine routine) override;
  void finishUpload(std::shared_ptr<UploadWriter> upload) override;
  void closed() override;

  // --- For the service's skeleton ---
  bool checkingPassword() const { return session.checking(); }
  void makeRoom();
  SessionView view() const;
  bool kick(const std::string& why);

  // Hands a frame to the gate without writing it yet.
  void queue(std::string_view frame);

  // The reference serves the calls the session makes into the service. Asynchronous handlers go by
  // owner instead, because they may run after hardClose(), when the connection is no longer the
  // service's.
  ClientServerService::Impl& service;
  ClientServerService::Impl* owner = nullptr;  // null once closed
  uint64_t id = 0;
  tcp::socket socket;
  // Over TLS: the stream on the socket, ready once the handshake is done.
  // Its writes are asynchronous, from inFlight, one at a time.
  std::unique_ptr<TlsStream> tls;
  // Until this is set, startRead() starts nothing and flushTls() discards what was queued.
  bool tlsReady = false;
  bool writing = false;
  std::string inFlight;
  uint8_t firstByte = 0;
  std::string address;
  std::array<uint8_t, 16 * 1024> in{};
  // Bytes before outPos have been written or, over TLS, copied to inFlight; the rest still waits.
  // The gate's callback and sendPastGate() append here.
  std::string out;
  size_t outPos = 0;
  // Guards the single buffer: while a read, the TLS peek or the handshake is pending, startRead()
  // does nothing.
  bool reading = false;
  bool waitingWrite = false;
  bool lost = false;       // the peer is gone or a write failed
  bool cleanedUp = false;  // upload and callback sessions ended
  // The sending side is shut down; input is read and thrown away until the peer closes or
  // lingerTimer fires.
  bool lingering = false;
  Clock::time_point loginDeadline{};  // fixed at connect
  std::chrono::system_clock::time_point since =
      std::chrono::system_clock::now();
  Clock::time_point lastInput = Clock::now();
  // The deadline that counts moves with input, while idleArmedFor is what the timer was last set
  // to. They may differ; armIdle() brings them together when the timer fires.
  Clock::time_point idleDeadline{};
  bool idleArmed = false;
  Clock::time_point idleArmedFor{};
  asio::steady_timer idleTimer;
  asio::steady_timer delayTimer;
  asio::steady_timer lingerTimer;
  // Started by the host at login and ended in cleanUp(), which runs its body once.
  std::vector<SessionId> callbacks;
  bool queueing = false;  // inside queue(): its caller flushes
  bool pastGate = false;  // held output is dropped: its writes failed
  // Every frame passes here: a reply leaves once the writes it reports
  // are on disk, and nothing overtakes it.
  std::unique_ptr<OutputGate> gate;
  ClientServerSession session;
};

using ConnectionPtr = std::shared_ptr<Connection>;
using Skeleton = ServiceSkeleton<Connection>;

// Fills in the steady clock when none was given, so that later calls of options.clock() need no
// test. A caller can supply a clock of its own.
ClientServerOptions withClock(ClientServerOptions options) {
  if (!options.clock) options.clock = [] { return Clock::now(); };
  return options;
}

ServiceSettings serviceSettings(const ClientServerOptions& options) {
  ServiceSettings s;
  // Filled by position: the order here must stay that of the fields in AccessSlots::Limits, since
  // a swap between two counts would compile unnoticed.
  s.limits = AccessSlots::Limits{
      options.maxWaiting, options.maxWaitingPerAddress, options.maxSessions,
      options.maxSessionsPerAddress, options.operatorReserve};
  s.penalties = options.penalties;
  s.guard = options.guard;
  s.failuresBeforeBan = options.failuresBeforeBan;
  s.banDuration = options.banDuration;
  s.clock = options.clock;
  s.announce = false;
  return s;
}

}  // namespace

struct ClientServerService::Impl {
  explicit Impl(ClientServerOptions o)
      : options(withClock(std::move(o))),
        limits{options.maxFields, options.maxQueuedOutput,
               options.maxUploadBytes, options.failureDelay},
        skeleton(serviceSettings(options),
                 [](const std::string& text) { logLine(text); }) {}

  // --- Listening ---
  // A turned-away caller gets its reason in one plain write, without
  // waiting (over TLS its client can only report a failed handshake).
  static void refuse(tcp::socket socket, const std::string& address,
                     Skeleton::Refusal refusal);
  void admit(tcp::socket socket, const Skeleton::Arrival& arrival);
  void startTls(const ConnectionPtr& c);
  void welcome(const ConnectionPtr& c);

  // --- Input ---
  void startRead(const ConnectionPtr& c);
  void onRead(const ConnectionPtr& c, const asio::error_code& ec, size_t n);
  void touch(const ConnectionPtr& c);
  void armIdle(const ConnectionPtr& c);

  // --- Output ---
  static size_t queued(const Connection& c) {
    // With 100 bytes in out, 40 of them written, and 25 held by the gate, this gives 100 - 40 + 25
    // = 85. The gate is tested for null because admit() creates it after the Connection.
    return c.out.size() - c.outPos + (c.gate ? c.gate->heldBytes() : 0);
  }
  static bool holding(const Connection& c) {
    return c.gate && c.gate->holding();
  }
  // A reply the service itself gives: committed writes first.
  void flush(const ConnectionPtr& c, bool mayWait);
  void flushTls(const ConnectionPtr& c);
  void afterFlush(const ConnectionPtr& c, bool mayWait);

  // --- Closing ---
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
    // Reached from closed() or lose() and again from hardClose(), so leave() is called more than
    // once for the same id and has to bear that.
    slots.leave(c.id, options.clock(),
                c.session.timedOut() ? AccessSlots::Ending::timedOut
                                     : AccessSlots::Ending::noLogon);
  }
  void makeRoom(const ConnectionPtr& c);

  // Must stay ahead of limits and skeleton, which are built from it; slots and guard in turn are
  // taken from skeleton and must follow it. Members are initialized in the order of declaration.
  ClientServerOptions options;
  // Sessions hold a reference to this object, not a copy, so what setMaxUploadBytes() changes here
  // is seen by connections already open.
  ClientServerLimits limits;
  Skeleton skeleton;
  // The skeleton's, by their short names.
  AccessSlots& slots = skeleton.slots();
  std::shared_ptr<LogonGuard> guard = skeleton.guard();
  Host* host = nullptr;
  std::unique_ptr<asio::ssl::context> tlsContext;  // set for a TLS address
  // Makes a second stop() return at once; the destructor calls stop() again after an explicit one.
  bool stopped = false;
  // Checked by the outcomes of work off the loop; reset by stop().
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

namespace {

// address copies peer before session moves it away. This rests on address being declared ahead of
// session, not on the order of this list. The session keeps references to the Impl's limits and
// guard, so the Impl must outlive it.
Connection::Connection(asio::io_context& io, tcp::socket s,
                       ClientServerService::Impl& impl, std::string peer)
    : service(impl),
      socket(std::move(s)),
      address(peer),
      idleTimer(io),
      delayTimer(io),
      lingerTimer(io),
      session(*this, impl.limits, *impl.guard, impl.options.clock,
              std::move(peer)) {}

// The gate may pass the frame to its callback within send(). With queueing set the callback just
// appends to out, and the caller chooses how to write: sendFrame() flushes and may wait, stop()
// flushes without waiting.
void Connection::queue(std::string_view frame) {
  if (lost) return;
  queueing = true;
  gate->send(frame);
  queueing = false;
}

void Connection::sendFrame(std::string_view frame) {
  if (lost) return;
  queue(frame);
  service.flush(shared_from_this(), true);
}

// Setting pastGate first makes the gate's callback drop whatever it releases from now on. Bytes
// already in out had passed the gate, so they still go ahead of this frame.
void Connection::sendPastGate(std::string_view frame) {
  if (lost) return;
  pastGate = true;
  out.append(frame.data(), frame.size());
  service.flush(shared_from_this(), true);
}

size_t Connection::queuedBytes() const {
  return ClientServerService::Impl::queued(*this);
}

void Connection::readMore() { service.startRead(shared_from_this()); }

void Connection::checkLogin(const std::string& userId, std::string password) {
  // The check runs on the host's password workers.
  std::weak_ptr<Connection> weak = shared_from_this();
  // The callback holds a weak pointer, so a slow check does not keep a closed connection alive; if
  // the connection is gone by then, the result is dropped.
  service.host->checkPassword(
      userId, std::move(password), [weak, userId](Result<bool> verified) {
        ConnectionPtr c = weak.lock();
        if (c == nullptr || c->owner == nullptr) return;
        std::optional<Account> account;
        if (!c->session.closing()) {
          // A check that could not be carried out is logged and then ends like a wrong password:
          // account stays empty, and the session refuses the login. The same holds when the
          // account lookup fails or finds nothing.
          if (!verified) {
            logLine("cannot check a logon: " + verified.status().message());
          } else if (verified.value()) {
            auto found = c->service.host->accounts().find(userId);
            if (found && found.value()) account = std::move(*found.value());
          }
        }
        // Called for a closing session too, with no account: the lookup is skipped, but the
        // session still hears that its check has ended.
        c->session.loginChecked(std::move(account));
      });
  // A short password is copied, not moved, out of this string's buffer.
  wipeSecret(password);
}

bool Connection::accessAllowed(const Account* account) {
  return service.host->clientAccessAllowed(account);
}

bool Connection::takeSessionPlace(bool isOperator) {
  return service.slots.logOn(id, isOperator) == AccessSlots::Refusal::none;
}

void Connection::loggedIn(const Account& account) {
  // After the answer, which does not report it: the entry commits with
  // the session's first writes instead of costing a sync of its own.
  Status audited = service.host->audit().add(
      "Logon", account.userId + " (client/server from " + address + ")");
  // An audit entry that cannot be written is logged and does not undo the login.
  if (!audited) logLine("audit: " + audited.message());
  // Writing the login answer can already have found the peer gone and closed the session through
  // lose(). Such a session gets no callback sessions.
  if (session.closing()) return;
  service.touch(shared_from_this());
  callbacks = service.host->startCallbackSessions(account);
}

void Connection::loginFailed() {
  // Counted against the address for admission; the session's own count in the LogonGuard, which
  // leads to bans, is separate.
  service.slots.failedLogon(address, service.options.clock());
  // As on telnet: the address only; the user-id typed may be a password.
  Status audited = service.host->audit().add("Logon failed", "from " + address);
  if (!audited) logLine("audit: " + audited.message());
}

void Connection::delayRefusal(std::chrono::milliseconds delay) {
  delayTimer.expires_after(delay);
  delayTimer.async_wait([c = shared_from_this()](const asio::error_code& ec) {
    // cleanUp() cancels the timer, which arrives here as an error. A handler already queued by
    // then cannot be recalled and comes without one, so owner is tested as well.
    if (ec || c->owner == nullptr) return;
    c->session.refusalDelayed();
  });
}

std::optional<size_t> Connection::findClientApp(const std::string& name) {
  return service.host->findClientApp(name);
}

void Connection::runRoutine(ClientCall& call, size_t module,
                            ClientRoutine routine) {
  service.host->runClientRoutine(call, module, routine);
}

void Connection::finishUpload(std::shared_ptr<UploadWriter> upload) {
  // Shared by the job, which writes it on the file worker, and done, which reads it after the job.
  // It stays false if the file was not put in place.
  auto inPlace = std::make_shared<bool>(false);
  std::weak_ptr<bool> alive = service.alive_;
  auto done = [alive, c = shared_from_this(), upload, inPlace] {
    // stop() resets alive_, after which the session must not be entered. A connection that is
    // merely closed is no reason to skip the call: owner is not tested here, so its session still
    // learns how the upload ended.
    if (alive.expired()) return;
    c->session.uploadFinished(upload, *inPlace);
  };
  // A job that never ran leaves its open file to the writer's destructor.
  bool started = service.host->runFileWork(
      [upload, inPlace] { *inPlace = upload->finish(); }, done);
  // When the host does not take the job, the file is finished right here on the loop. That blocks
  // for the length of the file work, but the session gets its one answer either way.
  if (!started) {
    *inPlace = upload->finish();
    done();
  }
}

void Connection::closed() {
  // The place is given back as soon as closing begins, not when the socket closes, so a slow
  // reader of the last frame does not keep others out.
  service.leaveSlots(*this);
  // A client that reads nothing cannot keep a closing connection alive.
  lingerTimer.expires_after(service.options.lingerTime);
  // One timer bounds the rest of the close, both writing the last frame and draining input
  // afterwards. cleanUp() leaves it running; hardClose() cancels it.
  lingerTimer.async_wait([c = shared_from_this()](const asio::error_code& ec) {
    if (!ec && c->owner != nullptr) c->owner->hardClose(c);
  });
  // Posted, because the session may call this from the middle of its own work or a module's, and
  // finishClose() ends uploads and callback sessions.
  service.post(shared_from_this(),
               [](ClientServerService::Impl& self, const ConnectionPtr& conn) {
                 self.finishClose(conn);
               });
}

void Connection::makeRoom() { service.makeRoom(shared_from_this()); }

SessionView Connection::view() const {
  SessionView v;
  v.id = "cs-" + std::to_string(id);
  v.service = "cs";
  v.address = address;
  v.since = since;
  v.lastInput = lastInput;
  if (session.account()) v.user = session.account()->userId;
  v.doing = session.doing();
  return v;
}

bool Connection::kick(const std::string& why) {
  // False tells the caller that nobody was logged off by this call, because the connection was
  // ending already.
  if (session.closing() || lost) return false;
  // The limit covers the whole text, fixed opening included, so a long reason loses its end.
  session.close(wire::Error{("The operator has logged you off: " + why)
                                .substr(0, wire::kMaxNoticeText)});
  return true;
}

}  // namespace

// --- Listening ---

void ClientServerService::Impl::refuse(tcp::socket socket,
                                       const std::string& address,
                                       Skeleton::Refusal refusal) {
  const bool penalty = refusal == Skeleton::Refusal::penalty;
  logLine("refused a connection from " + address + ": " +
          (penalty ? "its network is under penalty" : "no waiting place free"));
  const std::string_view text = penalty ? kTurnedAwayText : kNoPlaceText;
  // One attempt with the error ignored: a caller that cannot take the frame just sees the
  // connection close. The socket was passed by value, so it closes when this function returns.
  if (auto frame = wire::encode(wire::Error{std::string(text)})) {
    asio::error_code ignored;
    socket.write_some(asio::buffer(frame->data(), frame->size()), ignored);
  }
}

void ClientServerService::Impl::admit(tcp::socket socket,
                                      const Skeleton::Arrival& arrival) {
  auto c = std::make_shared<Connection>(host->io(), std::move(socket), *this,
                                        arrival.address);
  c->owner = this;
  c->id = arrival.id;
  std::weak_ptr<Connection> weak = c;
  // The connection owns the gate, so both callbacks hold it weakly; a shared pointer in them would
  // form a cycle and the connection would never be freed.
  c->gate = std::make_unique<OutputGate>(
      *host,
      [weak](OutputGate::Kind, std::string_view bytes) {
        ConnectionPtr conn = weak.lock();
        // Output released after the peer was lost, or after sendPastGate(), is dropped: the first
        // has no reader, and the second belongs to writes that failed.
        if (conn == nullptr || conn->lost || conn->pastGate) return;
        conn->out.append(bytes.data(), bytes.size());
        // Held frames go when their batch is durable, in a later turn.
        if (conn->owner != nullptr && !conn->queueing)
          conn->owner->flush(conn, true);
      },
      [weak] {
        ConnectionPtr conn = weak.lock();
        // Inside the gate's settling: what is sent through it now would
        // join a later held run, which may fail too and be dropped.
        if (conn != nullptr && conn->owner != nullptr) conn->session.withheld();
      });
  // Registered before the TLS handshake, which counts as waiting too.
  skeleton.add(c->id, c);
  skeleton.makeRoom(arrival.closing);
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
  // Peeking leaves the byte in the socket, so the handshake that follows still reads the complete
  // record.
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
          // The stream was dropped just before, so flush() takes the plain path. With it in place,
          // flushTls() would discard this Error, as no handshake was done.
          c->session.close(
              wire::Error{"this address speaks TLS: connect "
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
                                  // Has to come before welcome(): the session's first output and
                                  // startRead() both depend on it.
                                  c->tlsReady = true;
                                  owner->welcome(c);
                                });
      });
}

void ClientServerService::Impl::welcome(const ConnectionPtr& c) {
  // False means the address is banned and the session has closed itself, so neither a read nor a
  // deadline is needed; closed() has set the rest going.
  if (!c->session.start()) return;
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
    c->session.close(std::nullopt);
    // close() has posted a finishClose() already. hardClose() clears owner now, so that posted
    // call finds null and does nothing.
    hardClose(c);
    return;
  }
  c->session.close(wire::Error{std::string(kMadeRoomText)});
}

// Counts connections that are not closing, whether logged in or still waiting. An empty address
// matches every connection.
size_t ClientServerService::Impl::liveFrom(const std::string& address) const {
  size_t n = 0;
  for (const auto& [id, c] : skeleton.connections()) {
    if (!c->session.closing() && (address.empty() || c->address == address)) {
      ++n;
    }
  }
  return n;
}

// --- Input ---

void ClientServerService::Impl::startRead(const ConnectionPtr& c) {
  // May be called freely: a read already pending serves the later request too.
  if (c->reading || c->lost) return;
  c->reading = true;
  // Holding c by value keeps the connection and its buffer in existence while the read is pending,
  // even after the skeleton has let go of it.
  auto done = [c](const asio::error_code& ec, size_t n) {
    c->reading = false;
    if (c->owner != nullptr) c->owner->onRead(c, ec, n);
  };
  if (c->tls) {
    if (!c->tlsReady) {
      // No read was started, so the flag is taken back; otherwise the read that welcome() asks for
      // after the handshake would be refused.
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
  // Tested before closing(), which is also true by now. The order matters: the other way round the
  // drain would stop after one read and the peer's close would go unnoticed until the timer.
  if (c->lingering) {
    if (ec || n == 0) {
      hardClose(c);
    } else {
      startRead(c);
    }
    return;
  }
  // Input that arrives between the close and linger() is dropped, and no new read is started;
  // linger() starts the next one.
  if (c->session.closing()) return;
  if (ec || n == 0) {
    lose(c);
    return;
  }
  c->lastInput = Clock::now();
  touch(c);
  // No further read is started from here. The session asks for one through readMore(), which is
  // how it stops reading while too much output waits.
  c->session.receive(
      std::string_view(reinterpret_cast<const char*>(c->in.data()), n));
}

void ClientServerService::Impl::touch(const ConnectionPtr& c) {
  // Before login the deadline stays where connecting put it: a client
  // that sends a byte now and then must not keep its place for ever.
  c->idleDeadline = c->session.loggedIn() ? Clock::now() + options.idleTimeout
                                          : c->loginDeadline;
  armIdle(c);
}

void ClientServerService::Impl::armIdle(const ConnectionPtr& c) {
  // The timer is not reset for each input; it is left alone if it fires no later than the
  // deadline. Take a 60 s login limit and a 1800 s idle limit: after a login at 10 s the deadline
  // is 1810 s, but the timer still fires at 60 s, finds itself early and is armed again for 1810
  // s.
  if (c->idleArmed && c->idleArmedFor <= c->idleDeadline) return;
  c->idleArmed = true;
  c->idleArmedFor = c->idleDeadline;
  // Moving the expiry cancels a wait still pending. Its handler returns on the error without
  // clearing idleArmed, which by then speaks for the new wait.
  c->idleTimer.expires_at(c->idleDeadline);
  c->idleTimer.async_wait([c](const asio::error_code& ec) {
    if (ec) return;  // re-armed for an earlier deadline, or closed
    c->idleArmed = false;
    Impl* self = c->owner;
    if (self == nullptr || c->session.closing()) return;
    if (Clock::now() < c->idleDeadline) {
      self->armIdle(c);
      return;
    }
    c->session.timeUp();
  });
}

// --- Output ---

void ClientServerService::Impl::flushTls(const ConnectionPtr& c) {
  // A stream takes one write at a time. What is added to out meanwhile is picked up when the
  // pending write completes and calls this again.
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
  // Copied, because out may grow and move its buffer while the write is pending. The 64 KiB limit
  // bounds the copy: 150 KiB waiting goes out as 64, 64 and 22.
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
  // Writes directly for as long as the socket accepts data, so a short reply leaves within the
  // call that produced it. This needs the non-blocking mode set in start(); a blocking socket
  // would stall the loop here.
  while (!c->lost && c->outPos < c->out.size()) {
    asio::error_code ec;
    size_t n = c->socket.write_some(
        asio::buffer(c->out.data() + c->outPos, c->out.size() - c->outPos), ec);
    c->outPos += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // One wait for writability is enough, since its handler goes on from outPos with whatever
      // has been added by then. stop() passes mayWait as false and gives up what does not fit.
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
  // stop() ends here as well: it closes the connection itself and must not set off a linger or a
  // posted resume.
  if (!mayWait || c->owner == nullptr || c->lost) return;
  if (c->session.closing()) {
    // The last frame may go out before or after finishClose() has run. Whichever comes second
    // starts the linger: here cleanedUp shows that finishClose() came first. A reply still held by
    // the gate postpones it, because the half-close would cut it off.
    if (c->cleanedUp && c->out.empty() && !c->writing && !c->lingering &&
        !holding(*c))
      linger(c);
    return;
  }
  // Posted, since this flush may be running inside the session's own send; resuming there would
  // handle the next frame in the middle of the current one.
  if (c->session.mayResume(queued(*c))) {
    post(c, [](Impl&, const ConnectionPtr& conn) { conn->session.resume(); });
  }
}

// --- Closing ---

void ClientServerService::Impl::lose(const ConnectionPtr& c) {
  // Never closed inline: this may run inside a module's reply call.
  c->lost = true;
  // True for a session that was still open: its place is freed and the close is posted. If it was
  // closing already and is cleaned up, just the socket remains to be closed. If it is not yet
  // cleaned up, a finishClose() is on its way and will see c->lost.
  if (c->session.lost()) {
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
  // Runs fn in a later turn of the loop. If the connection was closed for good in between, owner
  // is null and the call is dropped, so fn can rely on a live Impl.
  asio::post(c->socket.get_executor(), [c, fn] {
    if (c->owner != nullptr) fn(*c->owner, c);
  });
}

void ClientServerService::Impl::finishClose(const ConnectionPtr& c) {
  // Comes before the output is examined: a write that completes later must find cleanedUp set, or
  // afterFlush() would not start the linger.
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
  // Set before the work, so that a call coming back in through abandon() or the host does not end
  // the same things twice.
  c->cleanedUp = true;
  c->idleTimer.cancel();
  c->delayTimer.cancel();
  c->session.abandon();
  for (SessionId id : c->callbacks) host->endCallbackSession(id);
  c->callbacks.clear();
}

void ClientServerService::Impl::linger(const ConnectionPtr& c) {
  // Closing at once could reset the connection and destroy the last frame
  // before the client read it; half-close and drain what it still sends.
  c->lingering = true;
  asio::error_code ignored;
  // Just the sending side: the client reads the last frame and then the end of the stream. If a
  // read is still pending, startRead() does nothing and that read ends up in the lingering branch
  // of onRead().
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  startRead(c);
}

void ClientServerService::Impl::hardClose(const ConnectionPtr& c) {
  // A null owner marks the work as done, so the timer, a read error and a posted call may all
  // arrive here and just the first has an effect.
  if (c->owner == nullptr) return;
  cleanUp(c);
  c->owner = nullptr;
  leaveSlots(*c);
  asio::error_code ignored;
  c->lingerTimer.cancel();
  // Closing cancels the pending operations. Their handlers still run, find owner null and let go
  // of the connection.
  c->socket.close(ignored);
  skeleton.remove(c->id);
}

// --- Options ---

Result<ClientServerOptions> ClientServerOptions::fromConfig(
    const ConfigFile& config, const HostSettings& settings) {
  ClientServerOptions o;
  // An unset clientListen leaves the default address of the options in place.
  if (!settings.clientListen.empty()) o.listen = settings.clientListen;
  // Every number comes from the "host" section with its default and its bounds. The first one that
  // yields an error ends fromConfig() with that status, so no half-read options are returned.
  auto number = [&](const char* key, int64_t def, int64_t min,
                    int64_t max) -> Result<int64_t> {
    return config.getInt("host", key, def, min, max);
  };
  struct Count {
    const char* key;
    int64_t def;
    size_t* field;
  };
  // The four counts share the bounds 1 to 4096; field points into o, where the value is stored.
  for (const Count& count :
       {Count{"cs_max_sessions", 64, &o.maxSessions},
        Count{"cs_max_per_address", 8, &o.maxSessionsPerAddress},
        Count{"cs_max_waiting", 128, &o.maxWaiting},
        Count{"cs_max_waiting_per_address", 8, &o.maxWaitingPerAddress}}) {
    auto value = number(count.key, count.def, 1, 4096);
    if (!value) return value.status();
    *count.field = static_cast<size_t>(value.value());
  }
  // Unlike the counts above, this may be 0, which keeps no place back for operators.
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
  // The default is 16 << 20 = 16,777,216 bytes. The upper bound is the protocol's own, the same
  // one setMaxUploadBytes() applies.
  auto upload =
      number("cs_max_upload_bytes", 16 << 20, 0, wire::kMaxUploadSize);
  if (!upload) return upload.status();
  o.maxUploadBytes = static_cast<uint64_t>(upload.value());
  // Off unless asked for: start() then refuses a plain address that is not loopback.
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

// Connections refer to the Impl, so they have to be closed while it still exists. For a service
// that was not started, stop() returns at once.
ClientServerService::~ClientServerService() { stop(); }

Status ClientServerService::start(Host& host) {
  Impl& m = *impl_;
  // A set host doubles as the mark of a started service. It is stored after listening has
  // succeeded, so a failed start() may be tried again; stop() does not clear it, so a stopped
  // service cannot be started anew.
  if (m.host != nullptr) return Status::error("client/server service started");
  std::string address = m.options.listen;
  const bool tls = takeTlsPrefix(address);
  auto listen = parseListenAddress(address);
  if (!listen) return listen.status();
  asio::error_code ec;
  // Takes a numeric address; a host name is not resolved and ends in the error below.
  const asio::ip::address ip = asio::ip::make_address(listen->address, ec);
  if (ec) {
    return Status::error("cannot listen on " + m.options.listen + ": " +
                         ec.message());
  }
  if (!tls && !m.options.allowPlainRemote &&
      !isLoopbackAddress(ip.to_string())) {
    return Status::error(
        "refusing to serve the client/server channel in the clear on " +
        m.options.listen + ", which is not a loopback address: listen on tls:" +
        address + ", or set cs_allow_plain_remote = yes");
  }
  if (tls) {
    // Done before the port is opened, so a missing or mismatched certificate makes start() fail
    // instead of every later handshake.
    auto context = loadTlsContext(host.paths().root(), m.options);
    if (!context) return context.status();
    m.tlsContext = std::move(context.value());
  }
  Skeleton::Hooks hooks;
  hooks.screen = [](tcp::socket& socket, const std::string&) {
    // Replies are written at once while they fit (flush()).
    asio::error_code error;
    // Both flush() and the draining in stop() rely on calls that return at once. A socket that
    // cannot be switched is reported as unfit.
    socket.non_blocking(true, error);
    return !error;
  };
  hooks.refuse = &Impl::refuse;
  hooks.admit = [&m](tcp::socket socket, const Skeleton::Arrival& arrival) {
    m.admit(std::move(socket), arrival);
  };
  Status listening =
      m.skeleton.start(host.io(), listen.value(), hooks, m.options.listen);
  if (!listening) return listening;
  m.host = &host;
  return Status::ok();
}

void ClientServerService::stop() {
  Impl& m = *impl_;
  if (m.host == nullptr || m.stopped) return;
  m.stopped = true;
  // Before the connections are closed, so that upload work ending from now on no longer enters a
  // session.
  m.alive_.reset();
  m.skeleton.stop([&m](const ConnectionPtr& c) {
    asio::error_code ignored;
    m.cleanUp(c);
    // A notice goes to logged-in sessions alone; one that is closing already has had its last
    // frame.
    if (c->session.loggedIn() && !c->session.closing() && !c->lost) {
      logLine("closed the connection from " + c->address + ": host shut-down");
      if (auto frame =
              wire::encode(wire::Notice{std::string(wire::kSessionShutdown)})) {
        // queue() and not sendFrame(), which would flush with waiting allowed and so depend on a
        // loop that may not turn again.
        c->queue(std::string_view(reinterpret_cast<const char*>(frame->data()),
                                  frame->size()));
      }
    }
    // The loop may not run again: write what fits now, without waiting.
    m.flush(c, false);
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Unread input would make the close a reset that can destroy the
    // notice before the client reads it.
    std::array<uint8_t, 4096> drain;
    asio::error_code readError;
    // The socket does not block, so this ends at the first error, be it nothing left to read or
    // the end of the stream. At most 64 * 4096 bytes = 256 KiB are drained, which keeps a client
    // that goes on sending from delaying the shutdown.
    for (int i = 0; i < 64 && !readError; ++i) {
      c->socket.read_some(asio::buffer(drain), readError);
    }
    m.hardClose(c);
  });
}

uint16_t ClientServerService::port() const { return impl_->skeleton.port(); }

std::string ClientServerService::listeningOn() const {
  if (impl_->host == nullptr) return {};
  return impl_->skeleton.listeningOn(impl_->tlsContext ? "client/server (TLS)"
                                                       : "client/server");
}

size_t ClientServerService::sessionCount() const { return impl_->liveFrom(""); }

std::vector<SessionView> ClientServerService::sessions() const {
  return impl_->skeleton.views();
}

bool ClientServerService::kick(const std::string& id, const std::string& why) {
  return impl_->skeleton.kick("cs", id, why);
}

size_t ClientServerService::cleanupsPending() const {
  size_t n = 0;
  for (const auto& [id, c] : impl_->skeleton.connections()) {
    // Counts those between the session's end and the posted finishClose(), whose uploads and
    // callback sessions are not ended yet.
    if (c->session.closing() && !c->cleanedUp) ++n;
  }
  return n;
}

size_t ClientServerService::activeCallbackSessions() const {
  size_t n = 0;
  if (impl_->host == nullptr) return 0;
  for (const auto& [id, c] : impl_->skeleton.connections()) {
    for (SessionId s : c->callbacks) {
      // The host is asked about each id, since a recorded callback session may no longer be
      // active.
      if (impl_->host->callbackSessionActive(s)) ++n;
    }
  }
  return n;
}

void ClientServerService::setMaxUploadBytes(uint64_t bytes) {
  // Stored twice: the sessions read limits, while options keeps the same value. A figure above the
  // protocol's maximum is lowered to it without an error.
  impl_->options.maxUploadBytes =
      std::min<uint64_t>(bytes, wire::kMaxUploadSize);
  impl_->limits.maxUploadBytes = impl_->options.maxUploadBytes;
}

}  // namespace bbs
