// ClientServerService: the host's client/server channel over TCP, through
// which operators' clients (the desktop client, torvs-ctl) send commands to
// the modules' client applications.
//
// The service listens on one address ("127.0.0.1:2324" unless configured;
// port 0 picks a free port, port() tells which after start()) and does all
// its work on the Host's io_context, on the host's one thread: accepts,
// reads, writes and timers are asynchronous and it has no thread of its
// own. Every method is called on that thread. The Host must outlive the
// service; stop() (also run by the destructor) must come before the
// modules are shut down.
//
// Admission (AccessSlots): connections that have not logged in (a TLS
// handshake included) have a budget of their own; a newcomer who finds it
// full makes the oldest of the network holding the most of those places
// close, never one whose password is being checked; a closing connection
// holds no place; a network whose connections keep ending without a login
// is turned away at the accept with one Error frame for a while (the
// SourcePenalties table options.penalties, shared with the other
// services). A connection must be logged in within loginTimeout of
// connecting, however much it sends. Logged-in sessions have their own
// budget with a reserve for the operator key. Every refused or closed
// connection gets an Error frame saying why before the close.
//
// A session speaks the framing of wire/frame.h: Hello, then Login. The
// user-id and password are checked against the account store; a failure is
// answered after a delay with "invalid user-id or password" whatever was
// wrong, and counted per address; an address with too many failures is
// banned for a while and its connections get Error "too many failed
// logons; try again in N minutes" (what is left of the ban, rounded up).
// A logged-in session is served through the modules'
// callback-session routines for as long as it lasts, and its requests go
// to the module whose client application the command names: commands with
// a data block and upload announcements to the field-command routine, the
// others to the command routine. A user without the operator key is
// logged in but every request is refused. Every request gets exactly one
// reply. An accepted upload is received into a temporary file beside its
// target and renamed over it only when complete; a broken upload leaves no
// file under the target's name. Malformed or unexpected frames are
// answered with Error, then the session is closed; idle sessions are
// closed; at stop() logged-in sessions get Notice "Session shutdown".
//
// On a "tls:" address every connection is TLS (1.2 or later) with the
// host's certificate; a client that opens with anything but a TLS
// handshake gets a plain Error frame saying the address speaks TLS, and is
// closed. A plain address that is not a loopback one is refused at start()
// unless allowPlainRemote is set.
//
// Each connection's protocol is a ClientServerSession (client_server_session.h)
// and its upload file an UploadWriter; the service adds the socket, TLS,
// the timers (login deadline, idle time, refusal delay, linger) and the
// output gate, and carries out the session's actions on the host. The
// listener, admission, the logon guard and the connection table are a
// ServiceSkeleton (net/service_skeleton.h), as for telnet and SSH.
//
// Failures: start() returns an error Status (bad address, address in use,
// plain TCP on a remote address, a TLS identity that cannot be loaded);
// session faults are handled per session and logged without secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bbshost/net/tls_files.h"
#include "bbshost/runtime/network_service.h"
#include "bbshost/util/status.h"

namespace bbs {

class ConfigFile;
class LogonGuard;
class SourcePenalties;
struct HostSettings;

struct ClientServerOptions {
  // "ADDR:PORT", "[ADDR6]:PORT", or either behind "tls:" for TLS.
  std::string listen = "127.0.0.1:2324";
  // The TLS identity; relative paths are taken under the host root.
  std::filesystem::path tlsCert = kTlsCertFile;
  std::filesystem::path tlsKey = kTlsKeyFile;
  // Plain TCP on an address other than a loopback one is refused unless
  // this is set.
  bool allowPlainRemote = false;
  size_t maxSessions = 64;           // logged in
  size_t maxSessionsPerAddress = 8;  // logged in, from one address
  size_t maxWaiting = 128;           // not logged in yet
  size_t maxWaitingPerAddress = 8;   // not logged in yet, from one address
  size_t operatorReserve = 2;        // of maxSessions, for the operator key
  std::chrono::milliseconds loginTimeout{60'000};      // connect to LoginOk
  std::chrono::milliseconds idleTimeout{30 * 60'000};  // after LoginOk
  std::chrono::milliseconds failureDelay{1'000};       // before LoginRefused
  int failuresBeforeBan = 5;
  std::chrono::milliseconds banDuration{10 * 60'000};
  uint64_t maxUploadBytes = 16u << 20;
  size_t maxFields = 256;                       // fields of one data block
  size_t maxQueuedOutput = 2u << 20;            // reading pauses above this
  std::chrono::milliseconds lingerTime{2'000};  // draining before a close
  // The ban table shared with the other services; when empty, one of the
  // service's own from failuresBeforeBan and banDuration.
  std::shared_ptr<LogonGuard> guard;
  // The net blocks' penalty table shared with the other services; when
  // empty, one of the service's own with the default settings.
  std::shared_ptr<SourcePenalties> penalties;
  // The clock bans are measured with; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;

  // The defaults with the [host] keys cs_listen, cs_max_sessions,
  // cs_max_per_address, cs_max_waiting, cs_max_waiting_per_address,
  // cs_operator_reserve, cs_login_timeout_s, cs_idle_timeout_s,
  // cs_logon_delay_ms, cs_ban_failures, cs_ban_minutes,
  // cs_max_upload_bytes, cs_allow_plain_remote, tls_cert and tls_key
  // applied; errors name file and line.
  static Result<ClientServerOptions> fromConfig(const ConfigFile& config,
                                                const HostSettings& settings);
};

class ClientServerService final : public NetworkService {
 public:
  explicit ClientServerService(ClientServerOptions options = {});
  ~ClientServerService() override;
  ClientServerService(const ClientServerService&) = delete;
  ClientServerService& operator=(const ClientServerService&) = delete;

  Status start(Host& host) override;
  void stop() override;

  // The port listened on; 0 before start().
  uint16_t port() const;
  std::string listeningOn() const override;
  // Connections open and not being closed.
  size_t sessionCount() const;
  std::string name() const override { return "cs"; }
  std::vector<SessionView> sessions() const override;
  bool kick(const std::string& id, const std::string& why) override;
  // Connections being closed whose upload and callback sessions have not
  // been ended yet (that work is posted, so it runs after the close).
  size_t cleanupsPending() const;
  // Callback sessions of logged-in connections the host still serves.
  size_t activeCallbackSessions() const;
  // The limit for uploads announced from now on, and told by host:limits
  // (cs_max_upload_bytes). Called on the loop thread.
  void setMaxUploadBytes(uint64_t bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bbs
