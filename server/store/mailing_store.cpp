#include <cstring>

#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {

namespace {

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

const char* attachmentPath(MailingId id) {
  return hs().formatText("TORVSH\\DATA\\%ld.ATT", static_cast<long>(id));
}

void saveMailing(MailingRecord& record, int16_t confirm) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  MailingId id = record.mailingId;
  if (h.keyExists(&id, 0, host::kKeyOnlyEqual)) {
    clearRecord(*s.scanRecord);
    h.readByKey(s.scanRecord, kMailingBufferSize, &id, 0, host::kReadEqual);
    record.createdDate = s.scanRecord->createdDate;
    record.createdTime = s.scanRecord->createdTime;
    h.updateRecord(&record, storedLength(record));
  } else {
    record.mailingId = nextMailingId();
    record.createdDate = h.today();
    record.createdTime = h.timeNow();
    h.insertRecord(&record, storedLength(record));
  }
  h.restoreDataFile();
  if (confirm != 0 && (h.channelUser().flags & host::kFlagQuietSave) == 0) {
    h.formatPrompt(25);
    h.sendPrompt(h.channelNumber());
  }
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
  clearRecord(record);
  const int found =
      h.readByKey(&record, kMailingBufferSize, &id, 0, host::kReadEqual);
  h.restoreDataFile();
  return found ? 1 : 0;
}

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
  h.updateRecord(&scan, storedLength(scan));
  h.restoreDataFile();
  if (newActive != nullptr) *newActive = scan.active;
  return 1;
}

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
  h.updateRecord(&scan, storedLength(scan));
  h.restoreDataFile();
  return present;
}

int refileMailing(MailingId id) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  if (!readScanRecord(id)) {
    h.restoreDataFile();
    return 0;
  }
  h.deleteRecord();
  saveMailing(*s.scanRecord, 0);
  // The attachment follows the mailing, whose path is its identifier's.
  const char* from = attachmentPath(id);
  const char* to = attachmentPath(s.scanRecord->mailingId);
  h.renameFile(from, to);
  h.restoreDataFile();
  return 1;
}

int deleteMailing(MailingId id) {
  host::HostServices& h = hs();
  h.selectDataFile(state().dataFile);
  if (!h.readByKey(nullptr, 0, &id, 0, host::kReadEqual)) {
    h.restoreDataFile();
    return 0;
  }
  // The attachment goes only with a record that is really gone.
  if (h.deleteRecord()) h.removeFile(attachmentPath(id));
  h.restoreDataFile();
  return 1;
}

}  // namespace torvsh
