// ChannelWork: the module's work area, one per channel and one per callback
// session. The host owns the blocks; the module declares their sizes at
// start-up (channelAreaSize, callbackAreaSize) and reaches the current one
// through channelArea() / callbackAreaPtr(). Contents start as the last
// user left them, so every use sets what it reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/host_services.h"
#include "interface/records.h"
#include "records/mailing_record.h"
#include "records/user_mark.h"

namespace torvsh {

struct __attribute__((packed)) ChannelWork {
  int16_t callbackState;  // callback delivery: 0, 201, 202
  // A channel edits mailings only in the module's menu and delivers only
  // in its logon work, and a callback session never edits: the two uses
  // never share a work area at the same time, so they share this field.
  union {
    int16_t editingExisting;  // 1: mailingBuffer holds a stored mailing
    int16_t refusedOffers;    // delivery: the engine's refusals in a row
  };
  MailingRecord* mailingBuffer;  // owned block, kMailingBufferSize bytes
  char mailAttachmentPath[128];  // attachment file of the mail being sent
  host::MailHeader mailHeader;
  UserMark userMark;
  void* engineBuffer;  // owned block, kEngineBufferSize bytes
  char formArea[1];    // maxMailText + 1 bytes in a channel area
};

inline constexpr size_t kEngineBufferSize = 512;
inline constexpr size_t kWorkFixedSize = offsetof(ChannelWork, formArea);
static_assert(kWorkFixedSize ==
              2 + 2 + sizeof(void*) + 128 + 669 + 59 + sizeof(void*));
static_assert(sizeof(void*) != 4 || kWorkFixedSize == 868);
static_assert(offsetof(ChannelWork, editingExisting) == 2);
static_assert(offsetof(ChannelWork, refusedOffers) == 2);

// A channel's area: the fixed part and maxMailText + 1 bytes of form area.
inline size_t channelAreaSize(size_t maxMailText) {
  return kWorkFixedSize + maxMailText + 1;
}
// A callback session's area: the fixed part and the form area's first byte.
inline constexpr size_t callbackAreaSize() { return kWorkFixedSize + 1; }

inline constexpr int16_t kStateScanning = 201;
inline constexpr int16_t kStateSending = 202;
inline constexpr int16_t kStatusStep = host::kStatusStep;
inline constexpr int16_t kStatusDone = host::kStatusLogonDone;

}  // namespace torvsh
