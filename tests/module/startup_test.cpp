// Module start-up and shut-down: what the module registers, reads, opens,
// declares and allocates, in which order; and the decimal reader the
// module's commands and menu share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "frame/channel_work.h"
#include "frame/module_state.h"
#include "support/fake_host.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using torvsh::state;
using torvstest::FakeHost;

class StartupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (started_) torvsh::shutdownRoutine();
    EXPECT_EQ(host.liveBlocks(), 0u);
    EXPECT_THAT(host.misuse, IsEmpty());
  }
  void start() {
    torvsh::moduleStartup();
    started_ = true;
  }
  void stop() {
    torvsh::shutdownRoutine();
    started_ = false;
  }

  FakeHost host;
  torvstest::ScopedTestHost install{host};

 private:
  bool started_ = false;
};

TEST_F(StartupTest, HostCallsComeInTheirOrder) {
  start();
  EXPECT_THAT(
      host.callLog,
      ElementsAre("makeDirectory", "moduleDescription", "registerClientApp",
                  "registerModule", "openMessageFile", "allocBlock",
                  "textOption", "textOption", "textOption", "choiceOption",
                  "numberOption", "numberOption", "numberOption", "textOption",
                  "yesNoOption", "openDataFile", "maxMailText",
                  "declareChannelArea", "startupStep", "maxMailText",
                  "allocBlock", "prepareForm", "declareCallbackArea",
                  "registerSessionCallback"));
}

TEST_F(StartupTest, NamesFilesAndValuesAsTheHostExpects) {
  host.moduleNumberValue = 12;
  host.formAreaSizeValue = 321;
  host.maxMailTextValue = 4000;
  start();

  EXPECT_THAT(host.madeDirectories, ElementsAre("TORVSH\\DATA"));
  EXPECT_TRUE(std::filesystem::is_directory(host.hostPath("TORVSH\\DATA")));
  EXPECT_THAT(host.descriptionFiles, ElementsAre("TORVSH.MDF"));
  EXPECT_THAT(host.openedMessageFiles, ElementsAre("TORVSH.MCV"));
  EXPECT_EQ(host.mailings().openCount, 1);
  EXPECT_EQ(host.mailings().maxRecordLength, 16000);
  EXPECT_EQ(host.dataFileName(state().dataFile), "TORVSH.DAT");
  EXPECT_EQ(state().messageFile, host.currentMessageFile());
  EXPECT_EQ(state().moduleNumber, 12);
  EXPECT_EQ(state().formAreaSize, 321);
  EXPECT_THAT(host.startupSteps, ElementsAre(8));
  ASSERT_EQ(host.preparedForms.size(), 1u);
  EXPECT_EQ(host.preparedForms[0].screenMessage, 16);
  EXPECT_EQ(host.preparedForms[0].fieldTemplate,
            "CLASS KEY SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) AGE1 AGE2 "
            "DAYS FROM RECEIPT DIST DONE(ALT=SAVE ALT=QUIT MULTICHOICE)");
  EXPECT_EQ(host.preparedForms[0].mode, 0);
  EXPECT_EQ(host.blockSize(state().scanRecord), 15462u);
  EXPECT_EQ(host.blockSize(state().replyBuffer), 4000u);
  EXPECT_EQ(host.sessionRoutine, &torvsh::callbackRoutine);
}

TEST_F(StartupTest, WorkAreasLeaveTheFormAreaMaxMailTextPlusOne) {
  for (size_t maxText : {size_t{4000}, size_t{100}}) {
    SCOPED_TRACE(maxText);
    host.maxMailTextValue = maxText;
    start();
    stop();
    EXPECT_EQ(host.channelAreaSize, maxText + torvsh::kWorkFixedSize + 1);
    EXPECT_EQ(host.channelAreaSize - offsetof(torvsh::ChannelWork, formArea),
              maxText + 1);
    EXPECT_EQ(host.callbackAreaSize, torvsh::kWorkFixedSize + 1);
    if (sizeof(void*) == 4) {
      EXPECT_EQ(host.channelAreaSize, maxText + 869);
      EXPECT_EQ(host.callbackAreaSize, 869u);
    }
  }
}

