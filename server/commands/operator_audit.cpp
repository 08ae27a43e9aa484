/*
 * Formats the mailing id and up to 29 characters of the current account's user-id into one audit
 * entry.
 */
#include "commands/operator_audit.h"

#include "frame/module_state.h"

namespace torvsh {

void auditOperatorAction(const char* action, MailingId id) {
  const host::UserAccount& user = hs().userAccount();
  hs().auditEntry(action, "%ld by %.29s", static_cast<long>(id), user.userId);
}

}  // namespace torvsh
