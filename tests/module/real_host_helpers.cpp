/*
 * Runs the module under test inside a real host and lets a test drive and watch it. RecordingHost
 * keeps the routines the module registers and gives the host wrappers of them, which count, record
 * or replace a call before it goes on. Those routines take no context argument, so they find the
 * recorder through one file-level pointer. ModuleHost prepares the root, opens the host, installs
 * the wrappers and only then starts the modules; at the end the host shuts down before the
 * wrappers go.
 */
#include "module/real_host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "torvsh.h"

namespace torvstest {
namespace {

// The routines the module registered; the host gets the same ones, but its
// input routine runs a test's function instead while one is set.
host::ModuleDescriptor moduleRoutines{};
// Not owned: it points at the caller's function only while onChannel delivers its input, and is
// null otherwise.
const std::function<void()>* probe = nullptr;

host::SessionRoutine moduleSession = nullptr;
// Set when the module registers its routines and cleared by ~ModuleHost, so only the latest
// recorder gets the counts.
RecordingHost* recording = nullptr;

// Counts before the module's routine runs. Status 240 also has a counter of its own, the one
// deliverStatus waits on.
void countedStatus() {
  if (recording != nullptr) {
    ++recording->statusCalls;
    if (recording->target().currentStatus() == 240) ++recording->stepEvents;
  }
  moduleRoutines.statusRoutine();
}

int16_t countedLogon() {
  const int16_t result = moduleRoutines.logonRoutine();
  if (recording != nullptr) recording->lastLogon = result;
  return result;
}

int16_t inputOrProbe() {
  if (probe != nullptr) {
    (*probe)();
    return 1;
  }
  return moduleRoutines.inputRoutine();
}

}  // namespace

// The session routine the host calls: the module's, with the test's hook
// before it and the area kept after it.
void sessionStep() {
  // Once ~ModuleHost has cleared the recorder, a step goes straight to the module.
  RecordingHost* r = recording;
  if (r == nullptr) return moduleSession();
  auto* area = static_cast<uint8_t*>(r->target().callbackAreaPtr());
  if (r->beforeNextStep) {
    // Moved out and cleared before the call, so the hook runs for one step only and may itself set
    // a hook for the next.
    auto hook = std::move(r->beforeNextStep);
    r->beforeNextStep = nullptr;
    hook(area, r->callbackAreaSize);
  }
  ++r->sessionSteps;
  moduleSession();
  // The copy lets a test read the area as the module left it; without an area the previous copy
  // stays.
  if (area != nullptr) {
    r->lastSessionArea.assign(area, area + r->callbackAreaSize);
  }
}

int RecordingHost::count(const std::string& operation) const {
  return static_cast<int>(
      std::count(callLog.begin(), callLog.end(), operation));
}

// Keeps its own stack of selections: with A current, selecting B pushes A, and the matching
// restore makes A current again.
void RecordingHost::selectDataFile(host::DataFileHandle file) {
  selections_.push_back(current_);
  current_ = file;
  HostWrapper::selectDataFile(file);
}

void RecordingHost::restoreDataFile() {
  if (selections_.empty()) {
    // Noted instead of failed here, so a test can check the list at its end; the call still goes
    // on to the host.
    misuse.emplace_back("restoreDataFile without a selection");
  } else {
    current_ = selections_.back();
    selections_.pop_back();
  }
  HostWrapper::restoreDataFile();
}

// Keeps the descriptor as the module gave it and registers a changed copy. Both file-level
// variables are set before the host gets that copy, so the wrappers find them from the first call
// on.
int16_t RecordingHost::registerModule(const host::ModuleDescriptor& d) {
  moduleRoutines = d;
  host::ModuleDescriptor registered = d;
  recording = this;
  // A routine the module left null stays null, so no wrapper ends up calling a null pointer.
  if (d.inputRoutine != nullptr) registered.inputRoutine = inputOrProbe;
  if (d.statusRoutine != nullptr) registered.statusRoutine = countedStatus;
  if (d.logonRoutine != nullptr) registered.logonRoutine = countedLogon;
  return HostWrapper::registerModule(registered);
}

// The host is asked even when the test has set a date; its answer is then dropped.
uint16_t RecordingHost::today() {
  const uint16_t now = HostWrapper::today();
  return fixedToday.value_or(now);
}

uint16_t RecordingHost::timeNow() {
  const uint16_t now = HostWrapper::timeNow();
  return fixedTime.value_or(now);
}

// Files the size under the block's address; freeBlock removes the entry, so what remains is what
// the module still holds.
void* RecordingHost::allocBlock(size_t size, const char* purpose) {
  void* block = HostWrapper::allocBlock(size, purpose);
  blocks_[block] = size;
  return block;
}

void RecordingHost::freeBlock(void* block) {
  // Freeing null is no misuse. A second free of the same block is, because the first one erased
  // its entry.
  if (block != nullptr && blocks_.erase(block) == 0) {
    misuse.emplace_back("freeBlock of a block not held");
  }
  HostWrapper::freeBlock(block);
}

// A null routine is passed on as null, so the host does not get a sessionStep with nothing behind
// it.
void RecordingHost::registerSessionCallback(host::SessionRoutine routine) {
  moduleSession = routine;
  recording = this;
  HostWrapper::registerSessionCallback(routine != nullptr ? sessionStep
                                                          : nullptr);
}

// sessionStep copies this many bytes of the area after each step.
void RecordingHost::declareCallbackArea(size_t bytes) {
  callbackAreaSize = bytes;
  HostWrapper::declareCallbackArea(bytes);
}

void RecordingHost::callbackDone(const char* text) {
  // A std::string cannot be built from null, so null is recorded as an empty text while the host
  // gets the pointer unchanged.
  doneTexts.emplace_back(text != nullptr ? text : "");
  HostWrapper::callbackDone(text);
}

void RecordingHost::injectStatus(int16_t channel, int16_t status) {
  injected.emplace_back(channel, status);
  HostWrapper::injectStatus(channel, status);
}

host::DataFileHandle RecordingHost::userDatabase() {
  users_ = HostWrapper::userDatabase();
  return users_;
}

}  // namespace torvstest

