// The client/server command routines called by the real host: the reply
// texts and data blocks a client receives, the mailings they store, and the
// upload of an attachment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbshost/runtime/client_call.h"
#include "bbshost/text/dates.h"
#include "frame/channel_work.h"
#include "frame/module_state.h"
#include "module/real_host.h"
#include "support/host_wrapper.h"
#include "torvsh.h"

namespace {

using torvsh::MailingId;
using torvsh::MailingRecord;
using torvstest::RecordingHost;

// Lists show this day as "03/01/24". It differs from the fixture's today, 2024-03-15, so a test
// can tell a kept creation date from one set by an add.
const uint16_t kCreated = bbs::packDate(2024, 3, 1);

// Every field must end with a TAB, the last one too, so the number of TABs is the number of
// fields: "a\t\tb\t" gives "a", "" and "b". Text after the last TAB fails the check and is not
// returned. An empty text passes and gives no fields.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab = text.find('\t'); tab != std::string::npos;
       tab = text.find('\t', start)) {
    fields.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
  EXPECT_EQ(start, text.size()) << "the reply does not end with a TAB";
  return fields;
}

// The 13 add fields as the client sends them.
std::vector<std::string> addFields() {
  // Tests replace single entries by index: 0 sender, 1 topic, 2 distribution, 3 class, 4 key, 5
  // and 6 lowest and highest age, 7 sex, 8 receipt, 9 days, 10 hold, 11 attachment path, 12 text.
  // The numbers carry a leading blank and the attachment is one blank, which must count as no
  // attachment.
  return {"SYSOP", "Spring sale", "ALL", "GOLD", "SHOPPER", " 18",      " 65",
          " 1",    "YES",         " 30", "NO",   " ",       "Body text"};
}

// One answer the client got: its kind, status and data bytes as the host
// hands them to the client/server service, and the length the module gave.
struct Reply {
  enum class Kind { kText, kStatus, kRefused };
  Kind kind = Kind::kRefused;
  int16_t status = 0;
  // The length argument as the module passed it, which need not be the size of data: a get passes
  // -1 for a text, and the "OK" after an upload passes -1 while three bytes arrive.
  int32_t length = 0;
  std::string data{};
};

// Between the module and the real host: keeps the lengths the module
// passes with its replies and the answers the host gave, names what access
// was asked for, and may make the host's maximum mail text look smaller
// than the host lets an operator configure.
class ClientRecorder : public torvstest::HostWrapper {
 public:
  explicit ClientRecorder(RecordingHost& recorder)
      : HostWrapper(static_cast<host::HostServices&>(recorder)) {}
  int clientAccessCheck(const char* what) override {
    // A null name is kept as an empty string, so a test that expects "" accepts either.
    accessChecks.emplace_back(what != nullptr ? what : "");
    return HostWrapper::clientAccessCheck(what);
  }
  int replyText(const host::ClientRequest* request, int32_t length,
                const char* text) override {
    // Set before the call goes on to the host: CommandCall copies lastLength into its Reply when
    // the host hands it the answer, and would otherwise record the length of an earlier reply.
    lastLength = length;
    lastReplyResult = HostWrapper::replyText(request, length, text);
    return lastReplyResult;
  }
  int replyStatus(int16_t status, int32_t length, const void* data) override {
    lastLength = length;
    lastReplyResult = HostWrapper::replyStatus(status, length, data);
    return lastReplyResult;
  }
  int rejectRequest() override {
    // A refusal carries no length, so lastLength keeps its old value here; CommandCall::reject
    // does not read it and records a default Reply instead.
    lastReplyResult = HostWrapper::rejectRequest();
    return lastReplyResult;
  }
  size_t maxMailText() override {
    // The host is asked even when the override applies, so its own handling of the call still
    // runs; only the returned value changes.
    const size_t configured = HostWrapper::maxMailText();
    return maxMailTextValue != 0 ? maxMailTextValue : configured;
  }
  std::vector<std::string> accessChecks;
  int32_t lastLength = 0;
  // request() sets this back to -1 before each run. Comparing it with lastResult afterwards shows
  // that a routine returns what the host returned for its reply, and a value left by an earlier
  // request cannot make that match.
  int lastReplyResult = -1;
  size_t maxMailTextValue = 0;  // 0: the host's own
};

// A request as the client/server service hands it to the host: its
// answers become Reply entries, its accepted uploads are kept.
class CommandCall final : public bbs::ClientCall {
 public:
  // The text and the fields are moved in and owned by the call. The account, the session and the
  // recorder are only referred to, so they must outlive it; the fixture passes its own members,
  // which do.
  CommandCall(std::string text, std::vector<std::string> fields, bool lastEnded,
              const bbs::Account* account, host::ClientSession& session,
              const ClientRecorder& recorder)
      : text_(std::move(text)),
        fields_(std::move(fields)),
        lastEnded_(lastEnded),
        account_(account),
        session_(session),
        recorder_(recorder) {}
  std::string_view requestText() const override { return text_; }
  size_t fieldCount() const override { return fields_.size(); }
  // at() throws for an index past the last field, so a read beyond fieldCount() ends the test
  // instead of returning stray memory.
  std::string_view field(size_t i) const override { return fields_.at(i); }
  bool lastFieldEnded() const override { return lastEnded_; }
  const bbs::Account* account() const override { return account_; }
  host::ClientSession& session() override { return session_; }
  void replyText(std::string_view text) override {
    replies.push_back(
        {Reply::Kind::kText, 0, recorder_.lastLength, std::string(text)});
  }
  void replyStatus(int16_t status, std::string_view data) override {
    replies.push_back({Reply::Kind::kStatus, status, recorder_.lastLength,
                       std::string(data)});
  }
  // The empty braces give the default Reply: kRefused, status 0, length 0 and no data.
  void reject() override { replies.push_back({}); }
  void acceptUpload(const std::filesystem::path& target) override {
    // Only the path is noted and no file is created. A test that needs the uploaded file must
    // write it itself before it runs uploadDone().
    uploads.push_back(target);
  }
  int transferOutcome() const override { return outcome; }

  std::vector<Reply> replies;
  std::vector<std::filesystem::path> uploads;
  int outcome = 1;

 private:
  std::string text_;
  std::vector<std::string> fields_;
  bool lastEnded_;
  const bbs::Account* account_;
  host::ClientSession& session_;
  const ClientRecorder& recorder_;
};

