/*
 * Checks how ConfigFile turns sectioned "key = value" text into strings, numbers and booleans, and
 * how its errors point back to the source. The tests parse text in memory under a source name that
 * returns as the "name:line:" prefix of messages, except the last, which goes through load() and a
 * real file.
 */
#include "bbshost/config/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bbs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The first "=" splits a line, so the banner value keeps its second "=" and its "#". [Telnet]
// reopens [telnet] in another case, and root stands before any header, in the section named "".
constexpr const char* kConfig = R"(# bbshost configuration
root = /srv/bbs

[telnet]
listen = 127.0.0.1:2323
  MaxChannels =  64
  # indented comment
[modules]
load = TORVSH
load = OTHER
banner = a = b  # not a comment

[Telnet]
tls = yes
[empty]
)";

ConfigFile sample() {
  auto file = ConfigFile::parse(kConfig, "bbshost.conf");
  // EXPECT is used because a fatal ASSERT returns without a value, which does not compile in a
  // function that returns one.
  EXPECT_TRUE(file.isOk()) << file.status().message();
  return std::move(file.value());
}

TEST(ConfigFile, ReadsSectionsKeysAndTrimmedValues) {
  ConfigFile file = sample();
  EXPECT_EQ(file.get("", "root"), "/srv/bbs");
  EXPECT_EQ(file.get("telnet", "listen"), "127.0.0.1:2323");
  EXPECT_EQ(file.get("TELNET", "maxchannels"), "64");
  EXPECT_EQ(file.get("telnet", "tls"), "yes") << "reopened section";
  EXPECT_EQ(file.get("modules", "banner"), "a = b  # not a comment");
  EXPECT_EQ(file.get("telnet", "root"), std::nullopt);
  EXPECT_EQ(file.get("nosuch", "x"), std::nullopt);
  // Sections are listed in order of first appearance: the reopened one adds no second entry, and
  // one without keys still counts.
  EXPECT_THAT(file.sections(), ElementsAre("", "telnet", "modules", "empty"));
  EXPECT_EQ(file.getString("modules", "none", "dflt"), "dflt");
}

TEST(ConfigFile, RepeatedKeysKeepTheirOrder) {
  ConfigFile file = sample();
  EXPECT_THAT(file.getAll("modules", "load"), ElementsAre("TORVSH", "OTHER"));
  // For a repeated key get() answers with the last value, so a later line overrides an earlier
  // one.
  EXPECT_EQ(file.get("modules", "load"), "OTHER");
  EXPECT_TRUE(file.getAll("modules", "none").empty());
}

TEST(ConfigFile, Numbers) {
  auto file = ConfigFile::parse(
      "[n]\na = 64\nb = -3\nc = +7\nd = 12x\ne =\nf = 99999999999999999999\n",
      "n.conf");
  ASSERT_TRUE(file.isOk());
  EXPECT_EQ(*file->getInt("n", "a", 0, 1, 100), 64);
  EXPECT_EQ(*file->getInt("n", "b", 0, -10, 10), -3);
  EXPECT_EQ(*file->getInt("n", "c", 0, 0, 10), 7);
  EXPECT_EQ(*file->getInt("n", "missing", 42, 0, 10), 42);
  struct {
    const char* key;
    int64_t min, max;
    const char* fragment;
  } bad[] = {{"a", 1, 63, "n.conf:2: n.a = 64 is outside 1..63"},
             {"d", 0, 100, "n.conf:5: n.d = \"12x\" is not a whole number"},
             {"e", 0, 100, "n.conf:6:"},
             {"f", 0, 100, "n.conf:7:"}};
  for (auto c : bad) {
    auto value = file->getInt("n", c.key, 0, c.min, c.max);
    ASSERT_FALSE(value.isOk()) << c.key;
    EXPECT_THAT(value.status().message(), HasSubstr(c.fragment));
  }
}

TEST(ConfigFile, Booleans) {
  const std::pair<const char*, bool> words[] = {
      {"yes", true}, {"TRUE", true},   {"On", true},   {"1", true},
      {"no", false}, {"False", false}, {"off", false}, {"0", false}};
  for (auto [word, expected] : words) {
    auto file = ConfigFile::parse(std::string("x = ") + word, "b.conf");
    ASSERT_TRUE(file.isOk());
    // The default is the opposite of the expected answer, so a word that was ignored could not
    // pass by accident.
    auto value = file->getBool("", "x", !expected);
    ASSERT_TRUE(value.isOk()) << word;
    EXPECT_EQ(*value, expected) << word;
  }
  auto file = ConfigFile::parse("\nx = maybe\n", "b.conf");
  ASSERT_TRUE(file.isOk());
  auto value = file->getBool("", "x", true);
  ASSERT_FALSE(value.isOk());
  // A key outside any section is named without a prefix: x here, but n.a for a key in section n.
  EXPECT_THAT(value.status().message(), HasSubstr("b.conf:2: x = \"maybe\""));
  EXPECT_TRUE(*file->getBool("", "missing", true));
}

TEST(ConfigFile, RefusesMalformedLinesWithFileAndLine) {
  const struct {
    std::string content;
    int line;
    const char* fragment;
  } cases[] = {
      {"a = 1\njust words\n", 2, "expected \"key = value\""},
      {"= value\n", 1, "expected \"key = value\""},
      {"two words = 1\n", 1, "expected \"key = value\""},
      {"[open\n", 1, "section header"},
      {"[]\n", 1, "section header"},
      {"[a b]\n", 1, "section header"},
      {"a = 1\r\nb = \x01\r\n", 2, "control character"},
      {std::string("a = \0", 5), 1, "control character"},
      {"a = " + std::string(ConfigFile::kMaxLineBytes, 'x') + "\n", 1,
       "longer than 4096"},
  };
  for (const auto& c : cases) {
    auto file = ConfigFile::parse(c.content, "bad.conf");
    ASSERT_FALSE(file.isOk()) << c.content.substr(0, 40);
    EXPECT_THAT(file.status().message(),
                HasSubstr("bad.conf:" + std::to_string(c.line) + ": "))
        << c.content.substr(0, 40);
    EXPECT_THAT(file.status().message(), HasSubstr(c.fragment));
  }
  // Blank lines are valid, so size is the one reason left to refuse this text, and the message
  // carries no line number.
  auto big = ConfigFile::parse(std::string(ConfigFile::kMaxFileBytes + 1, '\n'),
                               "big.conf");
  ASSERT_FALSE(big.isOk());
  EXPECT_THAT(big.status().message(), HasSubstr("big.conf: file is larger"));
}

TEST(ConfigFile, LoadsFromDisk) {
  testing::TempDir dir;
  dir.write("bbshost.conf", kConfig);
  auto file = ConfigFile::load(dir.path() / "bbshost.conf");
  ASSERT_TRUE(file.isOk()) << file.status().message();
  EXPECT_EQ(file->get("telnet", "listen"), "127.0.0.1:2323");
  EXPECT_EQ(file->source(), (dir.path() / "bbshost.conf").string());

  auto missing = ConfigFile::load(dir.path() / "none.conf");
  ASSERT_FALSE(missing.isOk());
  EXPECT_THAT(missing.status().message(), HasSubstr("none.conf"));
}

}  // namespace
}  // namespace bbs
