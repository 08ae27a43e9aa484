/*
 * Delivers mailings at logon as a chain of injected statuses. logonRoutine prepares the work area
 * and injects the first step; statusRoutine then runs one scan or send per status, and each step
 * injects either the next one or the final status. The channel's substate says which step is due,
 * while the blocks and the mark stay in the channel area.
 */
#include "delivery/delivery_steps.h"
#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {
namespace {

ChannelWork& channelWork() {
  return *static_cast<ChannelWork*>(hs().channelArea());
}

void setSubstate(ChannelWork&, int16_t substate) {
  hs().channelUser().substate = substate;
}

void injectStep() { hs().injectStatus(hs().channelNumber(), kStatusStep); }

void injectDone() { hs().injectStatus(hs().channelNumber(), kStatusDone); }

constexpr CycleControl kLogonCycle{setSubstate, injectStep, injectDone};

}  // namespace

int16_t logonRoutine() {
  host::ChannelRecord& channel = hs().channelUser();
  if ((channel.flags & host::kFlagNoLogonWork) != 0) return 0;
  // A nonzero substate means the channel is already in use, so its work area is left untouched.
  if (channel.substate != 0) return 0;
  if (servesCounterUser()) return 0;
  ChannelWork& work = channelWork();
  readCycleMark(work);
  allocateCycleBlocks(work);
  // The mark, the blocks and the substate are all set before the status is injected, because the
  // step it triggers reads all three.
  channel.substate = kStateScanning;
  hs().injectStatus(hs().channelNumber(), kStatusStep);
  return 1;
}

void statusRoutine() {
  // Other statuses go to the host's handler before the work area is looked at.
  if (hs().currentStatus() != kStatusStep) {
    hs().defaultStatusHandler();
    return;
  }
  hs().selectMessageFile(state().messageFile);
  ChannelWork& work = channelWork();
  int16_t substate = hs().channelUser().substate;
  // After the final step the substate stays 201 with the blocks released;
  // a further 240 then belongs to the host, not to a cycle.
  if ((substate == kStateScanning || substate == kStateSending) &&
      !cycleInProgress(work)) {
    hs().defaultStatusHandler();
    return;
  }
  switch (substate) {
    case kStateScanning:
      scanStep(work, kLogonCycle);
      return;
    case kStateSending:
      sendStep(work, kLogonCycle);
      return;
    default:
      hs().defaultStatusHandler();
      return;
  }
}

}  // namespace torvsh
