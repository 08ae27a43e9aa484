/*
 * Plays the host's side of one connection with blocking calls on a background thread. The
 * constructor listens before it starts the thread, so a client can connect as soon as the object
 * exists. Thread and owner share the State: one mutex guards the received messages, another the
 * descriptor. On destruction the stopping flag is set, the thread is woken until it reports done,
 * and then it is joined.
 */
#include "wire_host.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>

namespace kittest {

struct WireHost::State {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  asio::ip::tcp::socket socket{io};
  std::mutex fdMutex;  // fd is shut down only while it is still ours
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<wire::Message> received;
  RichScript script;
};

namespace {

// Messages and raw bytes go out in one write. A write error is ignored; serve notices a lost
// connection at its next read.
void send(asio::ip::tcp::socket& s, const std::vector<wire::Message>& out,
          const std::string& raw = {}) {
  wire::Bytes bytes;
  for (const auto& m : out) wire::appendFrame(bytes, m);
  bytes.insert(bytes.end(), raw.begin(), raw.end());
  asio::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
}

void serve(WireHost::RichScript& script, asio::ip::tcp::socket& s,
           std::mutex& mutex, std::vector<wire::Message>& received) {
  wire::Decoder decoder;
  bool loggedIn = false;
  std::array<std::uint8_t, 8192> buf{};
  for (;;) {
    asio::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (n > 0) decoder.feed(buf.data(), n);
    // One read can bring several frames or only part of one, so complete messages are drained
    // before failure and read errors are looked at.
    while (auto m = decoder.next()) {
      if (std::holds_alternative<wire::Hello>(*m)) {
        send(s, {wire::Hello{}});
        continue;
      }
      // A refused login leaves loggedIn false, so the client may try again. After a success, a
      // further Login goes to the script like other messages.
      if (auto* login = std::get_if<wire::Login>(&*m); login && !loggedIn) {
        loggedIn = login->userId == "SYSOP" && login->password == "pw";
        send(s, {loggedIn ? wire::Message(wire::LoginOk{})
                          : wire::Message(wire::LoginRefused{"bad login"})});
        continue;
      }
      {
        // The lock ends before the script runs, so a script may call received() without deadlock.
        std::lock_guard lock(mutex);
        received.push_back(*m);
      }
      WireHost::Step step = script(*m);
      send(s, step.send, step.raw);
      if (step.closeAfter) return;
    }
    if (decoder.failed()) {
      send(s, {wire::Error{decoder.error()}});
      return;
    }
    if (ec) return;
  }
}

}  // namespace

WireHost::WireHost(Script script)
    : WireHost(RichScript([script](const wire::Message& m) {
        return Step{script(m), false};
      })) {}

WireHost::WireHost(RichScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real number is known only now.
  port_ = state_->acceptor.local_endpoint().port();
  thread_ = std::thread([state = state_] {
    asio::error_code ec;
    state->acceptor.accept(state->socket, ec);
    // The destructor's own wake-up connection must not be served.
    if (!ec && !state->stopping) {
      {
        std::lock_guard lock(state->fdMutex);
        state->fd = state->socket.native_handle();
      }
      serve(state->script, state->socket, state->mutex, state->received);
      // The descriptor is withdrawn before the socket closes; otherwise the destructor could shut
      // down a reused number.
      std::lock_guard lock(state->fdMutex);
      state->fd = -1;
    }
    state->socket.close(ec);
    state->done = true;
  });
}

WireHost::~WireHost() {
  state_->stopping = true;
  // Wake a blocked accept with a connection of our own, and a blocked read
  // by shutting the socket down; both are safe from another thread.
  asio::io_context io;
  asio::ip::tcp::socket poke(io);
  asio::error_code ec;
  poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  // Repeated because the thread may have accepted but not yet published its descriptor.
  while (!state_->done) {
    {
      std::lock_guard lock(state_->fdMutex);
      if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
    }
    std::this_thread::yield();
  }
  join();
}

void WireHost::join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<wire::Message> WireHost::received() {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

}  // namespace kittest
