// A scripted host for kit tests: accepts one connection on 127.0.0.1 at a
// free port, answers Hello and Login (user SYSOP, password "pw" are let
// in), then hands every later message to the script and sends what it
// returns. Runs on its own thread; the destructor stops and joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/frame.h"

namespace kittest {

class WireHost {
 public:
  using Script =
      std::function<std::vector<wire::Message>(const wire::Message&)>;
  struct Step {
    Step() = default;
    explicit Step(std::vector<wire::Message> s, bool close = false,
                  std::string r = {})
        : send(std::move(s)), closeAfter(close), raw(std::move(r)) {}
    std::vector<wire::Message> send;
    bool closeAfter = false;
    std::string raw;  // bytes sent as they are, after the messages
  };
  using RichScript = std::function<Step(const wire::Message&)>;

  explicit WireHost(Script script);
  explicit WireHost(RichScript script);
  ~WireHost();

  std::uint16_t port() const { return port_; }
  // Every message received after login, in order.
  std::vector<wire::Message> received();
  // Waits until the connection has ended.
  void join();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kittest
