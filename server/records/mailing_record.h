// MailingRecord: one stored mailing, byte for byte as the data file holds it.
//
// A record buffer in memory is always kMailingBufferSize bytes; a stored
// record is the fixed part, the text and its NUL (storedLength). Texts are
// NUL-terminated within their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace torvsh {

using MailingId = int32_t;

inline constexpr MailingId kUnstoredId = -1;
inline constexpr MailingId kFirstMailingId = 100;
inline constexpr size_t kMailingFixedSize = 461;
inline constexpr size_t kMaxTextLength = 15000;
inline constexpr size_t kMailingBufferSize = 15462;
inline constexpr int kDataFileMaxRecord = 16000;

struct __attribute__((packed)) MailingRecord {
  int16_t active;             // nonzero = live
  MailingId mailingId;        // key 0
  char fromUser[256];
  char topic[51];
  char distribution[57];
  char attachmentName[13];
  uint16_t createdDate;       // packed date
  uint16_t createdTime;       // packed time
  char userClass[16];
  char userKey[16];
  int16_t minAge;
  int16_t maxAge;
  int16_t sex;                // 0 male, 1 female, 2 any
  int16_t returnReceipt;
  int32_t daysActive;         // 0 = never expires
  uint8_t reserved[30];
  char text[kMaxTextLength + 1];
};

static_assert(sizeof(MailingRecord) == kMailingBufferSize);
static_assert(offsetof(MailingRecord, active) == 0);
static_assert(offsetof(MailingRecord, mailingId) == 2);
static_assert(offsetof(MailingRecord, fromUser) == 6);
static_assert(offsetof(MailingRecord, topic) == 262);
static_assert(offsetof(MailingRecord, distribution) == 313);
static_assert(offsetof(MailingRecord, attachmentName) == 370);
static_assert(offsetof(MailingRecord, createdDate) == 383);
static_assert(offsetof(MailingRecord, createdTime) == 385);
static_assert(offsetof(MailingRecord, userClass) == 387);
static_assert(offsetof(MailingRecord, userKey) == 403);
static_assert(offsetof(MailingRecord, minAge) == 419);
static_assert(offsetof(MailingRecord, maxAge) == 421);
static_assert(offsetof(MailingRecord, sex) == 423);
static_assert(offsetof(MailingRecord, returnReceipt) == 425);
static_assert(offsetof(MailingRecord, daysActive) == 427);
static_assert(offsetof(MailingRecord, reserved) == 431);
static_assert(offsetof(MailingRecord, text) == kMailingFixedSize);

// Length of the stored form: fixed part, text, its NUL.
inline int storedLength(const MailingRecord& record) {
  return static_cast<int>(kMailingFixedSize +
                          strnlen(record.text, kMaxTextLength) + 1);
}

}  // namespace torvsh
