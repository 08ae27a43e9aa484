/*
 * Accepts telnet callers on one listening socket and runs each as a connection object that joins
 * the socket, the telnet protocol layer and the caller's logon session. Bytes read go through
 * telnet_.receive(), return as lines, keys or binary data and go on to caller_; text written for
 * the caller passes through telnet_, toPeer(), outbox_ and flush(). The ways a connection can end
 * meet in finish(), which takes effect once and removes it from the shared table, while hangUp()
 * first lets queued output leave. Connections share the admission slots and the logon guard, and
 * start() sets host and guard before it listens, because accepted connections dereference both.
 */
#include "bbshost/telnet/telnet_service.h"
#include "bbshost/util/log.h"

#include <array>
#include <asio.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "bbshost/access/access_slots.h"
#include "bbshost/config/config_file.h"
#include "bbshost/net/tcp_listener.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"

namespace bbs {
namespace {

using asio::ip::tcp;

Result<int64_t> configInt(const ConfigFile& config, const char* key,
                          int64_t def, int64_t min, int64_t max) {
  return config.getInt("telnet", key, def, min, max);
}

}  // namespace

Result<TelnetOptions> TelnetOptions::fromConfig(const ConfigFile& config,
                                                const HostSettings& settings) {
  TelnetOptions o;
  if (!settings.telnetListen.empty()) o.listen = settings.telnetListen;
  o.listen = config.getString("telnet", "listen", o.listen);
  auto listen = parseListenAddress(o.listen);
  // A text that is no address is accepted here when listenTurnedOff() recognises it, so the other
  // settings still load; start() returns an error for such a text.
  if (!listen && !listenTurnedOff(o.listen)) {
    return Status::error(config.source() + ": " + listen.status().message());
  }
  // One row per whole-number setting. The setters write through a reference to the local o, so the
  // table must not outlive this function.
  struct Number {
    const char* key;
    int64_t def, min, max;
    std::function<void(int64_t)> set;
  };
  // Sessions and waiting callers are each capped at half of kMaxChannels, so the two budgets
  // together cannot exceed the channels there are. The key's suffix gives the unit its setter
  // converts from: logon_delay_ms = 2000 becomes a two-second delay.
  const Number numbers[] = {
      {"max_sessions", 64, 1, kMaxChannels / 2,
       [&](int64_t v) { o.maxSessions = static_cast<size_t>(v); }},
      {"max_per_address", 4, 1, kMaxChannels,
       [&](int64_t v) { o.maxSessionsPerAddress = static_cast<size_t>(v); }},
      {"max_waiting", 128, 1, kMaxChannels / 2,
       [&](int64_t v) { o.maxWaiting = static_cast<size_t>(v); }},
      {"max_waiting_per_address", 4, 1, kMaxChannels / 2,
       [&](int64_t v) { o.maxWaitingPerAddress = static_cast<size_t>(v); }},
      {"operator_reserve", 2, 0, kMaxChannels,
       [&](int64_t v) { o.operatorReserve = static_cast<size_t>(v); }},
      {"logon_timeout_s", 180, 10, 3600,
       [&](int64_t v) { o.logonTimeout = std::chrono::seconds(v); }},
      {"idle_timeout_s", 1800, 60, 86400,
       [&](int64_t v) { o.idleTimeout = std::chrono::seconds(v); }},
      {"logon_delay_ms", 2000, 0, 60000,
       [&](int64_t v) {
         o.caller.failureDelay = std::chrono::milliseconds(v);
       }},
      {"ban_failures", 5, 1, 1000,
       [&](int64_t v) { o.failuresBeforeBan = static_cast<int>(v); }},
      {"ban_minutes", 15, 1, 10080,
       [&](int64_t v) { o.banDuration = std::chrono::minutes(v); }},
      {"attempts", 3, 1, 100,
       [&](int64_t v) {
         o.caller.attemptsPerConnection = static_cast<int>(v);
       }},
      {"signup_per_address_hour", 3, 1, 1000,
       [&](int64_t v) {
         o.signupLimits.perAddressPerHour = static_cast<size_t>(v);
       }},
      {"signup_per_hour", 20, 1, 100000,
       [&](int64_t v) { o.signupLimits.perHour = static_cast<size_t>(v); }},
      {"max_line", 255, 40, 4096,
       [&](int64_t v) { o.telnet.maxLine = static_cast<size_t>(v); }},
  };
  // The first value refused ends the load. Since o is returned at the very end, a caller gets
  // either complete options or an error, not a half-filled mixture.
  for (const Number& n : numbers) {
    auto value = configInt(config, n.key, n.def, n.min, n.max);
    if (!value) return value.status();
    n.set(value.value());
  }
  auto signup = config.getBool("telnet", "signup", true);
  if (!signup) return signup.status();
  o.caller.signupAllowed = signup.value();
  o.caller.signupClass = config.getString("host", "default_class", "USER");
  // Checked even when signup is off, so that a bad class name shows up when the configuration is
  // read and not at some later sign-up.
  Status classOk = checkClassOrKeyName(o.caller.signupClass, "default class");
  if (!classOk)
    return Status::error(config.source() + ": " + classOk.message());
  o.caller.systemName = config.getString("telnet", "name", "bbshost");
  o.caller.minPasswordLength = settings.minPasswordLength;
  return o;
}

class TelnetConnection;

// State shared by the connections, which hold a plain reference to it. A handler that runs after a
// connection has finished must therefore test finished_ before it touches service_.
struct TelnetService::Impl {
  explicit Impl(TelnetOptions opts)
      : options(std::move(opts)),
        slots(AccessSlots::Limits{options.maxWaiting,
                                  options.maxWaitingPerAddress,
                                  options.maxSessions,
                                  options.maxSessionsPerAddress,
                                  options.operatorReserve},
              options.penalties) {}

