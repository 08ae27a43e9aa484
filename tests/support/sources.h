// Loopback source addresses for the admission tests of the three services:
// a client binds one of them before it connects, so that the host sees
// callers from many addresses and networks of 127.0.0.0/8.
#pragma once

#include <string>

namespace bbs::testing {

// The n-th connection of a flood: one of 250 addresses of 127.0.5.0/24, or
// of three /24s (127.10.0.0 to 127.12.0.0).
inline std::string floodSource(int n, bool oneNetwork) {
  const std::string host = std::to_string(1 + n % 250);
  return oneNetwork ? "127.0.5." + host
                    : "127." + std::to_string(10 + n % 3) + ".0." + host;
}

// Caller i (1 to 20) of a burst: 127.0.7.i, all of one /24, or 127.(100+i).0.1,
// each of its own /24.
inline std::string burstSource(int i, bool oneNetwork) {
  return oneNetwork ? "127.0.7." + std::to_string(i)
                    : "127." + std::to_string(100 + i) + ".0.1";
}

}  // namespace bbs::testing
