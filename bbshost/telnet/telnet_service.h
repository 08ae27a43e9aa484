// TelnetService: the host's terminal service for callers with an ordinary
// telnet client.
//
// Listens on one address ("127.0.0.1:2323" unless configured; port 0 picks
// a free port, port() tells which after start()) and does all its work on
// the Host's io_context, on the host's one thread: accepts, reads, writes
// and timers are asynchronous, and the service has no thread of its own.
// Every method is called on that thread. The Host must outlive the
// service; stop() (also run by the destructor) must come before the
// modules are shut down.
//
// Each connection is a TelnetSession (the protocol) under a CallerSession
// (logon, menus, modules, mailbox), which owns one Host channel. Limits:
// callers who have not logged on have a budget of their own in all and per
// address, and a newcomer who finds it full makes the oldest of the network
// holding the most of those places go; a network whose connections keep
// ending without a logon is turned away at the door with one line for a
// while (AccessSlots, SourcePenalties); a closing connection holds no
// place; logged-on callers have another budget, in all and per address,
// with a reserve for holders of the operator key (a caller refused a place
// is told so); the time a caller has from connecting to log on, counted
// from the connect whatever the caller sends; the idle time
// of a logged-on caller, the output a caller may leave unread
// (maxQueuedOutput; a caller who reads nothing is cut off), and the
// failed-logon delay and ban of CallerOptions, counted per address across
// connections.
//
// The listener, admission, the logon guard and the connection table are a
// ServiceSkeleton (net/service_skeleton.h), as for SSH and the
// client/server channel; the settings shared with SSH are TerminalOptions.
//
// Failures: start() returns an error Status (a bad address, an address in
// use). Connection faults end that connection only; they are logged
// without secrets through options.log (stderr when empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bbshost/net/terminal_options.h"
#include "bbshost/runtime/network_service.h"
#include "bbshost/util/status.h"

namespace bbs {

class ConfigFile;
struct HostSettings;

// The terminal services' shared settings plus telnet's own.
struct TelnetOptions : TerminalOptions {
  std::string listen = "127.0.0.1:2323";  // "ADDR:PORT", "[ADDR6]:PORT"
  size_t maxTerminalType = 40;            // bytes of the terminal type

  // The defaults with the configuration applied: [host] telnet_listen, then
  // [telnet] listen, and the shared settings (TerminalOptions::fromConfig).
  // Errors name file and line.
  static Result<TelnetOptions> fromConfig(const ConfigFile& config,
                                          const HostSettings& settings);
};

class TelnetService final : public NetworkService {
 public:
  explicit TelnetService(TelnetOptions options = {});
  ~TelnetService() override;
  TelnetService(const TelnetService&) = delete;
  TelnetService& operator=(const TelnetService&) = delete;

  Status start(Host& host) override;
  void stop() override;

  // The port listened on; 0 before start().
  uint16_t port() const;
  std::string listeningOn() const override;
  // Connections open and not yet closed.
  size_t sessionCount() const;
  std::string name() const override { return "telnet"; }
  std::vector<SessionView> sessions() const override;
  bool kick(const std::string& id, const std::string& why) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bbs
