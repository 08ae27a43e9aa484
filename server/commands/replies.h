// The composite replies of the client/server commands, built in the
// module-wide replyBuffer (maxMailText bytes, final NUL included).
//
// Every field is text followed by one TAB, the last one too. The listing
// ends before the first mailing whose seven fields would not fit, so a
// client never sees half a mailing; the detail and defaults replies cut
// the field that reaches the end of the buffer (the text, in practice) and
// still end it with its TAB. The listing walks the store itself and leaves
// the last mailing it read in scanRecord.
#pragma once

#include <cstddef>

#include "records/mailing_record.h"

namespace torvsh {

// "NEVER" when daysActive is 0, else the date text of the expiry day.
const char* expiryText(const MailingRecord& mailing);

// Seven fields for every stored mailing above 99 and above after, in
// identifier order, as many as fit. The length of the text; 0 when it holds
// no mailing.
size_t buildListReply(MailingId after);

// The seven summary fields and the nine detail fields of one mailing.
size_t buildDetailReply(const MailingRecord& mailing);

// The nine configured defaults.
size_t buildDefaultsReply();

// Puts a short answer ("YES", "OK", ...) into replyBuffer.
const char* shortReply(const char* answer);

}  // namespace torvsh
