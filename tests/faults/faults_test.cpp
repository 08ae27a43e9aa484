// Every client command, a resend at the terminal, a logon delivery, a
// callback delivery and the nightly sweep, run against the real host on a fresh
// root while one host operation fails: for each kind of operation (keyed-file
// write, mail send, file rename, file removal) and every N up to the number of
// such operations the scenario makes, the Nth one fails. Afterwards no mailing
// is lost or duplicated, no mail is delivered twice, a failure is never
// answered as a success, and the store is consistent; a delivery or sweep
// run again without faults ends where a run without faults ends.
// The same scenarios run again with the faults below the store (StoreFaults,
// further down): SQLite's Nth write, sync or lock fails.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/runtime/root_lock.h"
#include "faults/fault_accessor.h"
#include "faults/fault_vfs.h"
#include "host_runtime/recorded_call.h"
#include "host_runtime/root_fixture.h"
#include "support/faulty_host.h"

namespace bbs::testing {
namespace {

using torvstest::FaultKind;
using torvstest::FaultyHost;

constexpr FaultKind kKinds[] = {FaultKind::keyedWrite, FaultKind::mailSend,
                                FaultKind::rename, FaultKind::remove};

// What a mailing shows of itself; creation stamps are left out, since a
// run without faults made at another moment stamps differently.
struct MailingView {
  int16_t active = 0;
  std::string topic, attachmentName, text;
  bool operator==(const MailingView&) const = default;
  friend void PrintTo(const MailingView& m, std::ostream* out) {
    *out << "{" << m.active << " " << m.topic << " " << m.attachmentName << "}";
  }
};

// Everything a user or operator could see of the root afterwards.
struct Snapshot {
  std::map<int32_t, MailingView> mailings;
  std::vector<std::string> keyMismatches;  // records stored under another key
  int32_t counter = -1;
  std::map<std::string, int32_t> marks;
  std::map<std::string, std::multiset<std::string>> mails;  // topics
  std::map<std::string, size_t> sentEntries;  // "Pelmora Sent" per user
  size_t notSentEntries = 0;                  // "Pelmora Not Sent"
  std::set<std::string> dataFiles;            // names in TORVSH/DATA
};

std::string integrityOf(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    result = "cannot open";
  } else {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

const char* const kUsers[] = {"SYSOP", "ALICE", "BOB"};

// A fresh root: TORVSH with six mailings (the counter at 105), the operator
// SYSOP and the callers ALICE (30, female) and BOB (40, male).
//   100 Alpha   live, for everyone
//   101 Beta    held, its attachment B.TXT announced but not yet uploaded
//   102 Gamma   live, attachment G.TXT (TORVSH/DATA/102.ATT)
//   103 Men     live, men only
//   104 Old     live, one day active since 2020 (expired), attachment
//   105 Delta   live, for everyone
class World {
 public:
  World() {
    root_.storeMailing({.id = 100, .topic = "Alpha"});
    root_.storeMailing(
        {.id = 101, .active = 0, .topic = "Beta", .attachmentName = "B.TXT"});
    root_.storeMailing(
        {.id = 102, .topic = "Gamma", .attachmentName = "G.TXT"});
    root_.storeMailing({.id = 103, .topic = "Men", .sex = 0});
    root_.storeMailing({.id = 104,
                        .topic = "Old",
                        .attachmentName = "O.TXT",
                        .days = 1,
                        .date = packDate(2020, 1, 1)});
    root_.storeMailing({.id = 105, .topic = "Delta"});
    writeFile(data() / "102.ATT", "gamma file");
    writeFile(data() / "104.ATT", "old file");
    storeCounter(105);
    host_ = root_.open();
    if (!host_) return;
    Status status = host_->startModules();
    EXPECT_TRUE(status.isOk()) << status.message();
    TestRoot::addUser(*host_, operator_);
    TestRoot::addUser(*host_, TestRoot::account("ALICE", 30, 'F'));
    TestRoot::addUser(*host_, TestRoot::account("BOB", 40, 'M'));
    faulty_ = std::make_unique<FaultyHost>(host_->services());
    // Looked up now: a scenario's faults are for the host, not the test.
    for (const char* user : kUsers) {
      auto account = host_->accounts().find(user);
      EXPECT_TRUE(account.isOk() && account->has_value()) << user;
      if (account && account->has_value()) {
        accounts_.emplace(user, account->value());
      }
    }
  }

  Host& host() { return *host_; }
  FaultyHost& faulty() { return *faulty_; }
  fs::path data() const { return root_.root() / "TORVSH" / "DATA"; }
  const Account& op() const { return operator_; }

  // Runs a client routine as the client/server service would; the answers.
  std::vector<std::string> client(
      const std::string& text, ClientRoutine routine = ClientRoutine::command,
      std::vector<std::string> fields = {}) {
    RecordedCall call(text, std::move(fields), &operator_);
    call.session() = session_;
    // The service sends the answers only once the writes they may report
    // are on disk, and never when their batch failed: it takes the ticket
    // as the first answer is given (a batch that fails later in the
    // routine stops writes, and a ticket taken after that covers nothing).
    std::optional<uint64_t> answerTicket;
    call.beforeAnswer = [&] {
      if (!answerTicket) answerTicket = host_->outputTicket();
    };
    host_->runClientRoutine(call, 0, routine);
    call.beforeAnswer = nullptr;
    const uint64_t ticket = answerTicket.value_or(host_->outputTicket());
    session_ = call.session();
    host_->runUntilIdle();
    (void)host_->commitWrites();
    uploads_ = call.uploads;
    if (ticket != 0 && host_->settled(ticket) != Host::Settled::durable) {
      return {"withheld"};
    }
    return call.replies;
  }

  // Ends the host as a stop would, runs between, and starts a host again
  // on the same root as `bbshost serve` starts: leftovers of unfinished
  // transfers first.
  void restart(const std::function<void()>& between = [] {}) {
    faulty_.reset();
    host_.reset();
    between();
    removeUnfinishedTransfers(root_.root());
    host_ = root_.open();
    ASSERT_TRUE(host_ != nullptr);
    Status status = host_->startModules();
    ASSERT_TRUE(status.isOk()) << status.message();
    faulty_ = std::make_unique<FaultyHost>(host_->services());
  }
  const std::vector<fs::path>& uploads() const { return uploads_; }

  // Lines typed by the operator in the module's terminal menu; what the
  // channel received.
  std::string terminal(const std::vector<std::string>& lines) {
    ChannelId channel = host_->openChannel(nullptr);
    EXPECT_TRUE(host_->setChannelUser(channel, operator_).isOk());
    EXPECT_TRUE(host_->enterModule(channel, 0));
    const size_t failuresBefore = host_->activity().writeFailures;
    for (const std::string& line : lines) host_->input(channel, line);
    host_->runUntilIdle();
    (void)host_->commitWrites();
    std::string output = host_->takeOutput(channel);
    // A terminal's output waits for the writes it reports and is dropped
    // when they fail; this channel has no transport to hold it.
    if (host_->activity().writeFailures != failuresBefore) output = "withheld";
    host_->closeChannel(channel);
    host_->runUntilIdle();
    return output;
  }

  void logon(const std::string& userId) {
    ChannelId channel = host_->openChannel(nullptr);
    ASSERT_TRUE(host_->setChannelUser(channel, accounts_.at(userId)).isOk());
    ASSERT_TRUE(host_->logon(channel).isOk());
    untilIdleCommittingEachStep();
    EXPECT_TRUE(host_->logonWorkDone(channel));
    host_->closeChannel(channel);
    host_->runUntilIdle();
  }

  void callback(const std::string& userId) {
    SessionId session = host_->startCallbackSession(accounts_.at(userId), 0);
    ASSERT_NE(session, kNoSession);
    untilIdleCommittingEachStep();
    EXPECT_FALSE(host_->callbackSessionActive(session));
  }

  // Each step of a delivery in a batch of its own, as a busy host's batch
  // timer may cut them: a failed batch is then followed by the module's
  // later steps, which build on what it was told of the lost one.
  void untilIdleCommittingEachStep() {
    while (host_->runOne()) (void)host_->commitWrites();
    host_->runUntilIdle();
  }

  Snapshot snapshot() {
    EXPECT_TRUE(host_->commitWrites().isOk());
    Snapshot s;
    auto file =
        KeyedFile::open((root_.root() / "TORVSH.DAT").string(), nullptr);
    EXPECT_TRUE(file.isOk());
    int32_t after = INT32_MIN;
    while (file) {
      auto found = file.value()->read(0, &after, KeyedFile::KeyOp::greater);
      if (!found || !found.value()) break;
      torvsh::MailingRecord record{};
      const auto& bytes = file.value()->current();
      std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
      int32_t key = 0;
      std::memcpy(&key, bytes.data() + 2, 4);
      if (key != record.mailingId) {
        s.keyMismatches.push_back(std::to_string(key));
      }
      after = key;
      s.mailings[key] = {record.active, record.topic, record.attachmentName,
                         std::string(record.text, strnlen(record.text, 15000))};
    }
    s.counter = root_.storedMark(torvsh::kCounterUser);
    for (const char* user : kUsers) {
      s.marks[user] = root_.storedMark(user);
      auto mails = host_->mail().list(user);
      EXPECT_TRUE(mails.isOk());
      if (mails) {
        for (const StoredMail& m : mails.value()) s.mails[user].insert(m.topic);
      }
    }
    auto audit = host_->audit().list();
    EXPECT_TRUE(audit.isOk());
    if (audit) {
      for (const AuditRecord& r : audit.value()) {
        if (r.summary == "Pelmora Not Sent") ++s.notSentEntries;
        if (r.summary != "Pelmora Sent") continue;
        for (const char* user : kUsers) {
          if (r.detail.starts_with(std::string("User-ID: ") + user + " ")) {
            ++s.sentEntries[user];
          }
        }
      }
    }
    for (const auto& entry : fs::directory_iterator(data())) {
      s.dataFiles.insert(entry.path().filename().string());
    }
    for (const char* db :
         {"TORVSH.DAT", kUserDatabaseName, kHostDatabaseName}) {
      EXPECT_EQ(integrityOf(root_.root() / db), "ok") << db;
    }
    return s;
  }

 private:
  void storeCounter(int32_t lastId) {
    auto file =
        KeyedFile::open((root_.root() / kUserDatabaseName).string(), nullptr);
    ASSERT_TRUE(file.isOk()) << file.status().message();
    torvsh::UserMark mark{};
    std::strcpy(mark.userId, torvsh::kCounterUser);
    std::strcpy(mark.moduleTag, torvsh::kModuleTag);
    mark.lastId = lastId;
    ASSERT_TRUE(file.value()->insert(&mark, sizeof mark).isOk());
  }

  TestRoot root_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<FaultyHost> faulty_;
  Account operator_ = TestRoot::account("SYSOP", 40, 'M', "USER", {"SYSOP"});
  host::ClientSession session_{};
  std::vector<fs::path> uploads_;
  std::map<std::string, Account> accounts_;
};

// One scenario: what it does (under the injector) and, when it answers a
// client, the answers that report success.
struct Scenario {
  const char* name;
  std::function<std::vector<std::string>(World&)> run;
  // The answers of a run without faults must be these; a faulted run that
  // gives them must leave the same mailings as that run.
  std::vector<std::string> success;
  // Run again without faults after a faulted run (deliveries, the sweep):
  // the end must be the end of a run without faults.
  bool repeat = false;
};

std::vector<std::string> addFields(const std::string& topic,
                                   const std::string& hold,
                                   const std::string& attachment) {
  return {"SYSOP",
          topic,
          "ALL",
          "",
          "",
          " 0",
          " 0",
          " 2",
          "NO",
          " 0",
          hold,
          attachment,
          "Text of " + topic};
}

std::string idBytes(int32_t id) {
  return std::string(reinterpret_cast<const char*>(&id), 4);
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"list", [](World& w) { return w.client("sa:torvsh_list"); }, {}},
      {"get", [](World& w) { return w.client("sa:torvsh_get 102"); }, {}},
      {"defaults",
       [](World& w) { return w.client("sa(c=p):torvsh_defaults"); },
       {}},
      {"add a new mailing",
       [](World& w) {
         return w.client("sa:torvsh_add -1", ClientRoutine::fieldCommand,
                         addFields("Epsilon", "NO", " "));
       },
       {"status 1:" + idBytes(106)}},
      {"add a new held mailing that announces a file",
       [](World& w) {
         return w.client("sa:torvsh_add -1", ClientRoutine::fieldCommand,
                         addFields("Zeta", "YES", "C:\\Z.TXT"));
       },
       {"status 1:" + idBytes(106)}},
      {"add over a stored mailing",
       [](World& w) {
         return w.client("sa:torvsh_add 100", ClientRoutine::fieldCommand,
                         addFields("Alpha again", "NO", " "));
       },
       {"status 1:" + idBytes(100)}},
      {"del holds a live mailing",
       [](World& w) { return w.client("sa:torvsh_del 100"); },
       {"text:NO"}},
      {"truedel of a mailing with its file",
       [](World& w) { return w.client("sa:torvsh_truedel 102"); },
       {"text:OK"}},
      {"truedel of a mailing that is not stored",
       [](World& w) { return w.client("sa:torvsh_truedel 999"); },
       {"text:YES"}},
      {"addfile and the end of the upload",
       [](World& w) {
         auto answers =
             w.client("saf:torvsh_addfile 101", ClientRoutine::fieldCommand);
         if (w.uploads().size() != 1) return answers;
         writeFile(w.uploads().front(), "beta file");
         auto done = w.client("", ClientRoutine::uploadDone);
         answers.insert(answers.end(), done.begin(), done.end());
         return answers;
       },
       {std::string("status 1:OK") + '\0'}},
      {"resend at the terminal",
       [](World& w) {
         const std::string out = w.terminal({"", "R", "102", "R"});
         if (out.find("has been filed again") != std::string::npos) {
           return std::vector<std::string>{"filed again"};
         }
         if (out.find("could not be filed again") != std::string::npos) {
           return std::vector<std::string>{"not filed again"};
         }
         if (out == "withheld") return std::vector<std::string>{"withheld"};
         return std::vector<std::string>{"no answer"};
       },
       {"filed again"}},
      {"logon delivery",
       [](World& w) {
         w.logon("ALICE");
         return std::vector<std::string>{};
       },
       {},
       true},
      {"callback delivery",
       [](World& w) {
         w.callback("BOB");
         return std::vector<std::string>{};
       },
       {},
       true},
      {"nightly sweep",
       [](World& w) {
         w.host().runNightly();
         w.host().runUntilIdle();
         return std::vector<std::string>{};
       },
       {},
       true},
  };
  return all;
}

// Checks that hold after every run, faulted or not.
void expectConsistent(const Snapshot& s, const Snapshot& before,
                      size_t removalsFailed) {
  EXPECT_TRUE(s.keyMismatches.empty());
  std::set<std::string> topics;
  for (const auto& [id, m] : s.mailings) {
    EXPECT_TRUE(topics.insert(m.topic).second) << "mailing twice: " << m.topic;
    EXPECT_LE(id, s.counter) << "a mailing above the identifier counter";
  }
  for (const std::string& name : s.dataFiles) {
    const int32_t id = std::atoi(name.c_str());
    EXPECT_EQ(name, std::to_string(id) + ".ATT") << "a stray file: " << name;
    if (s.mailings.count(id) != 0) continue;
    // Only a refused removal may leave the file of a mailing that is gone,
    // and it can never be handed to a later mailing (the counter is past).
    EXPECT_TRUE(removalsFailed > 0 && before.dataFiles.count(name) != 0)
        << "an attachment without its mailing: " << name;
    EXPECT_LE(id, s.counter) << name;
  }
  for (const auto& [user, topicsOfUser] : s.mails) {
    for (const std::string& t : topicsOfUser) {
      EXPECT_EQ(topicsOfUser.count(t), 1u) << user << " got twice: " << t;
    }
    auto sent = s.sentEntries.find(user);
    EXPECT_EQ(sent == s.sentEntries.end() ? 0u : sent->second,
              topicsOfUser.size())
        << user << ": one audit entry per delivered mail";
  }
}

// A user's mark never passes a mailing the user should have had and lacks.
void expectMarksBehindDeliveries(const Snapshot& s, const Snapshot& reference) {
  for (const auto& [user, mark] : s.marks) {
    auto want = reference.mails.find(user);
    if (want == reference.mails.end()) continue;
    for (const auto& [id, m] : reference.mailings) {
      if (id > mark || want->second.count(m.topic) == 0) continue;
      auto got = s.mails.find(user);
      EXPECT_TRUE(got != s.mails.end() && got->second.count(m.topic) == 1)
          << user << "'s mark " << mark << " passed undelivered " << m.topic;
    }
  }
}

std::string describe(const std::vector<std::string>& answers) {
  std::ostringstream out;
  for (const std::string& a : answers) out << "[" << a.substr(0, 40) << "]";
  return out.str();
}

class Faults : public ::testing::TestWithParam<size_t> {};

TEST_P(Faults, NothingLostDuplicatedOrMisreported) {
  const Scenario& scenario = scenarios()[GetParam()];
  SCOPED_TRACE(scenario.name);

  // The run without faults: its answers, its end, its fault points.
  Snapshot reference;
  std::vector<std::string> referenceAnswers;
  size_t points[torvstest::kFaultKinds] = {};
  {
    World w;
    const Snapshot before = w.snapshot();
    {
      faulttest::InjectedHost injected(w.faulty());
      referenceAnswers = scenario.run(w);
    }
    reference = w.snapshot();
    for (FaultKind kind : kKinds) {
      points[static_cast<size_t>(kind)] = w.faulty().count(kind);
    }
    if (!scenario.success.empty()) {
      EXPECT_EQ(referenceAnswers, scenario.success);
    }
    expectConsistent(reference, before, 0);
  }

  for (FaultKind kind : kKinds) {
    for (bool persistent : {false, true}) {
      for (size_t n = 1; n <= points[static_cast<size_t>(kind)]; ++n) {
        SCOPED_TRACE(std::string(faultKindName(kind)) + " number " +
                     std::to_string(n) + (persistent ? " and later" : ""));
        World w;
        const Snapshot before = w.snapshot();
        std::vector<std::string> answers;
        w.faulty().arm(kind, n, persistent);
        {
          faulttest::InjectedHost injected(w.faulty());
          answers = scenario.run(w);
        }
        w.faulty().disarm();
        ASSERT_GT(w.faulty().failures(kind), 0u);
        const Snapshot after = w.snapshot();
        const size_t removalsFailed = w.faulty().failures(FaultKind::remove);
        expectConsistent(after, before, removalsFailed);
        expectMarksBehindDeliveries(after, reference);
        // An engine that stops taking mails ends the delivery, which says
        // so in the audit trail; one refusal is only offered again.
        EXPECT_EQ(after.notSentEntries,
                  persistent && kind == FaultKind::mailSend ? 1u : 0u);

        if (!scenario.success.empty()) {
          if (answers == scenario.success) {
            // Answered as a success: it is one.
            EXPECT_EQ(after.mailings, reference.mailings) << describe(answers);
          } else {
            // Answered otherwise: no mailing changed.
            EXPECT_EQ(after.mailings, before.mailings) << describe(answers);
          }
        }
        // Mailings are only ever taken by the sweep, and only those it
        // takes in a run without faults.
        for (const auto& [id, m] : before.mailings) {
          if (after.mailings.count(id) == 0) {
            EXPECT_EQ(reference.mailings.count(id), 0u) << "lost " << m.topic;
          }
        }
        for (const auto& [user, got] : after.mails) {
          for (const std::string& t : got) {
            EXPECT_EQ(reference.mails[user].count(t), 1u)
                << user << " got " << t;
          }
        }

        if (scenario.repeat) {
          {
            faulttest::InjectedHost injected(w.faulty());
            scenario.run(w);
          }
          const Snapshot again = w.snapshot();
          expectConsistent(again, before, removalsFailed);
          EXPECT_EQ(again.mails, reference.mails);
          EXPECT_EQ(again.mailings, reference.mailings);
          EXPECT_EQ(again.marks, reference.marks);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryScenario, Faults,
                         ::testing::Range<size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = scenarios()[info.param].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           }
                           return name;
                         });

// The same scenarios with the faults below the store: the Nth write, sync
// or lock SQLite makes fails with an I/O error or a full disk, for
// N = 1, 2, ... until a run makes no such operation any more. The module
// has then often been told that a write succeeded whose batch fails later.
// After each run the host is stopped and started again on the root: what
// it answered as done is stored, what it refused is not, nothing is
// doubled, and a delivery or sweep run again ends where a run without
// faults ends.
const char* const kStoreScenarios[] = {
    "add a new mailing",
    "add a new held mailing that announces a file",
    "add over a stored mailing",
    "del holds a live mailing",
    "truedel of a mailing with its file",
    "addfile and the end of the upload",
    "resend at the terminal",
    "logon delivery",
    "callback delivery",
    "nightly sweep",
};

const Scenario& scenarioNamed(const std::string& name) {
  for (const Scenario& s : scenarios()) {
    if (name == s.name) return s;
  }
  throw std::logic_error("no scenario " + name);
}

// A live mailing that announces a file has it.
void expectFilesOfLiveMailings(const Snapshot& s) {
  for (const auto& [id, m] : s.mailings) {
    if (m.active == 0 || m.attachmentName.empty()) continue;
    EXPECT_EQ(s.dataFiles.count(std::to_string(id) + ".ATT"), 1u)
        << "live mailing " << m.topic << " without its file";
  }
}

// One run of a scenario under the fault VFS: the root before it, after a
// restart, and after the scenario ran again (when it is repeated); the
// answers, and how many operations the VFS failed.
struct StoreRun {
  Snapshot before, after, again;
  std::vector<std::string> answers;
  uint64_t failures = 0;
};

StoreRun runUnderVfs(const Scenario& scenario,
                     const std::function<void(faulttest::FaultVfs&)>& arm) {
  StoreRun run;
  faulttest::FaultVfs vfs;
  World w;
  run.before = w.snapshot();
  arm(vfs);
  {
    faulttest::InjectedHost injected(w.faulty());
    run.answers = scenario.run(w);
  }
  // The fault stays armed through the stop: its last commit and the
  // checkpoints of closing the databases may meet it too.
  w.restart([&] {
    run.failures = vfs.failures();
    vfs.disarm();
  });
  run.after = w.snapshot();
  if (scenario.repeat) {
    {
      faulttest::InjectedHost injected(w.faulty());
      scenario.run(w);
    }
    run.again = w.snapshot();
  }
  return run;
}

class StoreFaults : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreFaults, NothingAcknowledgedLostNothingDoubled) {
  const Scenario& scenario = scenarioNamed(GetParam());
  const StoreRun reference =
      runUnderVfs(scenario, [](faulttest::FaultVfs& vfs) { vfs.reset(); });
  if (!scenario.success.empty()) {
    ASSERT_EQ(reference.answers, scenario.success);
  }
  expectConsistent(reference.after, reference.before, 0);
  expectFilesOfLiveMailings(reference.after);

  // Upper bound on the sweep: far more operations than any scenario makes.
  constexpr uint64_t kMaxOperations = 400;
  for (faulttest::VfsOp op : faulttest::kVfsOps) {
    for (faulttest::VfsError error : faulttest::kVfsErrors) {
      uint64_t n = 1;
      for (; n <= kMaxOperations; ++n) {
        SCOPED_TRACE(std::string(faulttest::vfsOpName(op)) + " number " +
                     std::to_string(n) + " fails with " +
                     faulttest::vfsErrorName(error));
        const StoreRun run = runUnderVfs(
            scenario, [&](faulttest::FaultVfs& vfs) { vfs.arm(op, error, n); });
        if (run.failures == 0) break;  // the scenario ran without a fault
        SCOPED_TRACE("answered " + describe(run.answers));
        const Snapshot& after = run.after;
        expectConsistent(after, run.before, 0);
        expectFilesOfLiveMailings(after);
        expectMarksBehindDeliveries(after, reference.after);
        if (!scenario.success.empty()) {
          if (run.answers == scenario.success) {
            EXPECT_EQ(after.mailings, reference.after.mailings)
                << "answered as done but not stored";
          } else if (run.answers != std::vector<std::string>{"withheld"}) {
            EXPECT_EQ(after.mailings, run.before.mailings)
                << "answered " << describe(run.answers) << " but stored";
          } else {
            // No answer reached the caller: either end is honest.
            EXPECT_TRUE(after.mailings == run.before.mailings ||
                        after.mailings == reference.after.mailings);
          }
        }
        for (const auto& [id, m] : run.before.mailings) {
          if (after.mailings.count(id) == 0) {
            EXPECT_EQ(reference.after.mailings.count(id), 0u)
                << "lost " << m.topic;
          }
        }
        for (const auto& [user, got] : after.mails) {
          for (const std::string& t : got) {
            EXPECT_EQ(reference.after.mails.at(user).count(t), 1u)
                << user << " got " << t;
          }
        }
        if (scenario.repeat) {
          expectConsistent(run.again, run.before, 0);
          EXPECT_EQ(run.again.mails, reference.after.mails);
          EXPECT_EQ(run.again.mailings, reference.after.mailings);
          EXPECT_EQ(run.again.marks, reference.after.marks);
        }
        if (::testing::Test::HasFailure()) return;
      }
      EXPECT_LE(n, kMaxOperations) << "the faults never ended the scenario";
      RecordProperty(std::string(faulttest::vfsOpName(op)) + " " +
                         faulttest::vfsErrorName(error),
                     std::to_string(n - 1) + " runs");
      // Every scenario writes and locks: a sweep that never failed one
      // tested nothing.
      if (op != faulttest::VfsOp::sync) {
        EXPECT_GT(n, 1u) << faulttest::vfsOpName(op);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryScenario, StoreFaults,
                         ::testing::ValuesIn(kStoreScenarios),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           }
                           return name;
                         });

// A sweep whose removals cannot be committed says so: its count is not
// reported as done, no "Nightly cleanup" entry claims it, and after a
// restart the mailings it meant to remove are still there.
TEST(NightlySweepFaults, RemovalsThatCannotBeStoredAreNotReportedAsDone) {
  faulttest::FaultVfs vfs;
  World w;
  const Snapshot before = w.snapshot();
  vfs.arm(faulttest::VfsOp::write, faulttest::VfsError::full, 1, true);
  const std::vector<Host::NightlyCount> counts = w.host().runNightly();
  w.host().runUntilIdle();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].module, "TORVSH");
  EXPECT_FALSE(counts[0].stored.isOk());
  EXPECT_FALSE(w.host().activity().writesStopped.isOk());
  w.restart([&] { vfs.disarm(); });
  EXPECT_EQ(w.snapshot().mailings, before.mailings);
  auto audit = w.host().audit().list();
  ASSERT_TRUE(audit.isOk());
  for (const AuditRecord& r : audit.value()) {
    EXPECT_NE(r.summary, "Nightly cleanup") << r.detail;
  }

  // Without the fault the same sweep is stored and reported.
  const std::vector<Host::NightlyCount> again = w.host().runNightly();
  w.host().runUntilIdle();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].stored.isOk()) << again[0].stored.message();
  EXPECT_GT(again[0].records, 0u);
  EXPECT_NE(w.snapshot().mailings, before.mailings);
}

}  // namespace
}  // namespace bbs::testing
