// HostWrapper: a HostServices that forwards every call to another one.
//
// A test derives from it and overrides only the operations it wants to
// change (fail the Nth write, report a file as missing, ...); everything
// else reaches the target unchanged. The target must outlive the wrapper.
#pragma once

#include "interface/host_services.h"

namespace torvstest {

class HostWrapper : public host::HostServices {
 public:
  explicit HostWrapper(host::HostServices& target) : target_(target) {}
  host::HostServices& target() { return target_; }

  // --- Registration ---
  int16_t registerModule(const host::ModuleDescriptor& d) override {
    return target_.registerModule(d);
  }
  void registerClientApp(const host::ClientAppDescriptor& d) override {
    target_.registerClientApp(d);
  }
  void registerSessionCallback(host::SessionRoutine r) override {
    target_.registerSessionCallback(r);
  }
  void declareChannelArea(size_t bytes) override {
    target_.declareChannelArea(bytes);
  }
  void declareCallbackArea(size_t bytes) override {
    target_.declareCallbackArea(bytes);
  }
  const char* moduleDescription(const char* file) override {
    return target_.moduleDescription(file);
  }
  int makeDirectory(const char* path) override {
    return target_.makeDirectory(path);
  }
  void startupStep(int16_t value) override { target_.startupStep(value); }

  // --- Channel and user ---
  host::ChannelRecord& channelUser() override { return target_.channelUser(); }
  int16_t channelNumber() override { return target_.channelNumber(); }
  void* channelArea() override { return target_.channelArea(); }
  void* callbackAreaPtr() override { return target_.callbackAreaPtr(); }
  const host::UserAccount& userAccount() override {
    return target_.userAccount();
  }
  int userHasKey(const char* key) override { return target_.userHasKey(key); }

  // --- Status and audit ---
  int16_t currentStatus() override { return target_.currentStatus(); }
  void injectStatus(int16_t channel, int16_t status) override {
    target_.injectStatus(channel, status);
  }
  void defaultStatusHandler() override { target_.defaultStatusHandler(); }
  void callbackDone(const char* text) override { target_.callbackDone(text); }
  void auditEntryV(const char* summary, const char* detailFormat,
                   va_list args) override {
    target_.auditEntryV(summary, detailFormat, args);
  }

  // --- Message file ---
  host::MessageFileHandle openMessageFile(const char* name) override {
    return target_.openMessageFile(name);
  }
  void selectMessageFile(host::MessageFileHandle file) override {
    target_.selectMessageFile(file);
  }
  void restoreMessageFile() override { target_.restoreMessageFile(); }
  const char* textOption(int16_t number) override {
    return target_.textOption(number);
  }
  int16_t numberOption(int16_t number, int16_t min, int16_t max) override {
    return target_.numberOption(number, min, max);
  }
  int16_t choiceOption(int16_t number, const char* const* choices,
                       int16_t count) override {
    return target_.choiceOption(number, choices, count);
  }
  int16_t yesNoOption(int16_t number) override {
    return target_.yesNoOption(number);
  }
  const char* messageText(int16_t number) override {
    return target_.messageText(number);
  }

  // --- Terminal I/O ---
  void formatPromptTexts(int16_t number, int16_t count,
                         const char* const* texts) override {
    target_.formatPromptTexts(number, count, texts);
  }
  void sendPrompt(int16_t channel) override { target_.sendPrompt(channel); }
  void clearOutput() override { target_.clearOutput(); }
  void beginCommandParse() override { target_.beginCommandParse(); }
  char nextCommandChar() override { return target_.nextCommandChar(); }
  const char* nextCommandWord() override { return target_.nextCommandWord(); }
  const char* restOfInput() override { return target_.restOfInput(); }
  int commandsDone() override { return target_.commandsDone(); }

  // --- Keyed data files ---
  host::DataFileHandle openDataFile(const char* name,
                                    int maxRecordLength) override {
    return target_.openDataFile(name, maxRecordLength);
  }
  void closeDataFile(host::DataFileHandle file) override {
    target_.closeDataFile(file);
  }
  void selectDataFile(host::DataFileHandle file) override {
    target_.selectDataFile(file);
  }
  void restoreDataFile() override { target_.restoreDataFile(); }
  int readByKey(void* dest, size_t capacity, const void* keyValue,
                int16_t keyNumber, int16_t operation) override {
    return target_.readByKey(dest, capacity, keyValue, keyNumber, operation);
  }
  int keyExists(const void* keyValue, int16_t keyNumber,
                int16_t operation) override {
    return target_.keyExists(keyValue, keyNumber, operation);
  }
  int insertRecord(const void* record, int length) override {
    return target_.insertRecord(record, length);
  }
  int updateRecord(const void* record, int length) override {
    return target_.updateRecord(record, length);
  }
  int deleteRecord() override { return target_.deleteRecord(); }
  host::DataFileHandle userDatabase() override {
    return target_.userDatabase();
  }

