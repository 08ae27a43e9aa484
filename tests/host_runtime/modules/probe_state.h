// The probe module's record of how the host called it (probe_module.cpp).
#pragma once

#include <cstdint>

extern "C" {

struct ProbeState {
  int statusCalls;
  int16_t lastStatus;
  int stepsBeforeDone;  // 240s to take before injecting 3
  int injectAfterDone;  // also inject a 240 right after the 3
  int sessionCalls;
  int sessionDoneAt;  // call number that calls callbackDone
  int sessionAreaWasZero;
  int sessionAreaSize;
  int callsAfterSessionDone;
  int sessionFinished;
  int logonCalls;
  int startupCalls;
  int shutdownCalls;
  int nightlyCalls;
  int failStartupOpen;  // open a message file that is not there
  int16_t moduleNumber;
};

}  // extern "C"
