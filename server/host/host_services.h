// HostServices: everything a module may ask of its host.
//
// The module reaches its host only through this interface, obtained from
// hostServices(), which the loading process defines (bbshost exports it;
// a test program defines its own). Every call is made on the host's one
// thread, from inside a routine the host called, with the current channel,
// user, session and work area set by the host for that call. Pointers the
// host returns stay valid for the rest of that call unless stated otherwise;
// texts from formatText, longToText and dateText stay valid across at least
// three further such calls. Integer results follow the BBS convention:
// nonzero for success or "yes", zero for failure or "no". No operation
// throws. Operations a host cannot perform (a file it cannot open, memory
// it cannot get) stop the host with a message naming what failed rather
// than return a half-usable result, unless the operation documents a
// failure value.
//
// Versions. The interface only grows at its end: a new operation is
// appended after the last one, and no operation is removed, reordered or
// given another signature, so a module's view of the table stays valid.
// kHostServicesVersion counts those steps (1: up to clientSession,
// 2: mailSource, 3: walkAccounts, visitAccount, mailSourceCounts,
// 4: requestFieldCount). Every
// module states the version it was built against
// with TORVS_HOST_SERVICES_VERSION() in one of its source files; it
// defines the exported constant kHostServicesVersionSymbol. The loader
// reads it after finding the start-up routine and refuses a module built
// for another version (or declaring none, which counts as version 1) with
// a message naming both versions, before its start-up routine runs. The
// match is exact, older versions included: a module runs only against the
// contract it was built and tested for (an older module's table would
// still fit, but the rules of the operations it uses may have grown).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/records.h"

namespace host {

using MessageFileHandle = int32_t;
using DataFileHandle = int32_t;

using SessionRoutine = void (*)();
using FieldCheckRoutine = int16_t (*)(int16_t field, const char* answer);
using FormDoneRoutine = void (*)(int16_t saved);
using EditorDoneRoutine = int16_t (*)(int16_t code);
using UploadEventRoutine = int16_t (*)(int16_t code);
using AccountVisitRoutine = void (*)(void* context);

// The counts of mailSourceCounts.
struct MailSourceCounts {
  int32_t produced;
  int32_t read;
  int32_t receipts;
  char lastSent[20];  // "YYYY-MM-DD HH:MM:SS", local time; "" for none
};

// The most accounts one walkAccounts call visits, so that no call holds
// the host's loop for long.
inline constexpr int32_t kMaxAccountWalkStep = 1000;

inline constexpr uint32_t kHostServicesVersion = 4;
inline constexpr const char* kHostServicesVersionSymbol =
    "torvsHostServicesVersion";

// mailSend's answer for a mail the store already holds from the same
// source for the same recipient: nothing was stored, and the module moves
// on as if the mail had been taken.
inline constexpr int kMailAlreadyDelivered = 2;

class HostServices {
 public:
  virtual ~HostServices() = default;

  // --- Registration (start-up only) ---
  // Registers a module; returns its module number.
  virtual int16_t registerModule(const ModuleDescriptor& descriptor) = 0;
  virtual void registerClientApp(const ClientAppDescriptor& descriptor) = 0;
  // The routine the host calls step by step for each callback session.
  virtual void registerSessionCallback(SessionRoutine routine) = 0;
  // Sizes of the work area per channel and per callback session.
  virtual void declareChannelArea(size_t bytes) = 0;
  virtual void declareCallbackArea(size_t bytes) = 0;
  // Description from a module definition file (DOS-style name).
  virtual const char* moduleDescription(const char* definitionFile) = 0;
  // Creates a directory (DOS-style name); an existing one is no error.
  virtual int makeDirectory(const char* path) = 0;
  // A further start-up step of the host; its meaning is the host's.
  virtual void startupStep(int16_t value) = 0;

  // --- Channel and user ---
  virtual ChannelRecord& channelUser() = 0;
  virtual int16_t channelNumber() = 0;
  // Work area of the current channel / callback session (declared size).
  virtual void* channelArea() = 0;
  virtual void* callbackAreaPtr() = 0;
  virtual const UserAccount& userAccount() = 0;
  // Nonzero when the current user holds the key.
  virtual int userHasKey(const char* key) = 0;

