/*
 * Formats operator log lines and writes them to standard error. Each line asks afresh whether that
 * stream is the systemd journal, and the answer picks a syslog level prefix or a local time stamp.
 * logFormat() expands its arguments and hands the text to logLine().
 */
#include "bbshost/util/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace bbs {
namespace {

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connects;
// a standard error redirected elsewhere since keeps the plain format.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  // Both must match, since inode numbers repeat across devices.
  return device == static_cast<unsigned long long>(st.st_dev) &&
         inode == static_cast<unsigned long long>(st.st_ino);
}

}  // namespace

const char* journalPrefix(LogLevel level) {
  if (!stderrIsJournal()) return "";
  return level == LogLevel::info      ? "<6>"
         : level == LogLevel::warning ? "<4>"
                                      : "<3>";
}

void logLine(LogLevel level, std::string_view text) {
  const char* name = level == LogLevel::info      ? "INFO"
                     : level == LogLevel::warning ? "WARN"
                                                  : "ERROR";
  std::string line = journalPrefix(level);
  if (line.empty()) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    }
    line = std::string(stamp) + " ";
  }
  line += std::string(name) + " bbshost: ";
  line.append(text.data(), text.size());
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  // write() may take only part of the line, so the loop sends the rest; on an error it gives up,
  // as a failing log has nowhere to report to.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Case and spaces count: "cannot open x" is a warning, "Cannot open x" is info. LogLevel::error is
// never returned.
LogLevel levelOf(std::string_view text) {
  for (std::string_view word :
       {"cannot ", " failed", "audit: ", "bad frame", "withheld", "not read"}) {
    if (text.find(word) != std::string_view::npos) return LogLevel::warning;
  }
  return LogLevel::info;
}

void logFormat(LogLevel level, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Text beyond 2047 characters is cut, and the buffer still ends in a NUL.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  logLine(level, buffer);
}

}  // namespace bbs