TEST_F(StartupTest, DescriptorsCarryTheRoutinesInTheirSlots) {
  start();
  ASSERT_TRUE(host.moduleDescriptor.has_value());
  const host::ModuleDescriptor& module = *host.moduleDescriptor;
  EXPECT_EQ(module.logonRoutine, &torvsh::logonRoutine);
  EXPECT_EQ(module.inputRoutine, &torvsh::inputRoutine);
  EXPECT_EQ(module.statusRoutine, &torvsh::statusRoutine);
  EXPECT_EQ(module.slot5, nullptr);
  EXPECT_EQ(module.slot6, nullptr);
  EXPECT_EQ(module.slot7, nullptr);
  EXPECT_EQ(module.nightlyRoutine, &torvsh::nightlyRoutine);
  EXPECT_EQ(module.slot9, nullptr);
  EXPECT_EQ(module.shutdownRoutine, &torvsh::shutdownRoutine);

  ASSERT_TRUE(host.clientAppDescriptor.has_value());
  const host::ClientAppDescriptor& app = *host.clientAppDescriptor;
  EXPECT_EQ(std::string(app.name, sizeof app.name),
            std::string("TORVSH\0\0\0", 9));
  EXPECT_EQ(app.commandRoutine, &torvsh::commandRoutine);
  EXPECT_EQ(app.fieldCommandRoutine, &torvsh::fieldCommandRoutine);
  EXPECT_EQ(app.uploadDoneRoutine, &torvsh::uploadDoneRoutine);
  EXPECT_EQ(app.uploadResultRoutine, &torvsh::uploadResultRoutine);
}

TEST_F(StartupTest, TheDescriptionIsCutToTwentyFourCharacters) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"Mass mailings to targeted users", "Mass mailings to targete"},
      {"Exactly twenty-four char", "Exactly twenty-four char"},
      {"Short", "Short"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    host.descriptionValue = c.given;
    start();
    stop();
    const char* description = host.moduleDescriptor->description;
    EXPECT_EQ(std::string(description), c.kept);
    EXPECT_EQ(description[24], '\0');
  }
}

TEST_F(StartupTest, OptionsBecomeTheDefaults) {
  struct Case {
    const char* sex;
    const char* minAge;
    const char* maxAge;
    const char* days;
    const char* receipt;
    int16_t defaultSex;
    int16_t defaultMinAge;
    int16_t defaultMaxAge;
    int32_t defaultDays;
    int16_t defaultReceipt;
  };
  const Case cases[] = {
      {"MALE", "18", "99", "30", "YES", 0, 18, 99, 30, 1},
      {"FEMALE", "0", "200", "360", "NO", 1, 0, 200, 360, 0},
      {"N/A", "99", "0", "0", "NO", 2, 99, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sex);
    host.messages.set(4, "SYSOP");
    host.messages.set(5, "GOLD");
    host.messages.set(6, "VIP");
    host.messages.set(7, c.sex);
    host.messages.set(8, c.minAge);
    host.messages.set(9, c.maxAge);
    host.messages.set(10, c.days);
    host.messages.set(11, "ALL");
    host.messages.set(12, c.receipt);
    start();
    stop();
    const torvsh::ModuleState& s = state();
    EXPECT_STREQ(s.defaultFrom, "SYSOP");
    EXPECT_STREQ(s.defaultClass, "GOLD");
    EXPECT_STREQ(s.defaultKey, "VIP");
    EXPECT_EQ(s.defaultSex, c.defaultSex);
    EXPECT_EQ(s.defaultMinAge, c.defaultMinAge);
    EXPECT_EQ(s.defaultMaxAge, c.defaultMaxAge);
    EXPECT_EQ(s.defaultDays, c.defaultDays);
    EXPECT_STREQ(s.defaultDistribution, "ALL");
    EXPECT_EQ(s.defaultReceipt, c.defaultReceipt);
  }
}

// A host whose option reader hands back what it likes, bounds or not: the
// module uses the answer as it is, widened with its sign.
class RawNumberHost : public FakeHost {
 public:
  int16_t numberOption(int16_t number, int16_t min, int16_t max) override {
    bounds.push_back({number, min, max});
    FakeHost::numberOption(number, min, max);
    return number == 10 ? int16_t{-2} : int16_t{500};
  }
  struct Bounds {
    int16_t number, min, max;
    bool operator==(const Bounds&) const = default;
  };
  std::vector<Bounds> bounds;
};

TEST(StartupOptions, NumberBoundsArePassedAndTheAnswerKept) {
  RawNumberHost host;
  torvstest::ScopedTestHost install(host);
  torvsh::moduleStartup();
  EXPECT_THAT(host.bounds, ElementsAre(RawNumberHost::Bounds{8, 0, 99},
                                       RawNumberHost::Bounds{9, 0, 200},
                                       RawNumberHost::Bounds{10, 0, 360}));
  EXPECT_EQ(state().defaultMinAge, 500);
  EXPECT_EQ(state().defaultMaxAge, 500);
  EXPECT_EQ(state().defaultDays, -2);
  torvsh::shutdownRoutine();
  EXPECT_EQ(host.liveBlocks(), 0u);
}

