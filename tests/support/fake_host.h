// FakeHost: an in-memory HostServices for module tests.
//
// One FakeHost plays the whole host for a test: registration, channels and
// their work areas, callback sessions, the message file, keyed data files,
// texts and dates, memory blocks, files under a private temporary directory,
// the mail engine, the form engine, the editor and upload services and the
// client/server channel. Everything it is asked is recorded in plain public
// members, so a test sets the scene by assigning them and checks the outcome
// by reading them: stored record bytes, queued and sent output, injected
// statuses, sent mails, audit entries, replies.
//
// Every operation is virtual, so a test may subclass FakeHost and override
// one of them (or wrap it with HostWrapper). Misuse that a real host would
// punish or that points at a module fault (restoring a selection that was
// never made, updating without a current record, a record over the file's
// maximum length, freeing an unknown block, an unsupported key operation)
// never aborts: it is appended to `misuse`, which a test expects empty.
//
// Not thread-safe; the host calls modules on one thread and so does a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "interface/host_services.h"

namespace torvstest {

// Orders texts by their ASCII upper-case form.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// --- Keyed files ---

// One segment of a key: where it sits in a record and how it compares.
struct KeySegment {
  enum class Type {
    kInt32,       // signed 32-bit little-endian integer
    kTextNoCase,  // NUL-terminated text within the segment, case ignored
  };
  size_t offset;
  size_t length;
  Type type;
};

// A keyed file with one unique key (key 0). Records are kept whole, ordered
// by key 0. The key value passed to reads is the segments' bytes one after
// the other (for TORVSH.DAT the 4 bytes of an identifier; for the user
// database a user-id field of 30 bytes and a module tag field of 25 bytes).
class KeyedFile {
 public:
  using Bytes = std::vector<uint8_t>;

  KeyedFile(std::string name, std::vector<KeySegment> key, int maxRecordLength);

  // Sort key of a record / of a key value.
  std::string keyOfRecord(const void* record) const;
  std::string keyOfValue(const void* keyValue) const;
  // Bytes a record must have at least to hold every key segment.
  size_t keyExtent() const;

  // Seeds or replaces a record, bypassing every check and counter.
  void put(const void* record, size_t length);
  void put(const Bytes& record) { put(record.data(), record.size()); }
  // The stored record with the given key value, or null.
  const Bytes* find(const void* keyValue) const;
  // For an int32 key: the stored record with that value, or null.
  const Bytes* findInt32(int32_t value) const;
  // For a two-text key (the user database): the record, or null.
  const Bytes* findTexts(const std::string& first,
                         const std::string& second) const;
  // All records in key order.
  std::vector<Bytes> all() const;
  size_t size() const { return records.size(); }

