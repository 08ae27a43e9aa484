/*
 * Keeps mailings in the keyed data file, along with attachment files named after their
 * identifiers. Functions that use the data file select it first and restore the previous one on
 * every return path. Changes to a stored mailing load it into the shared scanRecord, edit it there
 * and write it back as the current record, so a caller must not expect scanRecord to survive them.
 */
#include <cstring>

#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {

namespace {

// Stored records are shorter than the buffer: a 5-character text gives 461 + 5 + 1 = 467 bytes.
// Without clearing, the rest would still show an earlier mailing.
void clearRecord(MailingRecord& record) {
  std::memset(&record, 0, kMailingBufferSize);
}

// Reads the mailing with exactly this identifier into scanRecord (cleared
// first); the data file must be selected.
int readScanRecord(MailingId id) {
  MailingRecord& scan = *state().scanRecord;
  clearRecord(scan);
  return hs().readByKey(&scan, kMailingBufferSize, &id, 0, host::kReadEqual);
}

}  // namespace

// Identifier 100 gives TORVSH\DATA\100.ATT. The text is the host's and is valid only across a few
// further formatting calls.
const char* attachmentPath(MailingId id) {
  return hs().formatText("TORVSH\\DATA\\%ld.ATT", static_cast<long>(id));
}

// Updates the mailing if its identifier is on file; otherwise inserts it under a new one, whatever
// identifier it came with. record must not be scanRecord, which the update path clears before
// writing.
int saveMailing(MailingRecord& record, int16_t confirm) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  MailingId id = record.mailingId;
  int saved = 0;
  if (h.keyExists(&id, 0, host::kKeyOnlyEqual)) {
    clearRecord(*s.scanRecord);
    // keyExists reads nothing, so this read makes the record current for updateRecord. It also
    // recovers the creation date, so that an edit does not restart the expiry count.
    h.readByKey(s.scanRecord, kMailingBufferSize, &id, 0, host::kReadEqual);
    record.createdDate = s.scanRecord->createdDate;
    record.createdTime = s.scanRecord->createdTime;
    saved = h.updateRecord(&record, storedLength(record)) ? 1 : 0;
  } else {
    // An identifier whose counter was not written could be handed out
    // again, so nothing is stored under it.
    const MailingId fresh = nextMailingId();
    if (fresh != kUnstoredId) {
      record.mailingId = fresh;
      record.createdDate = h.today();
      record.createdTime = h.timeNow();
      saved = h.insertRecord(&record, storedLength(record)) ? 1 : 0;
    }
  }
  h.restoreDataFile();
  if (saved && confirm != 0 &&
      (h.channelUser().flags & host::kFlagQuietSave) == 0) {
    h.formatPrompt(25);
    h.sendPrompt(h.channelNumber());
  }
  return saved;
}

int mailingExists(MailingId id) {
  host::HostServices& h = hs();
  h.selectDataFile(state().dataFile);
  const int found = h.keyExists(&id, 0, host::kKeyOnlyEqual);
  h.restoreDataFile();
  return found ? 1 : 0;
}

int readMailing(MailingId id, MailingRecord& record) {
  host::HostServices& h = hs();
  h.selectDataFile(state().dataFile);
  // Cleared before the read, so the caller's old content is gone even when 0 is returned.
  clearRecord(record);
  const int found =
      h.readByKey(&record, kMailingBufferSize, &id, 0, host::kReadEqual);
  h.restoreDataFile();
  return found ? 1 : 0;
}

// Returns 0 for an unknown identifier or a failed write, and newActive is then left untouched.
int toggleActive(MailingId id, int16_t* newActive) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  if (!readScanRecord(id)) {
    h.restoreDataFile();
    return 0;
  }
  MailingRecord& scan = *s.scanRecord;
  scan.active = scan.active != 0 ? 0 : 1;
  const int written = h.updateRecord(&scan, storedLength(scan)) ? 1 : 0;
  h.restoreDataFile();
  if (written && newActive != nullptr) *newActive = scan.active;
  return written;
}

