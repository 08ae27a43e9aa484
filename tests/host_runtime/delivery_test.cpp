#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/store/database.h"
#include "bbshost/store/write_batcher.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

std::vector<std::string> topics(Host& host, const std::string& userId) {
  auto mails = host.mail().list(userId);
  EXPECT_TRUE(mails.isOk());
  std::vector<std::string> out;
  if (mails) {
    for (const StoredMail& m : mails.value()) out.push_back(m.topic);
  }
  return out;
}

std::vector<std::string> auditLines(Host& host) {
  auto records = host.audit().list();
  EXPECT_TRUE(records.isOk());
  std::vector<std::string> out;
  if (records) {
    for (const AuditRecord& r : records.value()) {
      out.push_back(r.summary + "|" + r.detail);
    }
  }
  return out;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return bytes;
}

// A started host with TORVSH and the user ALICE (30, female).
class DeliveryTest : public ::testing::Test {
 protected:
  Host& start() {
    host_ = root_.open();
    Status status = host_->startModules();
    EXPECT_TRUE(status.isOk()) << status.message();
    TestRoot::addUser(*host_, TestRoot::account("ALICE", 30, 'F'));
    return *host_;
  }

  ChannelId logon(const std::string& userId = "ALICE") {
    ChannelId channel = host_->openChannel(nullptr);
    auto account = host_->accounts().find(userId);
    EXPECT_TRUE(account.isOk() && account->has_value());
    EXPECT_TRUE(host_->setChannelUser(channel, account->value()).isOk());
    EXPECT_TRUE(host_->logon(channel).isOk());
    return channel;
  }

  TestRoot root_;
  std::unique_ptr<Host> host_;
};

TEST_F(DeliveryTest, LogonDeliversMatchingMailingsInOrderOnce) {
  root_.storeMailing({.id = 100, .topic = "Alpha", .text = "first"});
  root_.storeMailing({.id = 101, .active = 0, .topic = "Held"});
  root_.storeMailing({.id = 102, .topic = "Beta", .text = "second"});
  root_.storeMailing({.id = 103, .topic = "Empty", .text = ""});
  root_.storeMailing({.id = 104, .topic = "Men only", .sex = 0});
  root_.storeMailing(
      {.id = 105, .topic = "A topic of thirty-one chars...", .text = "third"});
  Host& host = start();
  ChannelId channel = logon();
  host.runUntilIdle();
  EXPECT_TRUE(host.logonWorkDone(channel));

  EXPECT_EQ(topics(host, "ALICE"),
            (std::vector<std::string>{"Alpha", "Beta",
                                      "A topic of thirty-one chars..."}));
  auto mails = host.mail().list("ALICE");
  ASSERT_TRUE(mails.isOk());
  EXPECT_EQ(mails.value()[0].body, "\rfirst");
  EXPECT_EQ(mails.value()[0].sender, "SYSOP");
  EXPECT_EQ(mails.value()[0].number, 1);
  EXPECT_EQ(mails.value()[2].number, 3);
  EXPECT_EQ(mails.value()[0].date, packDate(2024, 5, 17));
  EXPECT_EQ(auditLines(host),
            (std::vector<std::string>{
                "Pelmora Sent|User-ID: ALICE -> Alpha               ",
                "Pelmora Sent|User-ID: ALICE -> Beta                ",
                "Pelmora Sent|User-ID: ALICE -> A topic of thirty-on"}));
  EXPECT_EQ(root_.storedMark("ALICE"), 105);

  host.closeChannel(channel);
  logon();
  host.runUntilIdle();
  EXPECT_EQ(topics(host, "ALICE").size(), 3u) << "a second logon sends nothing";
  EXPECT_EQ(auditLines(host).size(), 3u);
}

TEST_F(DeliveryTest, AttachmentIsCopiedInStepsAndOutlivesTheMailing) {
  root_.storeMailing({.id = 100,
                      .topic = "Report",
                      .attachmentName = "report.bin",
                      .receipt = 1});
  const std::string bytes = pattern(50000);
  writeFile(root_.root() / "TORVSH" / "DATA" / "100.ATT", bytes);
  Host& host = start();
  host.mail().setCopyChunk(4096);
  logon();
  int stepsWithPartialCopy = 0;
  while (host.runOne()) {
    auto mails = host.mail().list("ALICE");
    ASSERT_TRUE(mails.isOk());
    bool partial = false;
    for (const std::string& name : filesIn(root_.root() / "MAIL")) {
      if (name.ends_with(".part")) partial = true;
    }
    if (partial) {
      ++stepsWithPartialCopy;
      EXPECT_TRUE(mails.value().empty()) << "a half-copied file is no mail";
    }
  }
  host.runUntilIdle();
  EXPECT_GE(stepsWithPartialCopy, 12);

  auto mails = host.mail().list("ALICE");
  ASSERT_TRUE(mails.isOk());
  ASSERT_EQ(mails.value().size(), 1u);
  const StoredMail& mail = mails.value()[0];
  EXPECT_EQ(mail.flags, 240u);
  EXPECT_EQ(mail.attachmentName, "REPORT.BIN");
  EXPECT_EQ(mail.fileSize, 50000);
  ASSERT_TRUE(mail.filePath.starts_with("MAIL/")) << mail.filePath;
  fs::remove(root_.root() / "TORVSH" / "DATA" / "100.ATT");
  EXPECT_EQ(readFile(root_.root() / mail.filePath), bytes);
  EXPECT_EQ(filesIn(root_.root() / "MAIL").size(), 1u);
}

