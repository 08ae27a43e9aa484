/*
 * Carries out the calls that modules make on the host, split into small classes by family, with
 * HostServicesImpl at the end forwarding each interface method that does work to its family. The
 * calls mostly carry no caller argument: the module, channel, callback session or client request
 * they act for is read from the shared CallContext when the call comes in. The families hold
 * references to the same tables, scratch storage and commit pipeline, so a selection or mark made
 * through one call is seen by the next. Failures are turned into plain values a module can take,
 * with a log line, a failed start-up or a mark on the routine where that matters.
 */
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bbshost/form/form_template.h"
#include "bbshost/runtime/client_text.h"
#include "bbshost/runtime/foreground.h"
#include "bbshost/runtime/host_services_impl.h"
#include "bbshost/terminal/charset.h"
#include "bbshost/text/dates.h"
#include "bbshost/text/texts.h"
#include "bbshost/transfer/zmodem_relay.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

// Cuts blanks, tabs and line ends from both ends and leaves those inside. In "  ab \r" the first
// kept character is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters are copied.
std::string trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  // A text of blanks alone has no first kept character. It has to leave here, because substr with
  // npos as its start throws.
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

// A std::string cannot be built from a null pointer, so null becomes an empty text. Any other text
// is read up to its NUL and must have one.
std::string safeText(const char* text) { return text == nullptr ? "" : text; }

// A module's text read no further than max bytes.
std::string safeBoundedText(const char* text, size_t max) {
  // The text need not end within max bytes: strnlen stops at the NUL or at max, whichever comes
  // first, and the copy takes just that many.
  return text == nullptr ? std::string()
                         : std::string(text, strnlen(text, max));
}

// 1 for ok; a failure is logged and answers 0.
int report(const Status& status) {
  // Turns the outcome of insert, update and delete into the number the module gets. A failed write
  // does not mark the routine as a failed read does, since the module can see the 0 for itself.
  if (status) return 1;
  logFormat(LogLevel::warning, "%s\n", status.message().c_str());
  return 0;
}

// Templates, screens and answer strings a module hands the form engine.
constexpr size_t kMaxTemplate = 16384;

// A data file failed in the running routine: a module cannot tell a
// failed read from one that found nothing, so its further data-file writes
// in the routine are refused (Context::storeFailed). A batch that fails
// after the module was told its writes succeeded stops every write (the
// commit pipeline), so no later write can build on it.
class RoutineStoreFailures {
 public:
  // The mark is kept in the call context and not in this object, so it belongs to the routine that
  // is current and not to the data files as a whole.
  explicit RoutineStoreFailures(CallContext& context) : context_(context) {}

  // Asked before each insert, update and delete. Every refused write leaves its own log line, so a
  // routine that goes on writing after a failure shows up once per attempt.
  bool writeRefused() {
    if (!context_.current().storeFailed) return false;
    logFormat(LogLevel::warning,
              "a data-file write refused: a data file failed earlier in "
              "the same module routine\n");
    return true;
  }

  // Set by the two reading calls, readByKey and keyExists, whose 0 would otherwise pass for "no
  // such record".
  void storeFailed() { context_.markStoreFailed(); }

 private:
  CallContext& context_;
};

// Keyed data files: the files the modules open, on the commit pipeline.
class DataFileServices {
 public:
  // recordsRemoved is a reference to a counter that belongs to the host, so a deletion is visible
  // there as soon as it is counted. The failures object is shared by reference too and must exist
  // before this one.
  DataFileServices(const RootPaths& paths, OpenFiles& files,
                   CommitPipeline& commits, size_t& recordsRemoved,
                   RoutineStoreFailures& failures,
                   std::function<void(const std::string&)> startupFailure)
      : paths_(paths),
        files_(files),
        commits_(commits),
        recordsRemoved_(recordsRemoved),
        failures_(failures),
        startupFailure_(std::move(startupFailure)) {}

  // Opens the file and answers its handle. Each way to fail answers 0 and is reported as a
  // start-up failure with the reason, so the module itself need not explain it.
  host::DataFileHandle openDataFile(const char* name, int maxRecordLength) {
    auto path = paths_.map(safeText(name));
    if (!path) {
      startupFailure_(path.status().message());
      return 0;
    }
    // The file is opened on the pipeline's batcher, so that its writes can go into the same batch
    // as those of the other data files and be committed in order with them.
    auto file = KeyedFile::open(path->string(), &commits_.batcher());
    if (!file) {
      startupFailure_("cannot open data file " + path->string() + ": " +
                      file.status().message());
      return 0;
    }
    // Only a module that expects longer records than the file can hold is turned away. With a file
    // limit of 512, a request for 512 or 200 passes and one for 600 fails the start-up.
    if (maxRecordLength > file.value()->maxRecordLength()) {
      startupFailure_("data file " + path->string() + " holds records of " +
                      std::to_string(file.value()->maxRecordLength()) +
                      " bytes, not " + std::to_string(maxRecordLength));
      return 0;
    }
    DataFileSlot slot;
    slot.file = std::move(file.value());
    // The file has already been moved into the slot, so its database is reached through the slot.
    // It keeps a pointer to the pipeline's checkpointer, which is why the pipeline must outlive
    // the file.
    slot.file->database().setCheckpointer(&commits_.checkpointer());
    slot.name = path->string();
    // The table takes over the open file. From here on the module knows it by the handle alone.
    return files_.addDataFile(std::move(slot));
  }

  // The open batch is committed and synced first, every file in its order:
  // a file closed with writes in the batch would otherwise commit them
  // alone, ahead of what they depend on, and outside the pipeline that
  // stops writes when a commit fails.
  void closeDataFile(host::DataFileHandle file) {
    // With nothing pending there is nothing to put in order, and the file can be closed without a
    // commit.
    if (commits_.batcher().hasPending()) {
      Status stored = commits_.commitWrites();
      // A failed commit is logged and the file is closed all the same. The module is not told, as
      // this call has no answer.
      if (!stored) {
        logFormat(LogLevel::warning, "before closing a data file: %s\n",
                  stored.message().c_str());
      }
    }
    files_.closeDataFile(file);
  }

  // Reads, inserts, updates and deletes name no file and work on the selected one. A module
  // therefore selects before such calls and restores afterwards, or the code that called it would
  // go on with the wrong file.
  void selectDataFile(host::DataFileHandle file) {
    files_.dataSelection().select(file);
  }

  void restoreDataFile() { files_.dataSelection().restore(); }

  // Answers 1 when a record was found and 0 for everything else. The record found is then the
  // file's current one, which is what updateRecord and deleteRecord work on, so a read has to come
  // before either of them.
  int readByKey(void* dest, size_t capacity, const void* keyValue,
                int16_t keyNumber, int16_t operation) {
    DataFileSlot* slot = files_.currentDataFile();
    if (slot == nullptr || keyValue == nullptr) return 0;
    // The module's operation number is translated before the file is touched. A number other than
    // these two ends as "not found" and does not mark the routine.
    KeyedFile::KeyOp op;
    if (operation == host::kReadEqual) {
      op = KeyedFile::KeyOp::equal;
    } else if (operation == host::kReadGreater) {
      op = KeyedFile::KeyOp::greater;
    } else {
      return 0;
    }
    // A key of length 0 has no bytes to compare. The call ends here as "not found", without
    // reading through the module's key pointer.
    if (slot->file->keyLength(keyNumber) == 0) return 0;
    auto found = slot->file->read(keyNumber, keyValue, op);
    // A failed read gives the same 0 as a missing record, which a module might take as leave to
    // insert a new one. The mark makes its later writes in this routine refuse.
    if (!found) {
      logFormat(LogLevel::warning, "%s\n", found.status().message().c_str());
      failures_.storeFailed();
      return 0;
    }
    // The outer result says whether the read worked and this inner value whether it found a
    // record. Not finding one is a normal answer and leaves no mark.
    if (!found.value()) return 0;
    const std::vector<uint8_t>& record = slot->file->current();
    // Without a destination the whole record is kept in the slot and capacity plays no part.
    if (dest == nullptr) {
      slot->record = record;
    } else {
      // A record longer than the destination is cut and the answer is still 1: of 300 bytes with a
      // capacity of 256, 256 are copied. After a shorter record, the rest of the destination keeps
      // its old bytes.
      std::memcpy(dest, record.data(), std::min(record.size(), capacity));
    }
    return 1;
  }

  // Tells whether a key is there without handing out the record. It takes one operation,
  // kKeyOnlyEqual, and any other number answers 0 like a missing key.
  int keyExists(const void* keyValue, int16_t keyNumber, int16_t operation) {
    DataFileSlot* slot = files_.currentDataFile();
    if (slot == nullptr || keyValue == nullptr ||
        operation != host::kKeyOnlyEqual ||
        slot->file->keyLength(keyNumber) == 0) {
      return 0;
    }
    auto found = slot->file->exists(keyNumber, keyValue);
    // Marked for the same reason as in readByKey: the 0 below cannot be told from "no such key".
    if (!found) {
      logFormat(LogLevel::warning, "%s\n", found.status().message().c_str());
      failures_.storeFailed();
      return 0;
    }
    return found.value() ? 1 : 0;
  }

  int insertRecord(const void* record, int length) {
    DataFileSlot* slot = files_.currentDataFile();
    // The length is tested before it is cast, because a negative int would turn into a huge
    // size_t. These tests also come before the refusal, so a call that had nothing to write leaves
    // no log line.
    if (slot == nullptr || record == nullptr || length <= 0) return 0;
    if (failures_.writeRefused()) return 0;
    return report(slot->file->insert(record, static_cast<size_t>(length)));
  }

  // Replaces the record the file has as its current one, so the module must have read that record
  // first. Another read from the same file in between changes which record is overwritten.
  int updateRecord(const void* record, int length) {
    DataFileSlot* slot = files_.currentDataFile();
    if (slot == nullptr || record == nullptr || length <= 0) return 0;
    if (failures_.writeRefused()) return 0;
    return report(
        slot->file->updateCurrent(record, static_cast<size_t>(length)));
  }

