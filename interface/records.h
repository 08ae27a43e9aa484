// Record types shared by the host and its modules.
//
// These are the fixed layouts that cross the module boundary: the module
// descriptor and client application descriptor a module registers, the
// channel record and user account the host exposes, the mail header handed
// to the mail engine, and the client session record. Stored or exchanged
// layouts are packed and their sizes and offsets asserted; the module and
// the host are built by the same compiler, so function pointers are native.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "stored layouts are little-endian");

struct ClientRequest;  // opaque: one client/server request being served
struct FieldList;      // opaque: the field list carried by a request

// The ten positions of a module descriptor, in order.
struct ModuleDescriptor {
  char description[25];              // 1: at most 24 characters + NUL
  int16_t (*logonRoutine)();         // 2: a user logs on; 1 = work started
  int16_t (*inputRoutine)();         // 3: a line of input; 0 = user leaves
  void (*statusRoutine)();           // 4: a status event for the channel
  void (*slot5)();                   // 5: unused
  void (*slot6)();                   // 6: unused
  void (*slot7)();                   // 7: unused
  void (*nightlyRoutine)();          // 8: nightly cleanup
  void (*slot9)();                   // 9: unused
  void (*shutdownRoutine)();         // 10: host shut-down
};

// A client application: its name and its four command routines.
struct ClientAppDescriptor {
  char name[9];  // application name, NUL-padded
  int (*commandRoutine)(int16_t unused, const ClientRequest* request);
  int (*fieldCommandRoutine)(const ClientRequest* request, int16_t unused,
                             const FieldList* fields);
  int (*uploadDoneRoutine)();
  int (*uploadResultRoutine)();
};

// The host's record of a channel, as a module sees it.
struct ChannelRecord {
  int16_t moduleNumber;  // module the channel is in (-1: none)
  int16_t substate;      // the module's state number on this channel
  uint32_t flags;        // 32-bit flag word
};

// Channel flag bits with a meaning to the host.
inline constexpr uint32_t kFlagSubMenu = 0x00000001u;       // below a module's main menu
inline constexpr uint32_t kFlagQuietSave = 0x00800000u;     // suppress "stored" confirmations
inline constexpr uint32_t kFlagNoLogonWork = 0x01000000u;   // run no module logon work

// The current user's account, as a module sees it.
struct UserAccount {
  char userId[30];     // NUL-terminated user-id
  uint8_t age;         // years
  char sex;            // 'M' or 'F'
  char userClass[16];  // NUL-terminated class name
};

// Header of a mail handed to the mail engine: 669 bytes.
struct __attribute__((packed)) MailHeader {
  int16_t kind;              // 0
  uint8_t reserved1[16];     // 2
  char sender[256];          // 18
  char recipient[256];       // 274
  char topic[51];            // 530
  char distribution[57];     // 581
  char attachmentName[13];   // 638
  uint16_t date;             // 651: packed date
  uint16_t time;             // 653: packed time
  uint8_t reserved2[10];     // 655
  uint32_t flags;            // 665
};
static_assert(sizeof(MailHeader) == 669);
static_assert(offsetof(MailHeader, kind) == 0);
static_assert(offsetof(MailHeader, sender) == 18);
static_assert(offsetof(MailHeader, recipient) == 274);
static_assert(offsetof(MailHeader, topic) == 530);
static_assert(offsetof(MailHeader, distribution) == 581);
static_assert(offsetof(MailHeader, attachmentName) == 638);
static_assert(offsetof(MailHeader, date) == 651);
static_assert(offsetof(MailHeader, time) == 653);
static_assert(offsetof(MailHeader, flags) == 665);

// Mail flag bits.
inline constexpr uint32_t kMailHasFile = 0xE0u;     // an attachment file travels with the mail
inline constexpr uint32_t kMailWantsReceipt = 0x10u;  // the sender asks for a return receipt

// Per client/server session, a value a module may keep between requests.
struct ClientSession {
  int32_t moduleValue;
};

// Buffer capacities of host-owned buffers a module writes into.
inline constexpr size_t kWorkBufferSize = 4096;
inline constexpr size_t kFormErrorCapacity = 128;
inline constexpr size_t kTransferPathCapacity = 256;

// Operations of readByKey / keyExists.
inline constexpr int16_t kReadEqual = 5;
inline constexpr int16_t kReadGreater = 8;
inline constexpr int16_t kKeyOnlyEqual = 55;

}  // namespace host