// The mails of one mailing share one stored copy of its file, which goes
// with the last mail that names it. A file changed since the copy was made
// gets a copy of its own for the later mails; the earlier ones keep theirs.
TEST_F(DeliveryTest, TheMailsOfOneMailingShareOneCopyOfItsFile) {
  root_.storeMailing(
      {.id = 100, .topic = "Shared", .attachmentName = "report.bin"});
  const fs::path source = root_.root() / "TORVSH" / "DATA" / "100.ATT";
  const std::string bytes = pattern(30000);
  writeFile(source, bytes);
  Host& host = start();
  const std::vector<std::string> users = {"ALICE", "BOB", "CAROL"};
  for (size_t i = 1; i < users.size(); ++i) {
    TestRoot::addUser(host, TestRoot::account(users[i], 40, 'M'));
  }
  for (const std::string& user : users) {
    logon(user);
    host.runUntilIdle();
  }
  std::vector<std::string> paths;
  for (const std::string& user : users) {
    auto mails = host.mail().list(user);
    ASSERT_TRUE(mails.isOk());
    ASSERT_EQ(mails.value().size(), 1u) << user;
    EXPECT_EQ(mails.value()[0].fileSize, 30000);
    paths.push_back(mails.value()[0].filePath);
  }
  EXPECT_EQ(paths, std::vector<std::string>(3, paths[0]));
  ASSERT_EQ(filesIn(root_.root() / "MAIL").size(), 1u);

  // A new version of the file: DAVE gets it, the others keep the old one.
  writeFile(source, "a new version");
  TestRoot::addUser(host, TestRoot::account("DAVE", 40, 'M'));
  logon("DAVE");
  host.runUntilIdle();
  auto dave = host.mail().list("DAVE");
  ASSERT_TRUE(dave.isOk() && dave.value().size() == 1u);
  EXPECT_NE(dave.value()[0].filePath, paths[0]);
  EXPECT_EQ(readFile(root_.root() / dave.value()[0].filePath), "a new version");
  EXPECT_EQ(readFile(root_.root() / paths[0]), bytes);

  for (size_t i = 0; i < users.size(); ++i) {
    auto removed = host.mail().remove(users[i], 1);
    ASSERT_TRUE(removed.isOk() && removed.value());
    EXPECT_EQ(fs::exists(root_.root() / paths[0]), i + 1 < users.size())
        << "after removing the mail of " << users[i];
  }
  EXPECT_EQ(filesIn(root_.root() / "MAIL"),
            (std::vector<std::string>{
                fs::path(dave.value()[0].filePath).filename().string()}));
}

// At start-up serve removes the attachment copies no mail refers to (left
// by a crash between placing a copy and committing its mail) and logs
// them, keeps the ones mails refer to and other files, and reports an
// account under a reserved user-id with the command that removes it.
TEST_F(DeliveryTest, StartupRemovesUnreferencedCopiesAndReportsReservedIds) {
  root_.storeMailing({.id = 100, .topic = "Kept", .attachmentName = "a.bin"});
  writeFile(root_.root() / "TORVSH" / "DATA" / "100.ATT", "attached");
  Host& host = start();
  logon();
  host.runUntilIdle();
  auto mails = host.mail().list("ALICE");
  ASSERT_TRUE(mails.isOk() && mails.value().size() == 1u);
  const std::string kept =
      fs::path(mails.value()[0].filePath).filename().string();
  const fs::path mail = root_.root() / "MAIL";
  writeFile(mail / "0123456789abcdef01234567.ATT", "left by a crash");
  writeFile(mail / "notes.txt", "not a copy");
  ASSERT_TRUE(
      host.hostDatabase()
          .exec("INSERT INTO accounts(user_id, password_hash, age, sex, "
                "user_class) VALUES('Torvish_User_Name', 'x', 1, 'M', 'USER')")
          .isOk());

  std::ostringstream log;
  ASSERT_TRUE(tidyRootAtStartup(host, "/srv/bbs", log).isOk());
  EXPECT_EQ(log.str(),
            "bbshost: the account Torvish_User_Name has a reserved user-id: a "
            "module keeps its own record under that name in the user "
            "database, and the account's logons disturb it. Remove the "
            "account with: bbshost user remove /srv/bbs "
            "'Torvish_User_Name'\n"
            "bbshost: removed MAIL/0123456789abcdef01234567.ATT, an attachment "
            "copy that no mail refers to\n");
  EXPECT_EQ(filesIn(mail), (std::vector<std::string>{kept, "notes.txt"}));
  EXPECT_EQ(readFile(mail / kept), "attached");

  // A second mail of the mailing still shares the kept copy.
  TestRoot::addUser(host, TestRoot::account("BOB", 40, 'M'));
  logon("BOB");
  host.runUntilIdle();
  EXPECT_EQ(filesIn(mail), (std::vector<std::string>{kept, "notes.txt"}));
}

