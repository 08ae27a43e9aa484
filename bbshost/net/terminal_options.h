// TerminalOptions: the settings the host's two terminal services, telnet
// and SSH, share: admission budgets, time limits, the failed-logon delay
// and ban, output bounds, the length of a typed line, the caller's session
// and the tables shared with the other services.
//
// fromConfig() reads them from the [telnet] section (and [host]
// default_class and min_password_length) for both services; errors name
// file and line. Plain data, copied into each service at construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bbshost/access/signup_limits.h"
#include "bbshost/access/source_penalties.h"
#include "bbshost/bbs/caller_session.h"
#include "bbshost/net/service_skeleton.h"
#include "bbshost/util/status.h"

namespace bbs {

class ConfigFile;
class LogonGuard;
struct HostSettings;

struct TerminalOptions {
  size_t maxSessions = 64;           // logged on
  size_t maxSessionsPerAddress = 4;  // logged on, from one address
  size_t maxWaiting = 128;           // not logged on yet
  size_t maxWaitingPerAddress = 4;   // not logged on yet, from one address
  size_t operatorReserve = 2;        // of maxSessions, for the operator key
  std::chrono::milliseconds logonTimeout{180'000};     // connect to logon
  std::chrono::milliseconds idleTimeout{30 * 60'000};  // logged on, no line
  int failuresBeforeBan = 5;
  std::chrono::milliseconds banDuration{15 * 60'000};
  size_t maxQueuedOutput = 1u << 20;
  std::chrono::milliseconds lingerTime{2'000};  // sending the last words
  size_t maxLine = 255;                         // bytes of a typed line
  CallerOptions caller;
  // Used for caller.signupLimits when that is empty.
  SignupLimits::Limits signupLimits;
  // The ban table shared with the other services; when empty, one of the
  // service's own from failuresBeforeBan and banDuration.
  std::shared_ptr<LogonGuard> guard;
  // The net blocks' penalty table shared with the other services; when
  // empty, one of the service's own with the default settings.
  std::shared_ptr<SourcePenalties> penalties;
  // Where the service logs; the host's log when empty.
  std::function<void(const std::string&)> log;

  // The defaults with [telnet] max_sessions, max_per_address, max_waiting,
  // max_waiting_per_address, operator_reserve, logon_timeout_s,
  // idle_timeout_s, logon_delay_ms, ban_failures, ban_minutes, attempts,
  // signup, signup_per_address_hour, signup_per_hour, max_line, name and
  // [host] default_class, min_password_length applied.
  static Result<TerminalOptions> fromConfig(const ConfigFile& config,
                                            const HostSettings& settings);
  // The admission settings of a service with these options.
  ServiceSettings serviceSettings() const;
};

}  // namespace bbs
