/*
 * Serves the host's control socket and holds the client side that talks to it. start() binds the
 * socket; after that the work runs in handlers on the host's io context: accept() takes a
 * connection, serve() checks who is asking and reads one line, handle() turns it into a Json
 * answer, and reply() writes that and has drop() close the connection. Each connection carries one
 * request. Handlers can fire after a connection or the server has ended, so they first test impl,
 * running or alive. The functions in namespace control are shared with the command line.
 */
#include "bbshost/control/control_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "bbshost/access/logon_guard.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/database.h"
#include "bbshost/util/log.h"

namespace bbs {

using control::Json;
using local = asio::local::stream_protocol;

namespace control {
namespace {

constexpr size_t kMaxAnswer = 16u << 20;
constexpr size_t kMaxConnections = 8;
// The refusal sent by serve()'s timer spells out "ten seconds", so change both together.
constexpr auto kRequestTime = std::chrono::seconds(10);

// Rounds up, so a ban with 0.2 s left shows 1 and not 0.
int64_t secondsUntil(LogonGuard::Clock::time_point t,
                     LogonGuard::Clock::time_point now) {
  return std::chrono::ceil<std::chrono::seconds>(t - now).count();
}

// Empty fields are kept and there is at least one field, so handle() may read f[0] even for an
// empty line. A line of "kick", tab, "bob", tab gives "kick", "bob" and "". For the last field tab
// is npos, and the huge count makes substr take the rest.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool sameUser(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: toupper on a negative char is undefined, and bytes from 0x80 up are
           // negative where char is signed.
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string localTime(std::chrono::system_clock::time_point t) {
  // A default time point stands for something that has not happened; the command line shows the
  // empty string as "none since the start".
  if (t == std::chrono::system_clock::time_point{}) return {};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Json refusal(const std::string& text) {
  Json j;
  j.set("ok", false);
  j.set("error", text);
  return j;
}

// Returns the address as asio writes it, so that different spellings name the same ban:
// "2001:DB8::0:7" becomes "2001:db8::7". The length test comes first and keeps a very long text
// out of the error message.
Result<std::string> checkAddress(const std::string& text) {
  std::error_code error;
  if (text.size() > 64) return Status::error("not an IP address: too long");
  const asio::ip::address address = asio::ip::make_address(text, error);
  if (error) {
    return Status::error("not an IP address: \"" + text +
                         "\" (give one such as 192.0.2.7 or 2001:db8::7)");
  }
  return address.to_string();
}

Status checkReason(const std::string& text) {
  if (text.size() > kMaxKickReason) {
    return Status::error("the reason is longer than " +
                         std::to_string(kMaxKickReason) + " bytes");
  }
  // Tab and newline are below 0x20, so a reason that passes cannot break up the request line.
  // Bytes from 0x80 up are let through, which allows UTF-8; c has to be unsigned for that, since a
  // negative value would count as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return Status::error("the reason has a control character");
    }
  }
  return Status::ok();
}

Json banList(const LogonGuard& guard) {
  // Bans end at a point on the guard's clock, so the time left is added to the wall time for
  // display: 90 s left at 12:00:00 shows as 12:01:30. Both clocks are read once, so all rows share
  // the same now.
  const auto now = LogonGuard::Clock::now();
  const auto wallNow = std::chrono::system_clock::now();
  Json bans{Json::Array{}};
  for (const LogonGuard::Ban& ban : guard.bans(now)) {
    Json b;
    b.set("address", ban.address);
    b.set("until",
          localTime(
              wallNow +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  ban.until - now)));
    b.set("left", secondsUntil(ban.until, now));
    bans.push(std::move(b));
  }
  Json j;
  j.set("ok", true);
  j.set("bans", std::move(bans));
  return j;
}

Json banLift(LogonGuard& guard, const std::string& address) {
  auto checked = checkAddress(address);
  if (!checked) return refusal(checked.status().message());
  if (!guard.lift(checked.value(), LogonGuard::Clock::now())) {
    return refusal(checked.value() + " is not banned");
  }
  Json j;
  j.set("ok", true);
  j.set("lifted", checked.value());
  return j;
}

Json banAdd(LogonGuard& guard, const std::string& address, int minutes) {
  auto checked = checkAddress(address);
  if (!checked) return refusal(checked.status().message());
  // Tested here as well because a request over the socket need not have passed the command line's
  // own range check.
  if (minutes < 1 || minutes > kMaxBanMinutes) {
    return refusal("the minutes must be 1 to " +
                   std::to_string(kMaxBanMinutes));
  }
  guard.ban(checked.value(), std::chrono::minutes(minutes),
            LogonGuard::Clock::now());
  Json out;
  out.set("ok", true);
  out.set("banned", checked.value());
  out.set("minutes", minutes);
  return out;
}

// On Linux sun_path has 108 bytes and the strict comparison leaves one for the closing NUL, so
// paths up to 107 bytes are used directly. For longer ones *dirFd receives a descriptor that the
// caller must close; the returned path works only in this process and only while that descriptor
// is open.
Result<std::string> socketPath(const std::filesystem::path& root, int* dirFd) {
  *dirFd = -1;
  const std::string direct = (root / kControlSocketName).string();
  if (direct.size() < sizeof(sockaddr_un{}.sun_path)) return direct;
  // A root deep in the tree: reach it through a descriptor of its own.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Status::error("cannot open " + root.string() + ": " +
                         std::strerror(errno));
  }
  *dirFd = fd;
  return "/proc/self/fd/" + std::to_string(fd) + "/" + kControlSocketName;
}