TEST_F(DeliveryTest, MissingAttachmentFileSendsTheMailWithoutIt) {
  root_.storeMailing(
      {.id = 100, .topic = "No file", .attachmentName = "gone.txt"});
  Host& host = start();
  logon();
  host.runUntilIdle();
  auto mails = host.mail().list("ALICE");
  ASSERT_TRUE(mails.isOk());
  ASSERT_EQ(mails.value().size(), 1u);
  EXPECT_EQ(mails.value()[0].flags, 0u);
  // The mail names no file it does not carry.
  EXPECT_EQ(mails.value()[0].attachmentName, "");
  EXPECT_EQ(mails.value()[0].filePath, "");
}

// A busy store answers "call again": a few offers later the mail is sent
// once. A store that stays busy ends the cycle with status 3 after five
// offers and the mark before the mailing; the next logon delivers it.
TEST_F(DeliveryTest, BusyStoreMakesTheModuleCallAgainThenSendsOnce) {
  root_.storeMailing({.id = 100, .topic = "Patience"});
  Host& host = start();
  auto locker = Database::open((root_.root() / "host.db").string(),
                               OpenMode::openExisting);
  ASSERT_TRUE(locker.isOk());
  ASSERT_TRUE(locker.value()->exec("BEGIN IMMEDIATE").isOk());

  ChannelId first = logon();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.runOne()) << i;
  EXPECT_TRUE(topics(host, "ALICE").empty());
  EXPECT_TRUE(auditLines(host).empty());

  ASSERT_TRUE(locker.value()->exec("ROLLBACK").isOk());
  host.runUntilIdle();
  EXPECT_TRUE(host.logonWorkDone(first));
  EXPECT_EQ(topics(host, "ALICE"), (std::vector<std::string>{"Patience"}));
  EXPECT_EQ(auditLines(host),
            (std::vector<std::string>{
                "Pelmora Sent|User-ID: ALICE -> Patience            "}));
  host.closeChannel(first);

  root_.storeMailing({.id = 101, .topic = "Later"});
  ASSERT_TRUE(locker.value()->exec("BEGIN IMMEDIATE").isOk());
  ChannelId second = logon();
  host.runUntilIdle();
  EXPECT_TRUE(host.logonWorkDone(second));
  EXPECT_EQ(topics(host, "ALICE"), (std::vector<std::string>{"Patience"}));
  ASSERT_TRUE(locker.value()->exec("ROLLBACK").isOk());
  EXPECT_EQ(root_.storedMark("ALICE"), 100);
  host.closeChannel(second);

  ChannelId third = logon();
  host.runUntilIdle();
  EXPECT_TRUE(host.logonWorkDone(third));
  EXPECT_EQ(topics(host, "ALICE"),
            (std::vector<std::string>{"Patience", "Later"}));
  EXPECT_EQ(root_.storedMark("ALICE"), 101);
}

// A cycle cut short by a hang-up has stored the mark with its first mail
// (the mark's first move into a new block of identifiers), so the next logon
// goes on after it and delivers nothing twice.
TEST_F(DeliveryTest, HangUpMidCycleFreesBlocksAndTheNextLogonGoesOn) {
  for (int32_t id = 100; id < 103; ++id) {
    root_.storeMailing({.id = id, .topic = "M" + std::to_string(id)});
  }
  Host& host = start();
  const size_t moduleBlocks = host.blocksHeld();
  ChannelId channel = logon();
  while (topics(host, "ALICE").empty()) ASSERT_TRUE(host.runOne());
  EXPECT_EQ(host.blocksHeld(), moduleBlocks + 2) << "the cycle's two blocks";
  host.closeChannel(channel);
  EXPECT_EQ(host.blocksHeld(), moduleBlocks) << "freed with the channel";
  host.runUntilIdle();
  EXPECT_EQ(topics(host, "ALICE").size(), 1u);
  EXPECT_EQ(root_.storedMark("ALICE"), 100) << "stored with the mail";

  logon();
  host.runUntilIdle();
  EXPECT_EQ(topics(host, "ALICE"),
            (std::vector<std::string>{"M100", "M101", "M102"}));
  EXPECT_EQ(auditLines(host).size(), 3u);
  EXPECT_EQ(root_.storedMark("ALICE"), 102);
}

