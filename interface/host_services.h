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

#include "interface/records.h"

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

// Status events (injectStatus, currentStatus). The host gives these two a
// meaning; any other number is passed to the module's status routine as
// it was injected.
// One step of the module's logon work; dropped once the module has
// injected kStatusLogonDone for the channel since its last logon.
inline constexpr int16_t kStatusStep = 240;
// The module's logon work on the channel is over.
inline constexpr int16_t kStatusLogonDone = 3;

// Mode bits of startTextEditor.
// The text cannot be saved without a topic.
inline constexpr int16_t kEditorTopicRequired = 0x08;
// Codes the editor's completion routine gets.
inline constexpr int16_t kEditorSaved = 0;
inline constexpr int16_t kEditorAbandoned = 1;

// Codes the form's completion routine gets.
inline constexpr int16_t kFormQuit = 0;
inline constexpr int16_t kFormSaved = 1;
// A field check's verdict refusing the answer with the text the routine
// put into formErrorText(); any other negative verdict refuses with the
// engine's own words, zero and positive ones accept.
inline constexpr int16_t kFormRefused = -3;

// Event codes of startUpload's event routine, in the order they come.
// A file arrived; transferFileName() names it as the sender gave it. The
// routine writes the file's place into transferFilePath().
inline constexpr int16_t kUploadNamedFile = 5;
// Asks for the file's place only, leaving its name alone; this host sends
// kUploadNamedFile instead.
inline constexpr int16_t kUploadFile = 6;
// The upload failed, or the file could not be put in its place.
inline constexpr int16_t kUploadFailed = 7;
// The file is stored at the place the routine named.
inline constexpr int16_t kUploadDone = 8;

class HostServices {
 public:
  virtual ~HostServices() = default;

  // --- Registration (start-up only) ---
  // Registers the calling module's routines and description; returns its
  // module number (from 1). -1 outside the module's start-up routine.
  virtual int16_t registerModule(const ModuleDescriptor& descriptor) = 0;
  // Registers the module's client application (its client/server commands).
  // Ignored outside the module's start-up routine.
  virtual void registerClientApp(const ClientAppDescriptor& descriptor) = 0;
  // The routine the host calls step by step for each callback session.
  // Ignored outside the module's start-up routine.
  virtual void registerSessionCallback(SessionRoutine routine) = 0;
  // Sizes of the work area per channel and per callback session. A size
  // above the host's largest block stops the start-up with a message.
  virtual void declareChannelArea(size_t bytes) = 0;
  // As declareChannelArea, for each callback session.
  virtual void declareCallbackArea(size_t bytes) = 0;
  // The "Description:" line of a module definition file (DOS-style name);
  // "" when it has none. A file that cannot be read stops the start-up.
  virtual const char* moduleDescription(const char* definitionFile) = 0;
  // Creates a directory (DOS-style name); an existing one is no error.
  // Zero, and the start-up stops, when it cannot be made.
  virtual int makeDirectory(const char* path) = 0;
  // A further start-up step of the host; its meaning is the host's.
  virtual void startupStep(int16_t value) = 0;

  // --- Channel and user ---
  // The module's record for the current channel. Without a current channel
  // a scratch record with module number -1, rewritten on every such call.
  virtual ChannelRecord& channelUser() = 0;
  // The current channel's number; negative when the call has none.
  virtual int16_t channelNumber() = 0;
  // Work area of the current channel / callback session (declared size).
  // Without one (or with size 0), a scratch area that others share.
  virtual void* channelArea() = 0;
  // The current callback session's area, as channelArea.
  virtual void* callbackAreaPtr() = 0;
  // The current user: of the walked account, the channel, the callback
  // session or the client request, in that order; an empty account when
  // the call has none.
  virtual const UserAccount& userAccount() = 0;
  // Nonzero when the current user holds the key; zero without a user.
  virtual int userHasKey(const char* key) = 0;