  std::string name;
  std::vector<KeySegment> key;
  int maxRecordLength;
  bool open = false;
  int openCount = 0;
  int closeCount = 0;
  std::map<std::string, Bytes> records;
  std::optional<std::string> current;  // key of the current record
  Bytes recordBuffer;                  // the file's own buffer (dest null)
  int insertCount = 0;
  int updateCount = 0;
  int deleteCount = 0;
  int refusedWrites = 0;  // over-long, too short, duplicate key
};

// --- Message files ---

// Numbered entries of a message file: option values and prompt texts.
struct MessageFileModel {
  std::map<int16_t, std::string> entries;
  void set(int16_t number, std::string text) {
    entries[number] = std::move(text);
  }
};

// --- Users, channels, callback sessions ---

struct FakeUser {
  host::UserAccount account{};
  std::set<std::string, CaseLess> keys;
};

struct FakeChannel {
  host::ChannelRecord record{-1, 0, 0};
  std::vector<uint8_t> area;  // allocated at first use, declared size
  FakeUser user;
  std::string pending;             // queued output, not yet sent
  std::string sent;                // everything sent, in order
  std::vector<std::string> sends;  // one entry per sendPrompt
  std::string input;               // the input line being parsed
  size_t inputPosition = 0;
};

struct FakeCallback {
  std::vector<uint8_t> area;  // allocated at first use, declared size
  FakeUser user;
  int doneCount = 0;
  std::string doneText;
};

// --- Records of what the module did ---

struct AuditRecord {
  std::string summary;
  std::string detail;
};

struct SentMail {
  host::MailHeader header;
  std::vector<uint8_t> headerBytes;  // the 669 bytes as handed over
  std::string body;
  std::string attachmentPath;  // empty when none was given
  bool attachmentPathNull = false;
  int16_t channel = 0;
  std::string sourceModule;  // as named by mailSource; "" when none
  int32_t sourceId = 0;
};

// Request of the client/server channel being served.
struct FakeRequest {
  std::string text;
  std::vector<std::string> fields;
  // False when the data's last field has no TAB after it.
  bool lastFieldEnded = true;
};

struct Reply {
  enum class Kind { kText, kStatus, kRefused };
  Kind kind = Kind::kRefused;
  int16_t status = 0;
  int32_t length = 0;             // as passed
  std::string data{};             // the data bytes the host would send
  bool forCurrentRequest = true;  // request null or the one being served
};

struct PreparedForm {
  int16_t screenMessage;
  std::string fieldTemplate;
  int16_t mode;
};

struct FormAnswersCall {
  void* area;
  int16_t areaSize;
  std::vector<std::string> entries;  // NAME=value, up to the double NUL
};

struct EditorCall {
  size_t maxText;
  char* text;
  size_t maxTopic;
  char* topic;
  host::EditorDoneRoutine done;
  int16_t mode;
};

struct UploadCall {
  std::string path;
  std::string rest;
  host::UploadEventRoutine event;
};

class FakeHost : public host::HostServices {
 public:
  FakeHost();
  ~FakeHost() override;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // ---------------- Test-side helpers (not part of HostServices) ----------

  // Packs a date / time the way the host does.
  static uint16_t packDate(int year, int month, int day);
  static uint16_t packTime(int hours, int minutes, int seconds);

  // The keyed file opened or seeded under this name (created on demand
  // with the key the fake knows for the name).
  KeyedFile& dataFile(const std::string& name);
  KeyedFile& mailings() { return dataFile("TORVSH.DAT"); }
  KeyedFile& users() { return dataFile(kUserDatabaseName); }
  // Depth of the data / message file selection stacks.
  size_t dataSelectionDepth() const { return dataSelection_.size(); }
  size_t messageSelectionDepth() const { return messageSelection_.size(); }
  // Handle of the data / message file now current (0: none / host's own).
  host::DataFileHandle currentDataFile() const { return currentData_; }
  host::MessageFileHandle currentMessageFile() const { return currentMessage_; }
  const std::string& dataFileName(host::DataFileHandle handle) const;
  // Makes a file current as the host does between its calls of the module
  // (0: the host's own message file / no data file), so that a test sees
  // whether a routine selects the module's files itself.
  void setCurrentMessageFile(host::MessageFileHandle handle) {
    currentMessage_ = handle;
  }
  void setCurrentDataFile(host::DataFileHandle handle) {
    currentData_ = handle;
  }

  // Channels and sessions; `channel(n)` creates the channel on demand.
  FakeChannel& channel(int16_t number);
  FakeChannel& currentChannel() { return channel(channelNo); }
  FakeCallback& callback(int index);
  // Makes a channel (with its user) current, or a callback session.
  void serveChannel(int16_t number);
  void serveCallback(int index);
  // The user who is current: the callback session's or the channel's.
  FakeUser& currentUser();
  // Sets the current channel's user.
  void setUser(const char* userId, uint8_t age, char sex,
               const char* userClass);
  // Sets the input line of the current channel.
  void setInput(const std::string& line);

  // Files under the fake's root, named DOS-style ("TORVSH\DATA\100.ATT").
  std::filesystem::path hostPath(const std::string& dosPath) const;
  void writeFile(const std::string& dosPath, const std::string& content);
  std::optional<std::string> readFile(const std::string& dosPath) const;
  const std::filesystem::path& root() const { return root_; }

