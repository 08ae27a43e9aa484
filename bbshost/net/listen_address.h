// Listen addresses of the host's network services: "ADDR:PORT" or
// "[ADDR6]:PORT", with a numeric address (no name lookup) and a port from
// 0 to 65535 (0: the system picks a free one). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "bbshost/util/status.h"

namespace bbs {

struct ListenAddress {
  std::string address;  // without brackets
  uint16_t port = 0;
};

// "off" (or "none") in place of an address: the service is not to listen.
bool listenTurnedOff(const std::string& text);

// Splits and checks a listen address; the error text quotes it.
Result<ListenAddress> parseListenAddress(const std::string& text);

// A service address may ask for TLS with a "tls:" prefix ("tls:0.0.0.0:2325");
// true when it did, with the prefix removed from text.
bool takeTlsPrefix(std::string& text);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool isLoopbackAddress(const std::string& address);

// "ADDR:PORT", with brackets around an IPv6 address.
std::string listenText(const std::string& address, uint16_t port);

}  // namespace bbs