  // --- Texts, dates, memory ---
  void* allocBlock(size_t size, const char* purpose) override {
    return target_.allocBlock(size, purpose);
  }
  void freeBlock(void* block) override { target_.freeBlock(block); }
  void fillBlock(void* block, size_t size, uint8_t value) override {
    target_.fillBlock(block, size, value);
  }
  const char* formatTextV(const char* format, va_list args) override {
    return target_.formatTextV(format, args);
  }
  int formatIntoV(char* dest, size_t capacity, const char* format,
                  va_list args) override {
    return target_.formatIntoV(dest, capacity, format, args);
  }
  const char* longToText(int32_t value) override {
    return target_.longToText(value);
  }
  int sameText(const char* a, const char* b) override {
    return target_.sameText(a, b);
  }
  char* upperCase(char* text) override { return target_.upperCase(text); }
  char* copyBounded(char* dest, const char* source, size_t capacity) override {
    return target_.copyBounded(dest, source, capacity);
  }
  const char* fileNamePart(const char* path) override {
    return target_.fileNamePart(path);
  }
  uint16_t today() override { return target_.today(); }
  uint16_t timeNow() override { return target_.timeNow(); }
  int32_t dateToDayCount(uint16_t date) override {
    return target_.dateToDayCount(date);
  }
  uint16_t dayCountToDate(int32_t count) override {
    return target_.dayCountToDate(count);
  }
  const char* dateText(uint16_t date) override {
    return target_.dateText(date);
  }
  int fileExists(const char* path) override { return target_.fileExists(path); }
  int removeFile(const char* path) override { return target_.removeFile(path); }
  int renameFile(const char* from, const char* to) override {
    return target_.renameFile(from, to);
  }

  // --- Mail engine ---
  size_t maxMailText() override { return target_.maxMailText(); }
  void mailPrepare(void* engineBuffer) override {
    target_.mailPrepare(engineBuffer);
  }
  int mailSend(void* engineBuffer, const host::MailHeader& header,
               const char* body, const char* attachmentPath) override {
    return target_.mailSend(engineBuffer, header, body, attachmentPath);
  }
  void prepareAttachmentName(char* field) override {
    target_.prepareAttachmentName(field);
  }

  // --- Form engine ---
  int16_t prepareForm(int16_t screenMessage, const char* fieldTemplate,
                      int16_t mode) override {
    return target_.prepareForm(screenMessage, fieldTemplate, mode);
  }
  void setFormAnswers(void* formArea, int16_t areaSize,
                      const char* answers) override {
    target_.setFormAnswers(formArea, areaSize, answers);
  }
  void setFormTitle(const char* title) override { target_.setFormTitle(title); }
  void setFormScreen(const char* screen) override {
    target_.setFormScreen(screen);
  }
  void startForm(host::FieldCheckRoutine check,
                 host::FormDoneRoutine done) override {
    target_.startForm(check, done);
  }
  void formAnswer(int16_t field, char* dest, size_t capacity) override {
    target_.formAnswer(field, dest, capacity);
  }
  char* formErrorText() override { return target_.formErrorText(); }
  int16_t defaultFieldCheck(int16_t field, const char* answer) override {
    return target_.defaultFieldCheck(field, answer);
  }
  char* workBuffer() override { return target_.workBuffer(); }

  // --- Text editor, file upload ---
  void startTextEditor(size_t maxText, char* text, size_t maxTopic, char* topic,
                       host::EditorDoneRoutine done, int16_t mode) override {
    target_.startTextEditor(maxText, text, maxTopic, topic, done, mode);
  }
  void startUpload(const char* path, const char* rest,
                   host::UploadEventRoutine event) override {
    target_.startUpload(path, rest, event);
  }
  const char* transferFileName() override { return target_.transferFileName(); }
  char* transferFilePath() override { return target_.transferFilePath(); }

  // --- Client/server channel ---
  int clientAccessCheck(const char* what) override {
    return target_.clientAccessCheck(what);
  }
  const char* requestText(const host::ClientRequest* request) override {
    return target_.requestText(request);
  }
  int isCommand(const char* name, const char* text, int16_t flag) override {
    return target_.isCommand(name, text, flag);
  }
  const char* commandParameter(const char* text, int16_t position,
                               const char* separators) override {
    return target_.commandParameter(text, position, separators);
  }
  int16_t commandWordCount(const char* text, const char* separators) override {
    return target_.commandWordCount(text, separators);
  }
  const char* requestField(const host::FieldList* fields,
                           int16_t position) override {
    return target_.requestField(fields, position);
  }
  int replyText(const host::ClientRequest* request, int32_t length,
                const char* text) override {
    return target_.replyText(request, length, text);
  }
  int replyStatus(int16_t status, int32_t length, const void* data) override {
    return target_.replyStatus(status, length, data);
  }
  int rejectRequest() override { return target_.rejectRequest(); }
  void acceptUpload(const char* path) override { target_.acceptUpload(path); }
  int transferOutcome() override { return target_.transferOutcome(); }
  host::ClientSession& clientSession() override {
    return target_.clientSession();
  }
  int mailSource(void* engineBuffer, const char* moduleTag,
                 int32_t sourceId) override {
    return target_.mailSource(engineBuffer, moduleTag, sourceId);
  }

  int32_t walkAccounts(const char* after, int32_t limit,
                       host::AccountVisitRoutine visit, void* context,
                       char* last, size_t capacity) override {
    return target_.walkAccounts(after, limit, visit, context, last, capacity);
  }
  int visitAccount(const char* userId, host::AccountVisitRoutine visit,
                   void* context) override {
    return target_.visitAccount(userId, visit, context);
  }
  int mailSourceCounts(int32_t sourceId,
                       host::MailSourceCounts* counts) override {
    return target_.mailSourceCounts(sourceId, counts);
  }
  int32_t requestFieldCount(const host::FieldList* fields) override {
    return target_.requestFieldCount(fields);
  }

 private:
  host::HostServices& target_;
};

}  // namespace torvstest
