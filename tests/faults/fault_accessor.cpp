/*
 * Routes host::hostServices() to a file-local pointer while one is set, else to the current
 * bbs::Host. With neither it aborts, as it has no object to return a reference to.
 */
#include "faults/fault_accessor.h"

#include <cstdio>
#include <cstdlib>

#include "bbshost/runtime/host.h"

namespace faulttest {
namespace {
host::HostServices* injected = nullptr;
}  // namespace

InjectedHost::InjectedHost(host::HostServices& services) : previous_(injected) {
  injected = &services;
}

// Restoring the saved pointer lets instances nest, provided they end in reverse order.
InjectedHost::~InjectedHost() { injected = previous_; }

}  // namespace faulttest

host::HostServices& host::hostServices() {
  if (faulttest::injected != nullptr) return *faulttest::injected;
  bbs::Host* running = bbs::Host::current();
  if (running == nullptr) {
    std::fprintf(stderr, "a module called its host outside a run\n");
    std::abort();
  }
  return running->services();
}
