// The bbshost command line: init, user add/remove/list, serve, logon, mail
// list/show, audit, cleanup, backup, restore (backup.h). Each command opens
// the root, does its work on the calling thread and commits before it
// prints and before it returns, so it can run while `bbshost serve` serves
// the same root (restore excepted: it refuses a served root). The
// operator's who, status, kick and ban commands ask the serving host
// itself, through its control socket (bbshost/control).
//
// runCli returns the process exit code: 0 ok, 1 failure (a message on
// stderr), 2 usage error (CLI11's message). Output goes to out, messages to
// err, so tests can run it in-process. Passwords are read from in (one
// line) and never written anywhere but the account store.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

#include "bbshost/runtime/network_service.h"
#include "bbshost/util/status.h"

namespace bbs {

class Host;
class LogonGuard;

int runCli(int argc, char** argv, std::istream& in, std::ostream& out,
           std::ostream& err);

// Lays out a fresh root: bbshost.conf naming the module, the module's
// message and definition files copied from beside it, host.db, USERS.DAT,
// the data files and directories the definition file declares
// (module_definition.h), MAIL/. Refuses a root that exists and is not
// empty, and a definition file it cannot read or accept, before it makes
// anything.
Status initRoot(const std::filesystem::path& root,
                const std::filesystem::path& modulePath);

// Listen addresses given on the command line; empty: the configured one
// (telnet_listen, cs_listen, ssh_listen), else 127.0.0.1:2323,
// 127.0.0.1:2324 and no SSH. "off" turns a service off.
struct ListenOverrides {
  std::string telnet;
  std::string clientServer;
  std::string ssh;
};

// What `bbshost serve` mends or reports in the root once its modules have
// started and before it takes callers: each account under a reserved
// user-id is reported on log with the command that removes it, and each
// attachment copy under MAIL/ that no mail refers to is removed and
// logged. Commits before it returns; a failure is the store's.
Status tidyRootAtStartup(Host& host, const std::string& root,
                         std::ostream& log);

// The listeners `bbshost serve` runs (telnet, client/server), configured
// from the [host] settings and the overrides; errors name the setting.
// The ban table they share is left in *guard when given.
Result<NetworkServices> makeNetworkServices(
    Host& host, const ListenOverrides& overrides,
    std::shared_ptr<LogonGuard>* guard = nullptr);

}  // namespace bbs