// The same for a client session ended mid-cycle (the client went away):
// the next session goes on after the stored mark without repeats.
TEST_F(DeliveryTest, AnEndedCallbackSessionIsFollowedWithoutRepeats) {
  for (int32_t id = 100; id < 104; ++id) {
    root_.storeMailing({.id = id, .topic = "M" + std::to_string(id)});
  }
  Host& host = start();
  auto account = host.accounts().find("ALICE");
  ASSERT_TRUE(account.isOk() && account->has_value());
  SessionId first = host.startCallbackSession(account->value(), 0);
  while (topics(host, "ALICE").size() < 2) ASSERT_TRUE(host.runOne());
  host.endCallbackSession(first);
  host.runUntilIdle();
  EXPECT_EQ(root_.storedMark("ALICE"), 100);

  SessionId second = host.startCallbackSession(account->value(), 0);
  host.runUntilIdle();
  EXPECT_FALSE(host.callbackSessionActive(second));
  EXPECT_EQ(topics(host, "ALICE"),
            (std::vector<std::string>{"M100", "M101", "M102", "M103"}));
  EXPECT_EQ(auditLines(host).size(), 4u);
  EXPECT_EQ(root_.storedMark("ALICE"), 103);
}

int refuseCommit(void*) { return 1; }

// When the mails cannot be committed, neither can the marks counting them:
// the user's mark is never ahead of the stored mails, and the next logon
// after a restart (the failed commit stopped writes) delivers every
// mailing, once.
TEST_F(DeliveryTest, MarksAreNotCommittedWhenTheirMailsAreNot) {
  for (int32_t id = 100; id < 105; ++id) {
    root_.storeMailing({.id = id, .topic = "M" + std::to_string(id)});
  }
  Host& host = start();
  sqlite3_commit_hook(host.hostDatabase().handle(), refuseCommit, nullptr);
  ChannelId channel = logon();
  host.runUntilIdle();
  sqlite3_commit_hook(host.hostDatabase().handle(), nullptr, nullptr);
  EXPECT_TRUE(topics(host, "ALICE").empty()) << "the mails were lost";
  EXPECT_LE(root_.storedMark("ALICE"), 1) << "so was the mark";
  host.closeChannel(channel);

  host_.reset();
  host_ = root_.open();
  ASSERT_TRUE(host_->startModules().isOk());
  logon();
  host_->runUntilIdle();
  EXPECT_EQ(topics(*host_, "ALICE"),
            (std::vector<std::string>{"M100", "M101", "M102", "M103", "M104"}));
  EXPECT_EQ(root_.storedMark("ALICE"), 104);
}

// A crash between the commit of the mails and that of the mark leaves the
// mark behind: the store then refuses the repeats, and the user sees no
// second mail and the audit trail no second entry.
TEST_F(DeliveryTest, AMarkLeftBehindItsMailsDeliversNothingTwice) {
  for (int32_t id = 100; id < 104; ++id) {
    root_.storeMailing({.id = id, .topic = "M" + std::to_string(id)});
  }
  Host& host = start();
  ChannelId channel = logon();
  host.runUntilIdle();
  ASSERT_EQ(topics(host, "ALICE").size(), 4u);
  host.closeChannel(channel);
  host.runUntilIdle();
  ASSERT_EQ(root_.storedMark("ALICE"), 103);
  root_.setStoredMark("ALICE", 101);

  logon();
  host.runUntilIdle();
  EXPECT_EQ(topics(host, "ALICE"),
            (std::vector<std::string>{"M100", "M101", "M102", "M103"}));
  EXPECT_EQ(auditLines(host).size(), 4u);
  EXPECT_EQ(root_.storedMark("ALICE"), 103);
}