TEST_F(StartupTest, TheExportedStartupRoutineStartsTheModule) {
  _INIT__TORVSH();
  torvsh::shutdownRoutine();
  EXPECT_EQ(host.count("registerModule"), 1);
  EXPECT_EQ(host.count("registerSessionCallback"), 1);
}

TEST_F(StartupTest, ShutdownClosesTheDataFileAndReleasesTheBuffers) {
  torvsh::moduleStartup();
  host.clearCalls();
  torvsh::shutdownRoutine();
  EXPECT_EQ(host.mailings().closeCount, 1);
  EXPECT_FALSE(host.mailings().open);
  EXPECT_EQ(host.liveBlocks(), 0u);
  EXPECT_EQ(host.count("closeDataFile"), 1);
  EXPECT_EQ(host.count("freeBlock"), 2);
}

// The shipped message file: each entry's text and what follows its braces.
struct ShippedEntry {
  std::string text;
  std::string kind;
};

std::string readSource(const char* relative) {
  std::ifstream in(std::string(TORVS_SOURCE_DIR) + "/" + relative,
                   std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::map<int, ShippedEntry> shippedEntries() {
  const std::string file = readSource("server/TORVSH.MCV");
  std::map<int, ShippedEntry> entries;
  size_t at = 0;
  while (at < file.size()) {
    size_t lineEnd = file.find('\n', at);
    if (lineEnd == std::string::npos) lineEnd = file.size();
    const std::string line = file.substr(at, lineEnd - at);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') {
      at = lineEnd + 1;
      continue;
    }
    const int number = std::stoi(line.substr(first));
    size_t c = file.find('{', at) + 1;
    ShippedEntry entry;
    while (c < file.size() && file[c] != '}') {
      if (file[c] == '\\') ++c;  // an escape: keep the escaped character
      entry.text.push_back(file[c++]);
    }
    lineEnd = file.find('\n', c);
    if (lineEnd == std::string::npos) lineEnd = file.size();
    std::istringstream rest(file.substr(c + 1, lineEnd - c - 1));
    for (std::string word; rest >> word;) {
      entry.kind += entry.kind.empty() ? word : " " + word;
    }
    entries[number] = entry;
    at = lineEnd + 1;
  }
  return entries;
}

int conversions(const std::string& text) {
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
    } else {
      ++count;
    }
  }
  return count;
}

TEST(ShippedFiles, TheMessageFileHoldsTheOptionsAndPrompts) {
  const std::map<int, ShippedEntry> entries = shippedEntries();
  const std::map<int, std::pair<std::string, std::string>> options = {
      {4, {"SYSOP", "T"}},     {5, {"", "T"}},
      {6, {"", "T"}},          {7, {"N/A", "C MALE FEMALE N/A"}},
      {8, {"0", "N 0 99"}},    {9, {"0", "N 0 200"}},
      {10, {"30", "N 0 360"}}, {11, {"ALL", "T"}},
      {12, {"NO", "B"}}};
  for (const auto& [number, option] : options) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(entries.count(number));
    EXPECT_EQ(entries.at(number).text, option.first);
    EXPECT_EQ(entries.at(number).kind, option.second);
  }
  // Prompts and the number of texts the module passes to each.
  const std::map<int, int> prompts = {
      {14, 0}, {15, 0}, {16, 0}, {18, 0}, {19, 7}, {20, 0}, {21, 1},
      {22, 7}, {23, 0}, {24, 0}, {25, 0}, {26, 0}, {27, 0}};
  for (const auto& [number, arguments] : prompts) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(entries.count(number));
    EXPECT_EQ(entries.at(number).kind, "");
    EXPECT_EQ(conversions(entries.at(number).text), arguments);
  }
}

TEST(ShippedFiles, TheDefinitionFileDescriptionFitsTheDescriptor) {
  const std::string file = readSource("server/TORVSH.MDF");
  const std::string key = "Description:";
  const size_t at = file.find(key);
  ASSERT_NE(at, std::string::npos);
  std::string value = file.substr(at + key.size());
  value = value.substr(0, value.find('\n'));
  value.erase(0, value.find_first_not_of(' '));
  EXPECT_FALSE(value.empty());
  EXPECT_LE(value.size(), 24u);
}

TEST(ReadDecimal, ReadsLikeTheHostsNumbers) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"105", 105},
      {"  42", 42},
      {"\t7", 7},
      {"-1", -1},
      {"+15", 15},
      {" -30abc", -30},
      {"12 34", 12},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"- 5", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999999999999", INT32_MIN},
      {"000000000000000000012", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(torvsh::readDecimal(c.text), c.value) << '"' << c.text << '"';
  }
  EXPECT_EQ(torvsh::readDecimal(nullptr), 0);
}

}  // namespace
