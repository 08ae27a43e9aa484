// Module start-up and shut-down: what the module registers, reads, opens,
// declares and allocates, in which order; and the decimal reader the
// module's commands and menu share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/channel_work.h"
#include "frame/module_state.h"
#include "module/real_host.h"
#include "torvsh.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using torvsh::state;
using torvstest::ModuleHost;
using torvstest::RecordingHost;

// Records what the module hands the host at start-up, as it hands it, and
// what the host answered; may make the host's maximum mail text look
// smaller than the host allows to configure.
class StartupRecorder : public torvstest::HostWrapper {
 public:
  // The cast selects the constructor that wraps a host. RecordingHost is itself a HostWrapper, so
  // without the cast the argument would match the copy constructor and the recorder would be
  // bypassed.
  explicit StartupRecorder(RecordingHost& recorder)
      : HostWrapper(static_cast<host::HostServices&>(recorder)) {}

  int makeDirectory(const char* path) override {
    madeDirectories.emplace_back(path);
    return HostWrapper::makeDirectory(path);
  }
  const char* moduleDescription(const char* file) override {
    descriptionFiles.emplace_back(file);
    return HostWrapper::moduleDescription(file);
  }
  void registerClientApp(const host::ClientAppDescriptor& d) override {
    // Copied before the call goes on, so the test sees the values exactly as the module passed
    // them.
    clientApp = d;
    HostWrapper::registerClientApp(d);
  }
  // This wrapper sits in front of RecordingHost, so the descriptor kept here still holds the
  // module's own routines; RecordingHost swaps in its counting ones further down.
  int16_t registerModule(const host::ModuleDescriptor& d) override {
    module = d;
    moduleNumber = HostWrapper::registerModule(d);
    return moduleNumber;
  }
  host::MessageFileHandle openMessageFile(const char* name) override {
    openedMessageFiles.emplace_back(name);
    messageFile = HostWrapper::openMessageFile(name);
    return messageFile;
  }
  host::DataFileHandle openDataFile(const char* name, int maxLength) override {
    openedDataFiles.emplace_back(name, maxLength);
    dataFile = HostWrapper::openDataFile(name, maxLength);
    return dataFile;
  }
  void closeDataFile(host::DataFileHandle file) override {
    closedDataFiles.push_back(file);
    HostWrapper::closeDataFile(file);
  }
  void declareChannelArea(size_t bytes) override {
    channelAreaSize = bytes;
    HostWrapper::declareChannelArea(bytes);
  }
  void declareCallbackArea(size_t bytes) override {
    callbackAreaSize = bytes;
    HostWrapper::declareCallbackArea(bytes);
  }
  void startupStep(int16_t value) override {
    startupSteps.push_back(value);
    HostWrapper::startupStep(value);
  }
  size_t maxMailText() override {
    // The host is asked even when the test sets a value, so the call still appears in the
    // recorder's log.
    const size_t configured = HostWrapper::maxMailText();
    return maxMailTextValue != 0 ? maxMailTextValue : configured;
  }
  int16_t prepareForm(int16_t screen, const char* fields,
                      int16_t mode) override {
    preparedForms.push_back({screen, fields, mode});
    formAreaSize = HostWrapper::prepareForm(screen, fields, mode);
    return formAreaSize;
  }
  void registerSessionCallback(host::SessionRoutine routine) override {
    sessionRoutine = routine;
    HostWrapper::registerSessionCallback(routine);
  }

  // Holds the field template as a string of its own, so it does not depend on how long the
  // module's pointer stays valid.
  struct PreparedForm {
    int16_t screenMessage;
    std::string fieldTemplate;
    int16_t mode;
  };
  std::vector<std::string> madeDirectories, descriptionFiles,
      openedMessageFiles;
  std::vector<std::pair<std::string, int>> openedDataFiles;
  std::vector<host::DataFileHandle> closedDataFiles;
  std::optional<host::ClientAppDescriptor> clientApp;
  std::optional<host::ModuleDescriptor> module;
  // Stays -1 until the host has answered registerModule.
  int16_t moduleNumber = -1;
  host::MessageFileHandle messageFile = 0;
  host::DataFileHandle dataFile = 0;
  size_t channelAreaSize = 0, callbackAreaSize = 0;
  size_t maxMailTextValue = 0;  // 0: the host's own
  std::vector<int16_t> startupSteps;
  std::vector<PreparedForm> preparedForms;
  int16_t formAreaSize = 0;
  host::SessionRoutine sessionRoutine = nullptr;
};

