#include "bbshost/cli/cli.h"
#include "bbshost/cs/cs_service.h"
#include "bbshost/net/listen_address.h"
#include "bbshost/runtime/host.h"
#include "bbshost/ssh/ssh_service.h"
#include "bbshost/telnet/telnet_service.h"

namespace bbs {

Result<NetworkServices> makeNetworkServices(Host& host,
                                            const ListenOverrides& overrides) {
  NetworkServices services;
  auto telnet = TelnetOptions::fromConfig(host.config(), host.settings());
  if (!telnet) return telnet.status();
  if (!overrides.telnet.empty()) telnet->listen = overrides.telnet;
  if (!listenTurnedOff(telnet->listen)) {
    services.push_back(
        std::make_unique<TelnetService>(std::move(telnet.value())));
  }
  auto cs = ClientServerOptions::fromConfig(host.config(), host.settings());
  if (!cs) return cs.status();
  if (!overrides.clientServer.empty()) cs->listen = overrides.clientServer;
  if (!listenTurnedOff(cs->listen)) {
    services.push_back(
        std::make_unique<ClientServerService>(std::move(cs.value())));
  }
  auto ssh = SshOptions::fromConfig(host.config(), host.settings());
  if (!ssh) return ssh.status();
  if (!overrides.ssh.empty()) ssh->listen = overrides.ssh;
  if (!listenTurnedOff(ssh->listen)) {
    services.push_back(std::make_unique<SshService>(std::move(ssh.value())));
  }
  return services;
}

}  // namespace bbs