  // Deletes the selected file's current record. It takes no key, so what goes depends entirely on
  // the read before it.
  int deleteRecord() {
    DataFileSlot* slot = files_.currentDataFile();
    if (slot == nullptr) return 0;
    if (failures_.writeRefused()) return 0;
    const int done = report(slot->file->deleteCurrent());
    // Records deleted from the user database are left out of the count, and so are deletions that
    // failed. The file is told by its handle, not by its name.
    if (done == 1 && files_.dataSelection().current() != userDatabase())
      ++recordsRemoved_;
    return done;
  }

  // The handle is a fixed number, so the file table has to hold the user database under 1. The
  // count in deleteRecord depends on that as well.
  host::DataFileHandle userDatabase() { return 1; }

 private:
  const RootPaths& paths_;
  OpenFiles& files_;
  CommitPipeline& commits_;
  size_t& recordsRemoved_;
  RoutineStoreFailures& failures_;
  std::function<void(const std::string&)> startupFailure_;
};

// The client/server channel: the request a client routine serves.
class ClientServices {
 public:
  // The context and the pipeline are taken as const: this family reads them and makes its changes
  // in the scratch storage and in the client call itself.
  ClientServices(const CallContext& context, CallScratch& scratch,
                 const RootPaths& paths, const HostSettings& settings,
                 const CommitPipeline& commits)
      : context_(context),
        scratch_(scratch),
        paths_(paths),
        settings_(settings),
        commits_(commits) {}

  // The name passed in is not used. What decides is whether the request's account holds the
  // operator key; a request without an account, or a routine outside a client call, gets 0.
  int clientAccessCheck(const char*) {
    if (context_.current().call == nullptr) return 0;
    const Account* account = context_.current().call->account();
    return account != nullptr &&
                   AccountStore::hasKey(*account, settings_.operatorKey)
               ? 1
               : 0;
  }

  // The handle is compared with the one the host gave out for this call, so a stale or made-up
  // pointer gets an empty text and is never followed. The answer is a copy kept for the length of
  // the call.
  const char* requestText(const host::ClientRequest* request) {
    if (context_.current().call == nullptr || !scratch_.isRequest(request))
      return "";
    return scratch_.keepForCall(
        std::string(context_.current().call->requestText()));
  }

  // A flag of 1 turns the option on, and any other value, 2 or -1 included, counts as off.
  int isCommand(const char* name, const char* text, int16_t flag) {
    if (name == nullptr || text == nullptr) return 0;
    return isClientCommand(name, text, flag == 1) ? 1 : 0;
  }

  // This works on the module's own text and needs no client call, so the word is kept in the ring
  // and not in the storage tied to a call.
  const char* commandParameter(const char* text, int16_t position,
                               const char* separators) {
    return scratch_.ring.keep(
        commandWord(safeText(text), position, safeText(separators)));
  }

  int16_t commandWordCount(const char* text, const char* separators) {
    // The free function needs its namespace here, as the plain name would find this method.
    return static_cast<int16_t>(
        bbs::commandWordCount(safeText(text), safeText(separators)));
  }

  // Positions count from 0: of three fields, 0, 1 and 2 can be read, while 3 or -1 gives an empty
  // text. An empty field gives the same answer, so a module that must tell them apart asks for the
  // count.
  const char* requestField(const host::FieldList* fields, int16_t position) {
    if (context_.current().call == nullptr || position < 0 ||
        !scratch_.isFields(fields)) {
      return "";
    }
    if (static_cast<size_t>(position) >= context_.current().call->fieldCount())
      return "";
    return scratch_.keepForCall(std::string(
        context_.current().call->field(static_cast<size_t>(position))));
  }

  // Here -1 means that no count can be given, which is different from 0 fields.
  int32_t requestFieldCount(const host::FieldList* fields) {
    if (context_.current().call == nullptr || !scratch_.isFields(fields)) {
      return -1;
    }
    // If the last field was not ended, the list has no dependable count and the answer is -1. The
    // fields themselves can still be read with requestField.
    if (!context_.current().call->lastFieldEnded()) return -1;
    return static_cast<int32_t>(
        std::min<size_t>(context_.current().call->fieldCount(), INT32_MAX));
  }

  // Sends a text as the reply. A null text is a valid, empty reply and answers 1; 0 means there
  // was no matching request to reply to.
  int replyText(const host::ClientRequest* request, int32_t length,
                const char* text) {
    if (context_.current().call == nullptr || !scratch_.isRequest(request))
      return 0;
    std::string_view reply;
    if (text != nullptr) {
      // The length is an upper limit, not an exact count, as the text still ends at its first NUL:
      // "abc" with length 5 sends 3 bytes. A negative length leaves the limit to the host's
      // setting.
      size_t limit =
          length < 0 ? settings_.maxMailText + 1 : static_cast<size_t>(length);
      reply = std::string_view(text, strnlen(text, limit));
    }
    context_.current().call->replyText(reply);
    return 1;
  }

  // The length selects the form of the data: -1 is a text that ends at its NUL, a positive number
  // is that many raw bytes, and 0 or another negative number sends the status alone. Null data
  // also sends the status alone.
  int replyStatus(int16_t status, int32_t length, const void* data) {
    if (context_.current().call == nullptr) return 0;
    std::string_view bytes;
    if (data != nullptr && length == -1) {
      // A text travels with its NUL, as the protocol describes it.
      const char* text = static_cast<const char*>(data);
      // This length hides the parameter of the same name. With a limit of 10, a text of 3
      // characters goes out as 4 bytes, its NUL included, while one that fills all 10 goes out as
      // 10 without a NUL.
      const size_t length = strnlen(text, settings_.maxMailText);
      bytes = std::string_view(
          text, length < settings_.maxMailText ? length + 1 : length);
    } else if (data != nullptr && length > 0) {
      // Raw bytes may contain NULs, so they are not measured with strnlen. Whatever lies beyond
      // maxMailText is cut off without notice to the module.
      bytes = std::string_view(
          static_cast<const char*>(data),
          std::min<size_t>(static_cast<size_t>(length), settings_.maxMailText));
    }
    context_.current().call->replyStatus(status, bytes);
    return 1;
  }

  int rejectRequest() {
    if (context_.current().call == nullptr) return 0;
    context_.current().call->reject();
    return 1;
  }

  // Has no answer to give: when the upload cannot be taken, the request is rejected here and the
  // log says why. The module must not reject it a second time.
  void acceptUpload(const char* path) {
    if (context_.current().call == nullptr) return;
    // Tested before the path, so while writes are stopped an upload is turned down whatever its
    // path is.
    if (commits_.writesStopped()) {
      logFormat(LogLevel::warning, "upload refused: %s\n", kWritesRefused);
      context_.current().call->reject();
      return;
    }
    auto mapped = paths_.map(safeText(path));
    if (!mapped) {
      logFormat(LogLevel::warning, "upload refused: %s\n",
                mapped.status().message().c_str());
      context_.current().call->reject();
      return;
    }
    // The call gets the path mapped under the root, not the text the module wrote.
    context_.current().call->acceptUpload(mapped.value());
  }

  // Outside a client call the answer is 0, so a module cannot take a 0 alone as proof that it was
  // serving a request.
  int transferOutcome() {
    return context_.current().call == nullptr
               ? 0
               : context_.current().call->transferOutcome();
  }

  host::ClientSession& clientSession() {
    if (context_.current().call == nullptr) {
      dummySession_ = host::ClientSession{};
      return dummySession_;
    }
    return context_.current().call->session();
  }

 private:
  const CallContext& context_;
  CallScratch& scratch_;
  const RootPaths& paths_;
  const HostSettings& settings_;
  const CommitPipeline& commits_;
  host::ClientSession dummySession_{};  // outside a client call
};

// The mail engine: the mails the modules send, and what became of them.
class MailServices {
 public:
  MailServices(MailStore& mail, const BlockTable& blocks, ModuleTable& modules,
               const CallContext& context, size_t maxMailText)
      : mail_(mail),
        blocks_(blocks),
        modules_(modules),
        context_(context),
        maxMailText_(maxMailText) {}

  size_t maxMailText() { return maxMailText_; }

  // A buffer that is missing or too small is left alone without a word. The problem shows when the
  // same buffer reaches mailSend, which logs it and drops the mail.
  void mailPrepare(void* engineBuffer) {
    if (!engineBufferOk(engineBuffer)) return;
    mail_.prepare(engineBuffer);
  }

  // An answer of 0 means the mail is not finished and the module has to call again; any other
  // value ends the sending. A module can thus loop while it gets 0.
  int mailSend(void* engineBuffer, const host::MailHeader& header,
               const char* body, const char* attachmentPath) {
    if (!engineBufferOk(engineBuffer)) {
      logFormat(LogLevel::warning,
                "mailSend without a 512-byte engine buffer; the "
                "mail is dropped\n");
      // Answering 0 here would keep a calling module in its loop for good, as the buffer would be
      // no better next time.
      return 1;
    }
    // A mail that was taken and one that was refused both end in 1, so the module cannot tell them
    // apart. A duplicate has a value of its own.
    switch (mail_.send(engineBuffer, header, body, attachmentPath)) {
      case MailStore::SendResult::again:
        return 0;
      case MailStore::SendResult::duplicate:
        return host::kMailAlreadyDelivered;
      case MailStore::SendResult::taken:
      case MailStore::SendResult::refused:
        break;
    }
    return 1;
  }

  // Rewrites the name in place. The caller's field must really have the full size of
  // attachmentName, because all of its bytes are written below.
  void prepareAttachmentName(char* field) {
    if (field == nullptr) return;
    constexpr size_t kField = sizeof(host::MailHeader::attachmentName);
    // The field is 13 bytes; nothing past it is read, terminated or not.
    const std::string safe = transfer::cleanFileName(
        std::string_view(field, strnlen(field, kField)));
    // The clean name is a string of its own by now, so clearing the field does not destroy it. At
    // most 12 of the 13 bytes are then filled, and the last stays NUL: a name of 15 characters is
    // cut to 12.
    std::memset(field, 0, kField);
    std::memcpy(field, safe.data(), std::min(safe.size(), kField - 1));
  }

