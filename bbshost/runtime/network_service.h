// NetworkService: a listener the host runs while it serves (telnet, the
// client/server channel).
//
// `bbshost serve` builds its services after the modules have started,
// calls start() on each on the host's thread before running the loop, and
// stop() on each (in reverse order) after the loop ended and before the
// modules are shut down. A service does all its work on the Host's
// io_context; start() failing (an address in use, say) makes serve refuse
// to run with that Status.
//
// For the operator's control socket a service lists its connections
// (sessions()) and ends one on request (kick()), both on the host's thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

class Host;

// One connection as the operator sees it.
struct SessionView {
  std::string id;       // "telnet-3": the service and its connection number
  std::string service;  // "telnet", "ssh", "cs"
  std::string user;     // empty until logged on
  std::string address;
  std::chrono::system_clock::time_point since;      // connected
  std::chrono::steady_clock::time_point lastInput;  // or the connect
  // "logon", "menu", "mailbox", "editor", "module", "transfer", "client",
  // "closing"
  std::string doing;
  std::string module;  // the module's tag while in one
};

class NetworkService {
 public:
  virtual ~NetworkService() = default;
  virtual Status start(Host& host) = 0;
  // Closes listeners and sessions (through Host::closeChannel); idempotent.
  virtual void stop() = 0;
  // After start(): what it listens on, for the operator ("telnet on
  // 127.0.0.1:2323"); empty when it has nothing to say.
  virtual std::string listeningOn() const { return {}; }
  // Its short name for the operator: "telnet", "ssh", "cs".
  virtual std::string name() const { return {}; }
  // The connections open now.
  virtual std::vector<SessionView> sessions() const { return {}; }
  // Ends the connection with that id after telling the caller why; false
  // when the service has none by that id (or it is closing already).
  virtual bool kick(const std::string& /*id*/, const std::string& /*why*/) {
    return false;
  }
};

using NetworkServices = std::vector<std::unique_ptr<NetworkService>>;

// For a service whose connection table maps numbers to connections that
// give their own view() and kick(why): the views of all, and the kick of
// the one whose id is PREFIX-NUMBER.
template <class Connections>
std::vector<SessionView> viewsOf(const Connections& connections) {
  std::vector<SessionView> views;
  for (const auto& entry : connections) views.push_back(entry.second->view());
  return views;
}
template <class Connections>
bool kickIn(Connections& connections, const std::string& prefix,
            const std::string& id, const std::string& why) {
  for (const auto& [number, connection] : connections)
    if (prefix + "-" + std::to_string(number) == id)
      return connection->kick(why);
  return false;
}

}  // namespace bbs