  // --- Status and audit ---
  // The status event being handled; meaningful inside the status routine.
  virtual int16_t currentStatus() = 0;
  // Queues one later call of the module's status routine for the channel
  // (kStatusStep, kStatusLogonDone and others). Nothing for a channel that
  // does not exist, or outside a module's call.
  virtual void injectStatus(int16_t channel, int16_t status) = 0;
  // The host's own handling of a status the module does not act on.
  virtual void defaultStatusHandler() = 0;
  // Hands the current callback session back to the host; the session
  // routine is not called again for it. Nothing outside a session's call.
  virtual void callbackDone(const char* text) = 0;
  // Adds an entry (a summary and a printf-style detail) to the audit
  // trail for the current channel. A trail that cannot be written is
  // logged; the caller is not told.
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
  // Opens a message file (DOS-style name) and makes it current; the first
  // one a module opens is its default. A file that cannot be read stops
  // the start-up (0 is returned).
  virtual MessageFileHandle openMessageFile(const char* name) = 0;
  // Makes a message file current, remembering the previous one (up to 64
  // deep; the oldest is forgotten beyond).
  virtual void selectMessageFile(MessageFileHandle file) = 0;
  // Back to the message file before the last select; nothing when none.
  virtual void restoreMessageFile() = 0;
  // Option readers work on the current message file. REQUIRES: a current
  // message file; without one they answer "", min, 1 and 0. An option the
  // file lacks or cannot hold stops the start-up, and the reader answers
  // as without a file.
  // The value of a text option.
  virtual const char* textOption(int16_t number) = 0;
  // The value of a numeric option, clamped to min..max.
  virtual int16_t numberOption(int16_t number, int16_t min, int16_t max) = 0;
  // 1-based position of the option's value among the choices; 1 without
  // choices (a null list or a count below 1).
  virtual int16_t choiceOption(int16_t number, const char* const* choices,
                               int16_t count) = 0;
  // Nonzero for an option set to yes, zero for one set to no.
  virtual int16_t yesNoOption(int16_t number) = 0;
  // The text of a message of the current message file; "" without a
  // current message file, or for a message the file lacks or cannot hold
  // (the start-up stops then, as for an option).
  virtual const char* messageText(int16_t number) = 0;