// A long cycle stores its mark as it goes, each time the mark enters a new
// block of 64 identifiers, not after every mail: a hang-up after 150 mails
// leaves it less than a block behind the last mail, and the next logon
// sends the rest, with no mail and no audit entry twice.
TEST_F(DeliveryTest, ALongCycleCutShortResumesWithinABlockOfItsLastMail) {
  constexpr int32_t kFirst = 100, kCount = 200, kSentBeforeHangUp = 150;
  for (int32_t id = kFirst; id < kFirst + kCount; ++id) {
    root_.storeMailing({.id = id, .topic = "M" + std::to_string(id)});
  }
  Host& host = start();
  ChannelId channel = logon();
  while (topics(host, "ALICE").size() < size_t{kSentBeforeHangUp}) {
    ASSERT_TRUE(host.runOne());
  }
  host.closeChannel(channel);
  host.runUntilIdle();
  const int32_t lastSent = kFirst + kSentBeforeHangUp - 1;
  const int32_t mark = root_.storedMark("ALICE");
  EXPECT_LE(mark, lastSent);
  EXPECT_GT(mark, lastSent - 64) << "more than a block behind";
  EXPECT_LT(mark, lastSent) << "stored after every mail";

  logon();
  host.runUntilIdle();
  std::vector<std::string> expected;
  for (int32_t id = kFirst; id < kFirst + kCount; ++id) {
    expected.push_back("M" + std::to_string(id));
  }
  EXPECT_EQ(topics(host, "ALICE"), expected);
  EXPECT_EQ(auditLines(host).size(), size_t{kCount});
  EXPECT_EQ(root_.storedMark("ALICE"), kFirst + kCount - 1);
}

// Two telnet logons and a client session of the same user at once: one
// delivery cycle runs at a time, the later ones find nothing left to send,
// and every one of them finishes.
TEST_F(DeliveryTest, SessionsOfOneUserAtOnceDeliverEachMailingOnce) {
  for (int32_t id = 100; id < 110; ++id) {
    root_.storeMailing({.id = id, .topic = "M" + std::to_string(id)});
  }
  Host& host = start();
  TestRoot::addUser(host, TestRoot::account("BOB", 40, 'M'));
  ChannelId first = logon();
  ChannelId second = logon();
  ChannelId bob = logon("BOB");
  auto account = host.accounts().find("alice");
  ASSERT_TRUE(account.isOk() && account->has_value());
  SessionId session = host.startCallbackSession(account->value(), 0);
  ASSERT_NE(session, kNoSession);
  EXPECT_FALSE(host.logonWorkDone(second)) << "waits for the first";
  host.runUntilIdle();

  std::vector<std::string> expected;
  for (int32_t id = 100; id < 110; ++id) {
    expected.push_back("M" + std::to_string(id));
  }
  EXPECT_EQ(topics(host, "ALICE"), expected);
  EXPECT_EQ(topics(host, "BOB"), expected) << "another user does not wait";
  EXPECT_EQ(auditLines(host).size(), 20u);
  EXPECT_TRUE(host.logonWorkDone(first));
  EXPECT_TRUE(host.logonWorkDone(second));
  EXPECT_TRUE(host.logonWorkDone(bob));
  EXPECT_FALSE(host.callbackSessionActive(session));
  EXPECT_EQ(root_.storedMark("ALICE"), 109);
}

// The waiting logon starts when the first one's channel hangs up mid-cycle,
// and goes on from the first one's last mail.
TEST_F(DeliveryTest, AWaitingLogonStartsWhenTheFirstHangsUp) {
  for (int32_t id = 100; id < 105; ++id) {
    root_.storeMailing({.id = id, .topic = "M" + std::to_string(id)});
  }
  Host& host = start();
  ChannelId first = logon();
  ChannelId second = logon();
  while (topics(host, "ALICE").size() < 2) ASSERT_TRUE(host.runOne());
  host.closeChannel(first);
  host.runUntilIdle();
  EXPECT_TRUE(host.logonWorkDone(second));
  EXPECT_EQ(topics(host, "ALICE"),
            (std::vector<std::string>{"M100", "M101", "M102", "M103", "M104"}));
  EXPECT_EQ(auditLines(host).size(), 5u);
}

TEST_F(DeliveryTest, HangUpMidCopyLeavesNoPartialFile) {
  root_.storeMailing({.id = 100, .topic = "Big", .attachmentName = "big.bin"});
  writeFile(root_.root() / "TORVSH" / "DATA" / "100.ATT", pattern(40000));
  Host& host = start();
  host.mail().setCopyChunk(1000);
  ChannelId channel = logon();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(host.runOne());
  ASSERT_FALSE(filesIn(root_.root() / "MAIL").empty());
  host.closeChannel(channel);
  host.runUntilIdle();
  EXPECT_TRUE(filesIn(root_.root() / "MAIL").empty());
  EXPECT_TRUE(topics(host, "ALICE").empty());
}

