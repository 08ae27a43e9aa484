// TcpListener: a listening TCP socket that hands each accepted connection
// to its owner, for the host's network services (ServiceSkeleton).
//
// Runs on the Host's io_context, on the host's one thread. listen() opens,
// binds and listens (reusing the address), then accepts one connection
// after another until close(). A failed accept (out of descriptors, say)
// is logged and tried again a little later instead of spinning. close() is
// idempotent, and no handler runs after it or after destruction.
// sendAndClose() is the services' last word to a connection they refuse.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bbshost/net/listen_address.h"
#include "bbshost/util/status.h"

namespace bbs {

class TcpListener final {
 public:
  using Accepted = std::function<void(asio::ip::tcp::socket socket)>;
  using Log = std::function<void(const std::string& text)>;

  // announce: whether listen() logs where it listens.
  TcpListener(asio::io_context& io, Log log, bool announce = true);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens, logs "listening on ADDR:PORT" and hands each
  // accepted connection to `accepted` from the event loop. Error "cannot
  // listen on SHOWN: reason" (SHOWN is ADDR:PORT when empty), with nothing
  // listening.
  Status listen(const ListenAddress& address, Accepted accepted,
                const std::string& shown = {});
  void close();
  // The port listened on; 0 before listen().
  uint16_t port() const { return port_; }

 private:
  void accept();

  asio::io_context& io_;
  Log log_;
  bool announce_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
  Accepted accepted_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  uint16_t port_ = 0;
  bool open_ = false;
};

// Writes `text` to a connection turned away at the door, then shuts it down
// and closes it; the socket lives until the write has ended, whatever its
// outcome.
void sendAndClose(asio::ip::tcp::socket socket, std::string text);

}  // namespace bbs