// The module on the real host (max_mail_text 4000, the clock at
// 2024-03-15), its client routines called by the host for the operator
// SYSOP's client session; the mailings are read from the root.
class CommandsTest : public ::testing::Test {
 protected:
  // Derived fixtures choose the reply buffer size and may change the root while it is being set
  // up, which is before any test body runs.
  explicit CommandsTest(size_t maxMailText = 4000,
                        torvstest::ModuleHost::Prepare prepare = {})
      : maxMailText_(maxMailText), prepare_(std::move(prepare)) {}
  void SetUp() override {
    host.calls().fixedToday = today;
    // Taken once the host and the module are up, so blocks the module holds from its start do not
    // count. A test that compares liveBlocks() with this value sees just what its own requests
    // left behind.
    baselineBlocks = host.calls().liveBlocks();
  }
  void TearDown() override {
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(host.calls().misuse.empty()) << host.calls().misuse.front();
  }

  // Fields not set here stay zero or empty. Zero daysActive makes the mailing one that never
  // expires, and the empty class, key and attachment show up as empty fields in replies. The
  // record holds a text of up to 15000 characters, so it is kept on the heap.
  std::unique_ptr<MailingRecord> newMailing(MailingId id) {
    auto mailing = std::make_unique<MailingRecord>();
    mailing->active = 1;
    mailing->mailingId = id;
    mailing->createdDate = kCreated;
    std::snprintf(mailing->topic, sizeof mailing->topic, "Topic %d", id);
    std::snprintf(mailing->text, sizeof mailing->text, "Text %d", id);
    return mailing;
  }
  // Stores the mailing, replacing one stored under its identifier.
  void store(const MailingRecord& mailing) {
    // The result is ignored because there may be nothing to erase. The put writes only
    // storedLength() bytes, so the size of a stored record depends on its text.
    host.erase(torvsh::state().dataFile, &mailing.mailingId);
    host.put(torvsh::state().dataFile, &mailing,
             static_cast<size_t>(torvsh::storedLength(mailing)));
  }
  std::optional<std::vector<uint8_t>> storedBytes(MailingId id) {
    return host.stored("TORVSH.DAT", &id);
  }
  // Returns a fresh copy of the record, or null when none is stored; the copy does not follow
  // later changes, so tests call this again after each request. Stored records may be shorter than
  // MailingRecord, and the part that was not stored stays zero. The min() keeps the copy inside
  // the record.
  std::unique_ptr<MailingRecord> stored(MailingId id) {
    const auto bytes = storedBytes(id);
    if (!bytes) return nullptr;
    auto mailing = std::make_unique<MailingRecord>();
    std::memcpy(mailing.get(), bytes->data(),
                std::min(bytes->size(), sizeof(MailingRecord)));
    return mailing;
  }
  size_t storedCount() { return host.storedAll("TORVSH.DAT").size(); }
  void clearStore() {
    for (const auto& bytes : host.storedAll("TORVSH.DAT")) {
      // The identifier, which is the key of the data file, sits two bytes into the stored record.
      ASSERT_TRUE(host.erase(torvsh::state().dataFile, bytes.data() + 2));
    }
  }
  // The module's counter is a record in the host's user database, found by its fixed user name and
  // module tag. It holds the last identifier given out, so setCounter(130) makes the next new
  // mailing 131. The old counter is erased first so that just one remains.
  void setCounter(int32_t lastId) {
    torvsh::UserMark counter{};
    std::snprintf(counter.userId, sizeof counter.userId, "TORVISH_USER_NAME");
    std::snprintf(counter.moduleTag, sizeof counter.moduleTag, "TORVSH");
    counter.lastId = lastId;
    const host::DataFileHandle users = host.userDatabase();
    host.erase(users, &counter);
    host.put(users, &counter, sizeof counter);
  }

  // Runs one routine of the module's client application for a request;
  // the call with the answers.
  std::unique_ptr<CommandCall> request(bbs::ClientRoutine routine,
                                       const std::string& text,
                                       std::vector<std::string> fields = {},
                                       bool lastEnded = true) {
    // The client account and the session are the fixture's, so a test changes who is calling by
    // assigning client, and the session value one request leaves is there for the next.
    auto call = std::make_unique<CommandCall>(
        text, std::move(fields), lastEnded, &client, session, *recorder);
    call->outcome = transferOutcome;
    recorder->lastReplyResult = -1;
    lastResult = host.host().runClientRoutine(*call, 0, routine);
    // Work the routine left to the host's scheduler must finish before the replies and uploads are
    // read.
    host.host().runUntilIdle();
    // acceptedUploads grows over all requests of a test, while call->uploads holds those of this
    // one call.
    for (const auto& upload : call->uploads) acceptedUploads.push_back(upload);
    return call;
  }
  // One request through routine 1; the one reply it got.
  Reply command(const std::string& text) {
    // Besides fetching the reply, this checks on each use that there was exactly one and that the
    // routine returned the host's own result for it. With no reply it returns a default Reply,
    // which looks refused, but the count check has already failed the test by then.
    auto call = request(bbs::ClientRoutine::command, text);
    EXPECT_EQ(call->replies.size(), 1u) << text;
    EXPECT_EQ(lastResult, recorder->lastReplyResult);
    return call->replies.empty() ? Reply{} : call->replies.back();
  }
  // One request through routine 2; the replies it produced.
  std::vector<Reply> fieldCommand(const std::string& text,
                                  std::vector<std::string> fields = {},
                                  bool lastEnded = true) {
    return request(bbs::ClientRoutine::fieldCommand, text, std::move(fields),
                   lastEnded)
        ->replies;
  }
  // The upload-done routine; its replies.
  std::vector<Reply> uploadDone() {
    return request(bbs::ClientRoutine::uploadDone, "")->replies;
  }
  // An add command that must answer with the stored identifier.
  MailingId add(const std::string& parameter,
                std::vector<std::string> fields = addFields()) {
    // Returns 0 when there is not exactly one reply, and also when the reply was a refusal,
    // because then no bytes are copied into id. Callers look the result up with stored(), which
    // gives null for an identifier that is not in the store.
    std::vector<Reply> replies =
        fieldCommand("sa:torvsh_add " + parameter, std::move(fields));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1) return 0;
    EXPECT_EQ(replies[0].kind, Reply::Kind::kStatus);
    EXPECT_EQ(replies[0].status, 1);
    EXPECT_EQ(replies[0].length, 4);
    EXPECT_EQ(replies[0].data.size(), 4u);
    MailingId id = 0;
    std::memcpy(&id, replies[0].data.data(),
                std::min<size_t>(4, replies[0].data.size()));
    return id;
  }
  // Where an upload into a module path lands under the root.
  std::filesystem::path landing(const std::string& dosPath) {
    return host.hostPath(dosPath);
  }

  // This and prepare_ must stay above host: members are initialized in the order they are
  // declared, and the functions given to host read both while it is being built.
  const size_t maxMailText_;
  const torvstest::ModuleHost::Prepare prepare_;
  uint16_t today = bbs::packDate(2024, 3, 15);
  // Must be declared before host. Building host assigns this pointer, and if it came later its own
  // initializer would set it back to null afterwards.
  ClientRecorder* recorder = nullptr;  // set as host is built
  torvstest::ModuleHost host{
      [this](RecordingHost& calls) {
        auto wrapper = std::make_unique<ClientRecorder>(calls);
        recorder = wrapper.get();
        // The host's setting is never written below 256, so for smaller sizes the root is
        // configured with 256 and the recorder reports the size wanted. For example, 36 gives a
        // configured 256 and an override of 36, while 4000 is configured as it is with no
        // override.
        if (maxMailText_ < 256) recorder->maxMailTextValue = maxMailText_;
        return wrapper;
      },
      [this](bbs::testing::TestRoot& root) {
        const size_t configured = std::max<size_t>(maxMailText_, 256);
        torvstest::ModuleHost::configure(
            root, "max_mail_text = " + std::to_string(configured) + "\n");
        if (prepare_) prepare_(root);
      }};
  // The operator holds the host's operator key, which client access needs.
  bbs::Account client =
      bbs::testing::TestRoot::account("SYSOP", 40, 'M', "USER", {"SYSOP"});
  // One session serves all requests of a test. An addfile leaves the mailing's identifier in
  // moduleValue, and the upload-done routine reads it from there.
  host::ClientSession session{0};
  int transferOutcome = 1;
  int lastResult = 0;
  std::vector<std::filesystem::path> acceptedUploads;
  size_t baselineBlocks = 0;
};

