// The accessor through which loaded modules reach the running host: the
// Host most recently opened in this process (Host::current()). A module
// calls it only from inside a routine the host called, so a Host exists.
#include <cstdio>
#include <cstdlib>

#include "bbshost/runtime/host.h"
#include "bbshost/util/log.h"

namespace host {

HostServices& hostServices() {
  bbs::Host* running = bbs::Host::current();
  if (running == nullptr) {
    bbs::logFormat(bbs::LogLevel::error,
                   "a module called its host outside a run\n");
    std::abort();
  }
  return running->services();
}

}  // namespace host
