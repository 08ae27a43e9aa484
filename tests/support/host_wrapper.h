// HostWrapper: a HostServices that forwards every call to another one.
//
// A test derives from it and overrides only the operations it wants to
// change (fail the Nth write, report a file as missing, ...); everything
// else reaches the target unchanged. The target must outlive the wrapper.
// Every forwarded call is first named to note(), which does nothing here.
#pragma once

#include "interface/host_services.h"

namespace torvstest {

// Stands between the caller and a host, so derived classes can change single operations without
// reimplementing the rest. Each override runs two steps: the operation's name goes to the virtual
// note(), then the same arguments go to target_, whose result comes back as it is. The wrapper
// keeps no state besides that reference, so selections, current records, parse positions and
// buffers all live in the target. A derived override joins the path by calling the HostWrapper
// method, and one that returns earlier leaves out both the note and the target. Wrappers can be
// stacked, since the target may itself be a wrapper.
class HostWrapper : public host::HostServices {
 public:
  // Binds the reference and calls nothing on the target, so building a wrapper leaves no trace
  // there. Derived classes such as FaultyHost take this constructor over with a using declaration.
  explicit HostWrapper(host::HostServices& target) : target_(target) {}
  // Not copyable: a wrapper built around another wrapper would otherwise
  // take the copy constructor and skip the inner one. Wrap one with
  // HostWrapper(static_cast<host::HostServices&>(inner)).
  HostWrapper(const HostWrapper&) = delete;
  // The reference member could not be rebound by an assignment in any case; a wrapper keeps the
  // target it was built with for its whole life.
  HostWrapper& operator=(const HostWrapper&) = delete;
  // Calls made through this reference bypass note() as well as the overrides of a derived class,
  // so they are neither recorded nor counted by the wrapper.
  host::HostServices& target() { return target_; }

 protected:
  // Called with the operation's name before every forwarded call; a
  // recording wrapper overrides it.
  virtual void note(const char* /*operation*/) {}

 public:
  // --- Registration ---
  int16_t registerModule(const host::ModuleDescriptor& d) override {
    // The note comes before the forwarded call, so when the target calls back into code that uses
    // this wrapper, the outer operation is named before the nested ones. The names are string
    // literals, so an override of note() may keep the pointer without copying the text.
    note("registerModule");
    return target_.registerModule(d);
  }
  void registerClientApp(const host::ClientAppDescriptor& d) override {
    note("registerClientApp");
    target_.registerClientApp(d);
  }
  void registerSessionCallback(host::SessionRoutine r) override {
    note("registerSessionCallback");
    // The target receives the routine itself, not a wrapped one. When it later runs the routine,
    // that call does not pass through this class and note() hears nothing of it.
    target_.registerSessionCallback(r);
  }
  void declareChannelArea(size_t bytes) override {
    note("declareChannelArea");
    target_.declareChannelArea(bytes);
  }
  void declareCallbackArea(size_t bytes) override {
    note("declareCallbackArea");
    target_.declareCallbackArea(bytes);
  }
  const char* moduleDescription(const char* file) override {
    note("moduleDescription");
    return target_.moduleDescription(file);
  }
  int makeDirectory(const char* path) override {
    note("makeDirectory");
    return target_.makeDirectory(path);
  }
  void startupStep(int16_t value) override {
    note("startupStep");
    target_.startupStep(value);
  }

  // --- Channel and user ---
  host::ChannelRecord& channelUser() override {
    note("channelUser");
    // The caller gets a reference to the target's own record. Changes made through it take effect
    // in the target at once, without a further note or a chance for an override to step in.
    return target_.channelUser();
  }
  int16_t channelNumber() override {
    note("channelNumber");
    return target_.channelNumber();
  }
  void* channelArea() override {
    note("channelArea");
    return target_.channelArea();
  }
  void* callbackAreaPtr() override {
    note("callbackAreaPtr");
    return target_.callbackAreaPtr();
  }
  const host::UserAccount& userAccount() override {
    note("userAccount");
    return target_.userAccount();
  }
  int userHasKey(const char* key) override {
    note("userHasKey");
    return target_.userHasKey(key);
  }

  // --- Status and audit ---
  int16_t currentStatus() override {
    note("currentStatus");
    return target_.currentStatus();
  }
  void injectStatus(int16_t channel, int16_t status) override {
    note("injectStatus");
    target_.injectStatus(channel, status);
  }
  void defaultStatusHandler() override {
    note("defaultStatusHandler");
    target_.defaultStatusHandler();
  }
  void callbackDone(const char* text) override {
    note("callbackDone");
    target_.callbackDone(text);
  }
  void auditEntryV(const char* summary, const char* detailFormat,
                   va_list args) override {
    // The target consumes args, and its value is indeterminate after the call. An override that
    // wants to format the detail itself and still forward must make a va_copy first and read from
    // the copy.
    note("auditEntryV");
    target_.auditEntryV(summary, detailFormat, args);
  }