  // The text alone decides the log level through levelOf(), so rewording a message can change its
  // level. A log function from the options gets the text without the prefix.
  void log(const std::string& text) const {
    if (options.log) {
      options.log(text);
    } else {
      logLine(levelOf(text), "telnet: " + text);
    }
  }
  void accepted(tcp::socket socket);
  void refuse(tcp::socket socket, const std::string& address, std::string text,
              const char* why);
  void remove(uint64_t id, const std::string& address,
              const std::string& cause);

  // Must stay declared before slots: members are initialised in declaration order, and the
  // arguments for slots are read from here.
  TelnetOptions options;
  Host* host = nullptr;
  std::unique_ptr<TcpListener> listener;
  // Taken from the options or made by start(). One guard serves all connections, so failed logons
  // add up across reconnects.
  std::shared_ptr<LogonGuard> guard;
  // The table's own reference to each connection. Pending handlers hold further ones, so an erased
  // connection lives on until the last of them has run.
  std::map<uint64_t, std::shared_ptr<TelnetConnection>> connections;
  AccessSlots slots;
  // Counts up and is not reused; a newcomer refused for want of a waiting place uses up a number
  // too.
  uint64_t nextId = 1;
  uint16_t port = 0;
  bool running = false;
};

// One caller's connection, kept alive by the shared pointer that each pending asynchronous
// operation captures. It goes from open to hangingUp_, when input is ignored but output still
// drains, and then to finished_, when neither happens. New callbacks must respect both flags.
class TelnetConnection final
    : public std::enable_shared_from_this<TelnetConnection>,
      public TelnetSession::Peer,
      public TelnetSession::Reader,
      public CallerLine {
 public:
  // Starts no asynchronous work: shared_from_this() needs an owning shared pointer, which does not
  // exist until construction is over. That is why start() is a separate call.
  TelnetConnection(TelnetService::Impl& service, uint64_t id,
                   tcp::socket socket, std::string address)
      : service_(service),
        id_(id),
        socket_(std::move(socket)),
        address_(std::move(address)),
        telnet_(*this, service.options.telnet),
        idle_(socket_.get_executor()),
        warn_(socket_.get_executor()),
        linger_(socket_.get_executor()) {}

  void start() {
    telnet_.setReader(this);
    telnet_.start();
    CallerOptions callerOptions = service_.options.caller;
    if (!callerOptions.log) {
      callerOptions.log = [&service = service_](const std::string& text) {
        service.log(text);
      };
    }
    // Counted against the address as soon as the logon fails, without waiting for the connection
    // to end.
    callerOptions.failedLogon = [&service = service_, address = address_] {
      service.slots.failedLogon(address, AccessSlots::Clock::now());
    };
    // Trades the waiting place that accepted() took under this id for a logged-on one, and hands
    // any refusal back as text for the caller.
    callerOptions.admit = [&service = service_,
                           id = id_](const Account& account) -> std::string {
      return AccessSlots::refusalText(
          service.slots.logOn(id, service.host->clientAccessAllowed(&account)));
    };
    caller_ =
        std::make_unique<CallerSession>(*service_.host, *this, *service_.guard,
                                        address_, std::move(callerOptions));
    // The same timer serves as logon deadline and as idle limit. Before logon, onLine() and
    // onKey() leave it alone, so typing does not buy more time.
    armIdle(service_.options.logonTimeout);
    read();
    caller_->start();
  }

  // Read by accepted() while it looks for a waiting connection to give up its place.
  bool checkingPassword() const {
    return caller_ != nullptr &&
           caller_->step() == CallerSession::Step::verifying;
  }

  SessionView view() const {
    SessionView v;
    v.id = "telnet-" + std::to_string(id_);
    v.service = "telnet";
    v.address = address_;
    v.since = since_;
    v.lastInput = lastInput_;
    if (caller_ != nullptr) {
      v.user = caller_->userId();
      v.doing = caller_->activity(&v.module);
    }
    // Comes last so that it replaces the activity set above: during hangUp() the caller session
    // still exists and would go on reporting what it did before.
    if (finished_ || hangingUp_ || caller_ == nullptr) v.doing = "closing";
    return v;
  }

  // The operator ends the session: the caller is told why, then hung up on.
  bool kick(const std::string& why) {
    // False tells the operator's side that the session was already ending; its first cause then
    // stays in the log.
    if (finished_ || hangingUp_) return false;
    service_.log(address_ + " logged off by the operator: " + why);
    write("\n\nThe operator has logged you off: " + why + "\n");
    // If the notice overflowed the output queue, toPeer() has already hung up with its own cause,
    // and this call changes nothing.
    hangUp("logged off by the operator");
    return true;
  }

  // A newer caller needs this one's place: told why, then hung up on.
  void makeRoom() {
    if (finished_ || hangingUp_) return;
    service_.log(address_ + " had not logged on; closed to make room");
    write("\nToo many callers are waiting to log on; please call again.\n");
    hangUp("closed to make room for a newer caller");
  }

  // The host stops: the caller is told so, as far as the socket takes it
  // now (the loop may not run again), and the connection ends.
  void shutDown() {
    // Tests finished_ alone: a connection still draining after hangUp() must be closed as well,
    // because its linger timer may not get to run.
    if (finished_) return;
    // Keeps toPeer() from starting an asynchronous write, so the notice stays in outbox_ for the
    // direct write below.
    holdOutput_ = true;
    write("\n\nThe host is shutting down now; please call again later.\n");
    // A write still marked in flight has almost always gone out whole at its
    // start (its completion just has not run); at worst a caller being cut
    // off sees the notice amid the end of the last screen.
    if (!outbox_.empty()) {
      // Non-blocking, so that a caller who does not read cannot stall the shutdown. Whatever the
      // socket does not take at once is dropped.
      std::error_code ignored;
      socket_.non_blocking(true, ignored);
      socket_.write_some(asio::buffer(outbox_), ignored);
    }
    finish("host shut-down");
  }

  // Ends the connection now: the channel is closed, the socket shut.
  void finish(const std::string& cause) {
    if (finished_) return;
    // Set before anything is torn down, so that calls made back into this object during the
    // teardown find it finished and do nothing.
    finished_ = true;
    leaveSlots();
    caller_.reset();
    // Cancelling does not recall a wait that has already expired and is queued to run with no
    // error, so the handlers test finished_ as well.
    idle_.cancel();
    warn_.cancel();
    linger_.cancel();
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // A cause recorded by hangUp() wins over the local one: if a kicked caller's socket fails
    // while draining, the log still names the operator.
    service_.remove(id_, address_, cause_.empty() ? cause : cause_);
  }

  void toPeer(std::string_view bytes) override {
    if (finished_ || overflowed_) return;
    // Both buffers count against the limit. With a limit of 1000, 600 bytes in flight and 300
    // queued, another 100 still fit, but 101 end the connection.
    if (outbox_.size() + inFlight_.size() + bytes.size() >
        service_.options.maxQueuedOutput) {
      overflowed_ = true;
      // Unsent output is thrown away, and overflowed_ blocks later writes, goodbye texts included.
      // The write in flight is left to complete or to run into the linger time.
      outbox_.clear();
      service_.log("output to " + address_ + " not read; closed");
      hangUp("output not read");
      return;
    }
    outbox_.append(bytes.data(), bytes.size());
    if (!holdOutput_) flush();
  }

  void onLine(std::string line) override {
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    caller_->line(std::move(line));
    // Tested again because the call above may have ended the session; arming the idle timer would
    // then be wrong, and caller_ might be gone.
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    if (caller_->loggedOn()) armIdle(service_.options.idleTimeout);
  }

  // Swaps the logon deadline for the idle limit at the moment of logon, without waiting for the
  // next input.
  void loggedOn() override {
    if (!finished_ && !hangingUp_) armIdle(service_.options.idleTimeout);
  }
  void onKey(const Key& key) override {
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    caller_->key(key);
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    if (caller_->loggedOn()) armIdle(service_.options.idleTimeout);
  }
  void onBinary(std::string_view bytes) override {
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    caller_->binary(bytes);
    if (finished_ || hangingUp_ || caller_ == nullptr) return;
    armIdle(service_.options.idleTimeout);
  }
  void writeBinary(std::string_view bytes) override {
    if (!finished_) telnet_.writeBinary(bytes);
  }
  // Bytes in flight count in full until their whole write completes, so the figure falls in steps
  // and not byte by byte.
  size_t unsentBytes() const override {
    return outbox_.size() + inFlight_.size();
  }
  // The new size is not passed on; the caller session can read it from terminal().
  void onResize(int, int) override {
    if (!finished_ && !hangingUp_ && caller_ != nullptr) caller_->resize();
  }
  TerminalInfo terminal() const override {
    return {telnet_.colour(), true, telnet_.width(), telnet_.height()};
  }
  Charset charset() const override { return telnet_.charset(); }
  void setCharset(Charset charset) override {
    if (!finished_) telnet_.setCharset(charset);
  }

  void write(std::string_view text) override {
    if (!finished_) telnet_.write(text);
  }
  void setPasswordMode(bool on) override {
    if (!finished_) telnet_.setPasswordMode(on);
  }
  void setInputMode(InputMode mode) override {
    if (!finished_) telnet_.setInputMode(mode);
  }

  void hangUp() override { hangUp("ended by the host"); }

  // The first cause given is kept. The place is freed here at once, while the socket stays open
  // for the output that is left; the end comes from the posted handler, from flush() once
  // everything is sent, or from the linger timer.
  void hangUp(const std::string& cause) {
    if (hangingUp_ || finished_) return;
    hangingUp_ = true;
    cause_ = cause;
    leaveSlots();
    // Called from inside the caller's or the host's code: the session and
    // its channel are torn down from the loop, after what was said is sent.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->finished_) return;
      if (!self->writing_ && self->outbox_.empty()) {
        self->finish(self->cause_);
        return;
      }
      // Puts a bound on the wait for a caller who has stopped reading. If flush() finishes first,
      // it cancels this timer.
      self->linger_.expires_after(self->service_.options.lingerTime);
      self->linger_.async_wait([self](const std::error_code& error) {
        if (!error) self->finish(self->cause_);
      });
    });
  }

 private:
  // A closing connection holds no place; one that never logged on costs
  // its network penalty time.
  void leaveSlots() {
    // Runs in hangUp() and again in finish(), so the place is free before the output has drained,
    // and a connection that ends without hangUp() gives its place back too.
    service_.slots.leave(id_, AccessSlots::Clock::now(),
                         timedOut_ ? AccessSlots::Ending::timedOut
                                   : AccessSlots::Ending::noLogon);
  }

  // One read is outstanding at a time, and the next starts after receive() has returned, so
  // buffer_ is not overwritten while in use. Reading stops once the connection is hanging up.
  void read() {
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const std::error_code& error, size_t n) {
          if (self->finished_) return;
          if (error) {
            self->finish("the caller hung up");
            return;
          }
          // Counts whatever arrives, telnet negotiation included, whereas the idle timer is moved
          // by lines, keys and binary data.
          self->lastInput_ = std::chrono::steady_clock::now();
          self->telnet_.receive(std::string_view(self->buffer_.data(), n));
          if (!self->finished_ && !self->hangingUp_) self->read();
        });
  }

  // Asio needs the buffer unchanged, and no second write on the socket, until async_write
  // completes. New output therefore gathers in outbox_ while inFlight_ is being sent, and writing_
  // admits one write at a time.
  void flush() {
    if (writing_ || outbox_.empty() || finished_) return;
    inFlight_.swap(outbox_);
    outbox_.clear();
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(inFlight_),
        [self = shared_from_this()](const std::error_code& error, size_t) {
          self->writing_ = false;
          self->inFlight_.clear();
          if (self->finished_) return;
          if (error) {
            self->finish("the caller hung up");
            return;
          }
          if (self->hangingUp_ && self->outbox_.empty()) {
            self->finish(self->cause_);
            return;
          }
          if (self->outbox_.empty() && self->caller_ != nullptr) {
            // A transfer held back for a slow caller goes on.
            self->caller_->outputDrained();
          }
          // If outputDrained() queued more, toPeer() has already started that write and this call
          // returns at once; otherwise it sends what gathered during the last write.
          self->flush();
        });
  }

  void armIdle(std::chrono::milliseconds after) {
    // Setting a new expiry cancels the pending wait, whose handler then sees an error and returns,
    // so re-arming replaces the old deadline.
    idle_.expires_after(after);
    idle_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (error || self->finished_ || self->hangingUp_) return;
      bool loggedOn = self->caller_ != nullptr && self->caller_->loggedOn();
      self->service_.log(self->address_ +
                         (loggedOn ? " idle too long; closed"
                                   : " did not log on in time; closed"));
      self->write(loggedOn ? "\nYou have been idle too long; goodbye.\n"
                           : "\nTime to log on is up; goodbye.\n");
      // Must be set before hangUp(), which reports the ending to the slots straight away.
      self->timedOut_ = !loggedOn;
      self->hangUp(loggedOn ? "idle time-out" : "logon time-out");
    });
    warn_.cancel();
    if (caller_ == nullptr || !caller_->loggedOn()) return;
    // A logged-on caller is warned a minute before (half the idle time, when
    // that is shorter).
    const auto lead =
        std::min<std::chrono::milliseconds>(std::chrono::minutes(1), after / 2);
    // An idle limit of 1800 s gives a lead of 60 s and a warning after 1740 s; a limit of 60 s
    // gives a lead of 30 s and a warning after 30 s.
    warn_.expires_after(after - lead);
    warn_.async_wait(
        [self = shared_from_this(), lead](const std::error_code& error) {
          if (error || self->finished_ || self->hangingUp_) return;
          // Rounded up for odd limits: 61 s gives a lead of 30.5 s, announced as 31.
          const auto seconds =
              std::chrono::ceil<std::chrono::seconds>(lead).count();
          self->write("\nYou have been idle; you will be logged off in " +
                      (seconds == 60 ? std::string("a minute")
                                     : std::to_string(seconds) + " second(s)") +
                      " unless you type something.\n");
        });
  }

  TelnetService::Impl& service_;
  uint64_t id_;
  tcp::socket socket_;
  std::string address_;
  TelnetSession telnet_;
  // Null before start() and again after finish(), so callbacks test it before use.
  std::unique_ptr<CallerSession> caller_;
  asio::steady_timer idle_;
  asio::steady_timer warn_;
  asio::steady_timer linger_;
  std::chrono::system_clock::time_point since_ =
      std::chrono::system_clock::now();
  // A steady clock, so that setting the system time does not distort how long a caller seems idle;
  // since_ is wall-clock time.
  std::chrono::steady_clock::time_point lastInput_ =
      std::chrono::steady_clock::now();
  std::string cause_;        // why the connection is being closed
  bool holdOutput_ = false;  // shutDown() writes what is queued itself
  std::array<char, 4096> buffer_{};
  std::string outbox_;
  std::string inFlight_;
  bool writing_ = false;
  bool hangingUp_ = false;
  bool finished_ = false;
  bool overflowed_ = false;
  bool timedOut_ = false;  // cut off at the logon deadline
};

