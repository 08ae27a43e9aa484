/*
 * Builds the list of listeners from the configuration and the command-line overrides, leaving out
 * those turned off. The three services share one guard and one penalty table, while the sign-up
 * limits go to telnet alone. The shared objects are made before any service, because each service
 * takes its options by move and these must be complete by then. The first setting that is refused
 * ends the call with its status.
 */
#include "bbshost/access/signup_limits.h"
#include "bbshost/access/source_penalties.h"
#include "bbshost/cli/cli.h"
#include "bbshost/cs/cs_service.h"
#include "bbshost/access/logon_guard.h"
#include "bbshost/net/listen_address.h"
#include "bbshost/runtime/host.h"
#include "bbshost/ssh/ssh_service.h"
#include "bbshost/telnet/telnet_service.h"

namespace bbs {

Result<NetworkServices> makeNetworkServices(
    Host& host, const ListenOverrides& overrides,
    std::shared_ptr<LogonGuard>* guardOut) {
  NetworkServices services;
  auto telnet = TelnetOptions::fromConfig(host.config(), host.settings());
  if (!telnet) return telnet.status();
  // One ban table for both services, and the sign-up counts, both kept in
  // the host database so that a restart forgets neither.
  auto guard =
      LogonGuard::open(host.hostDatabase(), host.settings().banFailures,
                       std::chrono::minutes(host.settings().banMinutes));
  if (!guard) return guard.status();
  std::shared_ptr<LogonGuard> shared = std::move(guard.value());
  // Handed out before the later steps, so the caller may hold a guard even when this call then
  // returns an error.
  if (guardOut != nullptr) *guardOut = shared;
  auto signups = SignupLimits::open(host.hostDatabase(), telnet->signupLimits);
  if (!signups) return signups.status();
  // One penalty table too: a network that floods one service is turned
  // away by all of them.
  auto penaltySettings = SourcePenalties::fromConfig(host.config());
  if (!penaltySettings) return penaltySettings.status();
  auto penalties = std::make_shared<SourcePenalties>(penaltySettings.value());
  telnet->guard = shared;
  telnet->penalties = penalties;
  telnet->caller.signupLimits = std::move(signups.value());
  // An empty override keeps the configured address. An override of "off" leaves the service out
  // even if the configuration names an address.
  if (!overrides.telnet.empty()) telnet->listen = overrides.telnet;
  if (!listenTurnedOff(telnet->listen)) {
    services.push_back(
        std::make_unique<TelnetService>(std::move(telnet.value())));
  }
  // The options are read before the off test, so a refused setting stops the call even for a
  // service that is turned off.
  auto cs = ClientServerOptions::fromConfig(host.config(), host.settings());
  if (!cs) return cs.status();
  if (!overrides.clientServer.empty()) cs->listen = overrides.clientServer;
  cs->guard = shared;
  cs->penalties = penalties;
  if (!listenTurnedOff(cs->listen)) {
    services.push_back(
        std::make_unique<ClientServerService>(std::move(cs.value())));
  }
  auto ssh = SshOptions::fromConfig(host.config(), host.settings());
  if (!ssh) return ssh.status();
  if (!overrides.ssh.empty()) ssh->listen = overrides.ssh;
  ssh->terminal.guard = shared;
  ssh->terminal.penalties = penalties;
  if (!listenTurnedOff(ssh->listen)) {
    services.push_back(std::make_unique<SshService>(std::move(ssh.value())));
  }
  return services;
}

}  // namespace bbs
