#include "bbshost/cli/cli.h"

namespace bbs {

// The telnet and client/server listeners join here, built from
// host.settings().telnetListen and clientListen.
NetworkServices makeNetworkServices(Host&) { return {}; }

}  // namespace bbs