// The real host starts the module when it opens the root; the recorder sees
// the start-up, prepare may change the root first.
class StartupTest : public ::testing::Test {
 protected:
  // Tests that stopped the module themselves have no host left; the others are stopped here, so
  // they get the same checks for held blocks and misuse.
  void TearDown() override {
    if (host) stop();
  }
  // The wrapper is built inside ModuleHost's constructor, before the modules start, so maxMailText
  // is in place when the module first asks for it. Zero keeps the host's own value.
  void start(ModuleHost::Prepare prepare = {}, size_t maxMailText = 0) {
    host = std::make_unique<ModuleHost>(
        [this, maxMailText](RecordingHost& recorder) {
          auto wrapper = std::make_unique<StartupRecorder>(recorder);
          wrapper->maxMailTextValue = maxMailText;
          // ModuleHost takes ownership of the wrapper, so this pointer is valid only until host is
          // reset. Whatever a test needs after stop() must be copied first.
          startup = wrapper.get();
          return wrapper;
        },
        std::move(prepare));
    ASSERT_TRUE(host->started());
  }
  // Shuts the module down; its blocks must all be freed by then.
  void stop() {
    // The order matters: shutting down lets the module free its blocks, the recorder is read next,
    // and only then is it destroyed along with the host.
    host->shutdown();
    EXPECT_EQ(host->calls().liveBlocks(), 0u);
    EXPECT_THAT(host->calls().misuse, IsEmpty());
    host.reset();
  }
  RecordingHost& calls() { return host->calls(); }

  std::unique_ptr<ModuleHost> host;
  StartupRecorder* startup = nullptr;
};

