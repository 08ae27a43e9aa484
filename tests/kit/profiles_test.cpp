/*
 * Checks how profile text is parsed, how a profile name is resolved, how the home directory is
 * chosen from the environment, and how a client registers, connects and reads a password file. A
 * parse error travels inside the returned list, and resolveProfile hands it on through its error
 * argument. The parsing tests work on strings alone; the fixture-based ones change process-wide
 * environment variables and use a scratch directory on disk. Many failures are compared by their
 * full message, so rewording an error in the kit breaks them.
 */
#include "client/kit/profiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/kit/client_kit.h"

namespace {

namespace fs = std::filesystem;

TEST(Profiles, ParsesSectionsWithDefaultsForMissingKeys) {
  // The text mixes a comment, a blank line, a CRLF ending, '=' with and without spaces, and
  // padding inside the brackets and around the value. None of that may reach the stored fields.
  const auto list = kit::parseProfiles(
      "# operator hosts\n"
      "[Default]\n"
      "host = bbs.example.org\r\n"
      "port=2400\n"
      "\n"
      "[  Lab ]\n"
      "  user = OPERATOR  \n");
  ASSERT_EQ(list.error, "");
  ASSERT_EQ(list.profiles.size(), 2u);
  EXPECT_EQ(list.profiles[0],
            (kit::Profile{"Default", "bbs.example.org", 2400, "SYSOP", {}}));
  EXPECT_EQ(list.profiles[1],
            (kit::Profile{"Lab", "127.0.0.1", 2324, "OPERATOR", {}}));
  // find points into the list's own vector, so the result must not outlive the list. Names match
  // by exact case.
  EXPECT_EQ(list.find("Lab"), &list.profiles[1]);
  EXPECT_EQ(list.find("lab"), nullptr);
}

TEST(Profiles, BadFilesNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"host = x\n", "profiles.conf line 1: entry before any [profile]"},
      {"[Default]\npassword = hunter2\n",
       "profiles.conf line 2: passwords are not kept in profiles"},
      {"[Default]\nport = 0\n", "profiles.conf line 2: port must be 1..65535"},
      {"[Default]\nport = 65536\n",
       "profiles.conf line 2: port must be 1..65535"},
      {"[Default]\nport = 23a\n",
       "profiles.conf line 2: port must be 1..65535"},
      {"[Default]\n\nuser = 123456789012345678901234567890\n",
       "profiles.conf line 3: user must be 1..29 bytes"},
      {"[Default]\nuser =\n", "profiles.conf line 2: user must be 1..29 bytes"},
      {"[Default]\nhots = x\n", "profiles.conf line 2: unknown key 'hots'"},
      {"[Default\n", "profiles.conf line 1: section without ']'"},
      {"[]\n", "profiles.conf line 1: section name empty or too long"},
      {"[A]\n[A]\n", "profiles.conf line 2: profile listed twice"},
      {"[A]\njust words\n", "profiles.conf line 2: expected key = value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto list = kit::parseProfiles(c.text);
    EXPECT_EQ(list.error, c.error);
    // One bad line discards the whole result: in "[A]\n[A]\n" the first section is fine, yet no
    // profile is returned.
    EXPECT_TRUE(list.profiles.empty());
  }
  // A comment is not exempt from refusal here: the second line is 2002 bytes long. Only the
  // presence of an error is checked, not its wording.
  EXPECT_NE(kit::parseProfiles("[A]\n# " + std::string(2000, 'x')).error, "");
}

TEST(Profiles, DefaultFallsBackOtherNamesDoNot) {
  std::string error;
  const auto empty = kit::parseProfiles("");
  auto p = kit::resolveProfile(empty, "Default", &error);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (kit::Profile{"Default", "127.0.0.1", 2324, "SYSOP", {}}));
  EXPECT_FALSE(kit::resolveProfile(empty, "Lab", &error).has_value());
  EXPECT_EQ(error, "no profile [Lab] in profiles.conf");
  EXPECT_FALSE(kit::resolveProfile(kit::parseProfiles("[Default]\nport=x\n"),
                                   "Default", &error));
  EXPECT_EQ(error, "profiles.conf line 2: port must be 1..65535");
}