// Blocking client for one request. An error means the exchange failed, an empty optional that no
// host is listening, and a value that a JSON object came back, which may itself be a refusal.
// Fields are joined by tabs without escaping, so they must hold neither tabs nor newlines.
Result<std::optional<Json>> request(const std::filesystem::path& root,
                                    const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += fields[i];
  }
  line += '\n';
  int dirFd = -1;
  auto path = socketPath(root, &dirFd);
  if (!path) return path.status();
  // Closes its descriptor on every way out of the function. dir has to stay open until connect()
  // is done, since the path may lead through it.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } dir{dirFd};
  Closer sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    return Status::error(std::string("socket: ") + std::strerror(errno));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
      0) {
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody
    // listens, as after a host that crashed. Both count as "no host", which lets the ban commands
    // go on without one.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<Json>{};
    return Status::error("cannot reach the host on " +
                         (root / kControlSocketName).string() + ": " +
                         std::strerror(errno));
  }
  // A host that takes the request but never answers must not hold the
  // operator's command for ever.
  timeval timeout{30, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // send() may take just a part of the line, so the loop continues after what was sent.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // process.
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n =
        ::send(sock.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The host may have refused the request before reading all of it; its
    // answer says why.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(sock.fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  // The answer carries no length; it ends when the host closes the connection, which drop() does
  // after the write. The receive timeout applies to each recv(), not to the answer as a whole.
  for (;;) {
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Status::error("no answer from the host on " +
                           (root / kControlSocketName).string() + ": " +
                           std::strerror(errno));
    }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) {
      return Status::error("the host's answer is too long");
    }
  }
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer.empty()) {
    return Status::error(
        "the host closed the control connection without "
        "an answer");
  }
  auto parsed = Json::parse(answer);
  if (!parsed || !parsed->isObject()) {
    return Status::error("the host's answer is not JSON");
  }
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace control

struct ControlServer::Impl {
  // Kept alive by the handlers that captured its shared_ptr and by the connections map. impl
  // becomes null when drop() or stop() ends the connection, which tells handlers still to come
  // that nothing is left to do.
  struct Connection : std::enable_shared_from_this<Connection> {
    // The timer takes its executor from the member socket, which must therefore be declared before
    // it. The buffer holds the longest request plus its newline; when it fills up without a
    // newline, the read ends with not_found.
    Connection(Impl& owner, local::socket s)
        : impl(&owner),
          socket(std::move(s)),
          timer(socket.get_executor()),
          input(kMaxControlRequest + 1) {}
    Impl* impl;
    local::socket socket;
    asio::steady_timer timer;
    asio::streambuf input;
    // Not empty once a reply has begun. It must stay unchanged until async_write is done, which
    // reads from it without a copy.
    std::string answer;
  };

  Impl(Host& h, const NetworkServices& s, std::shared_ptr<LogonGuard> g)
      : host(h), services(s), guard(std::move(g)), acceptor(h.io()) {}

  void accept();
  void serve(std::shared_ptr<Connection> c);
  void reply(const std::shared_ptr<Connection>& c, const Json& answer);
  void drop(const std::shared_ptr<Connection>& c);
  Json handle(const std::string& line);
  Json who() const;
  Json status();
  Json kick(const std::string& target, const std::string& reason);
  std::string lastNightly();

