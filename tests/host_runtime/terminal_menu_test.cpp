// The module's terminal menu on the real host: a sysop on a virtual channel
// types lines; what the channel receives, the menu state, the sub-menu flag
// and whether the channel holds a mailing buffer are checked after each
// line. Most tests run on a copy of the module's message file whose prompts
// are traces ("<21:100>" is prompt 21 with the argument 100), so that the
// exact prompts and their arguments are visible; one test reads the real
// texts.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

constexpr uint32_t kSubMenuFlag = 1;

// The module's own message file with every prompt 14 to 34 replaced by a
// trace of its number and arguments; the options stay as shipped.
std::string traceMessageFile(const std::string& shipped) {
  const size_t prompts = shipped.find("\n14 ");
  std::string text = shipped.substr(0, prompts + 1);
  const std::pair<int, int> kPrompts[] = {
      {14, 0}, {15, 0}, {18, 0}, {19, 7}, {20, 0}, {21, 1}, {22, 7},
      {23, 0}, {24, 0}, {25, 0}, {26, 0}, {27, 0}, {28, 1}, {29, 0},
      {30, 0}, {31, 0}, {32, 1}, {33, 1}, {34, 1}};
  for (const auto& [number, arguments] : kPrompts) {
    text += std::to_string(number) + " P" + std::to_string(number) + " {<" +
            std::to_string(number);
    for (int i = 0; i < arguments; ++i) text += i == 0 ? ":%s" : "|%s";
    text += ">}\n";
  }
  text += "16 SCREEN {Class Key Sex Ages Days From Receipt Dist Done}\n";
  return text;
}

// Only the prompt traces of what a channel received: a form or editor of
// the host may draw on the channel too.
std::string traces(const std::string& output) {
  static const std::regex kTrace("<[0-9]+(:[^<>]*)?>");
  std::string out;
  for (std::sregex_iterator it(output.begin(), output.end(), kTrace), end;
       it != end; ++it) {
    out += it->str();
  }
  return out;
}

// The stored mailings every menu test starts from.
const MailingSpec kMailings[] = {
    {.id = 100, .topic = "Alpha", .userClass = "GOLD", .userKey = "VIP"},
    {.id = 101,
     .active = 0,
     .topic = "Held back",
     .sex = 0,
     .minAge = 18,
     .maxAge = 0,
     .days = 30},
    {.id = 105,
     .topic = "Wide ages",
     .sex = 7,
     .minAge = 30000,
     .maxAge = 30000,
     .days = 10},
};

const std::string kListing =
    "<18>"
    "<19:100|YES|05/17/24|NEVER|N/A|  N/A  |Alpha>"
    "<19:101|NO|05/17/24|06/16/24| M |18-0|Held back>"
    "<19:105|YES|05/17/24|05/27/24|N/A|30000-300|Wide ages>";
const std::string kListingHeld100 =
    "<18>"
    "<19:100|NO|05/17/24|NEVER|N/A|  N/A  |Alpha>"
    "<19:101|NO|05/17/24|06/16/24| M |18-0|Held back>"
    "<19:105|YES|05/17/24|05/27/24|N/A|30000-300|Wide ages>";
const std::string kMainMenu = "<14><15>";
const std::string kMenu100 = "<22:YES|05/17/24|NEVER|SYSOP|GOLD|Alpha|VIP>";

class TerminalMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path messages = root_.root() / "TORVSH.MCV";
    if (traced()) writeFile(messages, traceMessageFile(readFile(messages)));
    for (const MailingSpec& mailing : kMailings) root_.storeMailing(mailing);
    storeLastHandedOut(105);
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
    Status status = host_->startModules();
    ASSERT_TRUE(status.isOk()) << status.message();
    TestRoot::addUser(*host_,
                      TestRoot::account("SYSOP", 40, 'M', "USER", {"SYSOP"}));
    moduleBlocks_ = host_->blocksHeld();
  }

  // The module's counter of identifiers, as if it had handed out the
  // stored ones itself.
  void storeLastHandedOut(int32_t id) {
    torvsh::UserMark counter{};
    std::strcpy(counter.userId, torvsh::kCounterUser);
    std::strcpy(counter.moduleTag, torvsh::kModuleTag);
    counter.lastId = id;
    auto users =
        KeyedFile::open((root_.root() / kUserDatabaseName).string(), nullptr);
    ASSERT_TRUE(users.isOk()) << users.status().message();
    Status status = users.value()->insert(&counter, sizeof counter);
    ASSERT_TRUE(status.isOk()) << status.message();
  }

  virtual bool traced() const { return true; }

  ChannelId enter() {
    ChannelId channel = host_->openChannel(nullptr);
    auto account = host_->accounts().find("SYSOP");
    EXPECT_TRUE(account.isOk() && account->has_value());
    EXPECT_TRUE(host_->setChannelUser(channel, account->value()).isOk());
    EXPECT_TRUE(host_->enterModule(channel, 0));
    return channel;
  }

  // One line typed at the channel: its result and the traces it received.
  std::pair<int16_t, std::string> type(ChannelId channel,
                                       const std::string& line) {
    int16_t stays = host_->input(channel, line);
    return {stays, traces(host_->takeOutput(channel))};
  }

  int16_t substate(ChannelId channel) const {
    return host_->channelRecord(channel).substate;
  }
  size_t buffersHeld() const { return host_->blocksHeld() - moduleBlocks_; }

  TestRoot root_;
  std::unique_ptr<Host> host_;
  size_t moduleBlocks_ = 0;
};