// Gives each test an environment without the three variables and restores it afterwards, so
// neither the developer's own settings nor an earlier test can influence a result.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TORVS_HOME", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown can put back exactly the state it found.
      saved_.emplace_back(name,
                          v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ =
        fs::temp_directory_path() / ("kit-env-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& [name, v] : saved_)
      v ? ::setenv(name.c_str(), v->c_str(), 1) : ::unsetenv(name.c_str());
    fs::remove_all(dir_);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path dir_;
};

TEST_F(EnvTest, HomeDirectoryPrefersTorvsHomeThenXdgThenHome) {
  EXPECT_EQ(kit::homeDirectory(), "");
  ::setenv("HOME", "/home/op", 1);
  // The variables are added from weakest to strongest, so each step shows the new one winning over
  // those still set. HOME gets .config/torvs appended, XDG_CONFIG_HOME only torvs, and TORVS_HOME
  // is used as it stands.
  EXPECT_EQ(kit::homeDirectory(), "/home/op/.config/torvs");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(kit::homeDirectory(), "/xdg/torvs");
  ::setenv("TORVS_HOME", "/srv/torvs", 1);
  EXPECT_EQ(kit::homeDirectory(), "/srv/torvs");
  ::setenv("TORVS_HOME", "", 1);
  // An empty TORVS_HOME counts as unset, so the choice falls back to XDG_CONFIG_HOME.
  EXPECT_EQ(kit::homeDirectory(), "/xdg/torvs");
}

TEST_F(EnvTest, RegisterCreatesTheApplicationDirectory) {
  kit::ClientKit kit;
  EXPECT_FALSE(kit.registerApp("TORVSH", nullptr));
  EXPECT_EQ(kit.lastError(), "no home directory: set TORVS_HOME or HOME");
  EXPECT_FALSE(kit.registered());

  ::setenv("TORVS_HOME", (dir_ / "home").c_str(), 1);
  // A name with path parts is refused, as it would lead outside the home directory.
  EXPECT_FALSE(kit.registerApp("../x", nullptr));
  ASSERT_TRUE(kit.registerApp("TORVSH", nullptr)) << kit.lastError();
  // The test made neither home nor TORVSH below dir_, so both levels come from the kit.
  EXPECT_TRUE(fs::is_directory(dir_ / "home" / "TORVSH"));
  EXPECT_EQ(kit.appDirectory(), (dir_ / "home" / "TORVSH").string());
  kit.unregisterApp();
  EXPECT_FALSE(kit.registered());
}

TEST_F(EnvTest, ConnectWithAnUnknownProfileFailsWithoutAskingForAPassword) {
  ::setenv("TORVS_HOME", dir_.c_str(), 1);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before connect reads it.
  std::ofstream(dir_ / "profiles.conf") << "[Default]\nport = 1\n";
  kit::ClientKit kit;
  bool asked = false;
  EXPECT_FALSE(kit.connect("Lab", [&](const kit::Profile&) {
    asked = true;
    return std::optional<std::string>("pw");
  }));
  EXPECT_FALSE(asked);
  EXPECT_EQ(kit.lastError(), "no profile [Lab] in profiles.conf");
  // A callback that returns nullopt declines to give a password, and connect fails with that
  // reason.
  EXPECT_FALSE(kit.connect("Default", [](const kit::Profile&) {
    return std::optional<std::string>();
  }));
  EXPECT_EQ(kit.lastError(), "no password for SYSOP");
}

TEST_F(EnvTest, PasswordFileGivesItsFirstLine) {
  struct Case {
    std::string content;
    std::optional<std::string> password;
  };
  // The lengths 128 and 129 sit on either side of the limit. An empty first line yields no
  // password even when later lines have text.
  const Case cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret\r\nsecond line\n", "s3cret"},
      {"no newline", "no newline"},
      {std::string(128, 'p') + "\n", std::string(128, 'p')},
      {std::string(129, 'p') + "\n", std::nullopt},
      {"\nlater\n", std::nullopt},
      {"", std::nullopt},
  };
  const fs::path file = dir_ / "pw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    std::string error;
    EXPECT_EQ(kit::passwordFromFile(file.string(), &error), c.password);
    EXPECT_EQ(error.empty(), c.password.has_value());
    // The first three bytes of the content stand for the password. Searching for an empty string
    // would match at position 0, so the empty case looks for a byte that no message contains.
    EXPECT_EQ(error.find(c.content.empty() ? "\x01" : c.content.substr(0, 3)),
              std::string::npos)
        << "the error must not show the password";
  }
  std::string error;
  EXPECT_FALSE(kit::passwordFromFile((dir_ / "missing").string(), &error));
  EXPECT_NE(error.find("cannot read password file"), std::string::npos);
}

}  // namespace
