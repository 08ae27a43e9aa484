// NetworkService: a listener the host runs while it serves (telnet, the
// client/server channel).
//
// `bbshost serve` builds its services after the modules have started,
// calls start() on each on the host's thread before running the loop, and
// stop() on each (in reverse order) after the loop ended and before the
// modules are shut down. A service does all its work on the Host's
// io_context; start() failing (an address in use, say) makes serve refuse
// to run with that Status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

class Host;

class NetworkService {
 public:
  virtual ~NetworkService() = default;
  virtual Status start(Host& host) = 0;
  // Closes listeners and sessions (through Host::closeChannel); idempotent.
  virtual void stop() = 0;
  // After start(): what it listens on, for the operator ("telnet on
  // 127.0.0.1:2323"); empty when it has nothing to say.
  virtual std::string listeningOn() const { return {}; }
};

using NetworkServices = std::vector<std::unique_ptr<NetworkService>>;

}  // namespace bbs
