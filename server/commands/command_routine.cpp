#include "commands/operator_audit.h"
#include "commands/replies.h"
#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {
namespace {

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

MailingId identifierParameter(const char* command) {
  return readDecimal(orEmpty(hs().commandParameter(command, 1, " ")));
}

int listCommand(const host::ClientRequest* request) {
  size_t length = buildListReply();
  if (length == 0) return hs().rejectRequest();
  return hs().replyText(request, static_cast<int32_t>(length),
                        state().replyBuffer);
}

int getCommand(MailingId id) {
  MailingRecord& mailing = *state().scanRecord;
  if (!readMailing(id, mailing)) return hs().rejectRequest();
  mailing.text[kMaxTextLength] = '\0';
  buildDetailReply(mailing);
  return hs().replyText(nullptr, -1, state().replyBuffer);
}

int delCommand(const host::ClientRequest* request, MailingId id) {
  int16_t nowActive = 0;
  if (!toggleActive(id, &nowActive)) return hs().rejectRequest();
  auditOperatorAction(nowActive != 0 ? "Mailing released" : "Mailing held", id);
  return hs().replyText(request, -1, shortReply(nowActive != 0 ? "YES" : "NO"));
}

int defaultsCommand(const host::ClientRequest* request) {
  buildDefaultsReply();
  return hs().replyText(request, -1, state().replyBuffer);
}

int truedelCommand(const host::ClientRequest* request, MailingId id) {
  const int deleted = deleteMailing(id);
  // A mailing still stored is not answered as gone.
  if (deleted < 0) return hs().rejectRequest();
  if (deleted == 1) auditOperatorAction("Mailing deleted", id);
  return hs().replyText(request, -1, shortReply(deleted == 1 ? "OK" : "YES"));
}

}  // namespace

int commandRoutine(int16_t, const host::ClientRequest* request) {
  if (!hs().clientAccessCheck("")) return hs().rejectRequest();
  const char* command = orEmpty(hs().requestText(request));
  if (hs().isCommand("sa:torvsh_list", command, 1)) {
    return listCommand(request);
  }
  if (hs().isCommand("sa:torvsh_get", command, 0)) {
    return getCommand(identifierParameter(command));
  }
  if (hs().isCommand("sa:torvsh_del", command, 0)) {
    return delCommand(request, identifierParameter(command));
  }
  if (hs().isCommand("sa:torvsh_defaults", command, 0)) {
    return defaultsCommand(request);
  }
  if (hs().isCommand("sa:torvsh_truedel", command, 0)) {
    return truedelCommand(request, identifierParameter(command));
  }
  return hs().rejectRequest();
}

}  // namespace torvsh
