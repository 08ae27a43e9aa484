// Who a mailing reaches and why, and what became of it: the audience
// preview, the criteria explainer and the statistics, answered to the
// client/server commands "sa:torvsh_audience", "sa:torvsh_explain" and
// "sa:torvsh_stats".
//
// Both judge each account with the module's own delivery rules (the four
// criteria tests, the mailing being live, the user's mark), with the
// account made current by the host's account walk; nothing is written, no
// mark is created. The preview covers at most kAudienceStep accounts per
// request and tells the client where to go on, so that no request holds
// the host for a whole walk; the client adds the steps up. Replies are
// built in the module-wide replyBuffer; docs/client-server-protocol.md
// describes their fields. Called on the host's thread from the command
// routines, within one call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/records.h"
#include "records/mailing_record.h"

namespace torvsh {

// Accounts one preview request examines.
inline constexpr int32_t kAudienceStep = 500;
// User-ids of each kind one preview reply lists at most.
inline constexpr int kAudienceListed = 20;

// The preview of a stored mailing, or of a draft (id -1, the 13 add fields
// in fields), starting after the user-id that follows the id in the
// command. Replies (or rejects an unknown mailing); returns the routine's
// result.
int audienceCommand(const char* command, const host::FieldList* fields);

// The explainer for a stored mailing and the user-id that follows it in
// the command. Rejects an unknown mailing or user.
int explainCommand(const char* command);

// What became of a mailing, stored or deleted ("sa:torvsh_stats ID"): the
// host's counts of the mails it produced, their readings and receipts.
int statsCommand(const char* command);

}  // namespace torvsh