  // --- Terminal I/O (current channel) ---
  // Formats a prompt of the current message file into the output queue.
  // Every argument of a prompt is a text; the host is told how many came,
  // so a prompt text asking for more arguments than were passed cannot make
  // it read past them. A prompt the file lacks is logged and queues
  // nothing. REQUIRES: a current message file.
  virtual void formatPromptTexts(int16_t number, int16_t count,
                                 const char* const* texts) = 0;
  template <typename... Texts>
  void formatPrompt(int16_t number, Texts... texts) {
    static_assert((std::is_convertible_v<Texts, const char*> && ...),
                  "prompt arguments are texts");
    const char* args[] = {static_cast<const char*>(texts)..., nullptr};
    formatPromptTexts(number, static_cast<int16_t>(sizeof...(Texts)), args);
  }
  // Sends the queued output to the channel; nothing reaches a channel that
  // does not exist (the output is dropped).
  virtual void sendPrompt(int16_t channel) = 0;
  // Drops queued output that was not sent.
  virtual void clearOutput() = 0;
  // Reading several commands typed on one input line; from its start
  // again. REQUIRES: a current channel (the readers below answer NUL, ""
  // and nonzero without one).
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
  // Opens a data file; returns its handle. A file that cannot be opened,
  // or holds shorter records than maxRecordLength, stops the start-up (0
  // is returned).
  virtual DataFileHandle openDataFile(const char* name,
                                      int maxRecordLength) = 0;
  // Closes a module's data file (never the user database); its handle
  // then names no file. An unknown handle is ignored.
  virtual void closeDataFile(DataFileHandle file) = 0;
  // Makes a data file current, remembering the previous one (up to 64
  // deep).
  virtual void selectDataFile(DataFileHandle file) = 0;
  // Back to the data file before the last select; nothing when none.
  virtual void restoreDataFile() = 0;
  // Reads by key into dest (at most capacity bytes) or, with dest null,
  // into the file's own record buffer. Makes the record current. Nonzero
  // when a record was read; zero when none was found, the file failed (it
  // is logged) or the key number or operation (kReadEqual, kReadGreater)
  // is unknown. REQUIRES: a current data file.
  virtual int readByKey(void* dest, size_t capacity, const void* keyValue,
                        int16_t keyNumber, int16_t operation) = 0;
  // Nonzero when a record with the key exists; reads no record. Zero also
  // for an operation other than kKeyOnlyEqual or a failing file.
  // REQUIRES: a current data file.
  virtual int keyExists(const void* keyValue, int16_t keyNumber,
                        int16_t operation) = 0;
  // Stores a new record, which becomes current. Zero when it is refused:
  // no current data file, a length of 0 or above the file's record length,
  // a record ending inside a key, a unique key already stored, a failing
  // file. REQUIRES: a current data file and a valid record length.
  virtual int insertRecord(const void* record, int length) = 0;
  // Update and delete act on the current record; zero when there is none
  // (after a read that found nothing, or a delete) or as insertRecord.
  // The three writes are also refused after a data file failed earlier in
  // the same routine, for a channel or callback session once a batch with
  // its earlier writes could not be stored, and for everyone once a failed
  // commit or sync stopped the host's writes (until the host restarts).
  // Replaces the current record with record's length bytes; it stays
  // current. Nonzero when stored.
  // REQUIRES: a current data file with a current record.
  virtual int updateRecord(const void* record, int length) = 0;
  // Removes the current record; afterwards there is none. Zero when there
  // was none or the file failed.
  virtual int deleteRecord() = 0;
  // The handle of the user database that modules share (key 0: user-id,
  // module tag), to select like any data file; always valid.
  virtual DataFileHandle userDatabase() = 0;

