/*
 * Runs one step of a callback session's delivery per call, chosen by callbackState. The first call
 * obtains the blocks and reads the mark; later calls scan or send until the cycle ends and the
 * session is handed back through callbackDone.
 */
#include "delivery/delivery_steps.h"
#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {
namespace {

void setCallbackState(ChannelWork& work, int16_t state) {
  work.callbackState = state;
}

// A step simply returns here; no status is injected to bring on the next one.
void nothingBetweenSteps() {}

void handBack() { hs().callbackDone(""); }

constexpr CycleControl kCallbackCycle{setCallbackState, nothingBetweenSteps,
                                      handBack};

}  // namespace

void callbackRoutine() {
  ChannelWork& work = *static_cast<ChannelWork*>(hs().callbackAreaPtr());
  switch (work.callbackState) {
    case 0:
      // Tested before the blocks are allocated, so this exit has nothing to release.
      if (servesCounterUser()) {
        handBack();
        return;
      }
      allocateCycleBlocks(work);
      readCycleMark(work);
      work.callbackState = kStateScanning;
      return;
    case kStateScanning:
    case kStateSending:
      // A session called again after its cycle ended holds no blocks.
      if (!cycleInProgress(work)) {
        handBack();
      } else if (work.callbackState == kStateScanning) {
        scanStep(work, kCallbackCycle);
      } else {
        sendStep(work, kCallbackCycle);
      }
      return;
    default:
      handBack();
      return;
  }
}

}  // namespace torvsh
