// PROBE: a small module that records how the host calls it, so tests can
// check the host's event and session rules exactly. Its state is exported
// as probeState; tests find it with dlsym on the loaded file.
#include <cstring>

#include "interface/host_services.h"
#include "modules/probe_state.h"

namespace {

constexpr int16_t kStep = 240;
constexpr int16_t kDone = 3;

}  // namespace

extern "C" {

// C linkage keeps the name unmangled for dlsym. The state starts as zeros and start-up does not
// clear it, so settings such as sessionDoneAt can be put in before _INIT__PROBE runs.
__attribute__((visibility("default"))) ProbeState probeState;

}  // extern "C"

namespace {

host::HostServices& hs() { return host::hostServices(); }

int16_t logonRoutine() {
  ++probeState.logonCalls;
  // Starts the chain that statusRoutine carries on.
  hs().injectStatus(hs().channelNumber(), kStep);
  return 1;
}

void statusRoutine() {
  ++probeState.statusCalls;
  probeState.lastStatus = hs().currentStatus();
  if (hs().currentStatus() != kStep) return;
  // With stepsBeforeDone at 3, calls 1 and 2 inject another 240 and call 3 injects the 3. Calls
  // with other statuses count as well.
  if (probeState.statusCalls < probeState.stepsBeforeDone) {
    hs().injectStatus(hs().channelNumber(), kStep);
    return;
  }
  hs().injectStatus(hs().channelNumber(), kDone);
  if (probeState.injectAfterDone)
    hs().injectStatus(hs().channelNumber(), kStep);
}

void sessionRoutine() {
  // Tested before this call can finish the session, so the finishing call is not counted.
  if (probeState.sessionFinished) ++probeState.callsAfterSessionDone;
  auto* area = static_cast<unsigned char*>(hs().callbackAreaPtr());
  ++probeState.sessionCalls;
  // The area must be looked at before the fill below, and on the first call alone, since later
  // ones find 0xAB.
  if (probeState.sessionCalls == 1) {
    probeState.sessionAreaWasZero = 1;
    for (int i = 0; i < probeState.sessionAreaSize; ++i) {
      if (area[i] != 0) probeState.sessionAreaWasZero = 0;
    }
  }
  std::memset(area, 0xAB, static_cast<size_t>(probeState.sessionAreaSize));
  // Counting starts at 1, so a sessionDoneAt of 0 never ends the session.
  if (probeState.sessionCalls == probeState.sessionDoneAt) {
    probeState.sessionFinished = 1;
    hs().callbackDone("");
  }
}

void nightlyRoutine() { ++probeState.nightlyCalls; }
void shutdownRoutine() { ++probeState.shutdownCalls; }

host::ModuleDescriptor descriptor;

}  // namespace

TORVS_HOST_SERVICES_VERSION();

extern "C" __attribute__((visibility("default"))) void _INIT__PROBE() {
  ++probeState.startupCalls;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strcpy(descriptor.description, "Probe");
  descriptor.logonRoutine = logonRoutine;
  descriptor.statusRoutine = statusRoutine;
  descriptor.nightlyRoutine = nightlyRoutine;
  descriptor.shutdownRoutine = shutdownRoutine;
  probeState.moduleNumber = hs().registerModule(descriptor);
  // Must come before the area is declared, as sessionRoutine reads and fills this many bytes.
  if (probeState.sessionAreaSize == 0) probeState.sessionAreaSize = 300;
  hs().declareCallbackArea(static_cast<size_t>(probeState.sessionAreaSize));
  hs().registerSessionCallback(sessionRoutine);
  if (probeState.failStartupOpen) hs().openMessageFile("MISSING.MCV");
}
