// SshService: the host's terminal service for callers with an SSH client
// (OpenSSH's ssh, SyncTERM), beside telnet.
//
// Listens on one address (ssh_listen; off unless configured; port 0 picks a
// free port, port() tells which after start()) with the host key that
// `bbshost init` made. libssh runs in its non-blocking mode on the Host's
// io_context, on the host's one thread: the service waits on each
// connection's socket with asio and lets libssh process what is ready, so
// a slow client never holds the loop and the service has no thread of its
// own. Every method is called on that thread. The Host must outlive the
// service; stop() (also run by the destructor) must come before the
// modules are shut down.
//
// A caller authenticates with the BBS user-id and password, by password or
// keyboard-interactive authentication, checked by the same Argon2id
// account check as telnet, on the host's password workers. A password
// request is kept unanswered, and nothing more read, until its check is
// done; a keyboard-interactive answer gets a round without prompts, which
// the client answers at once, and that answer is read (and gets the
// verdict) once the check is done. A wrong password is audited ("Logon
// failed") and
// counted against the address; after it nothing more is read from the
// connection for the failure delay (caller.failureDelay), so the next try
// is checked only then; after `attempts` of them the connection is closed,
// and an address with too many failures is banned for a while (in the ban
// table given as terminal.guard, which `serve` shares with telnet and the
// client/server channel): its connections are closed at their first
// authentication request. A client turned away there, or after its last
// try, gets no further answer but a disconnect whose reason says why (and
// for a ban, for how long), which OpenSSH's client shows. Places are
// kept as on telnet, with budgets of the service's own (AccessSlots): one
// for connections not logged on yet (a newcomer who finds it full makes the
// oldest of the network holding the most of those places go, never one
// whose password is being checked or was found right), one for logged-on
// callers with the operator's reserve; a network under penalty (the table
// terminal.penalties) is told so in one line before the version line and
// closed; the logon timeout counts from the connect. The pty request gives the terminal
// type (ANSI or not, the character set) and the window size, and window-
// change requests its changes; the terminal (SshLine) takes lines, single
// keys, keys or a transfer's bytes as the caller's screen asks. The shell
// request starts the same CallerSession as telnet, logged on already: the
// modules' logon work, the main menu, the modules and the mailbox. Exec and
// other requests are refused. When the caller logs off or the host ends
// the channel, the SSH channel is closed with exit status 0.
//
// Failures: start() returns an error Status (a bad address, an address in
// use, a host key that cannot be loaded). Connection faults end that
// connection only and are logged without secrets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bbshost/net/terminal_options.h"
#include "bbshost/runtime/network_service.h"
#include "bbshost/ssh/ssh_host_key.h"
#include "bbshost/util/status.h"

namespace bbs {

struct SshOptions {
  std::string listen = "off";  // "ADDR:PORT", "[ADDR6]:PORT" or "off"
  // Relative paths are taken under the host root.
  std::filesystem::path hostKey = kSshHostKeyFile;
  // Limits, timeouts, bans and the caller's session, as for telnet.
  TerminalOptions terminal;

  // The [telnet] settings (TerminalOptions::fromConfig) and the [host] keys
  // ssh_listen and ssh_host_key; errors name file and line.
  static Result<SshOptions> fromConfig(const ConfigFile& config,
                                       const HostSettings& settings);
};

class SshService final : public NetworkService {
 public:
  explicit SshService(SshOptions options = {});
  ~SshService() override;
  SshService(const SshService&) = delete;
  SshService& operator=(const SshService&) = delete;

  Status start(Host& host) override;
  void stop() override;

  uint16_t port() const;
  std::string listeningOn() const override;
  size_t sessionCount() const;
  std::string name() const override { return "ssh"; }
  std::vector<SessionView> sessions() const override;
  bool kick(const std::string& id, const std::string& why) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bbs