  Host& host;
  const NetworkServices& services;
  std::shared_ptr<LogonGuard> guard;
  local::acceptor acceptor;
  asio::steady_timer retry{host.io()};
  // Checked by the acceptor's handlers, which may outlive the server.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::string path;       // what was bound, maybe through dirFd
  std::string shownPath;  // ROOT/control.sock
  int dirFd = -1;
  bool running = false;
  // Refused connections are entered as well, by reply(), until their answer is written, so the
  // size can pass kMaxConnections for a moment.
  std::map<Connection*, std::shared_ptr<Connection>> connections;
};

ControlServer::ControlServer(Host& host, const NetworkServices& services,
                             std::shared_ptr<LogonGuard> guard)
    : impl_(std::make_unique<Impl>(host, services, std::move(guard))) {}

ControlServer::~ControlServer() { stop(); }

Status ControlServer::start() {
  Impl& m = *impl_;
  if (m.running) return Status::ok();
  const std::filesystem::path root = m.host.paths().root();
  m.shownPath = (root / kControlSocketName).string();
  auto path = control::socketPath(root, &m.dirFd);
  if (!path) return path.status();
  m.path = path.value();
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path counts as "not a socket" and is
  // left alone.
  if (::lstat(m.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Status::error(m.shownPath +
                           " exists and is not a socket; move it away");
    }
    // The file alone proves nothing, since it can outlive its host; an answer to "status" shows
    // that one is serving.
    auto answered = control::request(root, {"status"});
    if (answered && answered->has_value()) {
      return Status::error("another host answers on " + m.shownPath);
    }
    // Left by a host that ended without removing it.
    ::unlink(m.path.c_str());
  }
  std::error_code error;
  m.acceptor.open(local{}, error);
  if (!error) m.acceptor.bind(local::endpoint(m.path), error);
  // The mode is set between bind and listen. Until listen() connections are refused, so nobody
  // gets in under the mode that the umask left.
  if (!error && ::chmod(m.path.c_str(), 0600) != 0) {
    error = std::error_code(errno, std::generic_category());
  }
  if (!error)
    m.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    m.acceptor.close(ignored);
    ::unlink(m.path.c_str());
    return Status::error("control socket " + m.shownPath + ": " +
                         error.message());
  }
  m.running = true;
  logLine(LogLevel::info, "control: listening on " + m.shownPath);
  m.accept();
  return Status::ok();
}

// May be called twice or after a failed start(): the first part needs running, while dirFd is
// closed either way.
void ControlServer::stop() {
  Impl& m = *impl_;
  if (m.running) {
    m.running = false;
    std::error_code ignored;
    m.acceptor.close(ignored);
    m.retry.cancel();
    // Not done through drop(), which would erase from the map during the loop. Handlers of the
    // closed sockets still run, find impl null and return.
    for (auto& [raw, c] : m.connections) {
      c->impl = nullptr;
      c->timer.cancel();
      c->socket.close(ignored);
    }
    m.connections.clear();
    ::unlink(m.path.c_str());
  }
  // Comes after the unlink, since m.path may lead through this descriptor.
  if (m.dirFd >= 0) {
    ::close(m.dirFd);
    m.dirFd = -1;
  }
}

// Takes the same way as a line from the socket, but without the check of the peer's user.
std::string ControlServer::answer(const std::string& line) {
  return impl_->handle(line).dump();
}

void ControlServer::Impl::accept() {
  acceptor.async_accept([this, alive = std::weak_ptr<bool>(alive)](
                            const std::error_code& error,
                            local::socket socket) {
    // The order matters: running is a member, and once alive has expired this object is gone.
    if (alive.expired() || !running) return;
    if (error) {
      // Out of descriptors, say: try again a little later, not at once.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this, alive](const std::error_code& waited) {
        if (!waited && !alive.expired() && running) accept();
      });
      return;
    }
    {
      auto c = std::make_shared<Connection>(*this, std::move(socket));
      if (connections.size() >= control::kMaxConnections) {
        reply(c, control::refusal("too many control connections; try again"));
      } else {
        serve(c);
      }
    }
    accept();
  });
}

