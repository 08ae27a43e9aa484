// SourcePenalties: penalty time per source network, so that a network that
// floods a service is turned away at the door while others are served.
//
// Addresses are grouped into net blocks (the first ipv4Bits of an IPv4
// address, /24 unless configured; the first ipv6Bits of an IPv6 one, /48;
// an IPv4 address mapped into IPv6 counts as IPv4). Each connection of a
// block that ends without logging on (dropped, or closed to make room:
// noLogon; cut off at its logon deadline: timedOut) and each failed logon
// adds penalty time to the block. The time runs down as the clock goes on;
// once it has stood above refuseAfter, the block's new connections are
// turned away until it has run out, and every connection turned away adds
// noLogon again, so a flood that goes on stays out longer, up to
// maxPenalty. A block whose time has run out is forgotten; at most
// maxTracked blocks are remembered (when the table is full the block whose
// time runs out first makes room). An amount of zero turns that kind of
// penalty off.
//
// One table serves all network services of a host. Used on the host's one
// thread; the time comes from the caller, so tests need not wait. No
// failure: the table only answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "bbshost/util/status.h"

namespace bbs {

class ConfigFile;

class SourcePenalties final {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    int ipv4Bits = 24;
    int ipv6Bits = 48;
    Clock::duration noLogon = std::chrono::seconds(1);
    Clock::duration timedOut = std::chrono::seconds(10);
    Clock::duration failedLogon = std::chrono::seconds(2);
    Clock::duration refuseAfter = std::chrono::seconds(15);
    Clock::duration maxPenalty = std::chrono::seconds(600);
    size_t maxTracked = 4096;
  };
  enum class Cause { noLogon, timedOut, failedLogon };

  SourcePenalties();
  explicit SourcePenalties(Settings settings);

  // The settings with [host] net_block_ipv4, net_block_ipv6,
  // penalty_no_logon_s, penalty_timeout_s, penalty_failure_s,
  // penalty_refuse_s and penalty_max_s applied. Errors name file and line.
  static Result<Settings> fromConfig(const ConfigFile& config);

  // The net block of an address, as "ADDRESS/BITS"; the address itself
  // when it is not an IP address.
  std::string blockOf(const std::string& address) const;

  void penalize(const std::string& address, Cause cause, Clock::time_point now);
  // True when a new connection from the address is to be turned away; it
  // then counts as one more connection that did not log on.
  bool turnAway(const std::string& address, Clock::time_point now);
  // What is left of the block's penalty time (zero for none).
  Clock::duration remaining(const std::string& address,
                            Clock::time_point now) const;
  size_t tracked() const { return blocks_.size(); }
  const Settings& settings() const { return settings_; }

 private:
  struct Block {
    Clock::time_point until{};
    bool refusing = false;
  };
  void add(const std::string& block, Clock::duration amount,
           Clock::time_point now);
  void makeRoom(Clock::time_point now);

  Settings settings_;
  std::unordered_map<std::string, Block> blocks_;
};

}  // namespace bbs