  // --- Message file ---
  host::MessageFileHandle openMessageFile(const char* name) override {
    note("openMessageFile");
    return target_.openMessageFile(name);
  }
  void selectMessageFile(host::MessageFileHandle file) override {
    note("selectMessageFile");
    // Selections are stacked in the target, not here. An override that swallows a select must
    // swallow the matching restoreMessageFile too, or the target restores a selection it never
    // made, which FakeHost records as misuse.
    target_.selectMessageFile(file);
  }
  void restoreMessageFile() override {
    note("restoreMessageFile");
    target_.restoreMessageFile();
  }
  const char* textOption(int16_t number) override {
    note("textOption");
    return target_.textOption(number);
  }
  int16_t numberOption(int16_t number, int16_t min, int16_t max) override {
    note("numberOption");
    return target_.numberOption(number, min, max);
  }
  int16_t choiceOption(int16_t number, const char* const* choices,
                       int16_t count) override {
    note("choiceOption");
    return target_.choiceOption(number, choices, count);
  }
  int16_t yesNoOption(int16_t number) override {
    note("yesNoOption");
    return target_.yesNoOption(number);
  }
  const char* messageText(int16_t number) override {
    note("messageText");
    return target_.messageText(number);
  }

  // --- Terminal I/O ---
  void formatPromptTexts(int16_t number, int16_t count,
                         const char* const* texts) override {
    note("formatPromptTexts");
    // The formatted text is queued in the target until sendPrompt or clearOutput, so an override
    // that replaces sendPrompt leaves the queued output where it is.
    target_.formatPromptTexts(number, count, texts);
  }
  void sendPrompt(int16_t channel) override {
    note("sendPrompt");
    target_.sendPrompt(channel);
  }
  void clearOutput() override {
    note("clearOutput");
    target_.clearOutput();
  }
  void beginCommandParse() override {
    note("beginCommandParse");
    // The parse position belongs to the target. An override that reads a character or word ahead
    // for its own use moves the position for the module as well.
    target_.beginCommandParse();
  }
  char nextCommandChar() override {
    note("nextCommandChar");
    return target_.nextCommandChar();
  }
  const char* nextCommandWord() override {
    note("nextCommandWord");
    return target_.nextCommandWord();
  }
  const char* restOfInput() override {
    note("restOfInput");
    return target_.restOfInput();
  }
  int commandsDone() override {
    note("commandsDone");
    return target_.commandsDone();
  }

  // --- Keyed data files ---
  host::DataFileHandle openDataFile(const char* name,
                                    int maxRecordLength) override {
    note("openDataFile");
    // The handle is the target's own and has a meaning only there: in FakeHost, handle 1 stands
    // for the first entry of dataFileNames. An override that invents a handle must also handle the
    // later select and close calls for it.
    return target_.openDataFile(name, maxRecordLength);
  }
  void closeDataFile(host::DataFileHandle file) override {
    note("closeDataFile");
    target_.closeDataFile(file);
  }
  void selectDataFile(host::DataFileHandle file) override {
    note("selectDataFile");
    target_.selectDataFile(file);
  }
  void restoreDataFile() override {
    note("restoreDataFile");
    target_.restoreDataFile();
  }
  int readByKey(void* dest, size_t capacity, const void* keyValue,
                int16_t keyNumber, int16_t operation) override {
    note("readByKey");
    // The read works on the file selected in the target, and updateRecord and deleteRecord later
    // rely on the current record kept there. An override that answers a read by itself leaves that
    // record unchanged, so a following update or delete would not match what the caller believes
    // it has read.
    return target_.readByKey(dest, capacity, keyValue, keyNumber, operation);
  }
  int keyExists(const void* keyValue, int16_t keyNumber,
                int16_t operation) override {
    note("keyExists");
    return target_.keyExists(keyValue, keyNumber, operation);
  }
  int insertRecord(const void* record, int length) override {
    // Noted only when the call gets this far. With FaultyHost armed as arm(FaultKind::keyedWrite,
    // 2) from a count of 0, the first write is noted and forwarded, while the second answers 0
    // before reaching this line.
    note("insertRecord");
    return target_.insertRecord(record, length);
  }
  int updateRecord(const void* record, int length) override {
    note("updateRecord");
    return target_.updateRecord(record, length);
  }
  int deleteRecord() override {
    note("deleteRecord");
    return target_.deleteRecord();
  }
  host::DataFileHandle userDatabase() override {
    note("userDatabase");
    return target_.userDatabase();
  }

