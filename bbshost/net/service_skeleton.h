// ServiceSkeleton: what the host's network services (telnet, SSH, the
// client/server channel) share: the TCP listener, the admission slots, the
// logon guard, the connection table, start, stop and the listening address.
//
// A service owns one skeleton and gives it Hooks. start() listens; each
// accepted connection has its address taken and goes through the service's
// screen (socket options, a ban at the door), then through admission: a
// network under penalty, or a waiting budget with no place it may free,
// gets the service's refusal; else the service's admit hook builds the
// connection, add()s it to the table and, when admission named a waiting
// connection to make room (Arrival::closing), calls makeRoom(). The
// connections are the service's own type, which the skeleton asks for
// checkingPassword() (never made to make room meanwhile), makeRoom(),
// view() and kick(why). stop() closes the listener and ends every
// connection with the service's own end, then empties the table.
//
// Everything runs on the host's loop thread; the skeleton has no thread
// and no handler of it runs after stop() or destruction. The guard is the
// one given (shared with the other services) or one of the skeleton's own.
// Failures: start() returns "cannot listen on ADDR: reason" with nothing
// listening.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbshost/access/access_slots.h"
#include "bbshost/access/source_penalties.h"
#include "bbshost/access/logon_guard.h"
#include "bbshost/net/listen_address.h"
#include "bbshost/net/tcp_listener.h"
#include "bbshost/runtime/network_service.h"
#include "bbshost/util/status.h"

namespace bbs {

// How a service admits its connections.
struct ServiceSettings {
  AccessSlots::Limits limits;
  // Shared with the other services when given.
  std::shared_ptr<SourcePenalties> penalties;
  std::shared_ptr<LogonGuard> guard;
  // For a guard of the skeleton's own.
  int failuresBeforeBan = 5;
  LogonGuard::Clock::duration banDuration{};
  // Admission's clock; steady_clock::now when empty.
  std::function<AccessSlots::Clock::time_point()> clock;
  // Whether the listener logs "listening on ADDR".
  bool announce = true;
};

template <class Connection>
class ServiceSkeleton final {
 public:
  using Clock = AccessSlots::Clock;
  using ConnectionPtr = std::shared_ptr<Connection>;
  using Connections = std::map<uint64_t, ConnectionPtr>;
  using Log = std::function<void(const std::string&)>;

  enum class Refusal { penalty, noPlace };
  struct Arrival {
    uint64_t id = 0;
    std::string address;
    // A waiting connection that must make room for this one.
    std::optional<uint64_t> closing;
  };
  struct Hooks {
    // Before admission; false drops the socket (the hook has told it).
    std::function<bool(asio::ip::tcp::socket&, const std::string& address)>
        screen;
    std::function<void(asio::ip::tcp::socket, const std::string& address,
                       Refusal)>
        refuse;
    std::function<void(asio::ip::tcp::socket, const Arrival&)> admit;
  };

  ServiceSkeleton(ServiceSettings settings, Log log)
      : clock_(settings.clock ? std::move(settings.clock)
                              : [] { return Clock::now(); }),
        announce_(settings.announce),
        log_(std::move(log)),
        guard_(settings.guard
                   ? std::move(settings.guard)
                   : std::make_shared<LogonGuard>(settings.failuresBeforeBan,
                                                  settings.banDuration)),
        slots_(settings.limits, std::move(settings.penalties)) {}
  ~ServiceSkeleton() {
    if (listener_) listener_->close();
  }
  ServiceSkeleton(const ServiceSkeleton&) = delete;
  ServiceSkeleton& operator=(const ServiceSkeleton&) = delete;

  // Listens on address; shown names it in a failure (listenText when
  // empty).
  Status start(asio::io_context& io, const ListenAddress& address, Hooks hooks,
               const std::string& shown = {}) {
    hooks_ = std::move(hooks);
    address_ = address;
    listener_ = std::make_unique<TcpListener>(io, log_, announce_);
    Status listening = listener_->listen(
        address,
        [this](asio::ip::tcp::socket socket) { accepted(std::move(socket)); },
        shown);
    if (!listening) return listening;
    port_ = listener_->port();
    running_ = true;
    return Status::ok();
  }

  // Closes the listener and ends every connection (end may take it out of
  // the table); false when the service was not running.
  bool stop(const std::function<void(const ConnectionPtr&)>& end) {
    if (!running_) return false;
    running_ = false;
    listener_->close();
    std::vector<ConnectionPtr> open;
    for (auto& [id, connection] : connections_) open.push_back(connection);
    for (auto& connection : open) end(connection);
    connections_.clear();
    return true;
  }

  void add(uint64_t id, ConnectionPtr connection) {
    connections_[id] = std::move(connection);
  }
  // Takes the connection out of the table; the caller keeps it alive while
  // it may still be inside its own call.
  ConnectionPtr remove(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return nullptr;
    ConnectionPtr keep = std::move(it->second);
    connections_.erase(it);
    return keep;
  }
  void makeRoom(const std::optional<uint64_t>& closing) {
    if (!closing) return;
    auto it = connections_.find(*closing);
    if (it != connections_.end()) it->second->makeRoom();
  }

  // "LABEL on ADDR:PORT" once listening; empty before.
  std::string listeningOn(const std::string& label) const {
    if (port_ == 0) return {};
    return label + " on " + listenText(address_.address, port_);
  }
  std::vector<SessionView> views() const { return viewsOf(connections_); }
  bool kick(const std::string& prefix, const std::string& id,
            const std::string& why) {
    return kickIn(connections_, prefix, id, why);
  }

  AccessSlots& slots() { return slots_; }
  const std::shared_ptr<LogonGuard>& guard() const { return guard_; }
  Connections& connections() { return connections_; }
  const Connections& connections() const { return connections_; }
  Clock::time_point now() const { return clock_(); }
  uint16_t port() const { return port_; }
  bool running() const { return running_; }

 private:
  void accepted(asio::ip::tcp::socket socket) {
    std::error_code error;
    asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return;
    const std::string address = peer.address().to_string();
    if (hooks_.screen && !hooks_.screen(socket, address)) return;
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    const auto now = clock_();
    if (slots_.turnAway(address, now)) {
      hooks_.refuse(std::move(socket), address, Refusal::penalty);
      return;
    }
    Arrival arrival;
    arrival.id = nextId_++;
    arrival.address = address;
    arrival.closing =
        slots_.arrive(arrival.id, address, now, [this](uint64_t other) {
          auto it = connections_.find(other);
          return it != connections_.end() && it->second->checkingPassword();
        });
    if (arrival.closing == arrival.id) {
      hooks_.refuse(std::move(socket), address, Refusal::noPlace);
      return;
    }
    hooks_.admit(std::move(socket), arrival);
  }

  std::function<Clock::time_point()> clock_;
  bool announce_;
  Log log_;
  std::shared_ptr<LogonGuard> guard_;
  AccessSlots slots_;
  Hooks hooks_;
  std::unique_ptr<TcpListener> listener_;
  ListenAddress address_;
  Connections connections_;
  uint64_t nextId_ = 1;
  uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace bbs
