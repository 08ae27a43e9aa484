/*
 * Answers client commands that arrive as plain request text. commandRoutine checks access,
 * compares the text with one command name after another and passes it to a helper, which fills the
 * shared reply buffer or sends a short word. A request that matches no name, or that a helper
 * cannot serve, ends in rejectRequest, whose result is returned to the host. Because the helpers
 * share one reply buffer and one scan record, the contents of either last only until the next use.
 */
#include "commands/field_commands.h"
#include "commands/insight.h"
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

// Without a parameter the listing starts at the first mailing; with one (a
// plain decimal identifier) it starts after that identifier, so that a
// client can page past what one reply holds.
int listCommand(const host::ClientRequest* request, const char* command) {
  MailingId after = 0;
  // If this second test succeeds, after stays 0. Otherwise exactly one plain number must follow
  // the name: "250" starts the listing after mailing 250, while "250x" or two numbers are
  // rejected.
  if (!hs().isCommand("sa:torvsh_list", command, 1)) {
    if (hs().commandWordCount(command, " ") != 2 ||
        !plainListStart(hs().commandParameter(command, 1, " "), &after)) {
      return hs().rejectRequest();
    }
  }
  size_t length = buildListReply(after);
  if (length == 0) return hs().rejectRequest();
  return hs().replyText(request, static_cast<int32_t>(length),
                        state().replyBuffer);
}

int getCommand(MailingId id) {
  MailingRecord& mailing = *state().scanRecord;
  if (!readMailing(id, mailing)) return hs().rejectRequest();
  // buildDetailReply gets a text that is sure to end inside its field, even if the stored one
  // fills it completely.
  mailing.text[kMaxTextLength] = '\0';
  buildDetailReply(mailing);
  return hs().replyText(nullptr, -1, state().replyBuffer);
}

int delCommand(const host::ClientRequest* request, MailingId id) {
  // The command flips the flag, so sending it twice restores the first state. The answer is the
  // new state: YES for released, NO for held.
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
  // A result of 1 is audited and answered OK; 0 means nothing was deleted, so it is answered YES
  // and leaves no audit entry.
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
  if (hs().isCommand("sa:torvsh_list", command, 0)) {
    return listCommand(request, command);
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
  // No field list comes with this kind of request, so a preview of an unstored draft is rejected
  // here and only stored mailings can be examined.
  if (hs().isCommand("sa:torvsh_audience", command, 0)) {
    return audienceCommand(command, nullptr);
  }
  if (hs().isCommand("sa:torvsh_explain", command, 0)) {
    return explainCommand(command);
  }
  if (hs().isCommand("sa:torvsh_stats", command, 0)) {
    return statsCommand(command);
  }
  return hs().rejectRequest();
}

}  // namespace torvsh