  // --- Texts, dates, memory ---
  void* allocBlock(size_t size, const char* purpose) override {
    note("allocBlock");
    // The block belongs to the target's bookkeeping and must go back through freeBlock to that
    // same target. If an override supplies memory of its own, it must catch the matching
    // freeBlock, because FakeHost records an unknown block as misuse.
    return target_.allocBlock(size, purpose);
  }
  void freeBlock(void* block) override {
    note("freeBlock");
    target_.freeBlock(block);
  }
  void fillBlock(void* block, size_t size, uint8_t value) override {
    note("fillBlock");
    target_.fillBlock(block, size, value);
  }
  const char* formatTextV(const char* format, va_list args) override {
    note("formatTextV");
    // As in auditEntryV, args can be read only once, so nothing here may look at it before it is
    // passed on.
    return target_.formatTextV(format, args);
  }
  int formatIntoV(char* dest, size_t capacity, const char* format,
                  va_list args) override {
    note("formatIntoV");
    return target_.formatIntoV(dest, capacity, format, args);
  }
  const char* longToText(int32_t value) override {
    note("longToText");
    return target_.longToText(value);
  }
  int sameText(const char* a, const char* b) override {
    note("sameText");
    return target_.sameText(a, b);
  }
  char* upperCase(char* text) override {
    note("upperCase");
    return target_.upperCase(text);
  }
  char* copyBounded(char* dest, const char* source, size_t capacity) override {
    note("copyBounded");
    return target_.copyBounded(dest, source, capacity);
  }
  const char* fileNamePart(const char* path) override {
    note("fileNamePart");
    return target_.fileNamePart(path);
  }
  uint16_t today() override {
    note("today");
    return target_.today();
  }
  uint16_t timeNow() override {
    note("timeNow");
    return target_.timeNow();
  }
  int32_t dateToDayCount(uint16_t date) override {
    note("dateToDayCount");
    return target_.dateToDayCount(date);
  }
  uint16_t dayCountToDate(int32_t count) override {
    note("dayCountToDate");
    return target_.dayCountToDate(count);
  }
  const char* dateText(uint16_t date) override {
    note("dateText");
    return target_.dateText(date);
  }
  int fileExists(const char* path) override {
    note("fileExists");
    return target_.fileExists(path);
  }
  int removeFile(const char* path) override {
    note("removeFile");
    return target_.removeFile(path);
  }
  int renameFile(const char* from, const char* to) override {
    note("renameFile");
    return target_.renameFile(from, to);
  }

  // --- Mail engine ---
  size_t maxMailText() override {
    note("maxMailText");
    return target_.maxMailText();
  }
  void mailPrepare(void* engineBuffer) override {
    note("mailPrepare");
    // The buffer's address identifies the mail: FakeHost files the source named by mailSource
    // under it and clears that entry here. The pointer must therefore go on unchanged, and
    // mailSource belongs between this call and mailSend.
    target_.mailPrepare(engineBuffer);
  }
  int mailSend(void* engineBuffer, const host::MailHeader& header,
               const char* body, const char* attachmentPath) override {
    note("mailSend");
    // The result is passed on as a number, not reduced to success or failure, because callers may
    // have to tell a refusal (0) from kMailAlreadyDelivered.
    return target_.mailSend(engineBuffer, header, body, attachmentPath);
  }
  void prepareAttachmentName(char* field) override {
    note("prepareAttachmentName");
    target_.prepareAttachmentName(field);
  }

  // --- Form engine ---
  int16_t prepareForm(int16_t screenMessage, const char* fieldTemplate,
                      int16_t mode) override {
    note("prepareForm");
    return target_.prepareForm(screenMessage, fieldTemplate, mode);
  }
  void setFormAnswers(void* formArea, int16_t areaSize,
                      const char* answers) override {
    note("setFormAnswers");
    // The answers are several NAME=value texts ended by a double NUL. Only the pointer is passed
    // on; copying it as an ordinary C string would keep just the first entry.
    target_.setFormAnswers(formArea, areaSize, answers);
  }
  void setFormTitle(const char* title) override {
    note("setFormTitle");
    target_.setFormTitle(title);
  }
  void setFormScreen(const char* screen) override {
    note("setFormScreen");
    target_.setFormScreen(screen);
  }
  void startForm(host::FieldCheckRoutine check,
                 host::FormDoneRoutine done) override {
    note("startForm");
    target_.startForm(check, done);
  }
  void formAnswer(int16_t field, char* dest, size_t capacity) override {
    note("formAnswer");
    target_.formAnswer(field, dest, capacity);
  }
  char* formErrorText() override {
    note("formErrorText");
    return target_.formErrorText();
  }
  int16_t defaultFieldCheck(int16_t field, const char* answer) override {
    note("defaultFieldCheck");
    return target_.defaultFieldCheck(field, answer);
  }
  char* workBuffer() override {
    note("workBuffer");
    // The buffer is the target's and writable, so what the caller stores in it is not seen by
    // note().
    return target_.workBuffer();
  }