void ControlServer::Impl::serve(std::shared_ptr<Connection> c) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel supplies the peer's uid, the client does not state it. It must equal the host's
  // effective uid, so root is refused too unless the host runs as root.
  if (::getsockopt(c->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer,
                   &length) != 0 ||
      peer.uid != ::geteuid()) {
    logLine(LogLevel::warning,
            "control: refused a request from uid " + std::to_string(peer.uid));
    reply(c, control::refusal("refused: only the host's own user may ask"));
    return;
  }
  // From here on stop() can find the connection, and it counts towards kMaxConnections.
  connections[c.get()] = c;
  c->timer.expires_after(control::kRequestTime);
  c->timer.async_wait([c](const std::error_code& error) {
    // Cancelling the timer, as reply() and drop() do, also runs this handler, with error set.
    if (error || c->impl == nullptr) return;
    c->impl->reply(c, control::refusal("no request within ten seconds"));
  });
  asio::async_read_until(
      c->socket, c->input, '\n', [c](const std::error_code& error, size_t n) {
        Impl* impl = c->impl;
        if (impl == nullptr || !impl->running) return;
        if (error == asio::error::not_found) {
          impl->reply(c, control::refusal("request longer than " +
                                          std::to_string(kMaxControlRequest) +
                                          " bytes"));
          return;
        }
        // A client that closes before sending a newline ends up here and gets no answer.
        if (error) {
          impl->drop(c);
          return;
        }
        // n includes the newline: for "who" and its newline it is 4, and line gets the 3 bytes
        // before it. Whatever follows in the buffer is ignored.
        std::string line(asio::buffers_begin(c->input.data()),
                         asio::buffers_begin(c->input.data()) + n - 1);
        impl->reply(c, impl->handle(line));
      });
}

void ControlServer::Impl::reply(const std::shared_ptr<Connection>& c,
                                const Json& answer) {
  // The timer and the read handler can both get here. The first answer stands, as replacing it
  // would change the bytes of a write under way.
  if (!c->answer.empty()) return;
  c->timer.cancel();
  // Already present for a connection that serve() let in; for a refused one this entry lets stop()
  // find and close it.
  connections[c.get()] = c;
  c->answer = answer.dump() + "\n";
  asio::async_write(c->socket, asio::buffer(c->answer),
                    [c](const std::error_code&, size_t) {
                      if (c->impl != nullptr) c->impl->drop(c);
                    });
}

