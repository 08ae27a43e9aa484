// The module file the module tests configure their host with. The module's
// code is linked into the test program itself (so a test can call its
// routines and read its state); this file only gives the host something to
// load under the tag TORVSH, and its start-up routine runs the program's
// copy of the module's start-up.
#include "interface/host_services.h"

extern "C" void torvstest_startModule();

extern "C" __attribute__((visibility("default"))) void _INIT__TORVSH() {
  torvstest_startModule();
}

TORVS_HOST_SERVICES_VERSION();