  // Live blocks handed out by allocBlock and not freed.
  size_t liveBlocks() const { return blocks_.size(); }
  // Size of a live block, or nothing when the block is not live.
  std::optional<size_t> blockSize(const void* block) const;
  // Purposes of the live blocks, for diagnostics.
  std::vector<std::string> liveBlockPurposes() const;

  // Client/server: the handles to pass to the module's command routines.
  const host::ClientRequest* requestHandle() const;
  const host::FieldList* fieldsHandle() const;

  // Calls of one HostServices operation, by its name ("userHasKey").
  int count(const std::string& operation) const;
  // Names of the calls recorded since the last clearCalls, in order.
  std::vector<std::string> callLog;
  bool recordCalls = true;
  void clearCalls() { callLog.clear(); }

  // ---------------- Scene and records (public by design) ------------------

  static constexpr const char* kUserDatabaseName = "BBSUSR.DAT";

  // Registration.
  std::optional<host::ModuleDescriptor> moduleDescriptor;
  std::optional<host::ClientAppDescriptor> clientAppDescriptor;
  host::SessionRoutine sessionRoutine = nullptr;
  size_t channelAreaSize = 0;     // 0: not declared
  size_t callbackAreaSize = 0;    // 0: not declared
  int16_t moduleNumberValue = 7;  // what registerModule returns
  std::string descriptionValue = "Mass mailings to targeted users";
  std::vector<std::string> descriptionFiles;  // moduleDescription args
  std::vector<std::string> madeDirectories;
  std::vector<int16_t> startupSteps;

  // Channel and user.
  int16_t channelNo = 0;
  int callbackNo = -1;  // >= 0: a callback session is being served
  std::map<int16_t, FakeChannel> channels;
  std::map<int, FakeCallback> callbacks;
  uint8_t areaFill = 0xA5;  // garbage pattern of fresh work areas

  // Status and audit.
  int16_t statusValue = 0;  // what currentStatus returns
  std::vector<std::pair<int16_t, int16_t>> injected;  // (channel, status)
  std::vector<AuditRecord> audit;

  // Message files: handle 0 is the host's own file, every opened file
  // reads `messages`, which starts with this module's configuration.
  MessageFileModel messages;
  MessageFileModel hostMessages;
  std::vector<std::string> openedMessageFiles;
  // Gives every prompt 14..27 a trace text: "<N>" or, for prompts with
  // arguments, "<N:%s|%s...>". The constructor applies it.
  void useTracePrompts();
  // Sets option 4..12 values as the module's message file would hold them.
  void useDefaultOptions();

  // Keyed files.
  std::vector<std::string> dataFileNames;  // handle - 1 -> name

  // Mail engine.
  size_t maxMailTextValue = 4000;
  int mailRefusals = 0;  // mailSend answers 0 this many more times
  // Answers of mailSend before it takes mails, front first: 'r' answers 0
  // and leaves the engine buffer as it was; 'p' answers 0 and changes the
  // buffer, as an engine does that copied a part of an attachment.
  std::string mailScript;
  int mailPrepareCount = 0;
  int mailSendAttempts = 0;
  std::vector<SentMail> mails;
  // The source named for each engine buffer's mail (mailSource; cleared by
  // mailPrepare). Like
  // the real store, mailSend keeps one mail per source and recipient and
  // answers kMailAlreadyDelivered for a second.
  std::map<const void*, std::pair<std::string, int32_t>> pendingSources;

  // Texts and dates.
  uint16_t todayValue = packDate(2024, 3, 15);
  uint16_t timeValue = packTime(12, 30, 0);

