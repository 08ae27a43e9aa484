/*
 * Accepts TCP connections on an asio io_context and passes each socket to the callback given to
 * listen(). Each finished accept starts the next, so one at most is pending. Handlers can still
 * run after close() or destruction; they hold alive_ weakly, and close() replaces it to tell them
 * to stop.
 */
#include "bbshost/net/tcp_listener.h"

namespace bbs {

using asio::ip::tcp;

TcpListener::TcpListener(asio::io_context& io, Log log, bool announce)
    : io_(io), log_(std::move(log)), announce_(announce) {}

TcpListener::~TcpListener() { close(); }

Status TcpListener::listen(const ListenAddress& address, Accepted accepted,
                           const std::string& shown) {
  std::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(address.address, error),
                         address.port);
  // The acceptor stays local until every step has worked, so a failure leaves the members unset
  // and closes the socket. Later steps are skipped, which keeps the first error for the message.
  tcp::acceptor acceptor(io_);
  if (!error) acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return Status::error(
        "cannot listen on " +
        (shown.empty() ? listenText(address.address, address.port) : shown) +
        ": " + error.message());
  }
  // Read back from the socket, because port 0 lets the system choose.
  port_ = acceptor.local_endpoint(error).port();
  acceptor_.emplace(std::move(acceptor));
  retry_.emplace(io_);
  open_ = true;
  if (announce_) {
    log_("listening on " + address.address + ":" + std::to_string(port_));
  }
  accepted_ = std::move(accepted);
  accept();
  return Status::ok();
}

void TcpListener::close() {
  if (!open_) return;
  open_ = false;
  // Cancelling can't recall a handler already queued with a result; expiring its token stops it,
  // even if listen() has set open_ again.
  alive_ = std::make_shared<int>(0);
  std::error_code ignored;
  acceptor_->close(ignored);
  retry_->cancel();
}

void TcpListener::accept() {
  std::weak_ptr<int> token = alive_;
  acceptor_->async_accept(
      [this, token](const std::error_code& error, tcp::socket socket) {
        // The token is tested first: once it has expired, the listener may be gone and open_ must
        // not be read.
        if (token.expired() || !open_) return;
        if (error) {
          if (error == asio::error::operation_aborted) return;
          // Out of descriptors, say: try again shortly instead of spinning.
          log_("accept failed: " + error.message());
          retry_->expires_after(std::chrono::milliseconds(200));
          retry_->async_wait([this, token](const std::error_code& e) {
            if (!e && !token.expired() && open_) accept();
          });
          return;
        }
        accepted_(std::move(socket));
        // The callback may have closed or destroyed the listener, so both are tested again.
        if (!token.expired() && open_) accept();
      });
}

void sendAndClose(tcp::socket socket, std::string text) {
  struct Refusal {
    tcp::socket socket;
    std::string text;
  };
  // The handler's shared pointer keeps socket and text alive until the write ends; the socket is
  // then closed whether or not it succeeded.
  auto refusal =
      std::make_shared<Refusal>(Refusal{std::move(socket), std::move(text)});
  asio::async_write(refusal->socket, asio::buffer(refusal->text),
                    [refusal](const std::error_code&, size_t) {
                      std::error_code ignored;
                      refusal->socket.shutdown(tcp::socket::shutdown_both,
                                               ignored);
                      refusal->socket.close(ignored);
                    });
}

}  // namespace bbs