  // --- Text editor, file upload ---
  void startTextEditor(size_t maxText, char* text, size_t maxTopic, char* topic,
                       host::EditorDoneRoutine done, int16_t mode) override {
    note("startTextEditor");
    // Both text pointers are handed over uncopied, so the target works with the caller's own
    // buffers, and it receives the done routine directly.
    target_.startTextEditor(maxText, text, maxTopic, topic, done, mode);
  }
  void startUpload(const char* path, const char* rest,
                   host::UploadEventRoutine event) override {
    note("startUpload");
    target_.startUpload(path, rest, event);
  }
  const char* transferFileName() override {
    note("transferFileName");
    return target_.transferFileName();
  }
  char* transferFilePath() override {
    note("transferFilePath");
    return target_.transferFilePath();
  }

  // --- Client/server channel ---
  int clientAccessCheck(const char* what) override {
    note("clientAccessCheck");
    return target_.clientAccessCheck(what);
  }
  const char* requestText(const host::ClientRequest* request) override {
    note("requestText");
    return target_.requestText(request);
  }
  int isCommand(const char* name, const char* text, int16_t flag) override {
    note("isCommand");
    return target_.isCommand(name, text, flag);
  }
  const char* commandParameter(const char* text, int16_t position,
                               const char* separators) override {
    note("commandParameter");
    return target_.commandParameter(text, position, separators);
  }
  int16_t commandWordCount(const char* text, const char* separators) override {
    note("commandWordCount");
    return target_.commandWordCount(text, separators);
  }
  const char* requestField(const host::FieldList* fields,
                           int16_t position) override {
    note("requestField");
    return target_.requestField(fields, position);
  }
  int replyText(const host::ClientRequest* request, int32_t length,
                const char* text) override {
    note("replyText");
    // The length travels beside the text and is not checked against it here, so a test still sees
    // a wrong length exactly as the caller gave it.
    return target_.replyText(request, length, text);
  }
  int replyStatus(int16_t status, int32_t length, const void* data) override {
    note("replyStatus");
    return target_.replyStatus(status, length, data);
  }
  int rejectRequest() override {
    note("rejectRequest");
    return target_.rejectRequest();
  }
  void acceptUpload(const char* path) override {
    note("acceptUpload");
    target_.acceptUpload(path);
  }
  int transferOutcome() override {
    note("transferOutcome");
    return target_.transferOutcome();
  }
  host::ClientSession& clientSession() override {
    note("clientSession");
    return target_.clientSession();
  }
  int mailSource(void* engineBuffer, const char* moduleTag,
                 int32_t sourceId) override {
    note("mailSource");
    return target_.mailSource(engineBuffer, moduleTag, sourceId);
  }

  int32_t walkAccounts(const char* after, int32_t limit,
                       host::AccountVisitRoutine visit, void* context,
                       char* last, size_t capacity) override {
    note("walkAccounts");
    // The visit routine and its context go straight to the target, so single visits are not noted,
    // only the walk as a whole. The result, including FakeHost's -1 for a failed walk, is returned
    // untouched.
    return target_.walkAccounts(after, limit, visit, context, last, capacity);
  }
  int visitAccount(const char* userId, host::AccountVisitRoutine visit,
                   void* context) override {
    note("visitAccount");
    return target_.visitAccount(userId, visit, context);
  }
  int mailSourceCounts(int32_t sourceId,
                       host::MailSourceCounts* counts) override {
    note("mailSourceCounts");
    // The target fills the counts through the pointer. An override that answers without forwarding
    // has to set them itself, or the caller reads whatever was there before.
    return target_.mailSourceCounts(sourceId, counts);
  }
  int32_t requestFieldCount(const host::FieldList* fields) override {
    note("requestFieldCount");
    return target_.requestFieldCount(fields);
  }

 private:
  // Not owned, and never null because it is a reference.
  host::HostServices& target_;
};

}  // namespace torvstest