  // Form engine.
  std::vector<PreparedForm> preparedForms;
  int16_t formAreaSizeValue = 1200;  // what prepareForm returns
  std::vector<FormAnswersCall> formAnswerCalls;
  std::vector<std::string> formTitles;
  std::vector<std::string> formScreens;
  host::FieldCheckRoutine formCheck = nullptr;
  host::FormDoneRoutine formDone = nullptr;
  int startFormCount = 0;
  std::map<int16_t, std::string> formAnswers;  // what formAnswer yields
  int16_t defaultFieldVerdict = 0;
  std::vector<std::pair<int16_t, std::string>> defaultFieldChecks;
  char formError[host::kFormErrorCapacity] = {};
  char work[host::kWorkBufferSize] = {};

  // Editor and upload.
  std::vector<EditorCall> editorCalls;
  std::vector<UploadCall> uploadCalls;
  std::string transferName;
  char transferPath[host::kTransferPathCapacity] = {};

  // Client/server channel.
  FakeRequest request;
  int accessGranted = 1;
  std::vector<std::string> accessChecks;
  std::vector<Reply> replies;
  int replyResult = 1;
  std::vector<std::string> acceptedUploads;
  int transferOutcomeValue = 1;
  host::ClientSession session{0};

  // Faults the module made (see the contract above).
  std::vector<std::string> misuse;

  // ---------------- HostServices ------------------------------------------

  int16_t registerModule(const host::ModuleDescriptor& descriptor) override;
  void registerClientApp(const host::ClientAppDescriptor& descriptor) override;
  void registerSessionCallback(host::SessionRoutine routine) override;
  void declareChannelArea(size_t bytes) override;
  void declareCallbackArea(size_t bytes) override;
  const char* moduleDescription(const char* definitionFile) override;
  int makeDirectory(const char* path) override;
  void startupStep(int16_t value) override;

  host::ChannelRecord& channelUser() override;
  int16_t channelNumber() override;
  void* channelArea() override;
  void* callbackAreaPtr() override;
  const host::UserAccount& userAccount() override;
  int userHasKey(const char* key) override;

  int16_t currentStatus() override;
  void injectStatus(int16_t channel, int16_t status) override;
  void defaultStatusHandler() override;
  void callbackDone(const char* text) override;
  void auditEntryV(const char* summary, const char* detailFormat,
                   va_list args) override;

  host::MessageFileHandle openMessageFile(const char* name) override;
  void selectMessageFile(host::MessageFileHandle file) override;
  void restoreMessageFile() override;
  const char* textOption(int16_t number) override;
  int16_t numberOption(int16_t number, int16_t min, int16_t max) override;
  int16_t choiceOption(int16_t number, const char* const* choices,
                       int16_t count) override;
  int16_t yesNoOption(int16_t number) override;
  const char* messageText(int16_t number) override;

  void formatPromptTexts(int16_t number, int16_t count,
                         const char* const* texts) override;
  void sendPrompt(int16_t channel) override;
  void clearOutput() override;
  void beginCommandParse() override;
  char nextCommandChar() override;
  const char* nextCommandWord() override;
  const char* restOfInput() override;
  int commandsDone() override;

  host::DataFileHandle openDataFile(const char* name,
                                    int maxRecordLength) override;
  void closeDataFile(host::DataFileHandle file) override;
  void selectDataFile(host::DataFileHandle file) override;
  void restoreDataFile() override;
  int readByKey(void* dest, size_t capacity, const void* keyValue,
                int16_t keyNumber, int16_t operation) override;
  int keyExists(const void* keyValue, int16_t keyNumber,
                int16_t operation) override;
  int insertRecord(const void* record, int length) override;
  int updateRecord(const void* record, int length) override;
  int deleteRecord() override;
  host::DataFileHandle userDatabase() override;

  void* allocBlock(size_t size, const char* purpose) override;
  void freeBlock(void* block) override;
  void fillBlock(void* block, size_t size, uint8_t value) override;
  const char* formatTextV(const char* format, va_list args) override;
  int formatIntoV(char* dest, size_t capacity, const char* format,
                  va_list args) override;
  const char* longToText(int32_t value) override;
  int sameText(const char* a, const char* b) override;
  char* upperCase(char* text) override;
  char* copyBounded(char* dest, const char* source, size_t capacity) override;
  const char* fileNamePart(const char* path) override;
  uint16_t today() override;
  uint16_t timeNow() override;
  int32_t dateToDayCount(uint16_t date) override;
  uint16_t dayCountToDate(int32_t count) override;
  const char* dateText(uint16_t date) override;
  int fileExists(const char* path) override;
  int removeFile(const char* path) override;
  int renameFile(const char* from, const char* to) override;