TEST_F(StartupTest, HostCallsComeInTheirOrder) {
  start();
  // ElementsAre demands the whole sequence, so an added, dropped or moved call fails. The nine
  // option calls follow messages 4 to 12: three texts, a choice, three numbers, a text and a
  // yes/no. The mail limit is asked for twice, before the channel area is declared and again
  // before the second block is allocated.
  EXPECT_THAT(
      calls().callLog,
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
  // Writes the configuration again with a mail limit of 4000, which is the size the reply buffer
  // must have at the end of this test.
  start([](bbs::testing::TestRoot& root) {
    ModuleHost::configure(root, "max_mail_text = 4000\n");
  });

  EXPECT_THAT(startup->madeDirectories, ElementsAre("TORVSH\\DATA"));
  // hostPath turns the DOS separators round, so this looks for TORVSH/DATA under the test root.
  EXPECT_TRUE(std::filesystem::is_directory(host->hostPath("TORVSH\\DATA")));
  EXPECT_THAT(startup->descriptionFiles, ElementsAre("TORVSH.MDF"));
  EXPECT_THAT(startup->openedMessageFiles, ElementsAre("TORVSH.MCV"));
  EXPECT_THAT(startup->openedDataFiles,
              ElementsAre(std::pair<std::string, int>("TORVSH.DAT", 16000)));
  EXPECT_EQ(state().dataFile, startup->dataFile);
  EXPECT_EQ(state().messageFile, startup->messageFile);
  EXPECT_EQ(state().moduleNumber, startup->moduleNumber);
  // Ties three views of the number together: what the module stored, what registration returned
  // and what the host lists for its first module.
  EXPECT_EQ(state().moduleNumber, host->host().module(0).number);
  EXPECT_EQ(state().formAreaSize, startup->formAreaSize);
  EXPECT_THAT(startup->startupSteps, ElementsAre(8));
  // Asserted, not just expected, because the lines below index the first form.
  ASSERT_EQ(startup->preparedForms.size(), 1u);
  EXPECT_EQ(startup->preparedForms[0].screenMessage, 16);
  EXPECT_EQ(startup->preparedForms[0].fieldTemplate,
            "CLASS KEY SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) AGE1 AGE2 "
            "DAYS FROM RECEIPT DIST DONE(ALT=SAVE ALT=QUIT MULTICHOICE)");
  EXPECT_EQ(startup->preparedForms[0].mode, 0);
  EXPECT_EQ(calls().blockSize(state().scanRecord), 15462u);
  EXPECT_EQ(calls().blockSize(state().replyBuffer), 4000u);
  EXPECT_EQ(startup->sessionRoutine, &torvsh::callbackRoutine);
}

// 100 is below what the host lets an operator configure, so the recorder
// answers it in the host's place.
TEST_F(StartupTest, WorkAreasLeaveTheFormAreaMaxMailTextPlusOne) {
  for (size_t maxText : {size_t{4000}, size_t{100}}) {
    SCOPED_TRACE(maxText);
    start({}, maxText);
    // Both sizes are copied out because stop() destroys the recorder that startup points to.
    const size_t channelAreaSize = startup->channelAreaSize;
    const size_t callbackAreaSize = startup->callbackAreaSize;
    stop();
    // The channel area grows with the mail limit and the callback area does not. With four-byte
    // pointers the fixed part is 868 bytes, so a limit of 4000 gives 4869 and a limit of 100 gives
    // 969, while the callback area is 869 both times.
    EXPECT_EQ(channelAreaSize, maxText + torvsh::kWorkFixedSize + 1);
    // What lies behind the start of formArea is the room for the form: 4001 bytes for a limit of
    // 4000.
    EXPECT_EQ(channelAreaSize - offsetof(torvsh::ChannelWork, formArea),
              maxText + 1);
    EXPECT_EQ(callbackAreaSize, torvsh::kWorkFixedSize + 1);
    // The fixed part's size depends on the pointer width, so the literal numbers are checked only
    // where pointers take four bytes.
    if (sizeof(void*) == 4) {
      EXPECT_EQ(channelAreaSize, maxText + 869);
      EXPECT_EQ(callbackAreaSize, 869u);
    }
  }
}

TEST_F(StartupTest, DescriptorsCarryTheRoutinesInTheirSlots) {
  start();
  ASSERT_TRUE(startup->module.has_value());
  const host::ModuleDescriptor& module = *startup->module;
  // Compared with the module's own functions, which works because the recorder took the descriptor
  // before any routine was replaced.
  EXPECT_EQ(module.logonRoutine, &torvsh::logonRoutine);
  EXPECT_EQ(module.inputRoutine, &torvsh::inputRoutine);
  EXPECT_EQ(module.statusRoutine, &torvsh::statusRoutine);
  // The module leaves slots 5, 6, 7 and 9 empty; a routine moved by one slot would show up in one
  // of these checks.
  EXPECT_EQ(module.slot5, nullptr);
  EXPECT_EQ(module.slot6, nullptr);
  EXPECT_EQ(module.slot7, nullptr);
  EXPECT_EQ(module.nightlyRoutine, &torvsh::nightlyRoutine);
  EXPECT_EQ(module.slot9, nullptr);
  EXPECT_EQ(module.shutdownRoutine, &torvsh::shutdownRoutine);

  ASSERT_TRUE(startup->clientApp.has_value());
  const host::ClientAppDescriptor& app = *startup->clientApp;
  // Compares the whole nine-byte field, six letters and three zero bytes. Both strings are built
  // with a length, since a plain C string would end at the first zero and miss stray bytes behind
  // the name.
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
  // The first text is longer than 24 characters and loses the "d users" at its end. The second has
  // exactly 24 and must survive whole, which catches a limit that is one too small.
  const Case cases[] = {
      {"Mass mailings to targeted users", "Mass mailings to targete"},
      {"Exactly twenty-four char", "Exactly twenty-four char"},
      {"Short", "Short"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    start([&](bbs::testing::TestRoot& root) {
      ModuleHost::setDescription(root, c.given);
    });
    // A copy, because the descriptor is looked at again after stop() has destroyed the recorder.
    const host::ModuleDescriptor module = *startup->module;
    EXPECT_EQ(host->host().module(0).description, c.kept);
    stop();
    EXPECT_EQ(std::string(module.description), c.kept);
    // Index 24 comes right after the longest text that is kept, so the terminator must fit behind
    // all 24 characters.
    EXPECT_EQ(module.description[24], '\0');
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
  // The sex default is the position in the choice list MALE, FEMALE, N/A, hence 0, 1 and 2. The
  // numbers reach both ends of their bounds, and the last row shows that a minimum age above the
  // maximum is kept as given.
  const Case cases[] = {
      {"MALE", "18", "99", "30", "YES", 0, 18, 99, 30, 1},
      {"FEMALE", "0", "200", "360", "NO", 1, 0, 200, 360, 0},
      {"N/A", "99", "0", "0", "NO", 2, 99, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sex);
    // Each case needs a fresh start, since the module reads its options while starting up.
    start([&](bbs::testing::TestRoot& root) {
      ModuleHost::setMessage(root, 4, "SYSOP");
      ModuleHost::setMessage(root, 5, "GOLD");
      ModuleHost::setMessage(root, 6, "VIP");
      ModuleHost::setMessage(root, 7, c.sex);
      ModuleHost::setMessage(root, 8, c.minAge);
      ModuleHost::setMessage(root, 9, c.maxAge);
      ModuleHost::setMessage(root, 10, c.days);
      ModuleHost::setMessage(root, 11, "ALL");
      ModuleHost::setMessage(root, 12, c.receipt);
    });
    // Read while the host runs: the option texts are the host's.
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
    stop();
  }
}

// A host whose option reader hands back what it likes, bounds or not: the
// module uses the answer as it is, widened with its sign.
class RawNumberHost : public torvstest::HostWrapper {
 public:
  explicit RawNumberHost(RecordingHost& recorder)
      : HostWrapper(static_cast<host::HostServices&>(recorder)) {}
  int16_t numberOption(int16_t number, int16_t min, int16_t max) override {
    bounds.push_back({number, min, max});
    HostWrapper::numberOption(number, min, max);
    // 500 lies above both age limits, 99 and 200, so a module that clamped the answer would fail.
    // The -2 for message 10 checks the widening to 32 bits: without the sign it would turn into
    // 65534.
    return number == 10 ? int16_t{-2} : int16_t{500};
  }
  struct Bounds {
    int16_t number, min, max;
    // Lets ElementsAre compare whole entries.
    bool operator==(const Bounds&) const = default;
  };
  std::vector<Bounds> bounds;
};

TEST(StartupOptions, NumberBoundsArePassedAndTheAnswerKept) {
  // Owned by the ModuleHost below, so it stays valid until the end of the test.
  RawNumberHost* raw = nullptr;
  ModuleHost host([&](RecordingHost& recorder) {
    auto wrapper = std::make_unique<RawNumberHost>(recorder);
    raw = wrapper.get();
    return wrapper;
  });
  ASSERT_TRUE(host.started());
  EXPECT_THAT(raw->bounds, ElementsAre(RawNumberHost::Bounds{8, 0, 99},
                                       RawNumberHost::Bounds{9, 0, 200},
                                       RawNumberHost::Bounds{10, 0, 360}));
  EXPECT_EQ(state().defaultMinAge, 500);
  EXPECT_EQ(state().defaultMaxAge, 500);
  EXPECT_EQ(state().defaultDays, -2);
  // The recorder outlives the host's shutdown, so the blocks still held can be counted afterwards.
  host.shutdown();
  EXPECT_EQ(host.calls().liveBlocks(), 0u);
}

// The host starts the module through its exported start-up routine (the
// proxy module's start-up calls it).
TEST_F(StartupTest, TheExportedStartupRoutineStartsTheModule) {
  start();
  // Exactly one registration shows that start-up ran, and ran only once.
  EXPECT_EQ(calls().count("registerModule"), 1);
  EXPECT_EQ(calls().count("registerSessionCallback"), 1);
}

TEST_F(StartupTest, ShutdownClosesTheDataFileAndReleasesTheBuffers) {
  start();
  // Drops the calls made at start-up, so the counts below cover the shutdown alone.
  calls().clearCalls();
  // Calls the host's shutdown directly and not stop(), which would destroy the recorders read
  // below. TearDown's later stop() is harmless, as a second shutdown returns at once.
  host->shutdown();
  EXPECT_THAT(startup->closedDataFiles, ElementsAre(startup->dataFile));
  EXPECT_EQ(calls().liveBlocks(), 0u);
  EXPECT_EQ(calls().count("closeDataFile"), 1);
  // Matches the two allocBlock calls made at start-up.
  EXPECT_EQ(calls().count("freeBlock"), 2);
}

// The shipped message file: each entry's text and what follows its braces.
struct ShippedEntry {
  std::string text;
  std::string kind;
};

// A file that cannot be opened gives an empty string, with no error here; the callers then fail
// when they look for an entry or a key in it.
std::string readSource(const char* relative) {
  std::ifstream in(std::string(TORVS_SOURCE_DIR) + "/" + relative,
                   std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Reads the file entry by entry: a number, a text in braces that may run over several lines, then
// the words behind the closing brace. Blank lines and lines starting with # between entries are
// skipped.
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
    // Throws if the line does not begin with a number, which fails the test that is reading the
    // file.
    const int number = std::stoi(line.substr(first));
    size_t c = file.find('{', at) + 1;
    ShippedEntry entry;
    while (c < file.size() && file[c] != '}') {
      if (file[c] == '\\') ++c;  // an escape: keep the escaped character
      entry.text.push_back(file[c++]);
    }
    // Looked up again from the closing brace, because the text may have ended on a later line than
    // the one the entry began on.
    lineEnd = file.find('\n', c);
    if (lineEnd == std::string::npos) lineEnd = file.size();
    // Splitting into words and joining them with single spaces evens out spacing and drops a
    // carriage return: " N 0  99\r" becomes "N 0 99".
    std::istringstream rest(file.substr(c + 1, lineEnd - c - 1));
    for (std::string word; rest >> word;) {
      entry.kind += entry.kind.empty() ? word : " " + word;
    }
    entries[number] = entry;
    at = lineEnd + 1;
  }
  return entries;
}

// Counts the percent signs that start a conversion and skips doubled ones as pairs: "%s has 50%%"
// gives 1, and "%%%d" gives 1 as well.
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
  // Maps each option's number to its shipped default and the words behind its braces. The limits
  // for 8, 9 and 10 are the same ones the module passes to numberOption.
  const std::map<int, std::pair<std::string, std::string>> options = {
      {4, {"SYSOP", "T"}},     {5, {"", "T"}},
      {6, {"", "T"}},          {7, {"N/A", "C MALE FEMALE N/A"}},
      {8, {"0", "N 0 99"}},    {9, {"0", "N 0 200"}},
      {10, {"30", "N 0 360"}}, {11, {"ALL", "T"}},
      {12, {"NO", "B"}}};
  for (const auto& [number, option] : options) {
    SCOPED_TRACE(number);
    // Stops the test here if an entry is absent, since at() below would throw.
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
    // Prompts have nothing behind the closing brace; that is what sets them apart from the options
    // above.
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
  // If the value is all spaces, the search finds nothing and the erase removes everything, so the
  // check for an empty value catches that too.
  value.erase(0, value.find_first_not_of(' '));
  EXPECT_FALSE(value.empty());
  // The module keeps 24 characters of the description, so a longer shipped text would appear cut.
  EXPECT_LE(value.size(), 24u);
}

TEST(ReadDecimal, ReadsLikeTheHostsNumbers) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Leading blanks and one sign are accepted, and reading stops at the first character that is not
  // a digit; without digits right after the sign the result is 0, as for "- 5". Values out of
  // range stop at the nearest limit, so 2147483648 gives INT32_MAX. The long row of zeros before
  // 12 shows that the value decides this, not the number of digits.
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
  // Kept out of the table because the loop prints each text, and a null pointer cannot be printed
  // as one.
  EXPECT_EQ(torvsh::readDecimal(nullptr), 0);
}

}  // namespace
