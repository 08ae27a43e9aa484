// The host's operator log: one line per event on standard error,
//   "2026-12-24 02:45:10 WARN bbshost: telnet: cannot ..."
// with the local time, the level (INFO for what happened, WARN for what
// failed and was coped with, ERROR for what stops the host) and the text.
// When standard error is the systemd journal (JOURNAL_STREAM names it),
// the journal keeps the time itself: a line is "<4>WARN bbshost: ..."
// instead, its syslog level in front (6 INFO, 4 WARN, 3 ERROR).
// Any thread; each line is one write, so lines never interleave. Never
// given a secret.
#pragma once

#include <string_view>

namespace bbs {

enum class LogLevel { info, warning, error };

void logLine(LogLevel level, std::string_view text);
// "<N>" for the level when standard error is the journal, else "": for
// lines written to standard error other than through logLine.
const char* journalPrefix(LogLevel level);
// The level of a service's line: WARN for one that reports a failure
// ("cannot ...", "... failed", "audit: ..."), else INFO.
LogLevel levelOf(std::string_view text);
// printf-style; a trailing newline in the result is dropped.
void logFormat(LogLevel level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace bbs