TEST_F(DeliveryTest, AHundredMailLogonCommitsAHandfulOfTransactions) {
  // A long batch delay, so that a slow machine does not add timer commits.
  std::ofstream(root_.root() / kConfigFileName, std::ios::app)
      << "\n[host]\nbatch_delay_ms = 1000\n";
  for (int32_t id = 100; id < 200; ++id) {
    root_.storeMailing({.id = id, .topic = "Bulk " + std::to_string(id)});
  }
  Host& host = start();
  size_t before = host.commitCount();
  logon();
  host.runUntilIdle();
  EXPECT_EQ(topics(host, "ALICE").size(), 100u);
  EXPECT_EQ(auditLines(host).size(), 100u);
  EXPECT_LE(host.commitCount() - before, 3u);
  EXPECT_GE(host.commitCount() - before, 1u);
  EXPECT_EQ(root_.storedMark("ALICE"), 199);
}

TEST_F(DeliveryTest, CallbackSessionDeliversTheSameWay) {
  root_.storeMailing({.id = 100, .topic = "Via session"});
  root_.storeMailing({.id = 101, .topic = "Second"});
  Host& host = start();
  auto account = host.accounts().find("ALICE");
  ASSERT_TRUE(account.isOk() && account->has_value());
  SessionId session = host.startCallbackSession(account->value(), 0);
  ASSERT_NE(session, kNoSession);
  host.runUntilIdle();
  EXPECT_FALSE(host.callbackSessionActive(session));
  EXPECT_EQ(topics(host, "ALICE"),
            (std::vector<std::string>{"Via session", "Second"}));
  EXPECT_EQ(root_.storedMark("ALICE"), 101);
}

TEST_F(DeliveryTest, MailToAnUnknownUserIsRefusedWithAnAuditEntry) {
  Host& host = start();
  std::vector<unsigned char> buffer(MailStore::kEngineBufferSize);
  host::MailHeader header{};
  std::strcpy(header.sender, "SYSOP");
  std::strcpy(header.recipient, "GHOST");
  std::strcpy(header.topic, "Anyone?");
  host.mail().prepare(buffer.data());
  EXPECT_EQ(host.mail().send(buffer.data(), header, "\rhello", ""),
            MailStore::SendResult::refused);
  ASSERT_TRUE(host.commitWrites().isOk());
  EXPECT_EQ(auditLines(host),
            (std::vector<std::string>{
                "Mail refused|to GHOST from SYSOP: no such user"}));
  EXPECT_TRUE(topics(host, "GHOST").empty());
}

// The store keeps one mail per module, source and recipient: a second one
// is answered as a duplicate and stores nothing, while another recipient,
// another source or another module is a new mail.
TEST_F(DeliveryTest, TheStoreRefusesASecondMailOfTheSameSource) {
  Host& host = start();
  TestRoot::addUser(host, TestRoot::account("BOB", 40, 'M'));
  std::vector<unsigned char> buffer(MailStore::kEngineBufferSize);
  auto send = [&](const char* module, int32_t source, const char* to) {
    host::MailHeader header{};
    std::strcpy(header.sender, "SYSOP");
    std::strcpy(header.recipient, to);
    std::snprintf(header.topic, sizeof header.topic, "%s %d", module, source);
    host_->mail().prepare(buffer.data());
    EXPECT_TRUE(host_->mail().setSource(buffer.data(), module, source));
    return host_->mail().send(buffer.data(), header, "\rtext", "");
  };
  using R = MailStore::SendResult;
  struct Case {
    const char* module;
    int32_t source;
    const char* to;
    R expected;
  };
  const Case cases[] = {
      {"TORVSH", 100, "ALICE", R::taken},
      {"TORVSH", 100, "ALICE", R::duplicate},
      {"torvsh", 100, "alice", R::duplicate},
      {"TORVSH", 100, "BOB", R::taken},
      {"TORVSH", 101, "ALICE", R::taken},
      {"OTHER", 100, "ALICE", R::taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + std::to_string(c.source) + " " +
                 c.to);
    EXPECT_EQ(send(c.module, c.source, c.to), c.expected);
  }
  ASSERT_TRUE(host_->commitWrites().isOk());
  // Also across a restart: the rule is the store's, not the process's.
  host_.reset();
  host_ = root_.open();
  EXPECT_EQ(send("TORVSH", 101, "ALICE"), R::duplicate);
  ASSERT_TRUE(host_->commitWrites().isOk());

  auto mails = host_->mail().list("ALICE");
  ASSERT_TRUE(mails.isOk());
  std::vector<std::string> sources;
  for (const StoredMail& m : mails.value()) {
    sources.push_back(m.sourceModule + ":" + std::to_string(m.sourceId));
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"TORVSH:100", "TORVSH:101",
                                               "OTHER:100"}));
  EXPECT_EQ(topics(*host_, "BOB"), (std::vector<std::string>{"TORVSH 100"}));

  // A source is named between prepare and the first send, with a short tag.
  host_->mail().prepare(buffer.data());
  EXPECT_FALSE(host_->mail().setSource(buffer.data(), "", 1));
  EXPECT_FALSE(host_->mail().setSource(buffer.data(), "SIXTEEN_LETTERS_", 1));
  EXPECT_FALSE(host_->mail().setSource(nullptr, "TORVSH", 1));
  std::vector<unsigned char> unprepared(MailStore::kEngineBufferSize);
  EXPECT_FALSE(host_->mail().setSource(unprepared.data(), "TORVSH", 1));
  // Outside a module's call nobody can name a source.
  EXPECT_EQ(host_->services().mailSource(buffer.data(), "TORVSH", 1), 0);
}