// Says only how the host was answered; a text such as "YES" from a truedel that found nothing is
// not a refusal.
bool refused(const Reply& reply) { return reply.kind == Reply::Kind::kRefused; }

// --- list ---

TEST_F(CommandsTest, ListShowsSevenFieldsPerMailingInIdentifierOrder) {
  // The higher identifier is stored first, so the expected order can only come from the
  // identifiers. The fields of a row are creation date, expiry, class, key, topic, live flag and
  // identifier: 30 days after 03/01/24 is 03/31/24, and 0 days gives NEVER.
  auto second = newMailing(102);
  second->active = 0;
  second->daysActive = 0;
  std::snprintf(second->userClass, sizeof second->userClass, "GOLD");
  std::snprintf(second->userKey, sizeof second->userKey, "VIP");
  store(*second);
  auto first = newMailing(100);
  first->daysActive = 30;
  store(*first);

  Reply reply = command("sa:torvsh_list");

  ASSERT_EQ(reply.kind, Reply::Kind::kText);
  EXPECT_EQ(recorder->lastReplyResult, 1) << "the host took the reply";
  // A list passes the exact length of its text without the NUL, unlike a get, which passes -1.
  EXPECT_EQ(reply.length, static_cast<int32_t>(reply.data.size()));
  EXPECT_EQ(splitFields(reply.data),
            (std::vector<std::string>{
                "03/01/24", "03/31/24", "", "", "Topic 100", "YES", "100",
                "03/01/24", "NEVER", "GOLD", "VIP", "Topic 102", "NO", "102"}));
}

TEST_F(CommandsTest, ListOfAnEmptyStoreIsRefused) {
  EXPECT_TRUE(refused(command("sa:torvsh_list")));
  // The routine selects a data file while it reads, and must give that selection back on the path
  // that ends in a refusal too.
  EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
}

TEST_F(CommandsTest, ListIgnoresIdentifiersBelowTheFirst) {
  // Identifiers start at 100. A store that holds just 99 therefore answers like an empty one, and
  // 99 stays out of the list once 100 is there.
  store(*newMailing(99));
  EXPECT_TRUE(refused(command("sa:torvsh_list")));
  store(*newMailing(100));
  Reply reply = command("sa:torvsh_list");
  ASSERT_EQ(reply.kind, Reply::Kind::kText);
  EXPECT_EQ(splitFields(reply.data).size(), 7u);
  EXPECT_EQ(splitFields(reply.data)[6], "100");
}

TEST_F(CommandsTest, ListExpiryAddsTheLowSixteenBitsOfTheDays) {
  auto mailing = newMailing(100);
  mailing->daysActive = 65536 + 1;  // low 16 bits: 1 day
  store(*mailing);
  Reply reply = command("sa:torvsh_list");
  ASSERT_EQ(reply.kind, Reply::Kind::kText);
  EXPECT_EQ(splitFields(reply.data)[1], "03/02/24");
}

// Each mailing below takes "03/01/24\tNEVER\t\t\tTopic 10N\tYES\t10N\t", 35
// characters; the reply buffer holds its text and the final NUL.
class SmallReplyTest : public CommandsTest,
                       public ::testing::WithParamInterface<size_t> {
 protected:
  SmallReplyTest() : CommandsTest(GetParam()) {}
};

TEST_P(SmallReplyTest, ListEndsBeforeTheMailingThatDoesNotFit) {
  for (MailingId id = 100; id < 104; ++id) store(*newMailing(id));
  // One byte of the buffer goes to the NUL. A size of 105 leaves 104 characters, so two rows of 35
  // fit; 106 leaves 105 and three fit. At 4000 there is room for far more rows than the four
  // stored, hence the cap.
  const size_t whole = maxMailText_ - 1;
  const size_t mailingsThatFit = std::min<size_t>(whole / 35, 4);

  Reply reply = command("sa:torvsh_list");

  // When not even the first row fits, the client gets a refusal and not an empty text.
  if (mailingsThatFit == 0) {
    EXPECT_TRUE(refused(reply));
    return;
  }
  ASSERT_EQ(reply.kind, Reply::Kind::kText);
  EXPECT_EQ(reply.data.size(), 35 * mailingsThatFit);
  std::vector<std::string> fields = splitFields(reply.data);
  ASSERT_EQ(fields.size(), 7 * mailingsThatFit);
  EXPECT_EQ(fields.back(), std::to_string(99 + mailingsThatFit));
}