  // Records which module and which of its items a mail comes from, so that mailSourceCounts can
  // report on it later. It answers 1 only when the source was recorded.
  int mailSource(void* engineBuffer, const char* moduleTag, int32_t sourceId) {
    // The caller is taken from the running context, which the module cannot choose. The tag it
    // passes is merely compared with that.
    const ModuleSlot* caller = modules_.find(context_.current().module);
    if (!engineBufferOk(engineBuffer) || moduleTag == nullptr ||
        caller == nullptr) {
      return 0;
    }
    // The tag is read no further than its capacity, whether or not a NUL follows.
    const std::string_view tag(
        moduleTag, strnlen(moduleTag, MailStore::kSourceTagCapacity));
    // A module names only itself: another module's mails are not its own
    // to hold back.
    if (!sameTextView(tag, caller->info.tag)) {
      logFormat(LogLevel::warning,
                "module %s named another module as a mail's "
                "source; the source is not recorded\n",
                caller->info.tag.c_str());
      return 0;
    }
    return mail_.setSource(engineBuffer, tag, sourceId) ? 1 : 0;
  }

  // Reports on the calling module's own mails only: the lookup uses the caller's tag, so two
  // modules can use the same source id without seeing each other's numbers.
  int mailSourceCounts(int32_t sourceId, host::MailSourceCounts* counts) {
    if (counts == nullptr) return 0;
    *counts = host::MailSourceCounts{};
    const ModuleSlot* caller = modules_.find(context_.current().module);
    if (caller == nullptr) return 0;
    auto found = mail_.sourceCounts(caller->info.tag, sourceId);
    // A failed read is logged, while a source with no counts leaves quietly below. Both answer 0
    // with the counts at zero.
    if (!found) {
      logLine(LogLevel::warning,
              "cannot read mail counts: " + found.status().message());
      return 0;
    }
    if (!found.value()) return 0;
    const SourceCounts& c = *found.value();
    // The store counts in 64 bits and the module's structure in 32. A count of 3000000000 is
    // handed out as 2147483647 and does not wrap to a negative number.
    auto clamp = [](int64_t v) {
      return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
    };
    counts->produced = clamp(c.produced);
    counts->read = clamp(c.read);
    counts->receipts = clamp(c.receipts);
    copyBounded(counts->lastSent, c.lastSent.c_str(), sizeof counts->lastSent);
    return 1;
  }

 private:
  // A block of ours must be large enough; other memory is the module's word.
  bool engineBufferOk(void* p) const {
    // find answers null for memory the host did not allocate, and such a buffer is accepted. For a
    // block from allocBlock the size is known, so one of 100 bytes is refused here before the mail
    // store writes past its end.
    if (p == nullptr) return false;
    const Block* block = blocks_.find(p);
    return block == nullptr || block->size >= MailStore::kEngineBufferSize;
  }

  MailStore& mail_;
  const BlockTable& blocks_;
  ModuleTable& modules_;
  const CallContext& context_;
  const size_t maxMailText_;
};

// Message files: the modules' prompts and configuration options.
class MessageFileServices {
 public:
  MessageFileServices(const RootPaths& paths, OpenFiles& files,
                      ModuleTable& modules, const CallContext& context,
                      CallScratch& scratch,
                      std::function<void(const std::string&)> startupFailure)
      : paths_(paths),
        files_(files),
        modules_(modules),
        context_(context),
        scratch_(scratch),
        startupFailure_(std::move(startupFailure)) {}

  // Loads the file, answers its handle and makes it the selected one. As with data files, 0 means
  // failure and the start-up has been failed with the reason.
  host::MessageFileHandle openMessageFile(const char* name) {
    auto path = paths_.map(safeText(name));
    if (!path) {
      startupFailure_(path.status().message());
      return 0;
    }
    auto file = MessageFile::load(path->string());
    if (!file) {
      startupFailure_("cannot open message file " + path->string() + ": " +
                      file.status().message());
      return 0;
    }
    host::MessageFileHandle handle =
        files_.addMessageFile(std::move(file.value()), path->string());
    // A default of 0 means that none has been set, so the first file a module opens becomes its
    // default and later ones do not replace it. Outside a module there is no slot and the step is
    // skipped.
    if (ModuleSlot* slot = modules_.find(context_.current().module);
        slot != nullptr && slot->defaultMessageFile == 0) {
      slot->defaultMessageFile = handle;
    }
    // The new file is current at once, so a module can read its options right after opening
    // without selecting it.
    files_.messageSelection().set(handle);
    return handle;
  }

  // The option and text calls name no file and use the selected one, so a select needs its restore
  // before the module goes back to its earlier file.
  void selectMessageFile(host::MessageFileHandle file) {
    files_.messageSelection().select(file);
  }

  void restoreMessageFile() { files_.messageSelection().restore(); }

  // Each option is read from the file once and then kept, so a module can hold on to the pointer
  // longer than to one from messageText, which goes through the ring.
  const char* textOption(int16_t number) {
    const MessageFile* file = files_.currentMessageFile();
    if (file == nullptr) return "";
    // The file's handle is part of the key because numbers are counted per file: option 5 of two
    // files makes two entries.
    auto key = std::make_pair(files_.messageSelection().current(),
                              static_cast<int>(number));
    if (auto it = scratch_.optionTexts.find(key);
        it != scratch_.optionTexts.end()) {
      return it->second.c_str();
    }
    auto value = file->textOption(number);
    // A failure is not kept. Asking for the same option again reads the file and reports the
    // failure again.
    if (!value) {
      startupFailure_(value.status().message());
      return "";
    }
    return scratch_.optionTexts.emplace(key, std::move(value.value()))
        .first->second.c_str();
  }

  // The lower bound doubles as the fallback, so even after a failure the module gets a number from
  // its own range.
  int16_t numberOption(int16_t number, int16_t min, int16_t max) {
    const MessageFile* file = files_.currentMessageFile();
    if (file == nullptr) return min;
    auto value = file->numberOption(number, min, max);
    if (!value) {
      startupFailure_(value.status().message());
      return min;
    }
    return value.value();
  }

  // Whenever no choice can be had, be it for lack of a file, a list or a valid value, the answer
  // is 1, so a module must be ready for 1 in any case.
  int16_t choiceOption(int16_t number, const char* const* choices,
                       int16_t count) {
    const MessageFile* file = files_.currentMessageFile();
    if (file == nullptr || choices == nullptr || count <= 0) return 1;
    std::vector<std::string> list;
    // The texts are copied one by one, and a null entry becomes an empty text. Leaving it out
    // would shift the positions of the choices after it.
    for (int16_t i = 0; i < count; ++i) list.push_back(safeText(choices[i]));
    auto value = file->choiceOption(number, list);
    if (!value) {
      startupFailure_(value.status().message());
      return 1;
    }
    return value.value();
  }

  // An option that cannot be read counts as no.
  int16_t yesNoOption(int16_t number) {
    const MessageFile* file = files_.currentMessageFile();
    if (file == nullptr) return 0;
    auto value = file->yesNoOption(number);
    if (!value) {
      startupFailure_(value.status().message());
      return 0;
    }
    return value.value() ? 1 : 0;
  }

  // The text is handed out through the ring and is not kept per number as options are. A module
  // that needs it for long should copy it.
  const char* messageText(int16_t number) {
    const MessageFile* file = files_.currentMessageFile();
    if (file == nullptr) return "";
    auto value = file->messageText(number);
    if (!value) {
      startupFailure_(value.status().message());
      return "";
    }
    return scratch_.ring.keep(std::move(value.value()));
  }

 private:
  const RootPaths& paths_;
  OpenFiles& files_;
  ModuleTable& modules_;
  const CallContext& context_;
  CallScratch& scratch_;
  std::function<void(const std::string&)> startupFailure_;
};

// Memory blocks the modules allocate, owned by the channel, callback
// session or module they were allocated for.
class MemoryServices {
 public:
  MemoryServices(BlockTable& blocks, ChannelTable& channels,
                 CallbackSessions& sessions, const CallContext& context,
                 size_t maxBlockBytes,
                 std::function<void(const std::string&)> fatal)
      : blocks_(blocks),
        channels_(channels),
        sessions_(sessions),
        context_(context),
        maxBlockBytes_(maxBlockBytes),
        fatal_(std::move(fatal)) {}

  // Records with each block who it was allocated for, so that it can be released with its owner.
  // The owner is the first that fits of channel, callback session and module, or else the host
  // itself.
  void* allocBlock(size_t size, const char* purpose) {
    // Tested before the allocation, so a size gone wrong, such as a negative number turned into a
    // size_t, is stopped here with the module's purpose in the message.
    if (size > maxBlockBytes_) {
      fatal_("a module asked for " + std::to_string(size) + " bytes (" +
             safeText(purpose) + "), more than max_block_bytes");
      return nullptr;
    }
    BlockOwner owner = BlockOwner::host;
    uint64_t ownerId = 0;
    // The channel comes first even though a module is running on it as well. A block allocated by
    // module 2 on channel 3 belongs to the channel, under its generation and not under the number
    // 3.
    if (ChannelState* ch = channel(); ch != nullptr) {
      owner = BlockOwner::channel;
      ownerId = ch->generation;
    } else if (sessions_.find(ctx().session) != nullptr) {
      owner = BlockOwner::session;
      ownerId = static_cast<uint64_t>(ctx().session);
    } else if (ctx().module >= 0) {
      // Reached in routines that run on no channel and in no session. Module numbers start at 0
      // here, so the test has to be for 0 and above.
      owner = BlockOwner::module;
      ownerId = static_cast<uint64_t>(ctx().module);
    }
    void* p = blocks_.allocate(size, owner, ownerId);
    // The null pointer is still answered after the failure is reported, so a module has to check
    // for it before use.
    if (p == nullptr) {
      fatal_("out of memory: cannot allocate " + std::to_string(size) +
             " bytes for " + safeText(purpose));
    }
    return p;
  }

  void freeBlock(void* block) {
    if (block != nullptr) blocks_.free(block);
  }

  // Here size is the module's word and must not go beyond the block. Null is passed over, so the
  // result of a failed allocBlock can be given without harm.
  void fillBlock(void* block, size_t size, uint8_t value) {
    if (block != nullptr) std::memset(block, value, size);
  }

 private:
  const Context& ctx() const { return context_.current(); }
  // kNoChannel is sorted out before the lookup. A channel number that is no longer in the table
  // gives null as well, so callers have one case to test.
  ChannelState* channel() {
    return ctx().channel == kNoChannel ? nullptr
                                       : channels_.find(ctx().channel);
  }