void TelnetService::Impl::accepted(tcp::socket socket) {
  std::error_code error;
  tcp::endpoint peer = socket.remote_endpoint(error);
  // The peer has already gone; the socket closes as it goes out of scope.
  if (error) return;
  // Sends small pieces such as echoed keys without waiting to gather more. A failure here is
  // harmless, so the error is not looked at.
  socket.set_option(tcp::no_delay(true), error);
  std::string address = peer.address().to_string();
  const auto now = AccessSlots::Clock::now();
  if (slots.turnAway(address, now)) {
    refuse(std::move(socket), address, AccessSlots::turnedAwayText(),
           "its network is under penalty");
    return;
  }
  uint64_t id = nextId++;
  // No value means there was room, the newcomer's own id means it is refused, and another id names
  // the connection that must give up its place.
  std::optional<uint64_t> closing =
      slots.arrive(id, address, now, [this](uint64_t other) {
        auto it = connections.find(other);
        return it != connections.end() && it->second->checkingPassword();
      });
  if (closing == id) {
    refuse(std::move(socket), address,
           "Too many callers are waiting to log on; please call again.\n",
           "no waiting place free");
    return;
  }
  auto connection =
      std::make_shared<TelnetConnection>(*this, id, std::move(socket), address);
  // Entered before start(), so that remove() finds the entry however early the connection ends.
  connections[id] = connection;
  if (closing) {
    auto it = connections.find(*closing);
    // makeRoom() defers the teardown to the loop, so the table does not change under this
    // iterator.
    if (it != connections.end()) it->second->makeRoom();
  }
  log("connection from " + address);
  connection->start();
}

