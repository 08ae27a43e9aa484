// A module that starts up but was built for another host services version
// (MODULE_VERSION; none declared when it is not defined): the host must
// refuse it before its start-up routine runs.
#include <cstdint>

#ifdef MODULE_VERSION
extern "C" __attribute__((visibility("default"), used))
const uint32_t torvsHostServicesVersion = MODULE_VERSION;
#endif

extern "C" __attribute__((visibility("default"))) void _INIT__VERSIONED() {}
