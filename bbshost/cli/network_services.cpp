#include "bbshost/cli/cli.h"
#include "bbshost/cs/cs_service.h"
#include "bbshost/runtime/host.h"

namespace bbs {

namespace {

// "off" (or "none") in a listen setting turns that service off.
bool turnedOff(const std::string& listen) {
  return listen == "off" || listen == "none";
}

}  // namespace

Result<NetworkServices> makeNetworkServices(Host& host,
                                            const ListenOverrides& overrides) {
  NetworkServices services;
  auto cs = ClientServerOptions::fromConfig(host.config(), host.settings());
  if (!cs) return cs.status();
  if (!overrides.clientServer.empty()) cs->listen = overrides.clientServer;
  if (!turnedOff(cs->listen)) {
    services.push_back(
        std::make_unique<ClientServerService>(std::move(cs.value())));
  }
  return services;
}

}  // namespace bbs