// 35 and 36 lie on either side of the first row's limit, and 105 and 106 on either side of the
// third's. 141 is the smallest buffer that takes all four rows, 140 characters and the NUL.
INSTANTIATE_TEST_SUITE_P(BufferSizes, SmallReplyTest,
                         ::testing::Values(36, 35, 105, 106, 141, 4000));

class ListLimitTest : public CommandsTest {
 protected:
  // 80 bytes leave 79 characters, which is room for two ordinary rows of 35 but not for three.
  ListLimitTest() : CommandsTest(80) {}
};

TEST_F(ListLimitTest, ListStopsAtTheFirstMailingThatDoesNotFit) {
  store(*newMailing(100));
  // The 50-character topic makes this row 76 characters long, and 35 + 76 is more than 79. Mailing
  // 102 would bring the text to just 70, but the list must not skip ahead: the client asks for the
  // next page after the last identifier it got, so a skipped mailing would never reach it.
  auto wide = newMailing(101);
  std::snprintf(wide->topic, sizeof wide->topic, "%s",
                std::string(50, 'T').c_str());
  store(*wide);
  store(*newMailing(102));  // would fit on its own after 100

  Reply reply = command("sa:torvsh_list");

  ASSERT_EQ(reply.kind, Reply::Kind::kText);
  EXPECT_EQ(reply.data, "03/01/24\tNEVER\t\t\tTopic 100\tYES\t100\t");
  EXPECT_EQ(reply.length, 35);
}

