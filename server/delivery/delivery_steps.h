// The steps of a delivery cycle: one implementation shared by the logon
// status cycle (logonRoutine, statusRoutine) and the callback-session cycle
// (callbackRoutine).
//
// A cycle walks the mailings above the served user's mark one step per host
// call. Every step works on the ChannelWork area the caller hands in and on
// the current user; it selects the data file and restores the previous
// selection before it returns, on every path. The two cycles differ only in
// where their state number lives and in what happens between steps and at
// the end; the caller says so through a CycleControl. The blocks of a cycle
// (mailingBuffer, engineBuffer) are obtained by allocateCycleBlocks and
// released by the scan step that finds no further mailing, which also
// clears both pointers so that a stray step after the end can be told
// apart from a cycle in progress (cycleInProgress).
#pragma once

#include <cstdint>

#include "frame/channel_work.h"
#include "interface/records.h"

namespace torvsh {

struct CycleControl {
  // Records the cycle's next state (kStateScanning or kStateSending).
  void (*setState)(ChannelWork& work, int16_t state);
  // Called at the end of every step that leaves more to do.
  void (*continueCycle)();
  // Called once at the end of the cycle, after the mark has been stored and
  // before the data file selection is restored.
  void (*finishCycle)();
};

// The current account's user-id as a terminated text, whatever the
// account holds.
struct UserIdText {
  char text[sizeof(host::UserAccount::userId) + 1];
};
UserIdText currentUserId();

// Obtains mailingBuffer (kMailingBufferSize bytes) and engineBuffer
// (kEngineBufferSize bytes) for a new cycle.
void allocateCycleBlocks(ChannelWork& work);

// Reads (or creates) the current user's mark into work.userMark.
void readCycleMark(ChannelWork& work);

// True when the current user's id is the counter's pseudo-user: its mark
// would be the identifier counter, so it gets no cycle at all.
bool servesCounterUser();

// True while the cycle holds its two blocks.
bool cycleInProgress(const ChannelWork& work);

// Reads the next mailing above the mark: passes it over, composes its mail
// (state becomes kStateSending) or, when there is none, ends the cycle.
void scanStep(ChannelWork& work, const CycleControl& control);

// Offers the composed mail to the mail engine, naming the mailing as its
// source first (composeMail). Once the engine took it, writes the audit
// entry (not for a mail the user already held from an earlier, cut-short
// cycle), stores the mark past the mailing and returns the cycle to
// kStateScanning; else keeps it waiting for the next step. The host
// commits the mail before the mark (write_batcher.h), so a crash leaves
// the mark behind the delivered mails, never ahead of them.
// An answer of "not yet" that leaves the engine buffer unchanged is a
// refusal; one that changes it is progress and clears the count
// (work.refusedOffers). After five refusals in a row the cycle ends as at
// its normal end, with the audit entry "Pelmora Not Sent" and the mark
// before the refused mailing, so the next cycle offers it again.
void sendStep(ChannelWork& work, const CycleControl& control);

}  // namespace torvsh