  BlockTable& blocks_;
  ChannelTable& channels_;
  CallbackSessions& sessions_;
  const CallContext& context_;
  const size_t maxBlockBytes_;
  std::function<void(const std::string&)> fatal_;
};

// Texts and dates: formatted texts handed out through the ring.
class TextServices {
 public:
  // The ring is the one in the call scratch, shared with the other families that hand out texts.
  explicit TextServices(TextRing& ring) : ring_(ring) {}

  // The formatting uses up the argument list, so the caller must not read from args again
  // afterwards.
  const char* formatTextV(const char* format, va_list args) {
    return ring_.keep(formatV(format, args));
  }

  // Answers the number of bytes placed before the NUL, after any cut, and not the full length as
  // snprintf does: 10 characters into a capacity of 8 give 7.
  int formatIntoV(char* dest, size_t capacity, const char* format,
                  va_list args) {
    if (dest == nullptr || capacity == 0) return 0;
    // The whole formatted text, NULs from %c included (an answer string is
    // a series of NUL-ended entries), cut to capacity - 1 and terminated.
    std::string text = formatV(format, args);
    size_t n = std::min(text.size(), capacity - 1);
    // Copied by count, because a string copy would stop at the first NUL inside the text.
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
    return static_cast<int>(n);
  }

  const char* longToText(int32_t value) {
    // The namespace is needed here and in the calls below, where the methods have the same names
    // as the functions they use.
    return ring_.keep(bbs::longToText(value));
  }

  int sameText(const char* a, const char* b) { return bbs::sameText(a, b); }

  char* upperCase(char* text) { return bbs::upperCase(text); }

  char* copyBounded(char* dest, const char* source, size_t capacity) {
    return bbs::copyBounded(dest, source, capacity);
  }

  // A null result is replaced by an empty text. Otherwise the pointer is passed on as it came and
  // not copied to the ring, so a module should keep its path unchanged while it uses the part.
  const char* fileNamePart(const char* path) {
    const char* part = bbs::fileNamePart(path);
    return part == nullptr ? "" : part;
  }

  uint16_t today() { return packedToday(); }

  uint16_t timeNow() { return packedTimeNow(); }

  int32_t dateToDayCount(uint16_t date) { return bbs::dateToDayCount(date); }

  uint16_t dayCountToDate(int32_t count) { return bbs::dayCountToDate(count); }

  const char* dateText(uint16_t date) {
    return ring_.keep(bbs::dateText(date));
  }

 private:
  TextRing& ring_;
};

// Files under the root that the modules test, remove and rename.
class FileServices {
 public:
  // filesRemoved is the host's counter, held by reference and raised by removeFile.
  FileServices(const RootPaths& paths, CommitPipeline& commits,
               size_t& filesRemoved)
      : paths_(paths), commits_(commits), filesRemoved_(filesRemoved) {}

  int fileExists(const char* path) {
    return paths_.fileExists(safeText(path)) ? 1 : 0;
  }

  // Answers 1 when the file is gone or when its removal has been put off until the open writes are
  // settled. A module can therefore get 1 while the file is still there.
  int removeFile(const char* path) {
    if (commits_.writesStopped()) return 0;
    const std::string name = safeText(path);
    // A removal that goes with writes not yet on disk waits for them: were
    // their batch lost, its records would still name the file.
    const uint64_t ticket = commits_.outputTicket();
    // A ticket of 0 means there are no writes to wait for. A file that does not exist takes this
    // way too, so that the module hears of the failure at once and not from a log line later.
    if (ticket == 0 || !paths_.fileExists(name)) {
      if (!paths_.removeFile(name)) return 0;
      ++filesRemoved_;
      return 1;
    }
    // Counted when the removal is accepted, since the host's count is read by routine and the file
    // may go only after the routine has ended.
    ++filesRemoved_;
    // The name and ticket are captured by value, as this method has returned by the time the
    // function may run. The paths and the pipeline are captured by reference and must live until
    // then.
    commits_.whenSettled(
        ticket, [&paths = paths_, &commits = commits_, name, ticket] {
          // The function runs once the writes are settled, whichever way that went, so it has to
          // ask for the outcome itself before it touches the file.
          if (commits.settled(ticket) != Host::Settled::durable) {
            logFormat(LogLevel::warning,
                      "kept %s: the writes its removal went with were not "
                      "stored\n",
                      name.c_str());
            return;
          }
          Status removed = paths.removeFile(name);
          // The module was told 1 long before, so a removal that fails now can only be logged.
          if (!removed) {
            logFormat(LogLevel::warning, "%s\n", removed.message().c_str());
          }
        });
    return 1;
  }

  // Gives the file its new name at once, by a second hard link when writes are open. Moving a to
  // b, both names lead to the same file until the batch settles; then a is removed if the writes
  // are durable, and b if they are not.
  int renameFile(const char* from, const char* to) {
    if (commits_.writesStopped()) return 0;
    const std::string source = safeText(from), target = safeText(to);
    const uint64_t ticket = commits_.outputTicket();
    auto sourcePath = paths_.map(source);
    auto targetPath = paths_.map(target);
    // A move that goes with writes not yet on disk keeps both names until
    // they are: the old one goes then, the new one when their batch fails,
    // so the file is where the stored records say. Over an existing file
    // it is a plain rename.
    if (ticket == 0 || !sourcePath || !targetPath ||
        !paths_.fileExists(source) || paths_.fileExists(target) ||
        ::link(sourcePath->c_str(), targetPath->c_str()) != 0) {
      // The link is tried last, once the other tests have passed. If it cannot be made, as between
      // two file systems, the move falls back to a rename that waits for nothing, and its result
      // is the answer.
      return paths_.renameFile(source, target) ? 1 : 0;
    }
    commits_.whenSettled(
        ticket, [&paths = paths_, &commits = commits_, source, target, ticket] {
          // This one value decides which of the two names goes. Exactly one is removed in either
          // case, so the file's contents stay reachable under the other.
          const bool stored = commits.settled(ticket) == Host::Settled::durable;
          if (!stored) {
            logFormat(LogLevel::warning,
                      "kept %s under its name: the writes its move to %s went "
                      "with were not stored\n",
                      source.c_str(), target.c_str());
          }
          Status removed = paths.removeFile(stored ? source : target);
          if (!removed) {
            logFormat(LogLevel::warning, "%s\n", removed.message().c_str());
          }
        });
    return 1;
  }

 private:
  const RootPaths& paths_;
  CommitPipeline& commits_;
  size_t& filesRemoved_;
};

// The accounts walk: each account visited with it current, the previous
// one back afterwards (walks may nest).
class AccountWalkServices {
 public:
  // userRecord turns a stored account into the record modules see. It comes in as a function and
  // is called once for each visit.
  AccountWalkServices(
      AccountStore& accounts, CallContext& context,
      std::function<host::UserAccount(const Account&)> userRecord)
      : accounts_(accounts),
        context_(context),
        userRecord_(std::move(userRecord)) {}

  // Visits up to limit accounts and answers how many, or -1 for bad arguments or a failed read. To
  // go on, the module passes last back as after until last comes back empty. With 25 accounts and
  // a limit of 10, the steps visit 10, 10 and 5.
  int32_t walkAccounts(const char* after, int32_t limit,
                       host::AccountVisitRoutine visit, void* context,
                       char* last, size_t capacity) {
    // This must be tested before the first write to last. The room for the longest user-id and its
    // NUL makes sure that the place to go on from is never cut short.
    if (last == nullptr || capacity < kUserIdMaxLength + 1) return -1;
    last[0] = '\0';
    if (visit == nullptr || limit < 1 || limit > host::kMaxAccountWalkStep) {
      return -1;
    }
    std::string from =
        after == nullptr ? "" : std::string(after, strnlen(after, 64));
    // One account more than asked for is read, to learn whether any are left. With a limit of 10
    // and exactly 10 remaining, the eleventh is missing and the walk ends without an empty extra
    // step.
    auto page = accounts_.listAfter(from, static_cast<size_t>(limit) + 1);
    if (!page) {
      logLine(LogLevel::warning,
              "cannot walk the accounts: " + page.status().message());
      return -1;
    }
    std::vector<Account>& accounts = page.value();
    const bool more = accounts.size() > static_cast<size_t>(limit);
    // The extra account is not visited now. It is dropped so that the next step, starting after
    // the last one visited, begins with it.
    if (more) accounts.pop_back();
    // The whole page is in memory before the first visit, so changes a visit makes to the accounts
    // do not alter which ones are visited in this step.
    for (const Account& account : accounts) visitAs(account, visit, context);
    if (more && !accounts.empty()) {
      bbs::copyBounded(last, accounts.back().userId.c_str(), capacity);
    }
    return static_cast<int32_t>(accounts.size());
  }

  // Visits a single account, under the same conditions as in a walk. An unknown user-id and a
  // failed lookup both answer 0, and in both cases the routine has not been called.
  int visitAccount(const char* userId, host::AccountVisitRoutine visit,
                   void* context) {
    if (userId == nullptr || visit == nullptr) return 0;
    auto found = accounts_.find(std::string(userId, strnlen(userId, 64)));
    if (!found || !found.value()) return 0;
    visitAs(*found.value(), visit, context);
    return 1;
  }

 private:
  void visitAs(const Account& account, host::AccountVisitRoutine visit,
               void* context) {
    // While the routine runs, the context names this account as the walked one, and userAccount
    // and userHasKey answer for it instead of the channel's user. The function holds references to
    // locals and is good for the length of this call only.
    context_.visitAs(account, userRecord_(account), [&] { visit(context); });
  }

  AccountStore& accounts_;
  CallContext& context_;
  std::function<host::UserAccount(const Account&)> userRecord_;
};

// Status and audit: the routine's status, statuses a module sends a
// channel (dispatched as an event of their own), the callback session's
// end and the audit trail.
class StatusServices {
 public:
  using ModuleOf = std::function<ChannelModule*(ChannelState&, int)>;
  using PostStatus = std::function<void(ChannelId, uint64_t, int, int16_t)>;