// Each source's mails, first readings and receipts are counted as they
// happen; a duplicate counts nothing, a deleted mail keeps its count, and
// a host.db from before the counts starts from the mails it holds.
TEST_F(DeliveryTest, TheStoreCountsEachSourcesMailsReadingsAndReceipts) {
  Host& host = start();
  TestRoot::addUser(host, TestRoot::account("BOB", 40, 'M'));
  std::vector<unsigned char> buffer(MailStore::kEngineBufferSize);
  auto send = [&](int32_t source, const char* to) {
    host::MailHeader header{};
    std::strcpy(header.sender, "SYSOP");
    std::strcpy(header.recipient, to);
    std::strcpy(header.topic, "Counted");
    host_->mail().prepare(buffer.data());
    EXPECT_TRUE(host_->mail().setSource(buffer.data(), "TORVSH", source));
    return host_->mail().send(buffer.data(), header, "\rtext", "");
  };
  EXPECT_EQ(send(100, "ALICE"), MailStore::SendResult::taken);
  EXPECT_EQ(send(100, "BOB"), MailStore::SendResult::taken);
  EXPECT_EQ(send(100, "BOB"), MailStore::SendResult::duplicate);
  EXPECT_EQ(send(101, "ALICE"), MailStore::SendResult::taken);
  ASSERT_TRUE(host.mail().read("ALICE", 1, true).isOk());
  ASSERT_TRUE(host.mail().read("ALICE", 1, true).isOk());  // once only
  ASSERT_TRUE(host.mail().markReceiptSent("ALICE", 1).isOk());
  ASSERT_TRUE(host.mail().markReceiptSent("ALICE", 1).isOk());
  ASSERT_TRUE(host.mail().read("BOB", 1, false).isOk());  // a peek
  ASSERT_TRUE(host.mail().remove("BOB", 1).isOk());
  ASSERT_TRUE(host.commitWrites().isOk());

  auto counts = [&](int64_t source) {
    auto found = host_->mail().sourceCounts("torvsh", source);
    EXPECT_TRUE(found.isOk());
    std::string text = "none";
    if (found.isOk() && found.value()) {
      const SourceCounts& c = *found.value();
      text = std::to_string(c.produced) + "/" + std::to_string(c.read) + "/" +
             std::to_string(c.receipts) + (c.lastSent.empty() ? "" : "/at");
    }
    return text;
  };
  EXPECT_EQ(counts(100), "2/1/1/at");
  EXPECT_EQ(counts(101), "1/0/0/at");
  EXPECT_EQ(counts(102), "none");

  // Without the table, the counts come from the mails still there.
  host_.reset();
  {
    auto db = Database::open((root_.root() / kHostDatabaseName).string(),
                             OpenMode::openExisting);
    ASSERT_TRUE(db.isOk());
    ASSERT_TRUE(db.value()->exec("DROP TABLE mail_source_stats").isOk());
  }
  host_ = root_.open();
  EXPECT_EQ(counts(100), "1/1/1/at");  // BOB's mail is gone
  EXPECT_EQ(counts(101), "1/0/0/at");
}

TEST_F(DeliveryTest, MailboxReadDeleteAndHostMail) {
  Host& host = start();
  auto first = host.mail().sendHostMail({.sender = "BBSHOST",
                                         .recipient = "alice",
                                         .topic = "Receipt",
                                         .body = "Your mail was read."});
  ASSERT_TRUE(first.isOk()) << first.status().message();
  EXPECT_EQ(first->recipient, "ALICE");
  EXPECT_EQ(first->number, 1);
  auto second = host.mail().sendHostMail(
      {.sender = "BBSHOST", .recipient = "ALICE", .topic = "Two", .body = ""});
  ASSERT_TRUE(second.isOk());
  EXPECT_EQ(second->number, 2);
  EXPECT_FALSE(
      host.mail()
          .sendHostMail(
              {.sender = "X", .recipient = "NOBODY", .topic = "", .body = ""})
          .isOk());

  auto read = host.mail().read("ALICE", 1, true);
  ASSERT_TRUE(read.isOk() && read->has_value());
  EXPECT_EQ(read->value().body, "Your mail was read.");
  auto again = host.mail().read("ALICE", 1, false);
  EXPECT_TRUE(again.value()->read);

  auto removed = host.mail().remove("ALICE", 1);
  ASSERT_TRUE(removed.isOk());
  EXPECT_TRUE(removed.value());
  EXPECT_FALSE(host.mail().remove("ALICE", 1).value());
  EXPECT_EQ(topics(host, "ALICE"), (std::vector<std::string>{"Two"}));
}