// Works on the bare socket: a refused caller gets no connection object and no caller session.
void TelnetService::Impl::refuse(tcp::socket socket, const std::string& address,
                                 std::string text, const char* why) {
  log("connection from " + address + " refused: " + why);
  // Sent raw, before any negotiation: a telnet line ends in CR LF.
  std::string line;
  for (char c : text)
    line += c == '\n' ? std::string("\r\n") : std::string(1, c);
  text = std::move(line);
  sendAndClose(std::move(socket), std::move(text));
}

void TelnetService::Impl::remove(uint64_t id, const std::string& address,
                                 const std::string& cause) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  // Both string arguments may refer to members of the connection being removed, so this reference
  // keeps it alive until the log line is written.
  std::shared_ptr<TelnetConnection> keep = std::move(it->second);
  connections.erase(it);
  log("session from " + address + " ended: " + cause);
}

TelnetService::TelnetService(TelnetOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

TelnetService::~TelnetService() { stop(); }

Status TelnetService::start(Host& host) {
  Impl& m = *impl_;
  if (m.running) return Status::error("the telnet service is already running");
  auto listen = parseListenAddress(m.options.listen);
  if (!listen) return listen.status();
  m.host = &host;
  m.guard = m.options.guard
                ? m.options.guard
                : std::make_shared<LogonGuard>(
                      m.options.failuresBeforeBan,
                      std::chrono::duration_cast<LogonGuard::Clock::duration>(
                          m.options.banDuration));
  // Made once and kept in the options: each connection copies the pointer, so sign-ups are counted
  // across all of them.
  if (!m.options.caller.signupLimits) {
    m.options.caller.signupLimits =
        std::make_shared<SignupLimits>(m.options.signupLimits);
  }
  m.listener = std::make_unique<TcpListener>(
      host.io(), [&m](const std::string& text) { m.log(text); });
  Status listening = m.listener->listen(
      listen.value(),
      [&m](tcp::socket socket) { m.accepted(std::move(socket)); });
  // running is still false here, so start() can be tried again and stop() has nothing to do.
  if (!listening) return Status::error("telnet: " + listening.message());
  m.port = m.listener->port();
  m.running = true;
  return Status::ok();
}

void TelnetService::stop() {
  Impl& m = *impl_;
  if (!m.running) return;
  m.running = false;
  m.listener->close();
  std::vector<std::shared_ptr<TelnetConnection>> open;
  // Works on a copy because shutDown() leads through finish() to remove(), which erases from the
  // table and would break a loop over it.
  for (auto& [id, connection] : m.connections) open.push_back(connection);
  for (auto& connection : open) connection->shutDown();
  m.connections.clear();
}

uint16_t TelnetService::port() const { return impl_->port; }

std::string TelnetService::listeningOn() const {
  if (impl_->port == 0) return {};
  auto listen = parseListenAddress(impl_->options.listen);
  return "telnet on " + listenText(listen ? listen->address : "", impl_->port);
}

size_t TelnetService::sessionCount() const { return impl_->connections.size(); }

std::vector<SessionView> TelnetService::sessions() const {
  return viewsOf(impl_->connections);
}

bool TelnetService::kick(const std::string& id, const std::string& why) {
  return kickIn(impl_->connections, "telnet", id, why);
}

}  // namespace bbs