  StatusServices(CallContext& context, ChannelTable& channels,
                 CallbackSessions& sessions, AuditTrail& audit,
                 ModuleOf moduleOf, PostStatus postStatus)
      : context_(context),
        channels_(channels),
        sessions_(sessions),
        audit_(audit),
        moduleOf_(std::move(moduleOf)),
        postStatus_(std::move(postStatus)) {}

  int16_t currentStatus() { return context_.current().status; }

  // Posts a status for the calling module on the given channel. The module is always the caller,
  // so one module cannot send a status in another's name, while the channel may be a different one
  // from its own.
  void injectStatus(int16_t channelId, int16_t status) {
    int module = context_.current().module;
    ChannelState* ch = channels_.find(channelId);
    // A channel that does not exist, or a call from outside a module, is passed over without a log
    // line.
    if (ch == nullptr || module < 0) return;
    ChannelModule* cm = moduleOf_(*ch, module);
    // Once a module has reported its logon done on this channel, its further steps are dropped.
    // The mark is set below when the status is sent, not when it is dispatched, so even a step
    // sent right after it in the same routine is dropped.
    if (status == host::kStatusStep && cm->sentDone) return;
    if (status == host::kStatusLogonDone) cm->sentDone = true;
    // The generation goes along with the channel number because the event is handled later, when
    // the number alone might no longer mean the same channel state.
    postStatus_(channelId, ch->generation, module, status);
  }

  // Only sets a mark on the current callback session, so the module's routine can still finish its
  // work. Outside a session nothing happens.
  void callbackDone() {
    SessionState* s = sessions_.find(context_.current().session);
    if (s != nullptr) s->done = true;
  }

  // Writes an entry for the current channel. A missing detail format gives an empty detail and
  // args is then not read. If the entry cannot be stored, the log says so and the module carries
  // on unaware.
  void auditEntryV(const char* summary, const char* detailFormat,
                   va_list args) {
    std::string detail =
        detailFormat == nullptr ? "" : formatV(detailFormat, args);
    Status status =
        audit_.add(safeText(summary), detail, context_.current().channel);
    if (!status) {
      logFormat(LogLevel::warning, "audit: %s\n", status.message().c_str());
    }
  }

 private:
  CallContext& context_;
  ChannelTable& channels_;
  CallbackSessions& sessions_;
  AuditTrail& audit_;
  ModuleOf moduleOf_;
  PostStatus postStatus_;
};

// Registration: what a module's start-up routine declares of itself, its
// description and its directories; a refusal fails the start-up.
class RegistrationServices {
 public:
  using ModuleOf = std::function<ChannelModule*(ChannelState&, int)>;

  RegistrationServices(const RootPaths& paths, ModuleTable& modules,
                       ChannelTable& channels, CallContext& context,
                       TextRing& ring, size_t maxBlockBytes, ModuleOf moduleOf,
                       std::function<void(const std::string&)> startupFailure)
      : paths_(paths),
        modules_(modules),
        channels_(channels),
        context_(context),
        ring_(ring),
        maxBlockBytes_(maxBlockBytes),
        moduleOf_(std::move(moduleOf)),
        startupFailure_(std::move(startupFailure)) {}

  // Answers the module's number, one higher than its index in the table: the module at index 0
  // becomes number 1. Outside a module the answer is -1.
  int16_t registerModule(const host::ModuleDescriptor& descriptor) {
    ModuleSlot* slot = module();
    if (slot == nullptr) return -1;
    slot->descriptor = descriptor;
    // The descriptor is copied first and the NUL set in the copy. A description that fills its
    // whole field would otherwise be read past its end when it is turned into a string below.
    slot->descriptor.description[sizeof descriptor.description - 1] = '\0';
    slot->registered = true;
    slot->info.number = static_cast<int16_t>(context_.current().module + 1);
    slot->info.description = slot->descriptor.description;
    // Whether a module takes part in logon and input is told from the routines it gave, so a null
    // pointer is a proper way to say it does not.
    slot->info.hasLogon = descriptor.logonRoutine != nullptr;
    slot->info.hasInput = descriptor.inputRoutine != nullptr;
    return slot->info.number;
  }

  void registerClientApp(const host::ClientAppDescriptor& descriptor) {
    ModuleSlot* slot = module();
    if (slot == nullptr) return;
    slot->app = descriptor;
    slot->hasApp = true;
    // The name field may be full and without a NUL, so its length is limited by the field and not
    // by its contents.
    slot->info.clientApp = std::string(
        descriptor.name, strnlen(descriptor.name, sizeof descriptor.name));
  }

  // A null routine is accepted and takes the callback back, as the flag below then says there is
  // none.
  void registerSessionCallback(host::SessionRoutine routine) {
    ModuleSlot* slot = module();
    if (slot == nullptr) return;
    slot->sessionRoutine = routine;
    slot->info.hasSessionRoutine = routine != nullptr;
  }

  void declareChannelArea(size_t bytes) {
    ModuleSlot* slot = module();
    if (slot == nullptr) return;
    if (bytes > maxBlockBytes_) {
      startupFailure_("channel area of " + std::to_string(bytes) +
                      " bytes is too large");
      return;
    }
    // The size has to be in the slot before the channels are gone through, since moduleOf_ finds
    // the module's entry on a channel from what the slot declares.
    slot->channelAreaSize = bytes;
    const int number = context_.current().module;
    // The entries answered are not used. The call is made for its effect on channels that exist
    // already when the module declares its area.
    channels_.forEach([&](ChannelState& ch) { moduleOf_(ch, number); });
  }

  // Only notes the size for callback sessions to come. Unlike a channel area, it leaves what
  // already exists alone.
  void declareCallbackArea(size_t bytes) {
    ModuleSlot* slot = module();
    if (slot == nullptr) return;
    if (bytes > maxBlockBytes_) {
      startupFailure_("callback area of " + std::to_string(bytes) +
                      " bytes is too large");
      return;
    }
    slot->callbackAreaSize = bytes;
  }

  // Reads the file line by line and takes the first line that starts with the label. A file that
  // cannot be read fails the start-up, but one without such a line just gives an empty
  // description.
  const char* moduleDescription(const char* definitionFile) {
    ModuleSlot* slot = module();
    std::string name = safeText(definitionFile);
    auto path = paths_.map(name);
    if (!path) {
      startupFailure_(path.status().message());
      return "";
    }
    std::ifstream in(path.value());
    if (!in) {
      startupFailure_("cannot read module definition file " + path->string());
      return "";
    }
    std::string line;
    std::string description;
    while (std::getline(in, line)) {
      // The label is 12 characters long, and shorter lines cannot hold it. From "Description: Mail
      // list" the part from position 12 on is taken and trimmed to "Mail list"; trimming also
      // drops a carriage return left by getline.
      if (line.size() >= 12 &&
          sameTextView(std::string_view(line).substr(0, 12), "Description:")) {
        description = trimmed(std::string_view(line).substr(12));
        break;
      }
    }
    // With a module running, the text is kept in its slot and stays good until the module asks
    // again. Without one, the ring has to do.
    if (slot == nullptr) return ring_.keep(description);
    slot->descriptionText = description;
    return slot->descriptionText.c_str();
  }

  // A directory that cannot be made fails the start-up as well as answering 0.
  int makeDirectory(const char* path) {
    Status status = paths_.makeDirectory(safeText(path));
    if (!status) {
      startupFailure_(status.message());
      return 0;
    }
    return 1;
  }

 private:
  // Null when the context names no module, which each method here has to allow for.
  ModuleSlot* module() { return modules_.find(context_.current().module); }

  const RootPaths& paths_;
  ModuleTable& modules_;
  ChannelTable& channels_;
  CallContext& context_;
  TextRing& ring_;
  size_t maxBlockBytes_;
  ModuleOf moduleOf_;
  std::function<void(const std::string&)> startupFailure_;
};

// The channel and its user: the running module's channel record and area,
// the callback session's area and the account the routine runs for; safe
// stand-ins outside a valid context.
class ChannelUserServices {
 public:
  using ModuleOf = std::function<ChannelModule*(ChannelState&, int)>;
  using UserRecord = std::function<host::UserAccount(const Account&)>;

  ChannelUserServices(CallContext& context, ChannelTable& channels,
                      CallbackSessions& sessions, const ModuleTable& modules,
                      ModuleOf moduleOf, UserRecord userRecord)
      : context_(context),
        channels_(channels),
        sessions_(sessions),
        modules_(modules),
        moduleOf_(std::move(moduleOf)),
        userRecord_(std::move(userRecord)) {}

  host::ChannelRecord& channelUser() {
    ChannelModule* cm = channelModule();
    if (cm == nullptr) {
      dummyRecord_ = host::ChannelRecord{};
      dummyRecord_.moduleNumber = -1;
      return dummyRecord_;
    }
    return cm->record;
  }

  int16_t channelNumber() { return ctx().channel; }

  // The area belongs to one module on one channel. If the module declared none, or no channel is
  // current, it gets cleared bytes that are not kept from call to call.
  void* channelArea() {
    ChannelModule* cm = channelModule();
    if (cm == nullptr || cm->area.empty()) return dummyArea();
    return cm->area.data();
  }

  // The same for the running callback session, whose area is found by the session in the context.
  void* callbackAreaPtr() {
    SessionState* s = sessions_.find(ctx().session);
    if (s == nullptr || s->area.empty()) return dummyArea();
    return s->area.data();
  }

  // The account is looked for in a fixed order: the one being walked, the channel's, the
  // session's, then that of the client request. currentAccount below uses the same order, and the
  // two must stay alike, or a key would be tested on a different user than the one shown.
  const host::UserAccount& userAccount() {
    if (context_.walkedAccount() != nullptr) {
      return context_.walkedUser();
    }
    // A channel on which nobody has logged on has no account, and the search goes on to the
    // session and the request.
    if (ChannelState* ch = channel(); ch != nullptr && ch->account) {
      return ch->user;
    }
    if (SessionState* s = sessions_.find(ctx().session); s != nullptr) {
      return s->user;
    }
    if (ctx().call != nullptr && ctx().call->account() != nullptr) {
      // A client request has no ready record, so it is made anew on each call. The reference from
      // an earlier call then shows the new contents.
      callUser_ = userRecord_(*ctx().call->account());
      return callUser_;
    }
    // Nobody is current. The empty record is written again each time, so the answer stays empty.
    emptyUser_ = host::UserAccount{};
    return emptyUser_;
  }

