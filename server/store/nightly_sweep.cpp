#include <cstring>

#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {

int mailingLive(const MailingRecord& record) {
  return record.active != 0 && record.text[0] != '\0' ? 1 : 0;
}

int mailingExpired(const MailingRecord& record) {
  host::HostServices& h = hs();
  const int32_t age = static_cast<int16_t>(
      h.dateToDayCount(h.today()) - h.dateToDayCount(record.createdDate));
  return record.daysActive != 0 && age > record.daysActive ? 1 : 0;
}

void nightlyRoutine() {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  MailingId key = 0;
  for (;;) {
    // A read leaves nothing of an earlier record past the stored bytes.
    std::memset(s.scanRecord, 0, kMailingBufferSize);
    if (!h.readByKey(s.scanRecord, kMailingBufferSize, &key, 0,
                     host::kReadGreater)) {
      break;
    }
    const MailingRecord& record = *s.scanRecord;
    key = record.mailingId;
    if (mailingExpired(record) || record.active == 0) {
      // The attachment goes only with a record that is really gone.
      if (h.deleteRecord()) h.removeFile(attachmentPath(key));
    }
  }
  h.restoreDataFile();
}

}  // namespace torvsh
