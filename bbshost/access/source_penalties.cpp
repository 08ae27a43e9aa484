/*
 * Maps each source address to a net block and keeps for each block the moment its penalty time
 * runs out. penalize() picks the amount for a cause and add() moves that moment ahead, marking the
 * block as refusing once enough has piled up; turnAway() reads the mark. Time runs down by itself,
 * since what is left is just the distance from now, and lapsed blocks are erased when turnAway()
 * meets them or makeRoom() needs the space.
 */
#include "bbshost/access/source_penalties.h"

#include <algorithm>
#include <array>
#include <asio/ip/address.hpp>

#include "bbshost/config/config_file.h"

namespace bbs {
namespace {

template <size_t N>
void keepBits(std::array<unsigned char, N>& bytes, int bits) {
  // The shift leaves the mask in the low byte. For 20 bits, bytes 0 and 1 keep all 8 bits (0xff),
  // byte 2 keeps 4 (0xff00 >> 4 ends in 0xf0), and byte 3 keeps none (0x00).
  for (size_t i = 0; i < N; ++i) {
    const int kept = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
    bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
  }
}

}  // namespace

SourcePenalties::SourcePenalties() : SourcePenalties(Settings{}) {}

SourcePenalties::SourcePenalties(Settings settings) : settings_(settings) {
  settings_.ipv4Bits = std::clamp(settings_.ipv4Bits, 0, 32);
  settings_.ipv6Bits = std::clamp(settings_.ipv6Bits, 0, 128);
  settings_.maxTracked = std::max<size_t>(1, settings_.maxTracked);
  // A cap below the threshold would keep a block from ever being refused, so it is raised silently
  // here; fromConfig() reports it as an error instead.
  settings_.maxPenalty = std::max(settings_.maxPenalty, settings_.refuseAfter);
}

Result<SourcePenalties::Settings> SourcePenalties::fromConfig(
    const ConfigFile& config) {
  Settings s;
  auto v4 = config.getInt("host", "net_block_ipv4", 24, 8, 32);
  if (!v4) return v4.status();
  s.ipv4Bits = static_cast<int>(v4.value());
  auto v6 = config.getInt("host", "net_block_ipv6", 48, 16, 128);
  if (!v6) return v6.status();
  s.ipv6Bits = static_cast<int>(v6.value());
  struct Seconds {
    const char* key;
    int64_t def, min, max;
    Clock::duration* field;
  };
  // Each row holds a key, its default, its bounds and the setting it fills. The three penalty
  // amounts may be 0, which turns them off; the threshold and the cap start at 1.
  for (const Seconds& n : {
           Seconds{"penalty_no_logon_s", 1, 0, 3600, &s.noLogon},
           Seconds{"penalty_timeout_s", 10, 0, 3600, &s.timedOut},
           Seconds{"penalty_failure_s", 2, 0, 3600, &s.failedLogon},
           Seconds{"penalty_refuse_s", 15, 1, 86400, &s.refuseAfter},
           Seconds{"penalty_max_s", 600, 1, 86400, &s.maxPenalty},
       }) {
    auto value = config.getInt("host", n.key, n.def, n.min, n.max);
    if (!value) return value.status();
    *n.field = std::chrono::seconds(value.value());
  }
  if (s.maxPenalty < s.refuseAfter) {
    return Status::error(config.source() +
                         ": penalty_max_s is below penalty_refuse_s");
  }
  return s;
}

std::string SourcePenalties::blockOf(const std::string& address) const {
  asio::error_code bad;
  asio::ip::address parsed = asio::ip::make_address(address, bad);
  // Text that does not parse becomes a block of its own, without a "/BITS" ending.
  if (bad) return address;
  // Mapped IPv4 addresses all begin with the same 80 zero bits, so at 48 bits they would share a
  // single block.
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    parsed = asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6());
  }
  if (parsed.is_v4()) {
    auto bytes = parsed.to_v4().to_bytes();
    keepBits(bytes, settings_.ipv4Bits);
    return asio::ip::address_v4(bytes).to_string() + "/" +
           std::to_string(settings_.ipv4Bits);
  }
  auto bytes = parsed.to_v6().to_bytes();
  keepBits(bytes, settings_.ipv6Bits);
  return asio::ip::address_v6(bytes).to_string() + "/" +
         std::to_string(settings_.ipv6Bits);
}

void SourcePenalties::makeRoom(Clock::time_point now) {
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    it = it->second.until <= now ? blocks_.erase(it) : std::next(it);
  }
  // The table may still be full of running penalties. As maxTracked is at least 1, there is then
  // an element for min_element to find.
  if (blocks_.size() < settings_.maxTracked) return;
  auto first = std::min_element(blocks_.begin(), blocks_.end(),
                                [](const auto& a, const auto& b) {
                                  return a.second.until < b.second.until;
                                });
  blocks_.erase(first);
}

void SourcePenalties::add(const std::string& block, Clock::duration amount,
                          Clock::time_point now) {
  if (amount <= Clock::duration::zero()) return;
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    if (blocks_.size() >= settings_.maxTracked) makeRoom(now);
    it = blocks_.emplace(block, Block{}).first;
  }
  Block& b = it->second;
  // A new or lapsed block starts from now, with its refusing mark cleared; adding to an old end
  // would lose part of the amount.
  if (b.until <= now) b = Block{now, false};
  b.until = std::min(b.until + amount, now + settings_.maxPenalty);
  // With the defaults, 15 dropped connections at one moment give 15 s, which is not above 15; the
  // 16th sets the mark. Nothing here clears it when the time sinks below the threshold again.
  if (b.until - now > settings_.refuseAfter) b.refusing = true;
}

void SourcePenalties::penalize(const std::string& address, Cause cause,
                               Clock::time_point now) {
  switch (cause) {
    case Cause::noLogon:
      add(blockOf(address), settings_.noLogon, now);
      return;
    case Cause::timedOut:
      add(blockOf(address), settings_.timedOut, now);
      return;
    case Cause::failedLogon:
      add(blockOf(address), settings_.failedLogon, now);
      return;
  }
}

bool SourcePenalties::turnAway(const std::string& address,
                               Clock::time_point now) {
  const std::string block = blockOf(address);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return false;
  if (it->second.until <= now) {
    blocks_.erase(it);
    return false;
  }
  if (!it->second.refusing) return false;
  // At 1 s for each attempt, a block that calls more than once a second sees its time grow towards
  // the cap, while a slower one still runs it down.
  add(block, settings_.noLogon, now);
  return true;
}

SourcePenalties::Clock::duration SourcePenalties::remaining(
    const std::string& address, Clock::time_point now) const {
  auto it = blocks_.find(blockOf(address));
  if (it == blocks_.end() || it->second.until <= now) return {};
  return it->second.until - now;
}

}  // namespace bbs