// A page starts after the identifier given; the first page is the listing
// without a parameter, so that a client can walk a store larger than one
// reply.
TEST_F(ListLimitTest, PagesStartAfterTheIdentifierGiven) {
  // The gaps matter: 102 is not stored, yet a page after it begins at 105. An identifier below 100
  // gives the first page. After 230 nothing is left, and at 2147483647, the largest 32-bit value,
  // the search must not wrap round to the start. Parameters that are not one number in that range
  // are refused and do not fall back to the first page.
  for (MailingId id : {100, 101, 105, 230}) store(*newMailing(id));
  struct Case {
    const char* command;
    std::vector<std::string> ids;  // empty: refused
  };
  const Case cases[] = {
      {"sa:torvsh_list", {"100", "101"}},
      {"sa:torvsh_list 101", {"105", "230"}},
      {"sa:torvsh_list 102", {"105", "230"}},
      {"sa:torvsh_list 0", {"100", "101"}},
      {"sa:torvsh_list 99", {"100", "101"}},
      {"sa:torvsh_list 229", {"230"}},
      {"sa:torvsh_list 230", {}},
      {"sa:torvsh_list 2147483647", {}},
      {"sa:torvsh_list 2147483648", {}},
      {"sa:torvsh_list -1", {}},
      {"sa:torvsh_list 1x", {}},
      {"sa:torvsh_list 100 200", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Reply reply = command(c.command);
    if (c.ids.empty()) {
      EXPECT_TRUE(refused(reply));
      continue;
    }
    ASSERT_EQ(reply.kind, Reply::Kind::kText);
    std::vector<std::string> fields = splitFields(reply.data);
    ASSERT_EQ(fields.size(), 7 * c.ids.size());
    // Field 6 of each row of seven is the identifier.
    for (size_t i = 0; i < c.ids.size(); ++i)
      EXPECT_EQ(fields[7 * i + 6], c.ids[i]);
  }
  EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
}

// --- get ---

TEST_F(CommandsTest, GetAnswersAllSixteenFields) {
  // The first seven fields are those of a list row. After them come lowest and highest age, sex,
  // days, receipt, distribution, sender, attachment name and text. The negative age must come
  // through with its sign, and the carriage return in the text unchanged.
  auto mailing = newMailing(131);
  mailing->daysActive = 10;
  mailing->minAge = -5;
  mailing->maxAge = 65;
  mailing->sex = 1;
  mailing->returnReceipt = 1;
  std::snprintf(mailing->fromUser, sizeof mailing->fromUser, "SYSOP");
  std::snprintf(mailing->distribution, sizeof mailing->distribution, "ALL");
  std::snprintf(mailing->attachmentName, sizeof mailing->attachmentName,
                "A.ZIP");
  std::snprintf(mailing->userClass, sizeof mailing->userClass, "GOLD");
  std::snprintf(mailing->text, sizeof mailing->text, "Line one\rLine two");
  store(*mailing);

  Reply reply = command("sa:torvsh_get 131");

  ASSERT_EQ(reply.kind, Reply::Kind::kText);
  EXPECT_EQ(reply.length, -1);
  EXPECT_EQ(recorder->lastReplyResult, 1) << "the host took the reply";
  EXPECT_EQ(splitFields(reply.data),
            (std::vector<std::string>{"03/01/24", "03/11/24", "GOLD", "",
                                      "Topic 131", "YES", "131", "-5", "65",
                                      "1", "10", "YES", "ALL", "SYSOP", "A.ZIP",
                                      "Line one\rLine two"}));
}

TEST_F(CommandsTest, GetOfAnEmptyNeverExpiringMailingKeepsEveryTab) {
  auto mailing = newMailing(100);
  mailing->active = 0;
  mailing->text[0] = '\0';
  std::snprintf(mailing->attachmentName, sizeof mailing->attachmentName,
                "NOTE.TXT");
  store(*mailing);

  Reply reply = command("sa:torvsh_get 100");

  ASSERT_EQ(reply.kind, Reply::Kind::kText);
  // The last TAB closes the empty text. Without it the client would see 15 fields and not 16.
  EXPECT_TRUE(reply.data.ends_with("\tNOTE.TXT\t\t"));
  std::vector<std::string> fields = splitFields(reply.data);
  ASSERT_EQ(fields.size(), 16u);
  EXPECT_EQ(fields[1], "NEVER");
  EXPECT_EQ(fields[5], "NO");
  EXPECT_EQ(fields[10], "0");
  EXPECT_EQ(fields[11], "NO");
}

TEST_F(CommandsTest, GetOfAMissingOrUnreadableIdentifierIsRefused) {
  store(*newMailing(100));
  // "-100" must not find mailing 100 by losing its sign, and an identifier that is absent or
  // unreadable must not stand for some default mailing.
  for (const char* text : {"sa:torvsh_get 101", "sa:torvsh_get abc",
                           "sa:torvsh_get", "sa:torvsh_get -100"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(refused(command(text)));
  }
}

class ShortGetReplyTest : public CommandsTest {
 protected:
  ShortGetReplyTest() : CommandsTest(120) {}
};

TEST_F(ShortGetReplyTest, GetCutsTheTextToFitAndStillEndsItWithItsTab) {
  auto mailing = newMailing(100);
  std::string text(500, 'w');
  std::snprintf(mailing->text, sizeof mailing->text, "%s", text.c_str());
  store(*mailing);

  Reply reply = command("sa:torvsh_get 100");

  ASSERT_EQ(reply.kind, Reply::Kind::kText);
  // 120 bytes hold 119 characters and the NUL. The fields before the text take 49 characters and
  // the closing TAB one, so 69 of the 500 letters remain. Room for that TAB has to be kept back
  // before the text is cut.
  EXPECT_EQ(reply.data.size(), 119u);
  std::vector<std::string> fields = splitFields(reply.data);
  ASSERT_EQ(fields.size(), 16u);
  EXPECT_FALSE(fields[15].empty());
  EXPECT_EQ(fields[15], std::string(fields[15].size(), 'w'));
}

// --- del, truedel, defaults ---

TEST_F(CommandsTest, DelTogglesTheLiveFlagAndAnswersTheNewState) {
  store(*newMailing(100));

  // The answer is the state after the change, so deleting a live mailing says "NO". The record
  // stays in the store, and a second del makes it live again.
  Reply first = command("sa:torvsh_del 100");
  ASSERT_EQ(first.kind, Reply::Kind::kText);
  EXPECT_EQ(first.data, "NO");
  EXPECT_EQ(stored(100)->active, 0);

  Reply second = command("sa:torvsh_del 100");
  EXPECT_EQ(second.data, "YES");
  EXPECT_EQ(stored(100)->active, 1);

  EXPECT_TRUE(refused(command("sa:torvsh_del 101")));
}

TEST_F(CommandsTest, TruedelAnswersOkForAStoredMailingAndYesOtherwise) {
  store(*newMailing(100));
  store(*newMailing(101));

  // Here the record itself goes. Unlike del, a missing or unreadable identifier is answered with
  // the text "YES" and not with a refusal, so the client tells the outcomes apart by the text
  // alone.
  EXPECT_EQ(command("sa:torvsh_truedel 100").data, "OK");
  EXPECT_FALSE(storedBytes(100).has_value());
  EXPECT_TRUE(storedBytes(101).has_value());
  Reply again = command("sa:torvsh_truedel 100");
  ASSERT_EQ(again.kind, Reply::Kind::kText);
  EXPECT_EQ(again.data, "YES");
  EXPECT_EQ(command("sa:torvsh_truedel junk").data, "YES");
}

// The options as the root's message file holds them.
class DefaultsTest : public CommandsTest {
 protected:
  DefaultsTest()
      : CommandsTest(4000, [](bbs::testing::TestRoot& root) {
          // Messages 4 to 12 become the nine fields in the same order. The words of two of them
          // are turned into numbers: "N/A" in 7 is answered as 2 and "YES" in 12 as 1.
          const std::pair<int, const char*> options[] = {
              {4, "SYSOP"}, {5, ""},    {6, ""},     {7, "N/A"}, {8, "18"},
              {9, "99"},    {10, "30"}, {11, "ALL"}, {12, "YES"}};
          for (const auto& [number, text] : options) {
            torvstest::ModuleHost::setMessage(root, number, text);
          }
        }) {}
};

TEST_F(DefaultsTest, DefaultsReportTheConfiguredOptions) {
  for (const char* text : {"sa:torvsh_defaults", "sa(c=p):torvsh_defaults"}) {
    Reply reply = command(text);
    ASSERT_EQ(reply.kind, Reply::Kind::kText) << text;
    EXPECT_EQ(reply.data, "SYSOP\t\t\t2\t18\t99\t30\tALL\t1\t");
  }
}

// --- matching and access ---

TEST_F(CommandsTest, CommandsOfTheOtherRoutineOrUnknownOnesAreRefused) {
  store(*newMailing(100));
  // Routine 1 must leave the add commands to routine 2. "torvsh_lists" shows that a name has to
  // match as a whole and not just by its beginning.
  for (const char* text : {"sa:torvsh_add -1", "saf:torvsh_addfile 100",
                           "sa:torvsh_lists", "sa:other_list", ""}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(refused(command(text)));
  }
  for (const char* text :
       {"sa:torvsh_list", "sa:torvsh_get 100", "sa:torvsh_del 100",
        "sa:torvsh_truedel 100", "sa:torvsh_defaults", "sa:torvsh_adder"}) {
    SCOPED_TRACE(text);
    // The fields are a valid add list, so the command name is the only ground for refusing.
    // "torvsh_adder" must not pass as an add with something after it.
    std::vector<Reply> replies = fieldCommand(text, addFields());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(refused(replies[0]));
  }
  // The refused del and truedel must also have had no effect: the mailing is still there and still
  // live.
  EXPECT_EQ(storedCount(), 1u);
  EXPECT_EQ(stored(100)->active, 1);
  EXPECT_TRUE(acceptedUploads.empty());
}

TEST_F(CommandsTest, EveryCommandIsRefusedWhenAccessIsDenied) {
  store(*newMailing(100));
  // A caller without the operator key.
  client = bbs::testing::TestRoot::account("ALICE");
  for (const char* text :
       {"sa:torvsh_list", "sa:torvsh_get 100", "sa:torvsh_del 100",
        "sa:torvsh_defaults", "sa:torvsh_truedel 100"}) {
    SCOPED_TRACE(text);
    recorder->accessChecks.clear();
    EXPECT_TRUE(refused(command(text)));
    // Exactly one access check for each command, with no name given.
    EXPECT_EQ(recorder->accessChecks, std::vector<std::string>{""});
  }
  for (const char* text : {"sa:torvsh_add -1", "saf:torvsh_addfile 100"}) {
    SCOPED_TRACE(text);
    std::vector<Reply> replies = fieldCommand(text, addFields());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(refused(replies[0]));
  }
  EXPECT_EQ(storedCount(), 1u);
  EXPECT_EQ(stored(100)->active, 1);
  EXPECT_TRUE(acceptedUploads.empty());
  // The module never asked for the request's text, so access is decided before anything the client
  // sent is looked at. This covers both routines, since the count runs over the whole test.
  EXPECT_EQ(host.calls().count("requestText"), 0);
}

// --- add ---

TEST_F(CommandsTest, AddOfANewMailingStoresItUnderTheNextIdentifier) {
  setCounter(130);
  // The call counts start again here, so the comparison of allocBlock and freeBlock at the end
  // covers this request alone.
  host.calls().clearCalls();

  std::vector<Reply> replies = fieldCommand("sa:torvsh_add -1", addFields());

  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, Reply::Kind::kStatus);
  EXPECT_EQ(replies[0].status, 1);
  EXPECT_EQ(replies[0].length, 4);
  // The identifier travels as four bytes with the lowest first: 131 is 0x83. The explicit length
  // is needed because the string would otherwise end at the first zero byte.
  EXPECT_EQ(replies[0].data, std::string("\x83\0\0\0", 4));
  auto mailing = stored(131);
  ASSERT_NE(mailing, nullptr);
  EXPECT_STREQ(mailing->fromUser, "SYSOP");
  EXPECT_STREQ(mailing->topic, "Spring sale");
  EXPECT_STREQ(mailing->distribution, "ALL");
  EXPECT_STREQ(mailing->userClass, "GOLD");
  EXPECT_STREQ(mailing->userKey, "SHOPPER");
  EXPECT_EQ(mailing->minAge, 18);
  EXPECT_EQ(mailing->maxAge, 65);
  EXPECT_EQ(mailing->sex, 1);
  EXPECT_EQ(mailing->returnReceipt, 1);
  EXPECT_EQ(mailing->daysActive, 30);
  EXPECT_EQ(mailing->active, 1);
  EXPECT_STREQ(mailing->attachmentName, "");
  EXPECT_STREQ(mailing->text, "Body text");
  EXPECT_EQ(mailing->createdDate, today);
  // What the routine allocates for the record must be freed again on the path that succeeds; the
  // test of malformed field lists checks the same for refusals.
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
  EXPECT_EQ(host.calls().count("allocBlock"), host.calls().count("freeBlock"));
}

TEST_F(CommandsTest, AddOfAStoredIdentifierUpdatesItAndKeepsItsCreationDate) {
  setCounter(131);
  auto old = newMailing(131);
  // Neither kCreated nor today, so the date found after the update can only be the one stored
  // before.
  old->createdDate = bbs::packDate(2023, 1, 2);
  store(*old);
  std::vector<std::string> fields = addFields();
  fields[1] = "Changed topic";

  EXPECT_EQ(add("131", fields), 131);

  EXPECT_EQ(storedCount(), 1u);
  auto mailing = stored(131);
  EXPECT_STREQ(mailing->topic, "Changed topic");
  EXPECT_EQ(mailing->createdDate, bbs::packDate(2023, 1, 2));
}

TEST_F(CommandsTest, AddHoldFlagDecidesLiveUnlessTheAttachmentIsAlreadyThere) {
  struct Case {
    const char* parameter;
    const char* hold;
    bool fileThere;
    int16_t active;
    // Rows that give four values take this name, which is the one each add below sends.
    const char* storedName = "PRICES.ZIP";
  };
  // The file there belongs to the stored name: under a new name the
  // mailing waits held for its own upload.
  const Case cases[] = {
      {"-1", "YES", false, 0},     {"-1", "yes", false, 0},
      {"-1", "NO", false, 1},      {"-1", "", false, 1},
      {"150", "YES", true, 1},     {"150", "YES", true, 1, "prices.zip"},
      {"150", "YES", false, 0},    {"150", "YES", true, 0, "SMALL.TXT"},
      {"150", "YES", true, 0, ""}, {"150", "NO", true, 1, "SMALL.TXT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parameter << " " << c.hold << " "
                                    << c.fileThere << " " << c.storedName);
    clearStore();
    // The stored mailing starts out live, so an expected 0 for 150 must come from the add. The
    // hold word and the file name are both compared without regard to case: "yes" holds, and
    // "prices.zip" counts as the same attachment, so its file keeps the mailing live.
    auto before = newMailing(150);
    std::snprintf(before->attachmentName, sizeof before->attachmentName, "%s",
                  c.storedName);
    store(*before);
    if (c.fileThere) {
      host.writeFile("TORVSH\\DATA\\150.ATT", "attached");
    } else {
      // Files outlive clearStore(), so one written for an earlier row has to go. Removing a file
      // that does not exist is not an error.
      std::filesystem::remove(host.hostPath("TORVSH\\DATA\\150.ATT"));
    }
    std::vector<std::string> fields = addFields();
    fields[10] = c.hold;
    fields[11] = "C:\\FILES\\PRICES.ZIP";

    MailingId id = add(c.parameter, fields);

    auto mailing = stored(id);
    ASSERT_NE(mailing, nullptr);
    EXPECT_EQ(mailing->active, c.active);
    EXPECT_STREQ(mailing->attachmentName, "PRICES.ZIP");
  }
}

TEST_F(CommandsTest, AddStoresOnlyTheTrimmedFileNameOfTheAttachmentPath) {
  struct Case {
    const char* path;
    const char* name;
  };
  // The name is what follows the last backslash or the drive colon, with blanks trimmed at both
  // ends and then cut to 12 characters, the length of an 8.3 name. Nothing left after trimming
  // means no attachment, and the add still succeeds.
  const Case cases[] = {{"C:\\DOCS\\SUB\\REPORT.ZIP", "REPORT.ZIP"},
                        {"D:NOTE.TXT", "NOTE.TXT"},
                        {"LOCAL.DOC", "LOCAL.DOC"},
                        {" ", ""},
                        {"", ""},
                        {"   ", ""},
                        {"C:\\MY DIR\\  SPACED.TXT  ", "SPACED.TXT"},
                        {"C:\\AVERYLONGFILENAME.TEXT", "AVERYLONGFIL"},
                        {"C:\\DIR\\", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> fields = addFields();
    fields[11] = c.path;
    auto mailing = stored(add("-1", fields));
    ASSERT_NE(mailing, nullptr);
    EXPECT_STREQ(mailing->attachmentName, c.name);
  }
}

TEST_F(CommandsTest, AMailingAddedWithOneBlankAsAttachmentIsDeliveredWithout) {
  std::vector<std::string> fields = addFields();
  // No class and no key are asked for and no receipt is wanted. Dave, aged 40, still gets the
  // mail, so ages of 0 and 0 shut nobody of his age out.
  fields[3] = "";
  fields[4] = "";
  fields[5] = " 0";
  fields[6] = " 0";
  fields[7] = " 2";
  fields[8] = "NO";
  MailingId id = add("-1", fields);
  ASSERT_EQ(stored(id)->attachmentName[0], '\0');
  std::string expectedFile = "TORVSH\\DATA\\" + std::to_string(id) + ".ATT";
  EXPECT_FALSE(host.readFile(expectedFile).has_value());

  const bbs::Account dave =
      bbs::testing::TestRoot::account("DAVE", 40, 'M', "MEMBER");
  // The mailing must be in the store before the logon, because the logon and the deliverStatus()
  // after it are what bring it to the user.
  host.addUser(dave);
  ASSERT_EQ(host.logon(host.channel(dave)), 1);
  host.deliverStatus();
  const auto mails = host.mails("DAVE");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].flags, 0u);
  EXPECT_EQ(mails[0].filePath, "") << "no file goes with the mail";
  EXPECT_EQ(mails[0].attachmentName, "");
}