// With the file present the mailing goes live; without it the attachment name is wiped and active
// stays as it was. Only a present file and a written record give 1.
int settleAttachment(MailingId id) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  if (!readScanRecord(id)) {
    h.restoreDataFile();
    return 0;
  }
  MailingRecord& scan = *s.scanRecord;
  const int present = h.fileExists(attachmentPath(id)) ? 1 : 0;
  if (present) {
    scan.active = 1;
  } else {
    std::memset(scan.attachmentName, 0, sizeof scan.attachmentName);
  }
  const int written = h.updateRecord(&scan, storedLength(scan)) ? 1 : 0;
  h.restoreDataFile();
  return present && written ? 1 : 0;
}

int attachmentMissing(const MailingRecord& record) {
  if (record.attachmentName[0] == '\0') return 0;
  return hs().fileExists(attachmentPath(record.mailingId)) ? 0 : 1;
}

// Unlike settleAttachment, this never changes active and writes only when a named file is gone; 0
// can therefore mean that nothing needed changing.
int forgetMissingAttachment(MailingId id) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  int changed = 0;
  if (readScanRecord(id)) {
    MailingRecord& scan = *s.scanRecord;
    if (attachmentMissing(scan)) {
      std::memset(scan.attachmentName, 0, sizeof scan.attachmentName);
      changed = h.updateRecord(&scan, storedLength(scan)) ? 1 : 0;
    }
  }
  h.restoreDataFile();
  return changed;
}

int refileMailing(MailingId id, MailingId* freshId) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  if (!readScanRecord(id)) {
    h.restoreDataFile();
    return 0;
  }
  MailingRecord& scan = *s.scanRecord;
  const uint16_t oldDate = scan.createdDate;
  const uint16_t oldTime = scan.createdTime;
  // Runs between the read and the update, so it must leave scanRecord and the data file's current
  // record alone.
  const MailingId fresh = nextMailingId();
  if (fresh == kUnstoredId) {
    h.restoreDataFile();
    return 0;
  }
  // One update moves the record to its new key: the mailing is either
  // still under the old identifier or already under the new one, never
  // under neither.
  scan.mailingId = fresh;
  scan.createdDate = h.today();
  scan.createdTime = h.timeNow();
  if (!h.updateRecord(&scan, storedLength(scan))) {
    h.restoreDataFile();
    return 0;
  }
  // The attachment follows the mailing, whose path is its identifier's.
  const char* from = attachmentPath(id);
  // Both paths are in use at once, which relies on the host keeping several formatted texts valid.
  const char* to = attachmentPath(fresh);
  if (h.fileExists(from) && !h.renameFile(from, to)) {
    // A mailing must not lose its file: back under the old identifier.
    scan.mailingId = id;
    scan.createdDate = oldDate;
    scan.createdTime = oldTime;
    h.updateRecord(&scan, storedLength(scan));
    h.restoreDataFile();
    return 0;
  }
  h.restoreDataFile();
  if (freshId != nullptr) *freshId = fresh;
  return 1;
}

// Returns 1 when deleted, 0 when there is no such mailing and -1 when the delete failed; test for
// 1, since -1 also counts as true.
int deleteMailing(MailingId id) {
  host::HostServices& h = hs();
  h.selectDataFile(state().dataFile);
  // The null destination leaves scanRecord alone; the read only makes the record current for
  // deleteRecord.
  if (!h.readByKey(nullptr, 0, &id, 0, host::kReadEqual)) {
    h.restoreDataFile();
    return 0;
  }
  // The attachment goes only with a record that is really gone.
  const int deleted = h.deleteRecord() ? 1 : -1;
  if (deleted == 1) h.removeFile(attachmentPath(id));
  h.restoreDataFile();
  return deleted;
}

}  // namespace torvsh