  size_t maxMailText() override;
  void mailPrepare(void* engineBuffer) override;
  int mailSend(void* engineBuffer, const host::MailHeader& header,
               const char* body, const char* attachmentPath) override;
  void prepareAttachmentName(char* field) override;
  int mailSource(void* engineBuffer, const char* moduleTag,
                 int32_t sourceId) override;

  int16_t prepareForm(int16_t screenMessage, const char* fieldTemplate,
                      int16_t mode) override;
  void setFormAnswers(void* formArea, int16_t areaSize,
                      const char* answers) override;
  void setFormTitle(const char* title) override;
  void setFormScreen(const char* screen) override;
  void startForm(host::FieldCheckRoutine check,
                 host::FormDoneRoutine done) override;
  void formAnswer(int16_t field, char* dest, size_t capacity) override;
  char* formErrorText() override;
  int16_t defaultFieldCheck(int16_t field, const char* answer) override;
  char* workBuffer() override;

  void startTextEditor(size_t maxText, char* text, size_t maxTopic, char* topic,
                       host::EditorDoneRoutine done, int16_t mode) override;
  void startUpload(const char* path, const char* rest,
                   host::UploadEventRoutine event) override;
  const char* transferFileName() override;
  char* transferFilePath() override;

  int clientAccessCheck(const char* what) override;
  const char* requestText(const host::ClientRequest* request) override;
  int isCommand(const char* name, const char* text, int16_t flag) override;
  const char* commandParameter(const char* text, int16_t position,
                               const char* separators) override;
  int16_t commandWordCount(const char* text, const char* separators) override;
  const char* requestField(const host::FieldList* fields,
                           int16_t position) override;
  int replyText(const host::ClientRequest* request, int32_t length,
                const char* text) override;
  int replyStatus(int16_t status, int32_t length, const void* data) override;
  int rejectRequest() override;
  void acceptUpload(const char* path) override;
  int transferOutcome() override;
  host::ClientSession& clientSession() override;
  // The fake keeps no account list: the walk fails (-1). Tests of walks
  // run against the real host.
  int32_t walkAccounts(const char* after, int32_t limit,
                       host::AccountVisitRoutine visit, void* context,
                       char* last, size_t capacity) override;
  int visitAccount(const char* userId, host::AccountVisitRoutine visit,
                   void* context) override;
  // The fake counts nothing: zero, counts cleared.
  int mailSourceCounts(int32_t sourceId,
                       host::MailSourceCounts* counts) override;
  int32_t requestFieldCount(const host::FieldList* fields) override;

 protected:
  // Records one call in callLog.
  void note(const char* operation);
  // Keeps a text alive across the next ring-size such calls.
  const char* keep(std::string text);
  // The data file now selected, or null (noted as misuse).
  KeyedFile* selectedFile(const char* operation);
  MessageFileModel& messageFileFor(host::MessageFileHandle handle);
  std::filesystem::path mapPath(const char* dosPath) const;

  static constexpr size_t kRingSize = 8;

 private:
  std::filesystem::path root_;
  std::map<std::string, KeyedFile> files_;
  host::DataFileHandle currentData_ = 0;
  std::vector<host::DataFileHandle> dataSelection_;
  host::MessageFileHandle currentMessage_ = 0;
  std::vector<host::MessageFileHandle> messageSelection_;
  std::string ring_[kRingSize];
  size_t ringNext_ = 0;
  struct Block {
    size_t size;
    std::string purpose;
  };
  std::map<void*, Block> blocks_;
  std::string descriptionCopy_;
};

}  // namespace torvstest