TEST_F(CommandsTest, AddReadsNumbersTheWayTheClientWritesThem) {
  struct Case {
    const char* text;
    int16_t asSixteenBits;
    int32_t asDays;
  };
  // Leading blanks are skipped, one sign is read, and reading stops at the first character that is
  // no digit; without digits the value is 0. Ages and sex keep the low 16 bits, so 70000 becomes
  // 70000 - 65536 = 4464 and -40000 becomes 25536, while the days keep all 32 bits.
  const Case cases[] = {
      {" 18", 18, 18}, {"18", 18, 18},         {"  -5", -5, -5},
      {"+7", 7, 7},    {"12abc", 12, 12},      {"abc", 0, 0},
      {"", 0, 0},      {"70000", 4464, 70000}, {"-40000", 25536, -40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> fields = addFields();
    fields[5] = fields[6] = fields[7] = fields[9] = c.text;
    auto mailing = stored(add("-1", fields));
    ASSERT_NE(mailing, nullptr);
    EXPECT_EQ(mailing->minAge, c.asSixteenBits);
    EXPECT_EQ(mailing->maxAge, c.asSixteenBits);
    EXPECT_EQ(mailing->sex, c.asSixteenBits);
    EXPECT_EQ(mailing->daysActive, c.asDays);
  }
}

TEST_F(CommandsTest, AddReceiptIsOnlyForYes) {
  for (const auto& [text, receipt] :
       std::vector<std::pair<std::string, int16_t>>{
           {"YES", 1}, {"Yes", 1}, {"NO", 0}, {"Y", 0}, {" YES", 0}, {"", 0}}) {
    SCOPED_TRACE(text);
    std::vector<std::string> fields = addFields();
    fields[8] = text;
    EXPECT_EQ(stored(add("-1", fields))->returnReceipt, receipt);
  }
}

TEST_F(CommandsTest, AddCutsOverLongFieldsToTheirWidths) {
  std::vector<std::string> fields = addFields();
  // Each value is longer than its record field and must be cut without running into the field
  // after it. The text keeps 15000 characters although the host's max_mail_text is 4000 here, so
  // that setting bounds the replies and not what is stored.
  fields[0] = std::string(300, 'f');
  fields[1] = std::string(80, 't');
  fields[2] = std::string(70, 'd');
  fields[3] = std::string(20, 'c');
  fields[4] = std::string(20, 'k');
  fields[12] = std::string(16000, 'x');

  auto mailing = stored(add("-1", fields));

  ASSERT_NE(mailing, nullptr);
  EXPECT_EQ(std::string(mailing->fromUser), std::string(255, 'f'));
  EXPECT_EQ(std::string(mailing->topic), std::string(50, 't'));
  EXPECT_EQ(std::string(mailing->distribution), std::string(56, 'd'));
  EXPECT_EQ(std::string(mailing->attachmentName), "");
  EXPECT_EQ(std::string(mailing->userClass), std::string(15, 'c'));
  EXPECT_EQ(std::string(mailing->userKey), std::string(15, 'k'));
  EXPECT_EQ(std::string(mailing->text), std::string(15000, 'x'));
  EXPECT_EQ(storedBytes(mailing->mailingId)->size(), 15462u);
  EXPECT_EQ(mailing->reserved[0], 0);
}

// Fields in other places than the client puts them would land in the wrong
// record fields (a 14th field shifted a text into the attachment name).
TEST_F(CommandsTest, AddRefusesAFieldListThatIsNotThirteenTabEndedFields) {
  std::vector<std::string> fourteen = addFields();
  // Inserted after the topic, the extra field moves each later one up by a place, so reading just
  // the first 13 would fill the record wrongly.
  fourteen.insert(fourteen.begin() + 2, "extra");
  std::vector<std::string> five = addFields();
  five.resize(5);
  struct Case {
    const char* what;
    std::vector<std::string> fields;
    bool lastEnded;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"two", {"SYSOP", "Only two"}, true},
      {"five", five, true},
      {"fourteen", fourteen, true},
      {"thirteen, the last without its TAB", addFields(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal must come before anything is written, both for a new mailing and for an update of
    // 150. The record is therefore compared byte for byte with the one stored before.
    for (const char* parameter : {"-1", "150"}) {
      clearStore();
      auto before = newMailing(150);
      store(*before);
      std::vector<Reply> replies = fieldCommand(
          std::string("sa:torvsh_add ") + parameter, c.fields, c.lastEnded);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(refused(replies[0]));
      EXPECT_EQ(storedCount(), 1u);
      EXPECT_EQ(
          *storedBytes(150),
          std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(before.get()),
                               reinterpret_cast<const uint8_t*>(before.get()) +
                                   torvsh::storedLength(*before)));
    }
  }
  // The ten refused requests must not leave a block behind either.
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
}

TEST_F(CommandsTest, AddRefusesAttachmentNamesThatNameNoFile) {
  // Once path and blanks are removed, these leave "." or "..", which name directories. An empty
  // name is a different case: it means no attachment and is accepted.
  for (const char* name : {".", "..", " .. ", "C:\\DIR\\..", "/tmp/."}) {
    SCOPED_TRACE(name);
    std::vector<std::string> fields = addFields();
    fields[10] = "YES";
    fields[11] = name;
    std::vector<Reply> replies = fieldCommand("sa:torvsh_add -1", fields);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(refused(replies[0]));
    EXPECT_EQ(storedCount(), 0u);
  }
  // Values with a meaning of their own stay as sent.
  std::vector<std::string> fields = addFields();
  fields[5] = "-5";
  fields[7] = "3";
  auto mailing = stored(add("-1", fields));
  ASSERT_NE(mailing, nullptr);
  EXPECT_EQ(mailing->minAge, -5);
  EXPECT_EQ(mailing->sex, 3);
}

// --- addfile and the end of an upload ---

TEST_F(CommandsTest, AddfileReceivesTheUploadIntoTheMailingsAttachmentFile) {
  std::vector<Reply> replies = fieldCommand("saf:torvsh_addfile 131");

  // Accepting an upload sends no reply of its own; the client is answered by the upload-done
  // routine. No mailing 131 is stored here, so the target path comes from the identifier alone.
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(acceptedUploads, std::vector<std::filesystem::path>{
                                 landing("TORVSH\\DATA\\131.ATT")});
  EXPECT_EQ(session.moduleValue, 131);

  fieldCommand("saf:torvsh_addfile 2147483647");
  EXPECT_EQ(acceptedUploads.back(), landing("TORVSH\\DATA\\2147483647.ATT"));
  EXPECT_EQ(session.moduleValue, 2147483647);
}

TEST_F(CommandsTest, AddfileRefusesAnythingButOnePlainIdentifier) {
  // A marker value: a refused addfile must leave the session's identifier alone, since the end of
  // an upload acts on whatever mailing it names.
  session.moduleValue = 77;
  for (const char* text :
       {"saf:torvsh_addfile", "saf:torvsh_addfile ",
        "saf:torvsh_addfile 131 132", "saf:torvsh_addfile ../x",
        "saf:torvsh_addfile 1/../../x", "saf:torvsh_addfile ..\\..\\x",
        "saf:torvsh_addfile -5", "saf:torvsh_addfile +131",
        "saf:torvsh_addfile 99999999999999999999",
        "saf:torvsh_addfile 2147483648", "saf:torvsh_addfile 12abc",
        "saf:torvsh_addfile 0", "saf:torvsh_addfile 99",
        "saf:torvsh_addfile 131.ATT", "saf:torvsh_addfile C:131"}) {
    SCOPED_TRACE(text);
    std::vector<Reply> replies = fieldCommand(text);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(refused(replies[0]));
  }
  EXPECT_TRUE(acceptedUploads.empty());
  EXPECT_EQ(session.moduleValue, 77);
}

TEST_F(CommandsTest, AnUploadThatDidNotCompleteIsNotAnswered) {
  auto mailing = newMailing(131);
  mailing->active = 0;
  std::snprintf(mailing->attachmentName, sizeof mailing->attachmentName,
                "A.ZIP");
  store(*mailing);
  session.moduleValue = 131;
  // An outcome of 0 is a transfer that did not complete. The client gets no reply, the routine
  // returns 0 and the mailing stays held.
  transferOutcome = 0;

  EXPECT_TRUE(uploadDone().empty());
  EXPECT_EQ(lastResult, 0);

  EXPECT_EQ(stored(131)->active, 0);
  // No file came, so the mailing does not go on naming one.
  EXPECT_STREQ(stored(131)->attachmentName, "");

  // A file already there (the one the mailing had) keeps its name.
  std::snprintf(mailing->attachmentName, sizeof mailing->attachmentName,
                "A.ZIP");
  // The first run cleared the stored name, so the mailing is stored again with it. This time a
  // file exists, and the failed transfer must change neither the name nor the file's contents.
  store(*mailing);
  host.writeFile("TORVSH\\DATA\\131.ATT", "before");
  EXPECT_TRUE(uploadDone().empty());
  EXPECT_EQ(lastResult, 0);
  EXPECT_EQ(stored(131)->active, 0);
  EXPECT_STREQ(stored(131)->attachmentName, "A.ZIP");
  EXPECT_EQ(host.readFile("TORVSH\\DATA\\131.ATT"), "before");
}

TEST_F(CommandsTest, TheEndOfAnUploadSettlesTheMailingAndAnswers) {
  auto mailing = newMailing(131);
  mailing->active = 0;
  std::snprintf(mailing->attachmentName, sizeof mailing->attachmentName,
                "A.ZIP");
  store(*mailing);
  session.moduleValue = 131;

  // The transfer counts as complete, but no file is there: the answer is status 0 without data,
  // the name is cleared and the mailing stays held.
  std::vector<Reply> replies = uploadDone();
  EXPECT_EQ(lastResult, recorder->lastReplyResult);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 0);
  EXPECT_EQ(replies[0].length, 0);
  EXPECT_EQ(replies[0].data, "");
  EXPECT_STREQ(stored(131)->attachmentName, "");
  EXPECT_EQ(stored(131)->active, 0);

  host.writeFile("TORVSH\\DATA\\131.ATT", "payload");
  // moduleValue is not set again, so the first run must have left the identifier in the session.
  // The mailing goes live because its file now exists, even though its name was cleared before.
  replies = uploadDone();
  EXPECT_EQ(lastResult, recorder->lastReplyResult);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, Reply::Kind::kStatus);
  EXPECT_EQ(replies[0].status, 1);
  EXPECT_EQ(replies[0].length, -1);
  // A text travels with its NUL.
  EXPECT_EQ(replies[0].data, std::string("OK\0", 3));
  EXPECT_EQ(stored(131)->active, 1);
}

