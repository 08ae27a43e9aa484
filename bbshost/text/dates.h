// Packed DOS-style dates and times, day counts and their texts.
//
// Packed date: (year-1980)<<9 | month<<5 | day, years 1980..2107.
// Packed time: hours<<11 | minutes<<5 | seconds/2.
// Pure functions, callable from any thread; "now" and "today" use the local
// time zone (localtime_r).
//
// Day counts are days since 1980-01-01 (count 0); consecutive dates give
// consecutive counts. A packed date whose fields are out of range does not
// fail: its month is clamped to 1..12 and its day to 1..(days of that
// month), so packed 0 reads as 1980-01-01 and 2023-02-31 as 2023-02-28.
// Every function here that reads a packed date applies that rule.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace bbs {

struct CivilDate {
  int year, month, day;
  bool operator==(const CivilDate&) const = default;
};

constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;
// dateToDayCount of 2107-12-31.
constexpr int32_t kLastDayCount = 46750;

// Fields out of range are clamped (year to 1980..2107, then month and day).
uint16_t packDate(int year, int month, int day);
// Unpacked with the clamping rule above.
CivilDate unpackDate(uint16_t packed);

uint16_t packTime(int hours, int minutes, int seconds);

uint16_t packedToday();
uint16_t packedToday(std::time_t when);
uint16_t packedTimeNow();
uint16_t packedTimeNow(std::time_t when);

int32_t dateToDayCount(uint16_t packed);
// Counts below 0 give 1980-01-01, above kLastDayCount give 2107-12-31.
uint16_t dayCountToDate(int32_t count);

// "MM/DD/YY" of the (clamped) date.
std::string dateText(uint16_t packed);
// "HH:MM:SS" of the fields as stored (no clamping; at most "31:63:62").
std::string timeText(uint16_t packed);
// "YYYY-MM-DD HH:MM:SS", local time.
std::string timestampText(std::time_t when);
// timestampText of now, formatted once per second of the calling thread
// (a burst of audit entries and mails shares one text).
const std::string& currentTimestampText();

}  // namespace bbs
