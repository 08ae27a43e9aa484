/*
 * Keeps one process-wide host pointer that host::hostServices() dereferences.
 */
#include "support/test_accessor.h"

#include <cstdio>
#include <cstdlib>

namespace torvstest {

namespace {
// Borrowed, never deleted here: the host must outlive its installation.
host::HostServices* installed = nullptr;
}  // namespace

void setTestHost(host::HostServices* services) { installed = services; }

host::HostServices* testHost() { return installed; }

}  // namespace torvstest

host::HostServices& host::hostServices() {
  // A returned reference cannot be null, so stop here.
  if (torvstest::installed == nullptr) {
    std::fprintf(stderr, "no test host installed (torvstest::setTestHost)\n");
    std::abort();
  }
  return *torvstest::installed;
}