struct MenuCase {
  const char* name;
  std::vector<std::string> before;  // lines typed first, after entry
  bool refiledMeanwhile;  // another sysop files 100 again before the line
  std::string line;
  std::string shown;  // the traces the line produced
  int16_t substate;
  bool holdsBuffer;
  bool stays;
};

const MenuCase kMenuCases[] = {
    // At entry: whatever the first line holds, the main menu.
    {"entry_empty", {}, false, "", kMainMenu, 15, false, true},
    {"entry_any_character", {}, false, "Q", kMainMenu, 15, false, true},
    // Main menu.
    {"main_empty_line", {""}, false, "", kMainMenu, 15, false, true},
    {"main_unknown_key", {""}, false, "Q", kMainMenu, 15, false, true},
    {"main_list", {""}, false, "R", kListing + "<20>", 20, false, true},
    {"main_list_lower_case",
     {""},
     false,
     "r",
     kListing + "<20>",
     20,
     false,
     true},
    {"main_list_swallows_word",
     {""},
     false,
     "R 105",
     kListing + "<20>",
     20,
     false,
     true},
    {"main_last_command_shows",
     {""},
     false,
     "Q R",
     kListing + "<20>",
     20,
     false,
     true},
    {"main_list_then_pick",
     {""},
     false,
     "R 105 A",
     kListing + "<34:A><20>",
     20,
     false,
     true},
    {"main_exit_sends_nothing", {""}, false, "X", "", 15, false, false},
    {"main_exit_drops_queued", {""}, false, "Q X", "", 15, false, false},
    {"main_new_hands_to_form", {""}, false, "S", "", 15, true, true},
    // Asking for a mailing.
    {"ask_back_lower_case", {"", "R"}, false, "x", kMainMenu, 15, false, true},
    {"ask_list_again_lower_case",
     {"", "R"},
     false,
     "r",
     kListing + "<20>",
     20,
     false,
     true},
    {"ask_empty_line", {"", "R"}, false, "", "<21:0><20>", 20, false, true},
    {"ask_not_a_number",
     {"", "R"},
     false,
     "abc",
     "<34:abc><20>",
     20,
     false,
     true},
    {"ask_digits_then_letters",
     {"", "R"},
     false,
     "100x",
     "<34:100x><20>",
     20,
     false,
     true},
    {"ask_sign_only", {"", "R"}, false, "-", "<34:-><20>", 20, false, true},
    {"ask_signed_number", {"", "R"}, false, "+100", kMenu100, 22, true, true},
    {"ask_not_stored",
     {"", "R"},
     false,
     "999",
     "<21:999><20>",
     20,
     false,
     true},
    {"ask_pick", {"", "R"}, false, "100", kMenu100, 22, true, true},
    {"ask_pick_then_back",
     {"", "R"},
     false,
     "100 X",
     kMainMenu,
     15,
     false,
     true},
    {"ask_pick_then_attach", {"", "R"}, false, "100 A", "<24>", 24, true, true},
    // Mailing menu.
    {"mailing_empty_line",
     {"", "R", "100"},
     false,
     "",
     kMenu100,
     22,
     true,
     true},
    {"mailing_unknown_key",
     {"", "R", "100"},
     false,
     "Q",
     kMenu100,
     22,
     true,
     true},
    {"mailing_back", {"", "R", "100"}, false, "X", kMainMenu, 15, false, true},
    {"mailing_attach", {"", "R", "100"}, false, "A", "<24>", 24, true, true},
    {"mailing_attach_lower_case",
     {"", "R", "100"},
     false,
     "a",
     "<24>",
     24,
     true,
     true},
    {"mailing_switch",
     {"", "R", "100"},
     false,
     "D",
     "<23><30>" + kMainMenu,
     15,
     false,
     true},
    {"mailing_switch_held_to_live",
     {"", "R", "101"},
     false,
     "D",
     "<23><29>" + kMainMenu,
     15,
     false,
     true},
    {"mailing_switch_then_list",
     {"", "R", "100"},
     false,
     "D R",
     kListingHeld100 + "<20>",
     20,
     false,
     true},
    {"mailing_refile",
     {"", "R", "100"},
     false,
     "R",
     "<26><32:106>" + kMainMenu,
     15,
     false,
     true},
    {"mailing_refile_then_exit",
     {"", "R", "100"},
     false,
     "R X",
     "<26><32:106>",
     15,
     false,
     false},
    {"mailing_header_hands_to_form",
     {"", "R", "100"},
     false,
     "H",
     "",
     22,
     true,
     true},
    {"mailing_text_hands_to_editor",
     {"", "R", "100"},
     false,
     "T",
     "",
     22,
     true,
     true},
    // The picked mailing was filed again by someone else meanwhile.
    {"gone_before_attach",
     {"", "R", "100"},
     true,
     "A",
     "<21:100><20>",
     20,
     false,
     true},
    {"gone_before_switch",
     {"", "R", "100"},
     true,
     "D",
     "<21:100><20>",
     20,
     false,
     true},
    {"gone_before_header",
     {"", "R", "100"},
     true,
     "H",
     "<21:100><20>",
     20,
     false,
     true},
    {"gone_before_text",
     {"", "R", "100"},
     true,
     "T",
     "<21:100><20>",
     20,
     false,
     true},
    {"gone_before_refile",
     {"", "R", "100"},
     true,
     "R",
     "<27>" + kMainMenu,
     15,
     false,
     true},
    // The attachment question.
    {"attach_no",
     {"", "R", "100", "A"},
     false,
     "N",
     "<25>" + kMainMenu,
     15,
     false,
     true},
    {"attach_yes_word",
     {"", "R", "100", "A"},
     false,
     "YES",
     "<25>" + kMainMenu,
     15,
     false,
     true},
    {"attach_empty_line",
     {"", "R", "100", "A"},
     false,
     "",
     "<25>" + kMainMenu,
     15,
     false,
     true},
    {"attach_y_starts_upload",
     {"", "R", "100", "A"},
     false,
     "y file.zip",
     "",
     24,
     true,
     true},
};

