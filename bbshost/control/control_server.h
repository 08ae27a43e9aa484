// ControlServer: the serving host's control socket, through which the
// operator's `bbshost who/status/kick/ban` commands reach it.
//
// start() binds ROOT/control.sock (kControlSocketName), a Unix stream
// socket of mode 0600, and serves it on the host's event loop, on the
// host's one thread: every method is called there. A socket file left by
// a host that crashed is replaced, once a connect to it finds nobody
// answering; a host answering there, or a file there that is no socket,
// makes start() fail. stop() (also run by the destructor) closes the
// socket and its connections and removes the file.
//
// Each connection carries one request and gets one answer, then closes.
// The peer must run under the host's own user (SO_PEERCRED); others are
// refused. A request is one line of at most kMaxControlRequest bytes
// ending in LF: the verb and its arguments separated by TABs (who;
// status; kick ID REASON; ban-list; ban-lift ADDRESS; ban-add ADDRESS
// MINUTES). A longer line, an unknown verb, a wrong number of arguments or
// a bad argument is refused. A request must arrive within ten seconds; at
// most eight connections are served at a time. The answer is one line of
// JSON: {"ok":true,...} with the verb's data, or {"ok":false,"error":TEXT}.
//
// The answers come from the services' sessions() and kick(), the shared
// LogonGuard (which a ban-lift and ban-add change in memory and in host.db
// alike), Host::activity() and the audit trail's last "Nightly cleanup".
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbshost/control/json.h"
#include "bbshost/runtime/network_service.h"
#include "bbshost/util/status.h"

namespace bbs {

class Host;
class LogonGuard;

inline constexpr const char* kControlSocketName = "control.sock";
inline constexpr size_t kMaxControlRequest = 1024;
inline constexpr size_t kMaxKickReason = 200;
inline constexpr int kMaxBanMinutes = 366 * 24 * 60;

class ControlServer {
 public:
  ControlServer(Host& host, const NetworkServices& services,
                std::shared_ptr<LogonGuard> guard);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  Status start();
  void stop();
  // The answer to one request line (without its LF), as sent.
  std::string answer(const std::string& line);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace control {

// A socket path for ROOT/control.sock that fits sockaddr_un: the path
// itself, else one through /proc/self/fd and a descriptor of the root
// directory, kept open in *dirFd (closed by the caller).
Result<std::string> socketPath(const std::filesystem::path& root, int* dirFd);

// Sends one request line to the host serving root and returns its JSON
// answer; nullopt when no host answers there (no socket, or nobody
// listening); an error for anything else (refused, cut short, malformed).
Result<std::optional<Json>> request(const std::filesystem::path& root,
                                    const std::vector<std::string>& fields);

// Checks what the operator typed; the error names the argument.
Result<std::string> checkAddress(const std::string& text);
Status checkReason(const std::string& text);

// The ban answers, for the serving host and for host.db alone alike.
Json banList(const LogonGuard& guard);
Json banLift(LogonGuard& guard, const std::string& address);
Json banAdd(LogonGuard& guard, const std::string& address, int minutes);
Json refusal(const std::string& text);

// "YYYY-MM-DD HH:MM:SS" in local time; "" for the zero time point.
std::string localTime(std::chrono::system_clock::time_point t);

}  // namespace control
}  // namespace bbs