// Follows a client through the whole exchange: add a held mailing, open the upload, let the file
// arrive, then end the upload. Only this last step makes the mailing live, and the name given with
// the add must survive it.
TEST_F(CommandsTest, AHeldMailingBecomesLiveWhenItsAttachmentArrives) {
  std::vector<std::string> fields = addFields();
  fields[10] = "YES";
  fields[11] = "C:\\UP\\PRICES.ZIP";
  MailingId id = add("-1", fields);
  EXPECT_EQ(stored(id)->active, 0);

  fieldCommand("saf:torvsh_addfile " + std::to_string(id));
  ASSERT_EQ(acceptedUploads.size(), 1u);
  // The accepted call only noted the path, so the test puts the file there in place of the
  // transfer.
  bbs::testing::writeFile(acceptedUploads[0], "zip");
  session.moduleValue = id;
  std::vector<Reply> replies = uploadDone();
  EXPECT_EQ(lastResult, recorder->lastReplyResult);

  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().data, std::string("OK\0", 3));
  EXPECT_EQ(stored(id)->active, 1);
  EXPECT_STREQ(stored(id)->attachmentName, "PRICES.ZIP");
}

TEST_F(CommandsTest, UploadResultIsTheHostsTransferOutcome) {
  // The value is passed on as it is and not turned into 0 or 1, which the 7 shows. This routine
  // sends no reply.
  for (int outcome : {0, 1, 7}) {
    transferOutcome = outcome;
    EXPECT_TRUE(request(bbs::ClientRoutine::uploadResult, "")->replies.empty());
    EXPECT_EQ(lastResult, outcome);
  }
}

}  // namespace