class MenuTable : public TerminalMenuTest,
                  public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuTable, LineGivesPromptsStateAndBuffer) {
  const MenuCase& c = GetParam();
  ChannelId channel = enter();
  for (const std::string& line : c.before) {
    ASSERT_EQ(type(channel, line).first, 1) << "before: " << line;
  }
  if (c.refiledMeanwhile) {
    ChannelId other = enter();
    for (const char* line : {"", "R", "100", "R"}) type(other, line);
    host_->closeChannel(other);
  }
  const auto [stays, shown] = type(channel, c.line);
  EXPECT_EQ(shown, c.shown);
  EXPECT_EQ(stays, c.stays ? 1 : 0);
  const host::ChannelRecord record = host_->channelRecord(channel);
  if (c.stays) {
    EXPECT_EQ(record.moduleNumber, host_->module(0).number);
    EXPECT_EQ(substate(channel), c.substate);
  } else {
    EXPECT_EQ(record.moduleNumber, -1) << "the user left the module";
  }
  // Set below the main menu, cleared by showing it; leaving keeps it.
  const bool mainMenuShown =
      c.shown.size() >= 4 &&
      c.shown.compare(c.shown.size() - 4, 4, "<15>") == 0;
  EXPECT_EQ((record.flags & kSubMenuFlag) != 0, !mainMenuShown);
  EXPECT_EQ(buffersHeld(), c.holdsBuffer ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(States, MenuTable, ::testing::ValuesIn(kMenuCases),
                         [](const ::testing::TestParamInfo<MenuCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TerminalMenuTest, SwitchAndRefileChangeTheStore) {
  ChannelId channel = enter();
  for (const char* line : {"", "R", "101", "D"}) type(channel, line);
  for (const char* line : {"R", "100", "R"}) type(channel, line);
  host_->runUntilIdle();
  EXPECT_EQ(root_.storedMailings(), (std::vector<int32_t>{101, 105, 106}));
  const auto [stays, shown] = type(channel, "R");
  EXPECT_EQ(stays, 1);
  EXPECT_NE(shown.find("<19:101|YES|"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<19:106|YES|"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("<19:100|"), std::string::npos) << shown;
}

// A new mailing whose text is abandoned stays stored, held and without
// text, and the sysop is told its number; switched on, it is still no
// mailing anybody gets, and the sysop is told that too.
TEST_F(TerminalMenuTest,
       AnAbandonedNewTextIsLeftHeldAndSwitchingItOnSaysItHasNone) {
  ChannelId channel = enter();
  auto typed = [&](const std::string& line) {
    host_->input(channel, line);
    host_->runUntilIdle();
    return traces(host_->takeOutput(channel));
  };
  typed("");
  typed("S");
  // The form's fields, line by line, then the editor's topic.
  for (int i = 0; i < 10; ++i) typed("");
  typed("Unfinished");
  EXPECT_EQ(typed("/A"), "<33:106>" + kMainMenu);
  EXPECT_EQ(buffersHeld(), 0u);
  EXPECT_EQ(root_.storedMailings(), (std::vector<int32_t>{100, 101, 105, 106}));
  const std::string listing = typed("R");
  EXPECT_NE(listing.find("<19:106|NO|"), std::string::npos) << listing;
  EXPECT_EQ(typed("106").substr(0, 7), "<22:NO|");
  EXPECT_EQ(typed("D"), "<23><31>" + kMainMenu);
  // Switched on all the same: the nightly cleanup keeps it (and takes the
  // held 101 and 105, whose days are over).
  host_->runNightly();
  host_->runUntilIdle();
  EXPECT_EQ(root_.storedMailings(), (std::vector<int32_t>{100, 106}));
}

TEST_F(TerminalMenuTest, EmptyStoreShowsNoListing) {
  ChannelId channel = enter();
  type(channel, "");
  // Held mailings go at the nightly sweep; 101 is held already.
  for (const char* line : {"R", "100", "D", "R", "105", "D"}) {
    type(channel, line);
  }
  host_->runNightly();
  host_->runUntilIdle();
  ASSERT_TRUE(root_.storedMailings().empty());
  for (const char* line : {"R", "r 100"}) {
    EXPECT_EQ(type(channel, line), std::make_pair(int16_t{1}, kMainMenu));
    EXPECT_EQ(substate(channel), 15);
  }
}

TEST_F(TerminalMenuTest, HangingUpReclaimsTheMailingBuffer) {
  for (const std::vector<std::string>& lines :
       {std::vector<std::string>{"", "R", "100"},
        std::vector<std::string>{"", "R", "105", "A"},
        std::vector<std::string>{"", "S"}}) {
    ChannelId channel = enter();
    for (const std::string& line : lines) type(channel, line);
    ASSERT_EQ(buffersHeld(), 1u);
    host_->closeChannel(channel);
    EXPECT_EQ(buffersHeld(), 0u) << "freed with the channel";
    host_->runUntilIdle();
    EXPECT_EQ(buffersHeld(), 0u);
  }
  // The next visit on the same channel number starts afresh.
  ChannelId channel = enter();
  EXPECT_EQ(type(channel, "").second, kMainMenu);
  EXPECT_EQ(type(channel, "X").first, 0);
  EXPECT_EQ(buffersHeld(), 0u);
}

// The message file as shipped: every prompt the menu uses is there and
// shows its arguments.
class ShippedTextsTest : public TerminalMenuTest {
 protected:
  bool traced() const override { return false; }
};

TEST_F(ShippedTextsTest, MenuListingAndMailingMenuShowTheirValues) {
  ChannelId channel = enter();
  struct Step {
    const char* line;
    std::vector<std::string> shown;
  };
  const Step steps[] = {
      {"", {"Mass Mailings", "Your choice:"}},
      {"R",
       {"Number Live Created", "100", "Alpha", "NEVER", "  N/A  ", "Held back",
        "06/16/24", " M ", "18-0", "30000-300 ", "Mailing number"}},
      {"999", {"There is no mailing number 999.", "Mailing number"}},
      {"100",
       {"Live ....... YES", "Created .... 05/17/24", "Expires .... NEVER",
        "From ....... SYSOP", "Class ...... GOLD", "Topic ...... Alpha",
        "Key ........ VIP"}},
      {"A", {"Upload a file"}},
      {"N", {"Mailing stored.", "Mass Mailings"}},
      {"R", {"Number Live Created"}},
      {"101", {"Live ....... NO"}},
      {"D",
       {"switched",
        "It is live now: users who fit it get it when they log "
        "on."}},
      {"R", {"Number Live Created"}},
      {"105", {"Topic ...... Wide ages"}},
      {"R", {"filed again", "It is mailing number 106 now.", "Mass Mailings"}},
      {"R", {"Number Live Created"}},
      {"abc", {"\"abc\" is not a mailing number.", "Mailing number"}},
      {"100", {"Live ....... YES"}},
      {"D",
       {"It is held now: nobody gets it, and the next nightly cleanup "
        "removes it;\r\nusers who log on while it is held will not get it "
        "later."}},
  };
  for (const Step& step : steps) {
    const std::string output = host_->takeOutput(channel);
    ASSERT_EQ(output, "");
    ASSERT_EQ(host_->input(channel, step.line), 1) << step.line;
    const std::string shown = host_->takeOutput(channel);
    for (const std::string& text : step.shown) {
      EXPECT_NE(shown.find(text), std::string::npos)
          << "after \"" << step.line << "\": no \"" << text << "\" in\n"
          << shown;
    }
    EXPECT_EQ(shown.find('%'), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace bbs::testing
