#include <cstring>

#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {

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
    const int32_t age = static_cast<int16_t>(
        h.dateToDayCount(h.today()) - h.dateToDayCount(record.createdDate));
    const bool expired = record.daysActive != 0 && age > record.daysActive;
    if (expired || record.active == 0) {
      // The attachment goes only with a record that is really gone.
      if (h.deleteRecord()) h.removeFile(attachmentPath(key));
    }
  }
  h.restoreDataFile();
}

}  // namespace torvsh