  // With nobody current or no key named, the answer is 0: the lack of an account never grants
  // anything.
  int userHasKey(const char* key) {
    const Account* account = currentAccount();
    if (account == nullptr || key == nullptr) return 0;
    return AccountStore::hasKey(*account, key) ? 1 : 0;
  }

 private:
  const Context& ctx() const { return context_.current(); }

  ChannelState* channel() {
    return ctx().channel == kNoChannel ? nullptr
                                       : channels_.find(ctx().channel);
  }

  ChannelModule* channelModule() {
    ChannelState* ch = channel();
    return ch == nullptr ? nullptr : moduleOf_(*ch, ctx().module);
  }

  // Finds the stored account behind the record userAccount gives. It may answer null, where
  // userAccount has an empty record instead.
  const Account* currentAccount() {
    if (const Account* walked = context_.walkedAccount()) return walked;
    if (ChannelState* ch = channel(); ch != nullptr && ch->account) {
      return &*ch->account;
    }
    if (SessionState* s = sessions_.find(ctx().session); s != nullptr) {
      return &s->account;
    }
    if (ctx().call != nullptr) return ctx().call->account();
    return nullptr;
  }

  void* dummyArea() {
    dummyArea_.assign(modules_.largestArea(4096), 0);
    return dummyArea_.data();
  }

  CallContext& context_;
  ChannelTable& channels_;
  CallbackSessions& sessions_;
  const ModuleTable& modules_;
  ModuleOf moduleOf_;
  UserRecord userRecord_;
  host::ChannelRecord dummyRecord_{};
  host::UserAccount emptyUser_{};
  host::UserAccount callUser_{};  // the account of the client request served
  std::vector<uint8_t> dummyArea_;
};

// Terminal I/O: prompts queued for the channel (or the call's own queue
// off a channel) and sent on, and the parse of the channel's input line.
class TerminalServices {
 public:
  using Deliver = std::function<void(ChannelId, std::string)>;

  // Sending is left to the function given here. This class fills and empties the queues and does
  // not write to a channel itself.
  TerminalServices(CallContext& context, ChannelTable& channels,
                   OpenFiles& files, CallScratch& scratch, Deliver deliver)
      : context_(context),
        channels_(channels),
        files_(files),
        scratch_(scratch),
        deliver_(std::move(deliver)) {}

  void formatPromptTexts(int16_t number, int16_t count,
                         const char* const* texts) {
    // With no message file selected there is nothing to report against, so the call ends quietly.
    // A number missing from a file that is selected does get a log line.
    const MessageFile* file = messageFile();
    if (file == nullptr) return;
    const MessageEntry* entry = file->find(number);
    if (entry == nullptr) {
      logFormat(LogLevel::warning, "%s has no prompt %d\n",
                file->sourceName().c_str(), number);
      return;
    }
    std::vector<std::string> args;
    // Arguments come from stored data (a mailing's topic, a user-id): no
    // control character of theirs reaches a terminal; the prompt's own
    // colour sequences do.
    for (int16_t i = 0; texts != nullptr && i < count; ++i) {
      // A null entry becomes an empty argument, so the ones after it keep their places in the
      // prompt.
      std::string arg = safeText(texts[i]);
      args.push_back(storedText(arg, arg.size(), true));
    }
    auto text = bbs::formatPrompt(*entry, args);
    // If the prompt cannot be formatted, nothing of it is queued, and prompts queued before it
    // stay.
    if (!text) {
      logFormat(LogLevel::warning, "%s\n", text.status().message().c_str());
      return;
    }
    outputQueue().append(text.value());
  }

  // The queue comes from the context and the target from the argument, and the two can differ: a
  // routine on channel 3 can format its prompts there and send them to channel 5.
  void sendPrompt(int16_t channelId) {
    deliver_(channelId, outputQueue().take());
  }

  void clearOutput() { outputQueue().clear(); }

  // Puts the reading place of the input line back to its start, so a module can read a line again
  // that was already partly used.
  void beginCommandParse() {
    if (ChannelState* ch = channel(); ch != nullptr) ch->input.rewind();
  }

  char nextCommandChar() {
    // Off a channel there is no input line. The NUL answered then looks like the end of one.
    ChannelState* ch = channel();
    if (ch == nullptr) return '\0';
    return ch->input.nextChar();
  }

  // Takes the next word from the channel's input and moves past it, so the calls that read input
  // depend on the order they are made in.
  const char* nextCommandWord() {
    ChannelState* ch = channel();
    if (ch == nullptr) return "";
    return scratch_.ring.keep(ch->input.nextWord());
  }

  const char* restOfInput() {
    ChannelState* ch = channel();
    if (ch == nullptr) return "";
    return scratch_.ring.keep(ch->input.rest());
  }

  int commandsDone() {
    ChannelState* ch = channel();
    // Off a channel the commands count as done, so a module that reads until this says 1 comes to
    // an end.
    if (ch == nullptr) return 1;
    return ch->input.atEnd() ? 1 : 0;
  }

 private:
  const Context& ctx() const { return context_.current(); }

  ChannelState* channel() {
    return ctx().channel == kNoChannel ? nullptr
                                       : channels_.find(ctx().channel);
  }

  // formatPromptTexts, sendPrompt and clearOutput all take their queue from here, so they agree on
  // it. Off a channel they share the one in the scratch storage.
  PromptQueue& outputQueue() {
    ChannelState* ch = channel();
    return ch != nullptr ? ch->queued : scratch_.queue;
  }

  const MessageFile* messageFile() { return files_.currentMessageFile(); }

  CallContext& context_;
  ChannelTable& channels_;
  OpenFiles& files_;
  CallScratch& scratch_;
  Deliver deliver_;
};

// The form engine: a module's form template, answers, title and screen
// for the channel's next form, the running form's answers and checks; the
// form program itself runs in the channel's foreground.
class FormServices {
 public:
  using StartForm =
      std::function<void(host::FieldCheckRoutine, host::FormDoneRoutine)>;

  // startForm is given from outside because running the form is the work of a program on the
  // channel, while this class only prepares its data.
  FormServices(CallContext& context, ChannelTable& channels,
               ModuleTable& modules, CallScratch& scratch, size_t maxMailText,
               StartForm startForm)
      : context_(context),
        channels_(channels),
        modules_(modules),
        scratch_(scratch),
        maxMailText_(maxMailText),
        startForm_(std::move(startForm)) {}

  // Mode 0 (start-up) only checks and keeps the template; on a channel
  // (mode 1) the template becomes that channel's form, with empty answers.
  // The answer is the size of a form area. The host keeps the answers
  // itself; the form area is not written.
  int16_t prepareForm(int16_t, const char* fieldTemplate, int16_t) {
    std::string text = safeBoundedText(fieldTemplate, kMaxTemplate);
    auto fields = parseFormTemplate(text);
    if (!fields) {
      logLine(LogLevel::warning, fields.status().message());
    }
    // A template is remembered for the module only when no channel is current, which is the case
    // at start-up. The channel is what decides; the mode argument is not looked at.
    if (ModuleSlot* slot = module();
        slot != nullptr && ctx().channel == kNoChannel) {
      slot->formTemplate = text;
    }
    if (ChannelState* ch = channel(); ch != nullptr) {
      Foreground& fg = foregroundOf(*ch);
      // A program is running on this channel, perhaps a form that is still using its fields. Its
      // data are left as they are.
      if (!fg.busy()) {
        // If the template could not be parsed this stays false, and setFormAnswers then does
        // nothing for want of fields to match its answers to.
        fg.formPrepared = fields.isOk();
        // Clears all that was left of the channel's last form, title and screen included.
        // prepareForm therefore has to come before the calls that set those.
        fg.form = FormData{};
        if (fields) {
          fg.form.fields = std::move(fields.value());
          // The answers are made from the fields, so the fields must already have been moved into
          // the form. With no answer string each of them starts out empty.
          fg.form.answers = parseFormAnswers(fg.form.fields, nullptr, 0);
        }
      }
    }
    // The size has to fit the module's 16-bit number: a mail limit of 1000 gives 1001, and one of
    // 40000 gives 32767.
    return static_cast<int16_t>(std::min<size_t>(maxMailText_ + 1, 32767));
  }

  // Fills the prepared form from a string of answers. The form area and its size are not used, and
  // nothing happens without a prepared form or while a program runs.
  void setFormAnswers(void*, int16_t, const char* answers) {
    Foreground* fg = idleForeground();
    if (fg == nullptr || !fg->formPrepared) return;
    // The answer string is read no further than the host's work buffer
    // when it lies there, else no further than kMaxTemplate bytes.
    size_t bound = kMaxTemplate;
    // A string inside the work buffer can run at most to the buffer's end: one that starts 100
    // bytes in may use the buffer's size less 100. The general limit could reach past it.
    if (answers >= scratch_.workBuffer &&
        answers < scratch_.workBuffer + sizeof scratch_.workBuffer) {
      bound = static_cast<size_t>(scratch_.workBuffer +
                                  sizeof scratch_.workBuffer - answers);
    }
    fg->form.answers = parseFormAnswers(fg->form.fields, answers, bound);
  }

  // The title is set on the channel's form and read no further than 200 bytes. While a program is
  // running the call has no effect.
  void setFormTitle(const char* title) {
    if (Foreground* fg = idleForeground()) {
      fg->form.title = safeBoundedText(title, 200);
    }
  }

  void setFormScreen(const char* screen) {
    if (Foreground* fg = idleForeground()) {
      fg->form.screen = safeBoundedText(screen, kMaxTemplate);
    }
  }

  // The routines are passed on as they are; the answers, title and screen have to be set before
  // this call.
  void startForm(host::FieldCheckRoutine check, host::FormDoneRoutine done) {
    startForm_(check, done);
  }

