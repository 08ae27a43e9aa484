// ModuleHost: the real host on a fresh temporary root, running the module
// whose code is linked into this test program.
//
// The root is laid out as `bbshost init` lays it out; its configuration
// loads module_proxy.so under the tag TORVSH, whose start-up routine runs
// this program's copy of the module's start-up, so the host calls the very
// routines a test can also call and inspect. Every call the module makes
// reaches the host through a RecordingHost, which names each call in its
// log and keeps the module's data-file selections as the module made them;
// it can also fix the clock the module reads.
//
// A test runs module code in a context the host serves: onChannel runs a
// function as a module routine of a channel (the channel's user current,
// the module's files its own), which is what a routine of the module
// called by the host sees. The host's own entry points drive the rest: a
// logon and its status events (deliverStatus), a callback session (step),
// the nightly run, the client routines. A test that needs the host to do
// what it does not do on its own (refuse a write, answer for the form
// engine) puts a HostWrapper of its own on top of the recorder (Wrap).
// Writes are committed before a test reads what is stored through the
// root's own files. One ModuleHost at a time (the module's state is the
// program's); single thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/runtime/host.h"
#include "host_runtime/root_fixture.h"
#include "support/host_wrapper.h"
#include "support/test_accessor.h"

namespace torvstest {

// A HostWrapper that names every call in callLog and keeps the data-file
// selections the module made, so that a test sees whether a routine
// restores what it found.
class RecordingHost : public HostWrapper {
 public:
  using HostWrapper::HostWrapper;

  // Names of the calls since the last clearCalls, in order.
  std::vector<std::string> callLog;
  bool recordCalls = true;
  void clearCalls() {
    callLog.clear();
    messageSelections.clear();
  }
  // Calls of one operation since the last clearCalls, by its name.
  int count(const std::string& operation) const;

  // Selections the module made and has not restored, and the data file it
  // selected last (0: none since the selections were reset).
  size_t dataSelectionDepth() const { return selections_.size(); }
  host::DataFileHandle currentDataFile() const { return current_; }
  void resetSelections() {
    selections_.clear();
    current_ = 0;
  }
  // The handle userDatabase() answered last (0: never asked).
  host::DataFileHandle userDatabaseHandle() const { return users_; }

  // Registers the module's routines, its input routine wrapped so that
  // ModuleHost::onChannel can run a test's function in its place, its
  // status routine and session routine so that the host's calls of them
  // are counted.
  int16_t registerModule(const host::ModuleDescriptor& d) override;
  void registerSessionCallback(host::SessionRoutine routine) override;
  void declareCallbackArea(size_t bytes) override;
  size_t callbackAreaSize = 0;  // as the module declared it
  // Calls of the session routine and of the status routine the host made
  // (stepEvents: those with status 240), and what the logon routine
  // answered the host last (-1: not called yet).
  int sessionSteps = 0;
  int statusCalls = 0;
  int stepEvents = 0;
  int lastLogon = -1;
  // Runs (once) at the start of the next session step, before the module's
  // routine, in the session's context: a test sets the area as a session
  // left it. The session area as the last step left it.
  std::function<void(uint8_t* area, size_t size)> beforeNextStep;
  std::vector<uint8_t> lastSessionArea;
  // The texts the module handed back with callbackDone, in order.
  std::vector<std::string> doneTexts;
  void callbackDone(const char* text) override;
  // Statuses the module injected, in order: (channel, status).
  std::vector<std::pair<int16_t, int16_t>> injected;
  void injectStatus(int16_t channel, int16_t status) override;
  void selectDataFile(host::DataFileHandle file) override;
  void restoreDataFile() override;
  // The message files the module selected, in order.
  std::vector<host::MessageFileHandle> messageSelections;
  void selectMessageFile(host::MessageFileHandle file) override {
    messageSelections.push_back(file);
    HostWrapper::selectMessageFile(file);
  }
  host::DataFileHandle userDatabase() override;

  // The host's clock as the module reads it, fixed for a test so that no
  // midnight falls between a test's dates and the module's; unset, the
  // host's own clock answers. The call reaches the host either way.
  std::optional<uint16_t> fixedToday, fixedTime;
  uint16_t today() override;
  uint16_t timeNow() override;

  // Blocks the module allocated and has not freed.
  size_t liveBlocks() const { return blocks_.size(); }
  // Size of a live block, or nothing when the module does not hold it.
  std::optional<size_t> blockSize(const void* block) const {
    auto found = blocks_.find(const_cast<void*>(block));
    if (found == blocks_.end()) return std::nullopt;
    return found->second;
  }
  void* allocBlock(size_t size, const char* purpose) override;
  void freeBlock(void* block) override;

  // Faults of the module seen on the way (a restore without a selection,
  // freeing a block it does not hold); a test expects it empty.
  std::vector<std::string> misuse;

 protected:
  void note(const char* operation) override {
    if (recordCalls) callLog.emplace_back(operation);
  }

