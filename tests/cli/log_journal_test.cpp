// The host's log lines on standard error: the time stamp and level word in
// a terminal or file, the syslog level instead of the time under the
// journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "bbshost/util/log.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;

std::string streamOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Runs log lines with standard error sent to a file; gives back the file.
class StderrToFile {
 public:
  StderrToFile()
      : path_(fs::temp_directory_path() /
              ("log-journal-" + std::to_string(::getpid()))) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    fs::remove(path_);
    ::unsetenv("JOURNAL_STREAM");
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

TEST(LogJournal, UnderTheJournalEachLineCarriesItsSyslogLevelAndNoTime) {
  StderrToFile err;
  ::setenv("JOURNAL_STREAM", streamOf(STDERR_FILENO).c_str(), 1);
  logLine(LogLevel::info, "telnet: connection from 127.0.0.1");
  logLine(LogLevel::warning, "telnet: cannot listen on 127.0.0.1:23\n");
  logLine(LogLevel::error, "the host stops");
  EXPECT_EQ(err.text(),
            "<6>INFO bbshost: telnet: connection from 127.0.0.1\n"
            "<4>WARN bbshost: telnet: cannot listen on 127.0.0.1:23\n"
            "<3>ERROR bbshost: the host stops\n");
  EXPECT_STREQ(journalPrefix(LogLevel::error), "<3>");
}

TEST(LogJournal, ElsewhereLinesKeepTheirTimeStamp) {
  // No journal, and a journal named that is not standard error (a
  // redirection by the operator after systemd started the shell).
  for (const char* journal : {"", "1:1"}) {
    StderrToFile err;
    if (*journal != '\0') ::setenv("JOURNAL_STREAM", journal, 1);
    logLine(LogLevel::warning, "telnet: cannot listen on 127.0.0.1:23");
    EXPECT_TRUE(std::regex_match(
        err.text(),
        std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d WARN bbshost: "
                   "telnet: cannot listen on 127\\.0\\.0\\.1:23\n")))
        << journal << ": " << err.text();
    EXPECT_STREQ(journalPrefix(LogLevel::warning), "") << journal;
  }
}

}  // namespace
}  // namespace bbs
