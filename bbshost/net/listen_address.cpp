/*
 * Turns listen-address text into an address and a port and back. parseListenAddress() only splits
 * at the punctuation and leaves judging the address to asio, so callers handle "off" and strip
 * "tls:" before it; either would be refused as an address.
 */
#include "bbshost/net/listen_address.h"

#include <asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <string_view>
#include <system_error>

namespace bbs {

Result<ListenAddress> parseListenAddress(const std::string& text) {
  ListenAddress out;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // A text that ends at the bracket, such as "[::1]", has no port and is refused here.
    if (close == std::string::npos || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return Status::error("bad listen address \"" + text +
                           "\": use [ADDR6]:PORT");
    }
    out.address = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    // Splitting at the last colon reads "::1:23" as address "::1", port 23.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      return Status::error("bad listen address \"" + text +
                           "\": use ADDR:PORT");
    }
    out.address = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at a stray character without an error, so the end check is what refuses
  // "23x". Without the upper limit the cast below would wrap 65536 to 0, which asks for any free
  // port.
  if (portText.empty() || error != std::errc() ||
      end != portText.data() + portText.size() || port > 65535) {
    return Status::error("bad port in listen address \"" + text + "\"");
  }
  out.port = static_cast<uint16_t>(port);
  std::error_code bad;
  asio::ip::make_address(out.address, bad);
  if (bad) {
    return Status::error("bad address in listen address \"" + text + "\"");
  }
  return out;
}

bool takeTlsPrefix(std::string& text) {
  constexpr std::string_view kPrefix = "tls:";
  if (text.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // Only text needs folding, as kPrefix is lower case. The cast keeps negative chars out of
    // tolower.
    if (std::tolower(static_cast<unsigned char>(text[i])) != kPrefix[i]) {
      return false;
    }
  }
  text.erase(0, kPrefix.size());
  return true;
}

bool isLoopbackAddress(const std::string& address) {
  std::error_code bad;
  asio::ip::address parsed = asio::ip::make_address(address, bad);
  if (bad) return false;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6())
        .is_loopback();
  }
  return parsed.is_loopback();
}

bool listenTurnedOff(const std::string& text) {
  return text == "off" || text == "none";
}

std::string listenText(const std::string& address, uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace bbs
