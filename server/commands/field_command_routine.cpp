/*
 * Serves the client requests that carry a field list or a file: storing a mailing, previewing its
 * audience and uploading its attachment. An upload spans several calls: addfileCommand checks the
 * identifier, leaves it in the client session and names the target path, and uploadDoneRoutine
 * later takes the identifier back from the session to settle the attachment or report it missing.
 */
#include "commands/field_commands.h"
#include "commands/insight.h"
#include "commands/operator_audit.h"
#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {
namespace {

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// An existing mailing's file belongs to the name stored with it: a new name
// waits held for its own upload, so no caller gets the old bytes under it.
bool fileServesName(const MailingRecord& record) {
  if (!hs().fileExists(attachmentPath(record.mailingId))) return false;
  // This overwrites the shared scan record, so the record passed in must live elsewhere.
  MailingRecord& stored = *state().scanRecord;
  if (!readMailing(record.mailingId, stored)) return false;
  return hs().sameText(stored.attachmentName, record.attachmentName) != 0;
}

int addCommand(const char* command, const host::FieldList* fields) {
  // A list of another shape would put texts into the wrong fields.
  if (hs().requestFieldCount(fields) != kAddFieldCount) {
    return hs().rejectRequest();
  }
  if (!attachmentFieldUsable(fields)) return hs().rejectRequest();
  // The incoming mailing needs its own block because fileServesName loads the stored version into
  // the scan record. No return may come between here and freeBlock, or the block is lost.
  auto* record = static_cast<MailingRecord*>(
      hs().allocBlock(kMailingBufferSize, "TORVSH mailing from a client"));
  hs().fillBlock(record, kMailingBufferSize, 0);
  const char* parameter = orEmpty(hs().commandParameter(command, 1, " "));
  record->mailingId =
      hs().sameText(parameter, "-1") ? kUnstoredId : readDecimal(parameter);
  fillMailingFromFields(*record, fields);
  // This must follow the fill, which sets both the name compared and the flag changed: a hold flag
  // of YES gives active 0, and a file already there under the same name turns it back to 1.
  if (fileServesName(*record)) record->active = 1;
  // isNew is taken before the save and stored after it, because saving may replace kUnstoredId
  // with the identifier the client is to receive.
  const bool isNew = record->mailingId == kUnstoredId;
  const int saved = saveMailing(*record, 0);
  int32_t stored = record->mailingId;
  if (saved) {
    auditOperatorAction(isNew ? "Mailing added" : "Mailing changed", stored);
  }
  // A mailing the host did not store is not answered with an identifier.
  int result = saved ? hs().replyStatus(1, sizeof(stored), &stored)
                     : hs().replyStatus(0, 0, nullptr);
  hs().freeBlock(record);
  return result;
}

int addfileCommand(const char* command) {
  MailingId id = 0;
  if (!plainMailingId(hs().commandParameter(command, 1, " "), &id)) {
    return hs().rejectRequest();
  }
  // uploadDoneRoutine has no parameters, so the session value is its only link to this mailing.
  hs().clientSession().moduleValue = id;
  hs().acceptUpload(attachmentPath(id));
  return 1;
}

}  // namespace

int fieldCommandRoutine(const host::ClientRequest* request, int16_t,
                        const host::FieldList* fields) {
  if (!hs().clientAccessCheck("")) return hs().rejectRequest();
  const char* command = orEmpty(hs().requestText(request));
  if (hs().isCommand("sa:torvsh_add", command, 0)) {
    return addCommand(command, fields);
  }
  if (hs().isCommand("sa:torvsh_audience", command, 0)) {
    return audienceCommand(command, fields);
  }
  if (hs().isCommand("saf:torvsh_addfile", command, 0) &&
      hs().commandWordCount(command, " ") == 2) {
    return addfileCommand(command);
  }
  return hs().rejectRequest();
}

int uploadDoneRoutine() {
  // After a failed transfer no status reply is sent; the mailing is only passed on as lacking its
  // file.
  if (!hs().transferOutcome()) {
    forgetMissingAttachment(hs().clientSession().moduleValue);
    return 0;
  }
  // The audit entry and the OK depend on the attachment being settled, not merely on the transfer
  // having ended.
  if (settleAttachment(hs().clientSession().moduleValue)) {
    auditOperatorAction("Attachment stored", hs().clientSession().moduleValue);
    char* reply = hs().workBuffer();
    reply[0] = 'O';
    reply[1] = 'K';
    reply[2] = '\0';
    return hs().replyStatus(1, -1, reply);
  }
  return hs().replyStatus(0, 0, nullptr);
}

int uploadResultRoutine() { return hs().transferOutcome(); }

}  // namespace torvsh