  // --- Texts, dates, memory ---
  // Always delivers a zero-filled block, or stops the host (a size above
  // the host's largest block, no memory). The block belongs to the current
  // channel or callback session and goes with it.
  virtual void* allocBlock(size_t size, const char* purpose) = 0;
  // Frees a block of allocBlock; null is no error.
  virtual void freeBlock(void* block) = 0;
  // Sets size bytes of the block to value; null is no error.
  virtual void fillBlock(void* block, size_t size, uint8_t value) = 0;
  // A printf-style text in a host buffer (see the lifetime above).
  virtual const char* formatTextV(const char* format, va_list args) = 0;
  const char* formatText(const char* format, ...)
      __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const char* text = formatTextV(format, args);
    va_end(args);
    return text;
  }
  // Formats into dest, never past capacity; returns the length written
  // (0 for a null dest or capacity 0).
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
  // The number in decimal, in a host buffer (see the lifetime above).
  virtual const char* longToText(int32_t value) = 0;
  // Nonzero when the texts are equal, ignoring case.
  virtual int sameText(const char* a, const char* b) = 0;
  // Converts text to upper case in place; returns it.
  virtual char* upperCase(char* text) = 0;
  // Copies at most capacity-1 characters and a NUL.
  virtual char* copyBounded(char* dest, const char* source,
                            size_t capacity) = 0;
  // The part of a path after its last '\\', '/' or ':'; "" for null.
  virtual const char* fileNamePart(const char* path) = 0;
  // Packed date: (year-1980)<<9 | month<<5 | day.
  virtual uint16_t today() = 0;
  // Packed time: hours<<11 | minutes<<5 | seconds/2.
  virtual uint16_t timeNow() = 0;
  // Days since a fixed origin for a packed date, and back, so that dates
  // can be compared and moved by days.
  virtual int32_t dateToDayCount(uint16_t date) = 0;
  // The packed date of a day count.
  virtual uint16_t dayCountToDate(int32_t count) = 0;
  // The packed date as "MM/DD/YY", in a host buffer (see the lifetime
  // above).
  virtual const char* dateText(uint16_t date) = 0;
  // Nonzero when the file (DOS-style name) exists; zero also for a name
  // outside the host's directories.
  virtual int fileExists(const char* path) = 0;
  // Deletes the file (DOS-style name); nonzero on success. While writes
  // of the open batch are not yet on disk the file goes once they are, and
  // stays when their batch fails. Zero, and the file stays, for a name
  // outside the host's directories, a file that cannot be removed, or once
  // the host's writes are stopped (see updateRecord).
  virtual int removeFile(const char* path) = 0;
  // Moves a file to a new name (DOS-style names); nonzero on success.
  // While writes of the open batch are not yet on disk the file has both
  // names; the old one goes once they are, the new one when they fail.
  // Zero, with nothing moved, for a name outside the host's directories, a
  // move that fails, or once the host's writes are stopped.
  virtual int renameFile(const char* from, const char* to) = 0;

  // --- Mail engine ---
  // The longest mail text the engine takes, in bytes.
  virtual size_t maxMailText() = 0;
  // engineBuffer: 512 bytes of the module's, the engine's send context.
  // Starts a new mail in it; nothing for a buffer the host does not know
  // as one of 512 bytes.
  virtual void mailPrepare(void* engineBuffer) = 0;
  // Nonzero once the mail was taken; zero: call again later. A zero answer
  // changes the buffer when the engine made progress (part of an attachment
  // copied) and leaves it as it was when it did not. After a
  // mailSource for the same buffer, kMailAlreadyDelivered when the
  // recipient already holds a mail from that source (no second mail is
  // stored; the module writes no second record of it). A mail the store
  // refuses for good also answers nonzero (it is dropped). Zero, with the
  // buffer unchanged, for a channel or callback session once a batch with
  // its earlier writes could not be stored, and for everyone once the
  // host's writes are stopped (see updateRecord).
  // REQUIRES: a buffer prepared with mailPrepare.
  virtual int mailSend(void* engineBuffer, const MailHeader& header,
                       const char* body, const char* attachmentPath) = 0;
  // Rewrites an attachment name field (13 bytes) in place into a safe file
  // name; nothing for null.
  virtual void prepareAttachmentName(char* field) = 0;

  // --- Form engine (current channel) ---
  // Parses a field template. At start-up (mode 0) the template is checked
  // and kept; on a channel (mode 1) it becomes the channel's form with
  // empty answers (the host goes by whether a channel is current and does
  // not use screenMessage). Returns the size of a form area; a template
  // that does not parse is logged and leaves the channel without a form.
  virtual int16_t prepareForm(int16_t screenMessage, const char* fieldTemplate,
                              int16_t mode) = 0;
  // Initial answers, NAME=value entries each ended by a NUL and the list
  // by a second NUL. REQUIRES: a form prepared on the current channel and
  // not running; ignored otherwise, as are the two setters below.
  virtual void setFormAnswers(void* formArea, int16_t areaSize,
                              const char* answers) = 0;
  // The form's title line (up to 200 characters kept).
  virtual void setFormTitle(const char* title) = 0;
  // The layout the full-screen form draws (up to 16384 bytes kept).
  virtual void setFormScreen(const char* screen) = 0;
  // Runs the prepared form on the channel: check judges each answer, done
  // gets kFormSaved or kFormQuit later. Without a prepared form, or while
  // the channel runs another form or the editor, done gets kFormQuit soon
  // after (posted). REQUIRES: a current channel (nothing happens without).
  virtual void startForm(FieldCheckRoutine check, FormDoneRoutine done) = 0;
  // Copies the field's current answer, cut to capacity-1 characters; ""
  // for a field the form lacks or without a form on the channel.
  virtual void formAnswer(int16_t field, char* dest, size_t capacity) = 0;
  // Buffer of kFormErrorCapacity bytes for a refusal message.
  virtual char* formErrorText() = 0;
  // The engine's own check: kFormRefused (with a text in formErrorText)
  // for a MULTICHOICE answer naming no choice, else 0.
  virtual int16_t defaultFieldCheck(int16_t field, const char* answer) = 0;
  // Host text buffer of kWorkBufferSize bytes.
  virtual char* workBuffer() = 0;

  // --- Text editor, file upload (current channel) ---
  // Runs the text editor on the channel over the module's topic (capacity
  // maxTopic, NUL included) and text (at most maxText characters and a
  // NUL); mode holds kEditor... bits (other bits are ignored). done gets
  // kEditorSaved (both buffers then hold the caller's text) or
  // kEditorAbandoned (left alone); for null buffers, maxTopic 0 or a
  // channel running a form or the editor, kEditorAbandoned soon after
  // (posted). REQUIRES: a current channel (nothing happens without).
  virtual void startTextEditor(size_t maxText, char* text, size_t maxTopic,
                               char* topic, EditorDoneRoutine done,
                               int16_t mode) = 0;
  // Receives one file from the caller; event gets the kUpload... codes.
  // The file's place is the one the module writes into transferFilePath()
  // at kUploadNamedFile; when no transfer can start, kUploadFailed follows
  // (posted). REQUIRES: a current channel (nothing happens without).
  virtual void startUpload(const char* path, const char* rest,
                           UploadEventRoutine event) = 0;
  // The received file's name as its sender gave it; "" without one.
  virtual const char* transferFileName() = 0;
  // Buffer of kTransferPathCapacity bytes.
  virtual char* transferFilePath() = 0;

  // --- Client/server channel (current request) ---
  // Nonzero when the requesting user may use the module's operator
  // commands; zero outside a client request.
  virtual int clientAccessCheck(const char* what) = 0;
  // The request's command text; "" outside a client request or for a
  // request other than the one being served.
  virtual const char* requestText(const ClientRequest* request) = 0;
  // Nonzero when text is the command name (ASCII case ignored). flag 1:
  // the text must be the command alone; flag 0: the command may be
  // followed by a blank and parameters. "sa(...):" counts as "sa:". Zero
  // for a null name or text.
  virtual int isCommand(const char* name, const char* text, int16_t flag) = 0;
  // Word at a position (0 = the command name); empty when absent.
  virtual const char* commandParameter(const char* text, int16_t position,
                                       const char* separators) = 0;
  // The number of words in the text, the command name included; 0 for an
  // empty text.
  virtual int16_t commandWordCount(const char* text,
                                   const char* separators) = 0;
  // Field at a position from 0; empty when absent.
  virtual const char* requestField(const FieldList* fields,
                                   int16_t position) = 0;
  // length -1: the text runs to its NUL. request null: the one being served.
  // Zero outside a client request or for another request.
  virtual int replyText(const ClientRequest* request, int32_t length,
                        const char* text) = 0;
  // length 4: a 32-bit number, -1: a NUL-terminated text, 0: no data. Data
  // longer than maxMailText() is cut. Zero outside a client request.
  virtual int replyStatus(int16_t status, int32_t length, const void* data) = 0;
  // Refuses the request; zero outside a client request.
  virtual int rejectRequest() = 0;
  // Receives the client's file into path; the upload-done routine follows.
  // A path outside the host's directories, or the host's writes being
  // stopped, rejects the request. Nothing outside a client request.
  virtual void acceptUpload(const char* path) = 0;
  // The outcome of the request's file transfer; zero outside a request.
  virtual int transferOutcome() = 0;
  // The client session of the request; without one, an empty scratch
  // session rewritten on every such call.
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