 private:
  std::vector<host::DataFileHandle> selections_;
  host::DataFileHandle current_ = 0;
  host::DataFileHandle users_ = 0;
  std::map<void*, size_t> blocks_;
};

class ModuleHost {
 public:
  // wrap, when given, makes the wrapper the module's calls pass through
  // after the recorder (to inject faults on top of the real host); it is
  // built around the recorder and must live as long as this object.
  using Wrap = std::function<std::unique_ptr<HostWrapper>(RecordingHost&)>;
  // prepare, when given, changes the fresh root before the host opens it
  // (its configuration, the module's message or definition file).
  using Prepare = std::function<void(bbs::testing::TestRoot&)>;
  explicit ModuleHost(Wrap wrap = {}, Prepare prepare = {});

  // Writes the root's configuration: the module, and hostLines (such as
  // "max_mail_text = 4000\n") in its [host] section.
  static void configure(bbs::testing::TestRoot& root,
                        const std::string& hostLines = "");
  // Replaces the text between the braces of entry `number` of the root's
  // TORVSH.MCV, or the description line of its TORVSH.MDF.
  static void setMessage(bbs::testing::TestRoot& root, int number,
                         const std::string& text);
  static void setDescription(bbs::testing::TestRoot& root,
                             const std::string& text);
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  bbs::Host& host() { return *host_; }
  RecordingHost& calls() { return *recorder_; }
  HostWrapper* wrapper() { return wrapper_.get(); }
  bbs::testing::TestRoot& root() { return root_; }
  bool started() const { return started_; }

  // Runs the module's shut-down and stops the host (the destructor does it
  // otherwise); the recorder stays, so a test can check what was freed.
  void shutdown();

  // Runs fn as a module routine of a channel of the operator SYSOP (made
  // at the first use), as onChannel does; call answers fn's result.
  void run(const std::function<void()>& fn, bool untilIdle = true);
  template <typename Fn>
  auto call(Fn fn) {
    decltype(fn()) result{};
    run([&] { result = fn(); });
    return result;
  }
  template <typename Fn>
  auto call(Fn fn, bbs::ChannelId channel) {
    decltype(fn()) result{};
    onChannel(channel, [&] { result = fn(); });
    return result;
  }
  bbs::ChannelId operatorChannel();

  // Files under the root, named as the module names them
  // ("TORVSH\\DATA\\100.ATT"); readFile is empty when there is none.
  std::filesystem::path hostPath(const std::string& dosPath);
  void writeFile(const std::string& dosPath, const std::string& content);
  std::optional<std::string> readFile(const std::string& dosPath);

  // Stores a record in a data file of the module (torvsh::state().dataFile,
  // or the user database's handle) through the host's own services, in the
  // module's context; the recorder and the wrappers do not see it, and the
  // host runs nothing else meanwhile (a session or status event waits).
  void put(host::DataFileHandle file, const void* record, size_t length);
  // Deletes the record whose key 0 is keyValue from a data file of the
  // module, the same way; false when there was none.
  bool erase(host::DataFileHandle file, const void* keyValue);
  host::DataFileHandle userDatabase();

  // The stored record of a keyed file under the root ("TORVSH.DAT",
  // "USERS.DAT") whose key 0 is keyValue's, and every record in key order.
  std::optional<std::vector<uint8_t>> stored(const std::string& file,
                                             const void* keyValue);
  std::vector<std::vector<uint8_t>> storedAll(const std::string& file);

  // A callback session of the module for account; step() lets the host
  // make one call of its session routine (false when it made none), and
  // runSession() steps until the module handed the session back (at most
  // limit steps), answering the number of steps.
  bbs::SessionId startSession(const bbs::Account& account);
  bool step();
  int runSession(bbs::SessionId session, int limit = 1000);
  // Lets the host deliver count status events 240 to the module (fewer when
  // none is left; the other statuses queued between them are delivered as
  // they come); answers the 240s delivered. A negative count runs every
  // event there is.
  int deliverStatus(int count = -1);
  // The host's logon of the channel; what the module's logon routine
  // answered.
  int logon(bbs::ChannelId channel);

  // Adds an account to the host's store (mail reaches only known users).
  void addUser(const bbs::Account& account);
  // The mails in a user's mailbox, oldest first, and the audit trail.
  std::vector<bbs::StoredMail> mails(const std::string& userId);
  std::vector<bbs::AuditRecord> audit();

  // A channel whose user is account, in the module (a user the store does
  // not know: the host serves whoever the channel names).
  bbs::ChannelId channel(const bbs::Account& account);
  // Makes account the user of a channel from channel().
  void setUser(bbs::ChannelId channel, const bbs::Account& account);
  // Runs fn as a module routine of the channel, then (untilIdle) lets the
  // host finish what it started and commit. The recorder's selections are
  // reset first.
  void onChannel(bbs::ChannelId channel, const std::function<void()>& fn,
                 bool untilIdle = true);

 private:
  bbs::testing::TestRoot root_;
  std::unique_ptr<bbs::Host> host_;
  std::unique_ptr<RecordingHost> recorder_;
  std::unique_ptr<HostWrapper> wrapper_;
  std::unique_ptr<ScopedTestHost> install_;
  bool started_ = false;
  bbs::ChannelId operator_ = bbs::kNoChannel;
};

}  // namespace torvstest