  void formAnswer(int16_t field, char* dest, size_t capacity) {
    if (dest == nullptr || capacity == 0) return;
    // The destination is emptied before anything is looked up, so in the cases below where no
    // answer can be given the module finds an empty text and not its old contents.
    dest[0] = '\0';
    ChannelState* ch = channel();
    if (ch == nullptr || ch->foreground == nullptr || field < 0) return;
    FormData& form = ch->foreground->form;
    size_t k = static_cast<size_t>(field);
    // The position is tested against the answers and then used on the fields, which relies on
    // there being a field for each answer. A field marked as own gives the module an empty text.
    if (k >= form.answers.size() || form.fields[k].own) return;
    // Notes which answers were looked at. When the list has reached its limit the answer is still
    // given, but no longer noted.
    if (form.consulted.size() < kMaxConsulted) form.consulted.push_back(k);
    // A longer answer is cut to leave room for the NUL: with a capacity of 5, "twelve" arrives as
    // "twel".
    size_t n = std::min(form.answers[k].size(), capacity - 1);
    std::memcpy(dest, form.answers[k].data(), n);
    dest[n] = '\0';
  }

  // Gives the module the buffer itself, so a check routine of its own can write its reason there,
  // as defaultFieldCheck does.
  char* formErrorText() { return scratch_.formError; }
  // A MULTICHOICE answer must name a choice; everything else passes.
  int16_t defaultFieldCheck(int16_t field, const char* answer) {
    ChannelState* ch = channel();
    if (ch == nullptr || ch->foreground == nullptr || field < 0) return 0;
    const FormData& form = ch->foreground->form;
    size_t k = static_cast<size_t>(field);
    // The field's position is tested before the field is read. One that does not exist passes, as
    // does one without choices.
    if (k >= form.fields.size() || !form.fields[k].multichoice) return 0;
    if (matchChoice(form.fields[k],
                    safeBoundedText(answer, kMaxFormAnswer + 1))) {
      return 0;
    }
    // The answer below only says that the field was refused. The reason for the user has to be in
    // the error buffer by then.
    std::snprintf(scratch_.formError, sizeof scratch_.formError, "%s",
                  "Please pick one of the choices.");
    return host::kFormRefused;
  }
  // The one buffer that setFormAnswers knows the end of, so answer strings built here are read
  // within its bounds.
  char* workBuffer() { return scratch_.workBuffer; }

 private:
  const Context& ctx() const { return context_.current(); }

  ModuleSlot* module() { return modules_.find(ctx().module); }

  ChannelState* channel() {
    return ctx().channel == kNoChannel ? nullptr
                                       : channels_.find(ctx().channel);
  }

  // The current channel's foreground while no program runs on it.
  Foreground* idleForeground() {
    // The setters of the form go through here. By getting null off a channel and while a program
    // is busy, they cannot change a form that is on the screen.
    ChannelState* ch = channel();
    if (ch == nullptr) return nullptr;
    Foreground& fg = foregroundOf(*ch);
    return fg.busy() ? nullptr : &fg;
  }

  CallContext& context_;
  ChannelTable& channels_;
  ModuleTable& modules_;
  CallScratch& scratch_;
  size_t maxMailText_;
  StartForm startForm_;
};

// The text editor and the upload: both run as programs in the channel's
// foreground; the transfer's name and path are read back by the module.
class EditorUploadServices {
 public:
  using StartEditor = std::function<void(size_t, char*, size_t, char*,
                                         host::EditorDoneRoutine, int16_t)>;
  using StartUpload = std::function<void(host::UploadEventRoutine)>;

  EditorUploadServices(CallContext& context, ChannelTable& channels,
                       CallScratch& scratch, StartEditor startEditor,
                       StartUpload startUpload)
      : context_(context),
        channels_(channels),
        scratch_(scratch),
        startEditor_(std::move(startEditor)),
        startUpload_(std::move(startUpload)) {}

  // The buffers for text and topic are handed on as the module's own pointers with their sizes; no
  // copy is made here.
  void startTextEditor(size_t maxText, char* text, size_t maxTopic, char* topic,
                       host::EditorDoneRoutine done, int16_t mode) {
    startEditor_(maxText, text, maxTopic, topic, done, mode);
  }

  // The path given is the module's business (it names the place again at
  // event 5 or 6); the rest of the input line is not used.
  void startUpload(const char*, const char*, host::UploadEventRoutine event) {
    startUpload_(event);
  }

  // The name is kept with the channel's foreground, so each channel has its own. Where no program
  // has ever run there is no foreground, and the text is empty.
  const char* transferFileName() {
    ChannelState* ch = channel();
    if (ch == nullptr || ch->foreground == nullptr) return "";
    return ch->foreground->transferName.c_str();
  }
  // Unlike the file name, this is one buffer in the shared scratch storage and not one per
  // channel. A module should use it within the event it was called for.
  char* transferFilePath() { return scratch_.transferPath; }

 private:
  const Context& ctx() const { return context_.current(); }

  ChannelState* channel() {
    return ctx().channel == kNoChannel ? nullptr
                                       : channels_.find(ctx().channel);
  }

  CallContext& context_;
  ChannelTable& channels_;
  CallScratch& scratch_;
  StartEditor startEditor_;
  StartUpload startUpload_;
};

// A module's start-up failure, reported through the module calls.
std::function<void(const std::string&)> startupFailure(ModuleCalls& calls) {
  // The function holds a reference to the module calls, which must outlive every service it is
  // given to.
  return [&calls](const std::string& why) { calls.startupFailure(why); };
}

std::function<ChannelModule*(ChannelState&, int)> channelModule(
    ModuleCalls& calls) {
  // Looks the entry up anew on each use, so the families keep no pointers to entries that could go
  // stale.
  return [&calls](ChannelState& ch, int module) {
    return calls.channelModule(ch, module);
  };
}

// The one object that modules reach through the interface. Its methods are plain forwards, so a
// change in behaviour belongs in the family class and a new service needs both.
class HostServicesImpl final : public host::HostServices {
 public:
  // The parts are needed only while this runs: the families keep references to the objects behind
  // them, and the functions below capture the program host itself and not p.
  explicit HostServicesImpl(const ServiceParts& p)
      : failures_(p.calls.context),
        dataFiles_(p.paths, p.calls.openFiles, p.commits, p.recordsRemoved,
                   failures_, startupFailure(p.calls)),
        client_(p.calls.context, p.calls.scratch, p.paths, p.settings,
                p.commits),
        mail_(p.mail, p.callers.blocks, p.calls.modules, p.calls.context,
              p.settings.maxMailText),
        messages_(p.paths, p.calls.openFiles, p.calls.modules, p.calls.context,
                  p.calls.scratch, startupFailure(p.calls)),
        memory_(p.callers.blocks, p.callers.channels, p.callers.sessions,
                p.calls.context, p.settings.maxBlockBytes, p.fatal),
        texts_(p.calls.scratch.ring),
        files_(p.paths, p.commits, p.filesRemoved),
        accounts_(p.accounts, p.calls.context, userRecordOf),
        status_(p.calls.context, p.callers.channels, p.callers.sessions,
                p.audit, channelModule(p.calls), p.postStatus),
        registration_(p.paths, p.calls.modules, p.callers.channels,
                      p.calls.context, p.calls.scratch.ring,
                      p.settings.maxBlockBytes, channelModule(p.calls),
                      startupFailure(p.calls)),
        channelUser_(p.calls.context, p.callers.channels, p.callers.sessions,
                     p.calls.modules, channelModule(p.calls), userRecordOf),
        terminal_(
            p.calls.context, p.callers.channels, p.calls.openFiles,
            p.calls.scratch,
            [&programs = p.programs](ChannelId target, std::string bytes) {
              // Delivery goes through the program host, which finds the target by its number. The
              // bytes are moved, as the queue has already given them up.
              programs.deliver(target, std::move(bytes));
            }),
        form_(p.calls.context, p.callers.channels, p.calls.modules,
              p.calls.scratch, p.settings.maxMailText,
              [&programs = p.programs](host::FieldCheckRoutine check,
                                       host::FormDoneRoutine done) {
                // The namespace keeps this from naming the method startForm of this class, which
                // would lead straight back here. startUpload below needs it for the same reason;
                // startEditor does not, as no method has that name.
                bbs::startForm(programs, check, done);
              }),
        editorUpload_(
            p.calls.context, p.callers.channels, p.calls.scratch,
            [&programs = p.programs](
                size_t maxText, char* text, size_t maxTopic, char* topic,
                host::EditorDoneRoutine done, int16_t mode) {
              startEditor(programs, maxText, text, maxTopic, topic, done, mode);
            },
            [&programs = p.programs](host::UploadEventRoutine event) {
              bbs::startUpload(programs, event);
            }) {}

  // --- Registration (RegistrationServices) ---
  int16_t registerModule(const host::ModuleDescriptor& descriptor) override {
    return registration_.registerModule(descriptor);
  }
  void registerClientApp(const host::ClientAppDescriptor& descriptor) override {
    registration_.registerClientApp(descriptor);
  }
  void registerSessionCallback(host::SessionRoutine routine) override {
    registration_.registerSessionCallback(routine);
  }
  void declareChannelArea(size_t bytes) override {
    registration_.declareChannelArea(bytes);
  }
  void declareCallbackArea(size_t bytes) override {
    registration_.declareCallbackArea(bytes);
  }
  const char* moduleDescription(const char* definitionFile) override {
    return registration_.moduleDescription(definitionFile);
  }
  int makeDirectory(const char* path) override {
    return registration_.makeDirectory(path);
  }
  // The host keeps no track of start-up steps, so a module may call this as often as it likes.
  void startupStep(int16_t) override {}

  // --- Channel and user (ChannelUserServices) ---
  host::ChannelRecord& channelUser() override {
    return channelUser_.channelUser();
  }
  int16_t channelNumber() override { return channelUser_.channelNumber(); }
  void* channelArea() override { return channelUser_.channelArea(); }
  void* callbackAreaPtr() override { return channelUser_.callbackAreaPtr(); }
  const host::UserAccount& userAccount() override {
    return channelUser_.userAccount();
  }
  int userHasKey(const char* key) override {
    return channelUser_.userHasKey(key);
  }

  // --- Status and audit (StatusServices) ---
  int16_t currentStatus() override { return status_.currentStatus(); }

  void injectStatus(int16_t channelId, int16_t status) override {
    status_.injectStatus(channelId, status);
  }

  // A virtual channel has no menu to return to; a terminal service reacts
  // to a channel's state itself, so the host's own handling takes no step.
  void defaultStatusHandler() override {}

  // The argument is dropped: the session to end is the one in the context, and a module cannot
  // name another.
  void callbackDone(const char*) override { status_.callbackDone(); }

