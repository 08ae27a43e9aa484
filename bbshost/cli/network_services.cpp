#include "bbshost/cli/cli.h"
#include "bbshost/cs/cs_service.h"
#include "bbshost/runtime/host.h"
#include "bbshost/telnet/telnet_service.h"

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
  auto telnet = TelnetOptions::fromConfig(host.config(), host.settings());
  if (!telnet) return telnet.status();
  if (!overrides.telnet.empty()) telnet->listen = overrides.telnet;
  if (!turnedOff(telnet->listen)) {
    services.push_back(
        std::make_unique<TelnetService>(std::move(telnet.value())));
  }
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