TEST_F(DeliveryTest, EachSentMailIsOneWriteNumberedPerRecipient) {
  Host& host = start();
  TestRoot::addUser(host, TestRoot::account("BOB", 40, 'M'));
  ASSERT_TRUE(host.commitWrites().isOk());
  std::vector<unsigned char> buffer(MailStore::kEngineBufferSize);
  auto send = [&](const char* to, const char* topic) {
    host::MailHeader header{};
    std::strcpy(header.sender, "SYSOP");
    std::strcpy(header.recipient, to);
    std::strcpy(header.topic, topic);
    host.mail().prepare(buffer.data());
    return host.mail().send(buffer.data(), header, "\rtext", "");
  };
  EXPECT_EQ(send("alice", "A1"), MailStore::SendResult::taken);
  EXPECT_EQ(host.batcher().pendingWrites(), 1u)
      << "a mail counts once toward batch_max_writes";
  EXPECT_EQ(send("BOB", "B1"), MailStore::SendResult::taken);
  EXPECT_EQ(send("Alice", "A2"), MailStore::SendResult::taken);
  EXPECT_EQ(send("ALICE", "A3"), MailStore::SendResult::taken);
  EXPECT_EQ(host.batcher().pendingWrites(), 4u);
  ASSERT_TRUE(host.commitWrites().isOk());

  // Seen from another connection: every mail, numbered from 1 for each
  // recipient, under the recipient's stored spelling.
  auto outside = Database::open((root_.root() / kHostDatabaseName).string(),
                                OpenMode::openExisting);
  ASSERT_TRUE(outside.isOk()) << outside.status().message();
  auto rows = outside.value()->prepare(
      "SELECT recipient, number, topic FROM mail ORDER BY id");
  ASSERT_TRUE(rows.isOk());
  std::vector<std::string> seen;
  while (rows->step() == Statement::Step::row) {
    seen.push_back(rows->columnText(0) + " " +
                   std::to_string(rows->columnInt64(1)) + " " +
                   rows->columnText(2));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ALICE 1 A1", "BOB 1 B1",
                                            "ALICE 2 A2", "ALICE 3 A3"}));
}

// The next number is the recipient's highest plus one, also when another
// process renumbered between batches, and after the highest was removed
// within a batch.
TEST_F(DeliveryTest, NumbersFollowTheStoreAcrossBatchesAndRemovals) {
  Host& host = start();
  std::vector<unsigned char> buffer(MailStore::kEngineBufferSize);
  auto send = [&](const char* topic) -> int64_t {
    host::MailHeader header{};
    std::strcpy(header.sender, "SYSOP");
    std::strcpy(header.recipient, "ALICE");
    std::strcpy(header.topic, topic);
    host.mail().prepare(buffer.data());
    int64_t number = -1;
    host.mail().setObserver(
        [&number](const StoredMail& mail) { number = mail.number; });
    EXPECT_EQ(host.mail().send(buffer.data(), header, "\rtext", ""),
              MailStore::SendResult::taken);
    host.mail().setObserver(nullptr);
    return number;
  };
  EXPECT_EQ(send("A1"), 1);
  EXPECT_EQ(send("A2"), 2);
  ASSERT_TRUE(host.commitWrites().isOk());
  {
    auto outside = Database::open((root_.root() / kHostDatabaseName).string(),
                                  OpenMode::openExisting);
    ASSERT_TRUE(outside.isOk());
    ASSERT_TRUE(outside.value()->exec(
        "UPDATE mail SET number = 10 WHERE topic = 'A2'"));
  }
  EXPECT_EQ(send("A3"), 11);
  EXPECT_EQ(send("A4"), 12);
  auto removed = host.mail().remove("ALICE", 12);
  ASSERT_TRUE(removed.isOk() && removed.value());
  EXPECT_EQ(send("A5"), 12);
  EXPECT_EQ(send("A6"), 13);
  ASSERT_TRUE(host.commitWrites().isOk());
  EXPECT_EQ(topics(host, "ALICE"),
            (std::vector<std::string>{"A1", "A2", "A3", "A5", "A6"}));
}

}  // namespace
}  // namespace bbs::testing