// The proxy module's start-up routine lands here: the module's exported
// start-up routine (RecordingHost::registerModule wraps its input routine).
extern "C" __attribute__((visibility("default"))) void torvstest_startModule() {
  _INIT__TORVSH();
}

namespace torvstest {

// hostLines land inside the [host] section, so they must be whole "key = value" lines, such as
// "max_mail_text = 4000\n".
void ModuleHost::configure(bbs::testing::TestRoot& root,
                           const std::string& hostLines) {
  bbs::testing::writeFile(
      root.root() / bbs::kConfigFileName,
      "[host]\nnightly_time = 03:00\n" + hostLines +
          "\n[module.TORVSH]\npath = " +
          (std::filesystem::path(TORVS_TEST_MODULE_DIR) / "module_proxy.so")
              .string() +
          "\ntag = TORVSH\n");
}

void ModuleHost::setMessage(bbs::testing::TestRoot& root, int number,
                            const std::string& text) {
  const std::filesystem::path path = root.root() / "TORVSH.MCV";
  std::string file = bbs::testing::readFile(path);
  // The newline in front and the space behind make the number match whole: entry 1 is not found in
  // "\n10 " or "\n21 ".
  const std::string head = "\n" + std::to_string(number) + " ";
  size_t at = file.find(head);
  ASSERT_NE(at, std::string::npos) << "no entry " << number;
  const size_t open = file.find('{', at);
  const size_t close = file.find('}', open);
  ASSERT_NE(close, std::string::npos);
  // Only the characters between the braces go: with braces at 10 and 15, the four from 11 on are
  // replaced.
  file.replace(open + 1, close - open - 1, text);
  bbs::testing::writeFile(path, file);
}

void ModuleHost::setDescription(bbs::testing::TestRoot& root,
                                const std::string& text) {
  const std::filesystem::path path = root.root() / "TORVSH.MDF";
  std::string file = bbs::testing::readFile(path);
  const std::string key = "Description:";
  const size_t at = file.find(key);
  ASSERT_NE(at, std::string::npos);
  const size_t end = file.find('\n', at);
  // Rewrites the line from the key to its end; an empty text leaves the bare key without a
  // trailing space.
  file.replace(at, end - at, key + (text.empty() ? "" : " " + text));
  bbs::testing::writeFile(path, file);
}

// prepare runs after the default configuration is written and before the host opens the root, so
// it can overwrite either the configuration or the module's files.
ModuleHost::ModuleHost(Wrap wrap, Prepare prepare) {
  configure(root_);
  if (prepare) prepare(root_);
  host_ = root_.open();
  if (!host_) return;
  recorder_ = std::make_unique<RecordingHost>(host_->services());
  if (wrap) wrapper_ = wrap(*recorder_);
  // Must come before startModules, since the module calls the host during its start-up. With a
  // wrapper, calls pass through it first, then the recorder, then the host.
  install_ = std::make_unique<ScopedTestHost>(
      wrapper_ ? static_cast<host::HostServices&>(*wrapper_) : *recorder_);
  bbs::Status status = host_->startModules();
  EXPECT_TRUE(status.isOk()) << status.message();
  started_ = status.isOk();
}

ModuleHost::~ModuleHost() {
  recording = nullptr;
  // The module's shut-down routine still reaches the host through the
  // wrappers, so they go after the host.
  shutdown();
  install_.reset();
}

// May be called again, as the destructor does after a test's own call: without a host it returns
// at once. The recorder stays readable.
void ModuleHost::shutdown() {
  if (!host_) return;
  bbs::Status status = host_->shutdown();
  EXPECT_TRUE(status.isOk()) << status.message();
  host_.reset();
}

bbs::SessionId ModuleHost::startSession(const bbs::Account& account) {
  bbs::SessionId session = host_->startCallbackSession(account, 0);
  EXPECT_NE(session, bbs::kNoSession);
  return session;
}

// Runs the host's work piece by piece until a session step has been counted, whichever session it
// belongs to. False means the work ran out first.
bool ModuleHost::step() {
  const int before = recorder_->sessionSteps;
  while (recorder_->sessionSteps == before) {
    if (!host_->runOne()) return false;
  }
  return true;
}

// The limit is tested before step(), so reaching it runs no further work.
int ModuleHost::runSession(bbs::SessionId session, int limit) {
  int steps = 0;
  while (host_->callbackSessionActive(session) && steps < limit && step()) {
    ++steps;
  }
  return steps;
}

// A negative count delivers until the host has no work left. The result is below count when work
// runs out early.
int ModuleHost::deliverStatus(int count) {
  int delivered = 0;
  while (count < 0 || delivered < count) {
    const int before = recorder_->stepEvents;
    while (recorder_->stepEvents == before) {
      if (!host_->runOne()) return delivered;
    }
    ++delivered;
  }
  return delivered;
}

int ModuleHost::logon(bbs::ChannelId channel) {
  // Preset so that a logon which never reaches the module's routine returns -1, not an earlier
  // result.
  recorder_->lastLogon = -1;
  bbs::Status status = host_->logon(channel);
  EXPECT_TRUE(status.isOk()) << status.message();
  return recorder_->lastLogon;
}

void ModuleHost::addUser(const bbs::Account& account) {
  bbs::testing::TestRoot::addUser(*host_, account);
}

std::vector<bbs::StoredMail> ModuleHost::mails(const std::string& userId) {
  EXPECT_TRUE(host_->commitWrites().isOk());
  auto mails = host_->mail().list(userId);
  EXPECT_TRUE(mails.isOk()) << mails.status().message();
  return mails ? mails.value() : std::vector<bbs::StoredMail>{};
}

std::vector<bbs::AuditRecord> ModuleHost::audit() {
  EXPECT_TRUE(host_->commitWrites().isOk());
  auto entries = host_->audit().list();
  EXPECT_TRUE(entries.isOk()) << entries.status().message();
  if (!entries) return {};
  std::vector<bbs::AuditRecord> records = entries.value();
  // Tests get the records in id order, whatever order the list came in.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return records;
}

bbs::ChannelId ModuleHost::operatorChannel() {
  if (operator_ == bbs::kNoChannel) {
    operator_ = channel(bbs::testing::TestRoot::account("SYSOP"));
  }
  return operator_;
}

void ModuleHost::run(const std::function<void()>& fn, bool untilIdle) {
  onChannel(operatorChannel(), fn, untilIdle);
}

std::filesystem::path ModuleHost::hostPath(const std::string& dosPath) {
  std::string relative = dosPath;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return root_.root() / relative;
}

void ModuleHost::writeFile(const std::string& dosPath,
                           const std::string& content) {
  bbs::testing::writeFile(hostPath(dosPath), content);
}

std::optional<std::string> ModuleHost::readFile(const std::string& dosPath) {
  const std::filesystem::path path = hostPath(dosPath);
  if (!std::filesystem::exists(path)) return std::nullopt;
  return bbs::testing::readFile(path);
}

void ModuleHost::put(host::DataFileHandle file, const void* record,
                     size_t length) {
  run(
      [&] {
        // Goes to the recorder's target, so the test's own insert stays out of the recorded
        // selections; select and restore are paired to leave the selection as it was.
        host::HostServices& h = recorder_->target();
        h.selectDataFile(file);
        EXPECT_EQ(h.insertRecord(record, static_cast<int>(length)), 1);
        h.restoreDataFile();
      },
      false);
}

bool ModuleHost::erase(host::DataFileHandle file, const void* keyValue) {
  bool erased = false;
  run(
      [&] {
        host::HostServices& h = recorder_->target();
        h.selectDataFile(file);
        std::vector<uint8_t> buffer(1 << 16);
        if (h.readByKey(buffer.data(), buffer.size(), keyValue, 0,
                        host::kReadEqual)) {
          // Deletes the record that readByKey has just found; with no match erased stays false.
          erased = h.deleteRecord() == 1;
        }
        h.restoreDataFile();
      },
      false);
  return erased;
}

host::DataFileHandle ModuleHost::userDatabase() {
  host::DataFileHandle handle = 0;
  run([&] { handle = recorder_->target().userDatabase(); }, false);
  return handle;
}

// Opens the file itself, not through the host, so it also works after shutdown. While the host
// lives, its pending writes are committed first.
std::optional<std::vector<uint8_t>> ModuleHost::stored(const std::string& file,
                                                       const void* keyValue) {
  if (host_) {
    EXPECT_TRUE(host_->commitWrites().isOk());
  }
  auto keyed = bbs::KeyedFile::open((root_.root() / file).string(), nullptr);
  EXPECT_TRUE(keyed.isOk()) << keyed.status().message();
  if (!keyed) return std::nullopt;
  auto found = keyed.value()->read(0, keyValue, bbs::KeyedFile::KeyOp::equal);
  EXPECT_TRUE(found.isOk()) << found.status().message();
  if (!found || !found.value()) return std::nullopt;
  return keyed.value()->current();
}

std::vector<std::vector<uint8_t>> ModuleHost::storedAll(
    const std::string& file) {
  if (host_) {
    EXPECT_TRUE(host_->commitWrites().isOk());
  }
  std::vector<std::vector<uint8_t>> records;
  auto keyed = bbs::KeyedFile::open((root_.root() / file).string(), nullptr);
  EXPECT_TRUE(keyed.isOk()) << keyed.status().message();
  if (!keyed) return records;
  auto found = keyed.value()->read(0, nullptr, bbs::KeyedFile::KeyOp::lowest);
  while (found.isOk() && found.value()) {
    const std::vector<uint8_t>& record = keyed.value()->current();
    records.push_back(record);
    std::vector<uint8_t> key;
    // Rebuilds key 0 from the record by joining its segments in order: segments of 4 and 2 bytes
    // give a 6-byte key. Reading the next greater key then moves the walk on.
    for (const bbs::KeySegment& segment : keyed.value()->keys()[0].segments) {
      key.insert(key.end(), record.begin() + segment.offset,
                 record.begin() + segment.offset + segment.length);
    }
    found = keyed.value()->read(0, key.data(), bbs::KeyedFile::KeyOp::greater);
  }
  EXPECT_TRUE(found.isOk()) << found.status().message();
  return records;
}

bbs::ChannelId ModuleHost::channel(const bbs::Account& account) {
  bbs::ChannelId channel = host_->openChannel(nullptr);
  EXPECT_NE(channel, bbs::kNoChannel);
  setUser(channel, account);
  EXPECT_TRUE(host_->enterModule(channel, 0));
  return channel;
}

void ModuleHost::setUser(bbs::ChannelId channel, const bbs::Account& account) {
  bbs::Status status = host_->setChannelUser(channel, account);
  EXPECT_TRUE(status.isOk()) << status.message();
}

// fn must run before input() returns, as its address is held only that long. The empty input
// serves just to make the host call the input routine.
void ModuleHost::onChannel(bbs::ChannelId channel,
                           const std::function<void()>& fn, bool untilIdle) {
  recorder_->resetSelections();
  probe = &fn;
  host_->input(channel, "");
  // Cleared before the idle run, so input handled there reaches the module again.
  probe = nullptr;
  if (untilIdle) host_->runUntilIdle();
}

}  // namespace torvstest
