// The routines of the TORVSH module.
//
// The host finds only _INIT__TORVSH by name; every other routine reaches it
// through the descriptors and the callback registration made at start-up.
// All routines run on the host's thread, one at a time.
#pragma once

#include <cstdint>

#include "interface/records.h"
#include "records/mailing_record.h"
#include "records/user_mark.h"

extern "C" __attribute__((visibility("default"))) void _INIT__TORVSH();

namespace torvsh {

// Frame.
void moduleStartup();
void shutdownRoutine();
extern const char* const kHeaderFormTemplate;

// Store.
const char* attachmentPath(MailingId id);
// 1 when the host stored the record, 0 when it refused the write (or the
// identifier counter could not be advanced).
int saveMailing(MailingRecord& record, int16_t confirm);
int mailingExists(MailingId id);
int readMailing(MailingId id, MailingRecord& record);
// 0 when not found; else 1, with the new active value in *newActive.
int toggleActive(MailingId id, int16_t* newActive);
int settleAttachment(MailingId id);
// After an upload that did not complete: a mailing that names an attachment
// whose file is not there loses the name (its active value stays), so it
// never waits, or goes out, naming a file nobody gets. 1 when it changed.
int forgetMissingAttachment(MailingId id);
// Nonzero when the mailing names an attachment whose file is not there.
int attachmentMissing(const MailingRecord& record);
// 1 when the mailing now stands under a fresh identifier (its attachment
// moved with it), which goes to *freshId when given; 0 when it is not stored
// or the move failed, in which case it is still stored under its old
// identifier.
int refileMailing(MailingId id, MailingId* freshId = nullptr);
// 1 deleted, 0 no such mailing, -1 the host refused the delete.
int deleteMailing(MailingId id);
int readUserMark(const char* userId, UserMark& record);
// 1 when the host stored the mark, else 0.
int writeUserMark(const char* userId, UserMark& record);
// The next identifier, its counter written; kUnstoredId when the counter
// could not be written.
MailingId nextMailingId();
// The user's mark as delivery would start from it, without storing one
// for a user who has none yet (1 then).
MailingId peekUserMark(const char* userId);
// The identifier nextMailingId would hand out, without storing anything.
MailingId peekNextMailingId();
// Live: delivery hands the mailing out (active, with a text).
int mailingLive(const MailingRecord& record);
// Past its active days as the nightly sweep counts them.
int mailingExpired(const MailingRecord& record);
void nightlyRoutine();

// Criteria.
int matchesSex(const MailingRecord& record);
int matchesClass(const MailingRecord& record);
int matchesKey(const MailingRecord& record);
int matchesAge(const MailingRecord& record);
int matchesCriteria(const MailingRecord& record);

// Delivery.
int16_t logonRoutine();
void statusRoutine();
void callbackRoutine();

// Client commands.
int commandRoutine(int16_t unused, const host::ClientRequest* request);
int fieldCommandRoutine(const host::ClientRequest* request, int16_t unused,
                        const host::FieldList* fields);
int uploadDoneRoutine();
int uploadResultRoutine();

// Terminal menu.
int16_t inputRoutine();

// Decimal reading: blanks, optional sign, digits; stops at anything else;
// no digits reads 0. Saturates instead of overflowing.
int32_t readDecimal(const char* text);

}  // namespace torvsh
