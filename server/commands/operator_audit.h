// The audit entry for an operator's change to the mailings through the
// client/server channel: the action as the summary ("Mailing added"),
// "NNN by USERID" as the detail, the user being the account of the client
// session that asked. Called from the command routines, on the host's
// thread, after the change is made; no failure is reported.
#pragma once

#include "records/mailing_record.h"

namespace torvsh {

void auditOperatorAction(const char* action, MailingId id);

}  // namespace torvsh
