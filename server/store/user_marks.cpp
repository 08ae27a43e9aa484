/*
 * Keeps one record per user in the host's user database, keyed by module tag and user id, and
 * draws mailing identifiers from a counter stored the same way under kCounterUser. The key goes
 * into the record before a read, because the record passed in also serves as the key buffer. The
 * data file selected for a read or write is restored before returning.
 */
#include <cstring>

#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {

namespace {

void copyField(char* field, size_t width, const char* text) {
  // Stops one byte short so a NUL fits: "SYSOP" in a width of 10 gives 5 letters and 5 zeros.
  // width must be at least 1.
  const size_t length = strnlen(text, width - 1);
  std::memcpy(field, text, length);
  std::memset(field + length, 0, width - length);
}

void fillKey(const char* userId, UserMark& record) {
  copyField(record.moduleTag, sizeof record.moduleTag, kModuleTag);
  copyField(record.userId, sizeof record.userId, userId);
}

}  // namespace

int readUserMark(const char* userId, UserMark& record) {
  host::HostServices& h = hs();
  h.selectDataFile(h.userDatabase());
  fillKey(userId, record);
  if (h.readByKey(&record, sizeof(UserMark), &record, 0, host::kReadEqual) &&
      h.sameText(record.moduleTag, kModuleTag)) {
    h.restoreDataFile();
    return 1;
  }
  // A read that found another module's record has overwritten the key.
  fillKey(userId, record);
  record.lastId = 1;
  h.insertRecord(&record, sizeof(UserMark));
  h.restoreDataFile();
  return 0;
}

int writeUserMark(const char* userId, UserMark& record) {
  host::HostServices& h = hs();
  UserMark& scratch = state().markScratch;
  h.selectDataFile(h.userDatabase());
  fillKey(userId, record);
  int written = 0;
  // Reads into scratch, so the lastId the caller wants stored is not overwritten.
  if (h.readByKey(&scratch, sizeof(UserMark), &record, 0, host::kReadEqual) &&
      h.sameText(scratch.moduleTag, kModuleTag)) {
    written = h.updateRecord(&record, sizeof(UserMark));
  } else {
    written = h.insertRecord(&record, sizeof(UserMark));
  }
  h.restoreDataFile();
  return written ? 1 : 0;
}

MailingId nextMailingId() {
  UserMark& counter = state().counterRecord;
  if (readUserMark(kCounterUser, counter)) {
    // Wraps instead of overflowing.
    counter.lastId =
        static_cast<MailingId>(static_cast<uint32_t>(counter.lastId) + 1u);
  } else {
    counter.lastId = kFirstMailingId;
  }
  // With 41 stored, 42 is written before it is handed out.
  if (!writeUserMark(kCounterUser, counter)) return kUnstoredId;
  return counter.lastId;
}

}  // namespace torvsh
