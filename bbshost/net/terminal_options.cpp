/*
 * Turns configuration into the options a terminal service starts with, and those into the
 * admission settings it passes on. Reading stops at the first value refused and returns that
 * error, so a caller gets a complete set or none. What no key covers, such as the output bound,
 * the linger time and the shared tables, keeps its default for the caller to fill in.
 */
#include "bbshost/net/terminal_options.h"

#include <cstdint>

#include "bbshost/config/config_file.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"

namespace bbs {
namespace {

Result<int64_t> configInt(const ConfigFile& config, const char* key,
                          int64_t def, int64_t min, int64_t max) {
  return config.getInt("telnet", key, def, min, max);
}

}  // namespace

Result<TerminalOptions> TerminalOptions::fromConfig(
    const ConfigFile& config, const HostSettings& settings) {
  TerminalOptions o;
  struct Number {
    const char* key;
    int64_t def, min, max;
    std::function<void(int64_t)> set;
  };
  // The defaults repeat the member initializers, some in other units (180 s here, 180'000 ms
  // there), so change both together. Halving kMaxChannels for max_sessions and max_waiting keeps
  // their sum within it. The setters hold o by reference, which works because the table does not
  // outlive this call. Table order decides which of several bad values is reported.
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
       [&](int64_t v) { o.maxLine = static_cast<size_t>(v); }},
  };
  for (const Number& n : numbers) {
    auto value = configInt(config, n.key, n.def, n.min, n.max);
    if (!value) return value.status();
    n.set(value.value());
  }
  auto signup = config.getBool("telnet", "signup", true);
  if (!signup) return signup.status();
  o.caller.signupAllowed = signup.value();
  o.caller.signupClass = config.getString("host", "default_class", "USER");
  // The check sees just the name, so the configuration's source is put before its message here.
  Status classOk = checkClassOrKeyName(o.caller.signupClass, "default class");
  if (!classOk)
    return Status::error(config.source() + ": " + classOk.message());
  o.caller.systemName = config.getString("telnet", "name", "bbshost");
  o.caller.minPasswordLength = settings.minPasswordLength;
  return o;
}

ServiceSettings TerminalOptions::serviceSettings() const {
  ServiceSettings s;
  // Filled by position, and all five are size_t: the waiting limits come before the session
  // limits, and a swap would compile unnoticed.
  s.limits = AccessSlots::Limits{maxWaiting, maxWaitingPerAddress, maxSessions,
                                 maxSessionsPerAddress, operatorReserve};
  s.penalties = penalties;
  s.guard = guard;
  s.failuresBeforeBan = failuresBeforeBan;
  // The cast is explicit because chrono does not convert milliseconds to a coarser tick by itself.
  s.banDuration =
      std::chrono::duration_cast<LogonGuard::Clock::duration>(banDuration);
  return s;
}

}  // namespace bbs