  // --- Status and audit ---
  virtual int16_t currentStatus() = 0;
  // Queues one later call of the module's status routine for the channel.
  // Status 3 ends the module's logon work on that channel.
  virtual void injectStatus(int16_t channel, int16_t status) = 0;
  virtual void defaultStatusHandler() = 0;
  // Hands the current callback session back to the host; the session
  // routine is not called again for it.
  virtual void callbackDone(const char* text) = 0;
  virtual void auditEntryV(const char* summary, const char* detailFormat,
                           va_list args) = 0;
  void auditEntry(const char* summary, const char* detailFormat, ...)
      __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, detailFormat);
    auditEntryV(summary, detailFormat, args);
    va_end(args);
  }

  // --- Message file ---
  virtual MessageFileHandle openMessageFile(const char* name) = 0;
  // Makes a message file current, remembering the previous one.
  virtual void selectMessageFile(MessageFileHandle file) = 0;
  virtual void restoreMessageFile() = 0;
  // Option readers work on the current message file.
  virtual const char* textOption(int16_t number) = 0;
  // Clamped to min..max.
  virtual int16_t numberOption(int16_t number, int16_t min, int16_t max) = 0;
  // 1-based position of the option's value among the choices.
  virtual int16_t choiceOption(int16_t number, const char* const* choices,
                               int16_t count) = 0;
  virtual int16_t yesNoOption(int16_t number) = 0;
  virtual const char* messageText(int16_t number) = 0;

  // --- Terminal I/O (current channel) ---
  // Formats a prompt of the current message file into the output queue.
  // Every argument of a prompt is a text; the host is told how many came,
  // so a prompt text asking for more arguments than were passed cannot make
  // it read past them.
  virtual void formatPromptTexts(int16_t number, int16_t count,
                                 const char* const* texts) = 0;
  template <typename... Texts>
  void formatPrompt(int16_t number, Texts... texts) {
    static_assert((std::is_convertible_v<Texts, const char*> && ...),
                  "prompt arguments are texts");
    const char* args[] = {static_cast<const char*>(texts)..., nullptr};
    formatPromptTexts(number, static_cast<int16_t>(sizeof...(Texts)), args);
  }
  // Sends the queued output to the channel.
  virtual void sendPrompt(int16_t channel) = 0;
  // Drops queued output that was not sent.
  virtual void clearOutput() = 0;
  // Reading several commands typed on one input line.
  virtual void beginCommandParse() = 0;
  // Next command character, upper case; NUL when none is left.
  virtual char nextCommandChar() = 0;
  // Next blank-separated word; empty when none is left.
  virtual const char* nextCommandWord() = 0;
  // The rest of the line, consumed.
  virtual const char* restOfInput() = 0;
  // Nonzero when no command remains on the line.
  virtual int commandsDone() = 0;

  // --- Keyed data files (DOS-style names) ---
  virtual DataFileHandle openDataFile(const char* name,
                                      int maxRecordLength) = 0;
  virtual void closeDataFile(DataFileHandle file) = 0;
  // Makes a data file current, remembering the previous one.
  virtual void selectDataFile(DataFileHandle file) = 0;
  virtual void restoreDataFile() = 0;
  // Reads by key into dest (at most capacity bytes) or, with dest null,
  // into the file's own record buffer. Makes the record current. Nonzero
  // when a record was read.
  virtual int readByKey(void* dest, size_t capacity, const void* keyValue,
                        int16_t keyNumber, int16_t operation) = 0;
  // Nonzero when a record with the key exists; reads no record.
  virtual int keyExists(const void* keyValue, int16_t keyNumber,
                        int16_t operation) = 0;
  virtual int insertRecord(const void* record, int length) = 0;
  // Update and delete act on the current record.
  virtual int updateRecord(const void* record, int length) = 0;
  virtual int deleteRecord() = 0;
  // The user database that modules share (key 0: user-id, module tag).
  virtual DataFileHandle userDatabase() = 0;

  // --- Texts, dates, memory ---
  // Always delivers a zero-filled block, or stops the host.
  virtual void* allocBlock(size_t size, const char* purpose) = 0;
  virtual void freeBlock(void* block) = 0;
  virtual void fillBlock(void* block, size_t size, uint8_t value) = 0;
  virtual const char* formatTextV(const char* format, va_list args) = 0;
  const char* formatText(const char* format, ...)
      __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const char* text = formatTextV(format, args);
    va_end(args);
    return text;
  }
  // Formats into dest, never past capacity; returns the length written.
  virtual int formatIntoV(char* dest, size_t capacity, const char* format,
                          va_list args) = 0;
  int formatInto(char* dest, size_t capacity, const char* format, ...)
      __attribute__((format(printf, 4, 5))) {
    va_list args;
    va_start(args, format);
    int length = formatIntoV(dest, capacity, format, args);
    va_end(args);
    return length;
  }
  virtual const char* longToText(int32_t value) = 0;
  // Nonzero when the texts are equal, ignoring case.
  virtual int sameText(const char* a, const char* b) = 0;
  virtual char* upperCase(char* text) = 0;
  // Copies at most capacity-1 characters and a NUL.
  virtual char* copyBounded(char* dest, const char* source,
                            size_t capacity) = 0;
  virtual const char* fileNamePart(const char* path) = 0;
  // Packed date: (year-1980)<<9 | month<<5 | day.
  virtual uint16_t today() = 0;
  // Packed time: hours<<11 | minutes<<5 | seconds/2.
  virtual uint16_t timeNow() = 0;
  virtual int32_t dateToDayCount(uint16_t date) = 0;
  virtual uint16_t dayCountToDate(int32_t count) = 0;
  // "MM/DD/YY".
  virtual const char* dateText(uint16_t date) = 0;
  virtual int fileExists(const char* path) = 0;
  virtual int removeFile(const char* path) = 0;
  // Moves a file to a new name (DOS-style names); nonzero on success.
  virtual int renameFile(const char* from, const char* to) = 0;

  // --- Mail engine ---
  virtual size_t maxMailText() = 0;
  // engineBuffer: 512 bytes of the module's, the engine's send context.
  virtual void mailPrepare(void* engineBuffer) = 0;
  // Nonzero once the mail was taken; zero: call again later. A zero answer
  // changes the buffer when the engine made progress (part of an attachment
  // copied) and leaves it as it was when it did not. After a
  // mailSource for the same buffer, kMailAlreadyDelivered when the
  // recipient already holds a mail from that source (no second mail is
  // stored; the module writes no second record of it).
  virtual int mailSend(void* engineBuffer, const MailHeader& header,
                       const char* body, const char* attachmentPath) = 0;
  // Rewrites an attachment name field (13 bytes) in place.
  virtual void prepareAttachmentName(char* field) = 0;

  // --- Form engine (current channel) ---
  virtual int16_t prepareForm(int16_t screenMessage, const char* fieldTemplate,
                              int16_t mode) = 0;
  virtual void setFormAnswers(void* formArea, int16_t areaSize,
                              const char* answers) = 0;
  virtual void setFormTitle(const char* title) = 0;
  virtual void setFormScreen(const char* screen) = 0;
  virtual void startForm(FieldCheckRoutine check, FormDoneRoutine done) = 0;
  // Copies the field's current answer, cut to capacity-1 characters.
  virtual void formAnswer(int16_t field, char* dest, size_t capacity) = 0;
  // Buffer of kFormErrorCapacity bytes for a refusal message.
  virtual char* formErrorText() = 0;
  virtual int16_t defaultFieldCheck(int16_t field, const char* answer) = 0;
  // Host text buffer of kWorkBufferSize bytes.
  virtual char* workBuffer() = 0;

  // --- Text editor, file upload (current channel) ---
  virtual void startTextEditor(size_t maxText, char* text, size_t maxTopic,
                               char* topic, EditorDoneRoutine done,
                               int16_t mode) = 0;
  virtual void startUpload(const char* path, const char* rest,
                           UploadEventRoutine event) = 0;
  virtual const char* transferFileName() = 0;
  // Buffer of kTransferPathCapacity bytes.
  virtual char* transferFilePath() = 0;

  // --- Client/server channel (current request) ---
  virtual int clientAccessCheck(const char* what) = 0;
  virtual const char* requestText(const ClientRequest* request) = 0;
  // flag 1: the text must be the command alone; flag 0: the command may be
  // followed by a blank and parameters. "sa(...):" counts as "sa:".
  virtual int isCommand(const char* name, const char* text, int16_t flag) = 0;
  // Word at a position (0 = the command name); empty when absent.
  virtual const char* commandParameter(const char* text, int16_t position,
                                       const char* separators) = 0;
  virtual int16_t commandWordCount(const char* text,
                                   const char* separators) = 0;
  // Field at a position from 0; empty when absent.
  virtual const char* requestField(const FieldList* fields,
                                   int16_t position) = 0;
  // length -1: the text runs to its NUL. request null: the one being served.
  virtual int replyText(const ClientRequest* request, int32_t length,
                        const char* text) = 0;
  // length 4: a 32-bit number, -1: a NUL-terminated text, 0: no data.
  virtual int replyStatus(int16_t status, int32_t length, const void* data) = 0;
  virtual int rejectRequest() = 0;
  // Receives the client's file into path; the upload-done routine follows.
  virtual void acceptUpload(const char* path) = 0;
  virtual int transferOutcome() = 0;
  virtual ClientSession& clientSession() = 0;

  // --- Appended in version 2 ---
  // Names where the next mail sent with engineBuffer comes from: the
  // calling module's own tag and the identifier of the thing it delivers
  // (a mailing). Call after mailPrepare and before the first mailSend of
  // that mail. The mail store keeps at most one mail per module, source
  // and recipient and records the source with the mail. Zero (and nothing
  // recorded) for a buffer that was not prepared, an empty or overlong
  // tag, or a tag other than the calling module's.
  virtual int mailSource(void* engineBuffer, const char* moduleTag,
                         int32_t sourceId) = 0;

  // --- Appended in version 3: accounts walk ---
  // Visits at most `limit` (1..kMaxAccountWalkStep) accounts whose user-ids
  // sort after `after` (empty: from the first; case is ignored), in that
  // order, calling visit(context) once for each with the account made
  // current: userAccount() and userHasKey() answer for it. Everything else
  // of the call (channel, client request, work areas) stays as it was, and
  // the previous current user is back when this returns. `last` (capacity
  // bytes, at least 30) receives the user-id to continue after, or an empty
  // text when no account is left. Returns the number of accounts visited;
  // -1 when the arguments are unusable or the accounts cannot be read.
  virtual int32_t walkAccounts(const char* after, int32_t limit,
                               AccountVisitRoutine visit, void* context,
                               char* last, size_t capacity) = 0;
  // Calls visit(context) once with the account of userId (case is ignored)
  // made current, as walkAccounts does. Nonzero when the account exists and
  // was visited; zero, with no call, when it does not.
  virtual int visitAccount(const char* userId, AccountVisitRoutine visit,
                           void* context) = 0;
  // What became of the calling module's mails from one source (as named
  // with mailSource): the mails stored, how many their recipients read, the
  // return receipts sent for them and when the last one was stored. The
  // host counts them as they happen and keeps the counts when the mails or
  // the source are deleted. Nonzero with *counts filled when a mail of the
  // source was ever stored; zero with *counts cleared otherwise.
  virtual int mailSourceCounts(int32_t sourceId, MailSourceCounts* counts) = 0;

  // --- Appended in version 4 ---
  // The number of fields in the request's data block when each of them,
  // the last one included, is ended by a TAB; -1 when the data's last field
  // has no TAB after it (or fields is not the list being served); 0 when
  // the request carries no data.
  virtual int32_t requestFieldCount(const FieldList* fields) = 0;
};

// Placed in one source file of every module, at namespace scope.
#define TORVS_HOST_SERVICES_VERSION()                     \
  extern "C" __attribute__((visibility("default"), used)) \
  const uint32_t torvsHostServicesVersion = ::host::kHostServicesVersion

// Defined by the process that loads the module.
__attribute__((visibility("default"))) HostServices& hostServices();

}  // namespace host