  // Takes a va_list because an argument list written with an ellipsis cannot be passed on to
  // another function.
  void auditEntryV(const char* summary, const char* detailFormat,
                   va_list args) override {
    status_.auditEntryV(summary, detailFormat, args);
  }

  // --- Message file (MessageFileServices) ---
  host::MessageFileHandle openMessageFile(const char* name) override {
    return messages_.openMessageFile(name);
  }
  void selectMessageFile(host::MessageFileHandle file) override {
    messages_.selectMessageFile(file);
  }
  void restoreMessageFile() override { messages_.restoreMessageFile(); }
  const char* textOption(int16_t number) override {
    return messages_.textOption(number);
  }
  int16_t numberOption(int16_t number, int16_t min, int16_t max) override {
    return messages_.numberOption(number, min, max);
  }
  int16_t choiceOption(int16_t number, const char* const* choices,
                       int16_t count) override {
    return messages_.choiceOption(number, choices, count);
  }
  int16_t yesNoOption(int16_t number) override {
    return messages_.yesNoOption(number);
  }
  const char* messageText(int16_t number) override {
    return messages_.messageText(number);
  }

  // --- Terminal I/O (TerminalServices) ---
  void formatPromptTexts(int16_t number, int16_t count,
                         const char* const* texts) override {
    terminal_.formatPromptTexts(number, count, texts);
  }
  void sendPrompt(int16_t channelId) override {
    terminal_.sendPrompt(channelId);
  }
  void clearOutput() override { terminal_.clearOutput(); }
  void beginCommandParse() override { terminal_.beginCommandParse(); }
  char nextCommandChar() override { return terminal_.nextCommandChar(); }
  const char* nextCommandWord() override { return terminal_.nextCommandWord(); }
  const char* restOfInput() override { return terminal_.restOfInput(); }
  int commandsDone() override { return terminal_.commandsDone(); }

  // --- Keyed data files (DataFileServices) ---
  host::DataFileHandle openDataFile(const char* name,
                                    int maxRecordLength) override {
    return dataFiles_.openDataFile(name, maxRecordLength);
  }
  void closeDataFile(host::DataFileHandle file) override {
    dataFiles_.closeDataFile(file);
  }
  void selectDataFile(host::DataFileHandle file) override {
    dataFiles_.selectDataFile(file);
  }
  void restoreDataFile() override { dataFiles_.restoreDataFile(); }
  int readByKey(void* dest, size_t capacity, const void* keyValue,
                int16_t keyNumber, int16_t operation) override {
    return dataFiles_.readByKey(dest, capacity, keyValue, keyNumber, operation);
  }
  int keyExists(const void* keyValue, int16_t keyNumber,
                int16_t operation) override {
    return dataFiles_.keyExists(keyValue, keyNumber, operation);
  }
  int insertRecord(const void* record, int length) override {
    return dataFiles_.insertRecord(record, length);
  }
  int updateRecord(const void* record, int length) override {
    return dataFiles_.updateRecord(record, length);
  }
  int deleteRecord() override { return dataFiles_.deleteRecord(); }
  host::DataFileHandle userDatabase() override {
    return dataFiles_.userDatabase();
  }

  // --- Texts, dates, memory (TextServices, MemoryServices, FileServices) ---
  void* allocBlock(size_t size, const char* purpose) override {
    return memory_.allocBlock(size, purpose);
  }
  void freeBlock(void* block) override { memory_.freeBlock(block); }
  void fillBlock(void* block, size_t size, uint8_t value) override {
    memory_.fillBlock(block, size, value);
  }
  const char* formatTextV(const char* format, va_list args) override {
    return texts_.formatTextV(format, args);
  }
  int formatIntoV(char* dest, size_t capacity, const char* format,
                  va_list args) override {
    return texts_.formatIntoV(dest, capacity, format, args);
  }
  const char* longToText(int32_t value) override {
    return texts_.longToText(value);
  }
  int sameText(const char* a, const char* b) override {
    return texts_.sameText(a, b);
  }
  char* upperCase(char* text) override { return texts_.upperCase(text); }
  char* copyBounded(char* dest, const char* source, size_t capacity) override {
    return texts_.copyBounded(dest, source, capacity);
  }
  const char* fileNamePart(const char* path) override {
    return texts_.fileNamePart(path);
  }
  uint16_t today() override { return texts_.today(); }
  uint16_t timeNow() override { return texts_.timeNow(); }
  int32_t dateToDayCount(uint16_t date) override {
    return texts_.dateToDayCount(date);
  }
  uint16_t dayCountToDate(int32_t count) override {
    return texts_.dayCountToDate(count);
  }
  const char* dateText(uint16_t date) override { return texts_.dateText(date); }
  int fileExists(const char* path) override { return files_.fileExists(path); }
  int removeFile(const char* path) override { return files_.removeFile(path); }
  int renameFile(const char* from, const char* to) override {
    return files_.renameFile(from, to);
  }

  // --- Mail engine (MailServices) ---
  size_t maxMailText() override { return mail_.maxMailText(); }
  void mailPrepare(void* engineBuffer) override {
    mail_.mailPrepare(engineBuffer);
  }
  int mailSend(void* engineBuffer, const host::MailHeader& header,
               const char* body, const char* attachmentPath) override {
    return mail_.mailSend(engineBuffer, header, body, attachmentPath);
  }
  void prepareAttachmentName(char* field) override {
    mail_.prepareAttachmentName(field);
  }

  // --- Form engine (FormServices) ---
  int16_t prepareForm(int16_t screenMessage, const char* fieldTemplate,
                      int16_t mode) override {
    return form_.prepareForm(screenMessage, fieldTemplate, mode);
  }
  void setFormAnswers(void* formArea, int16_t areaSize,
                      const char* answers) override {
    form_.setFormAnswers(formArea, areaSize, answers);
  }
  void setFormTitle(const char* title) override { form_.setFormTitle(title); }
  void setFormScreen(const char* screen) override {
    form_.setFormScreen(screen);
  }
  void startForm(host::FieldCheckRoutine check,
                 host::FormDoneRoutine done) override {
    form_.startForm(check, done);
  }
  void formAnswer(int16_t field, char* dest, size_t capacity) override {
    form_.formAnswer(field, dest, capacity);
  }
  char* formErrorText() override { return form_.formErrorText(); }
  int16_t defaultFieldCheck(int16_t field, const char* answer) override {
    return form_.defaultFieldCheck(field, answer);
  }
  char* workBuffer() override { return form_.workBuffer(); }

  // --- Text editor and upload (EditorUploadServices) ---
  void startTextEditor(size_t maxText, char* text, size_t maxTopic, char* topic,
                       host::EditorDoneRoutine done, int16_t mode) override {
    editorUpload_.startTextEditor(maxText, text, maxTopic, topic, done, mode);
  }
  void startUpload(const char* path, const char* rest,
                   host::UploadEventRoutine event) override {
    editorUpload_.startUpload(path, rest, event);
  }
  const char* transferFileName() override {
    return editorUpload_.transferFileName();
  }
  char* transferFilePath() override { return editorUpload_.transferFilePath(); }

  // --- Client/server channel (ClientServices) ---
  int clientAccessCheck(const char* p0) override {
    return client_.clientAccessCheck(p0);
  }
  const char* requestText(const host::ClientRequest* request) override {
    return client_.requestText(request);
  }
  int isCommand(const char* name, const char* text, int16_t flag) override {
    return client_.isCommand(name, text, flag);
  }
  const char* commandParameter(const char* text, int16_t position,
                               const char* separators) override {
    return client_.commandParameter(text, position, separators);
  }
  int16_t commandWordCount(const char* text, const char* separators) override {
    return client_.commandWordCount(text, separators);
  }
  const char* requestField(const host::FieldList* fields,
                           int16_t position) override {
    return client_.requestField(fields, position);
  }
  int32_t requestFieldCount(const host::FieldList* fields) override {
    return client_.requestFieldCount(fields);
  }
  int replyText(const host::ClientRequest* request, int32_t length,
                const char* text) override {
    return client_.replyText(request, length, text);
  }
  int replyStatus(int16_t status, int32_t length, const void* data) override {
    return client_.replyStatus(status, length, data);
  }
  int rejectRequest() override { return client_.rejectRequest(); }
  void acceptUpload(const char* path) override { client_.acceptUpload(path); }
  int transferOutcome() override { return client_.transferOutcome(); }
  host::ClientSession& clientSession() override {
    return client_.clientSession();
  }

  int mailSource(void* engineBuffer, const char* moduleTag,
                 int32_t sourceId) override {
    return mail_.mailSource(engineBuffer, moduleTag, sourceId);
  }

  // --- Accounts walk (AccountWalkServices) ---
  int32_t walkAccounts(const char* after, int32_t limit,
                       host::AccountVisitRoutine visit, void* context,
                       char* last, size_t capacity) override {
    return accounts_.walkAccounts(after, limit, visit, context, last, capacity);
  }

  int visitAccount(const char* userId, host::AccountVisitRoutine visit,
                   void* context) override {
    return accounts_.visitAccount(userId, visit, context);
  }

  int mailSourceCounts(int32_t sourceId,
                       host::MailSourceCounts* counts) override {
    return mail_.mailSourceCounts(sourceId, counts);
  }

 private:
  // Must stay ahead of dataFiles_, which is given a reference to it. Members are built in the
  // order they are declared here, whatever the order in the constructor's list.
  RoutineStoreFailures failures_;
  DataFileServices dataFiles_;
  ClientServices client_;
  MailServices mail_;
  MessageFileServices messages_;
  MemoryServices memory_;
  TextServices texts_;
  FileServices files_;
  AccountWalkServices accounts_;
  StatusServices status_;
  RegistrationServices registration_;
  ChannelUserServices channelUser_;
  TerminalServices terminal_;
  FormServices form_;
  EditorUploadServices editorUpload_;
};

}  // namespace

// HostServicesImpl is local to these definitions, so this is how the host gets one, knowing it by
// its interface alone. The objects behind parts have to outlive the result, which keeps references
// to them.
std::unique_ptr<host::HostServices> makeHostServices(
    const ServiceParts& parts) {
  return std::make_unique<HostServicesImpl>(parts);
}

}  // namespace bbs