// The caller's handler holds a shared_ptr of its own, so the object survives the erase. The client
// takes the close as the end of the answer.
void ControlServer::Impl::drop(const std::shared_ptr<Connection>& c) {
  std::error_code ignored;
  c->timer.cancel();
  c->socket.shutdown(local::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  c->impl = nullptr;
  connections.erase(c.get());
}

Json ControlServer::Impl::handle(const std::string& line) {
  const std::vector<std::string> f = control::splitTabs(line);
  const std::string& verb = f[0];
  // Counts the fields after the verb, empty ones included.
  auto arity = [&](size_t n) { return f.size() == n + 1; };
  if (verb == "who" && arity(0)) return who();
  if (verb == "status" && arity(0)) return status();
  if (verb == "kick" && arity(2)) return kick(f[1], f[2]);
  if (verb == "ban-list" && arity(0)) return control::banList(*guard);
  if (verb == "ban-lift" && arity(1)) return control::banLift(*guard, f[1]);
  if (verb == "ban-add" && arity(2)) {
    int minutes = 0;
    const std::string& text = f[2];
    // At most 7 digits means at most 9999999, which fits an int, so stoi cannot throw. The real
    // range is left to banAdd(): "0" passes here and is refused there.
    if (text.empty() || text.size() > 7 ||
        !std::all_of(text.begin(), text.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return control::refusal("the minutes must be a whole number");
    }
    minutes = std::stoi(text);
    return control::banAdd(*guard, f[1], minutes);
  }
  // A known verb gets this far only when its number of arguments was wrong.
  for (const char* known :
       {"who", "status", "kick", "ban-list", "ban-lift", "ban-add"}) {
    if (verb == known) return control::refusal("wrong arguments for " + verb);
  }
  // The client's text goes back in the answer, so it is cut to 40 bytes and its control characters
  // become '?'.
  std::string shown = verb.substr(0, 40);
  for (char& ch : shown) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return control::refusal("unknown request \"" + shown + "\"");
}

// Sessions that are closing are listed too, unlike in the counts of status(). Idle time runs on
// the steady clock, so setting the system time does not disturb it; 59.9 s shows as 59.
Json ControlServer::Impl::who() const {
  const auto now = std::chrono::steady_clock::now();
  Json list{Json::Array{}};
  for (const auto& service : services) {
    for (const SessionView& v : service->sessions()) {
      Json s;
      s.set("session", v.id);
      s.set("service", v.service);
      s.set("user", v.user);
      s.set("address", v.address);
      s.set("since", control::localTime(v.since));
      s.set("idle", static_cast<int64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(
                            now - v.lastInput)
                            .count()));
      s.set("doing", v.doing);
      s.set("module", v.module);
      list.push(std::move(s));
    }
  }
  Json j;
  j.set("ok", true);
  j.set("sessions", std::move(list));
  return j;
}

// The row with the highest id counts, and its timestamp is returned as stored. A failed query and
// a missing row both give "", which the command line shows as "never".
std::string ControlServer::Impl::lastNightly() {
  // Also a cleanup run by `bbshost cleanup` or before a restart.
  Database& db = host.hostDatabase();
  auto stmt = db.prepare(
      "SELECT timestamp FROM audit WHERE summary = 'Nightly cleanup' "
      "ORDER BY id DESC LIMIT 1");
  if (!stmt) return {};
  std::string when;
  if (stmt->step() == Statement::Step::row) when = stmt->columnText(0);
  stmt->reset();
  return when;
}

Json ControlServer::Impl::status() {
  Json perService{Json::Array{}};
  size_t total = 0, waiting = 0;
  for (const auto& service : services) {
    size_t on = 0, notYet = 0;
    for (const SessionView& v : service->sessions()) {
      // With one session logged on, one without a user yet and one closing, the service shows 1
      // session and 1 waiting.
      if (v.doing == "closing") continue;
      (v.user.empty() ? notYet : on)++;
    }
    Json s;
    s.set("service", service->name());
    s.set("listening", service->listeningOn());
    s.set("sessions", static_cast<uint64_t>(on));
    s.set("waiting", static_cast<uint64_t>(notYet));
    perService.push(std::move(s));
    total += on;
    waiting += notYet;
  }
  const Host::Activity activity = host.activity();
  Json j;
  j.set("ok", true);
  j.set("root", host.paths().root().string());
  j.set("services", std::move(perService));
  j.set("sessions", static_cast<uint64_t>(total));
  j.set("waiting", static_cast<uint64_t>(waiting));
  j.set("bans",
        static_cast<uint64_t>(guard->bans(LogonGuard::Clock::now()).size()));
  j.set("passwordQueue", static_cast<uint64_t>(activity.passwordQueue));
  j.set("commits", static_cast<uint64_t>(host.commitCount()));
  j.set("lastCommit", control::localTime(activity.lastCommit));
  j.set("syncs", host.syncCount());
  j.set("lastSync", control::localTime(activity.lastSync));
  j.set("writeFailures", static_cast<uint64_t>(activity.writeFailures));
  // Empty while writes are taken, which is what the command line tests; otherwise the time of the
  // stop, a colon and the reason.
  j.set("writesStopped", activity.writesStopped.isOk()
                             ? std::string()
                             : control::localTime(activity.writesStoppedAt) +
                                   ": " + activity.writesStopped.message());
  j.set("lastNightly", lastNightly());
  return j;
}

// The target is compared with session ids and user-ids across the services, so a user-id ends each
// session of that user that the service agrees to end. The id is tried first and the user in the
// else branch, so a session is not kicked twice.
Json ControlServer::Impl::kick(const std::string& target,
                               const std::string& reason) {
  if (Status ok = control::checkReason(reason); !ok) {
    return control::refusal(ok.message());
  }
  if (target.empty() || target.size() > 64) {
    return control::refusal("name a user-id or a session");
  }
  const std::string why = reason.empty() ? "no reason was given" : reason;
  Json kicked{Json::Array{}};
  // Tells a session that exists but could not be kicked from a target that matches no session id,
  // for the refusal below.
  bool isSession = false;
  for (const auto& service : services) {
    for (const SessionView& v : service->sessions()) {
      if (v.id == target) {
        isSession = true;
        if (service->kick(v.id, why)) kicked.push(v.id);
      } else if (!v.user.empty() && control::sameUser(v.user, target)) {
        if (service->kick(v.id, why)) kicked.push(v.id);
      }
    }
  }
  if (kicked.items().empty()) {
    return control::refusal(isSession ? "session " + target + " is closing"
                                      : "no session of or named " + target);
  }
  logLine(LogLevel::info, "control: logged off " + target + ": " + why);
  Json j;
  j.set("ok", true);
  j.set("kicked", std::move(kicked));
  j.set("reason", why);
  return j;
}

}  // namespace bbs
