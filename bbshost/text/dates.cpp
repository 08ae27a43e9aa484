/*
 * Converts between packed dates, calendar dates and day counts, and formats them as text. Dates
 * pass through clamped() both when packed and when unpacked, so the day arithmetic only sees real
 * dates. Day counts are worked out from 1970 and shifted by kBase to start at 1980.
 */
#include "bbshost/text/dates.h"

#include <algorithm>
#include <cstdio>

namespace bbs {

namespace {

constexpr bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1..12, since it indexes the table unchecked; clamped() limits it first.
constexpr int daysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int32_t daysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. For 1980-01-01, y is 1979, era 4, yoe 379, doy 306 and doe 138732, which gives
  // 3652.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil(): 3652 gives era 4, doe 138732, yoe 379, doy 306 and mp 10, so day
// 1, month 1, and the year goes up by one to 1980.
constexpr CivilDate civilFromDays(int32_t z) {
  z += 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const int doe = z - era * 146097;
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  const int d = doy - (153 * mp + 2) / 5 + 1;
  const int m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

constexpr int32_t kBase = daysFromCivil(kFirstYear, 1, 1);
// Stops the build if kLastDayCount and the year range no longer agree.
static_assert(daysFromCivil(kLastYear, 12, 31) - kBase == kLastDayCount);

CivilDate clamped(int year, int month, int day) {
  year = std::clamp(year, kFirstYear, kLastYear);
  month = std::clamp(month, 1, 12);
  // The day comes last because its limit depends on the clamped year and month: 2100-02-29 becomes
  // 2100-02-28, as 2100 is no leap year.
  day = std::clamp(day, 1, daysInMonth(year, month));
  return CivilDate{year, month, day};
}

std::tm localTime(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

}  // namespace

uint16_t packDate(int year, int month, int day) {
  CivilDate d = clamped(year, month, day);
  // 2023-02-28 packs as 43<<9 | 2<<5 | 28 = 22108; the last year gives 127, which just fits the
  // seven bits left.
  return static_cast<uint16_t>(((d.year - kFirstYear) << 9) | (d.month << 5) |
                               d.day);
}

CivilDate unpackDate(uint16_t packed) {
  return clamped(kFirstYear + (packed >> 9), (packed >> 5) & 15, packed & 31);
}

uint16_t packTime(int hours, int minutes, int seconds) {
  hours = std::clamp(hours, 0, 23);
  minutes = std::clamp(minutes, 0, 59);
  seconds = std::clamp(seconds, 0, 59);
  // Seconds are kept in steps of two: 59 is stored as 29 and reads back as 58.
  return static_cast<uint16_t>((hours << 11) | (minutes << 5) | (seconds / 2));
}

uint16_t packedToday(std::time_t when) {
  std::tm tm = localTime(when);
  // std::tm counts years from 1900 and months from 0.
  return packDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

uint16_t packedToday() { return packedToday(std::time(nullptr)); }

uint16_t packedTimeNow(std::time_t when) {
  std::tm tm = localTime(when);
  return packTime(tm.tm_hour, tm.tm_min, tm.tm_sec);
}

uint16_t packedTimeNow() { return packedTimeNow(std::time(nullptr)); }

int32_t dateToDayCount(uint16_t packed) {
  CivilDate d = unpackDate(packed);
  return daysFromCivil(d.year, d.month, d.day) - kBase;
}

uint16_t dayCountToDate(int32_t count) {
  // Clamped before kBase is added, so a huge count cannot overflow the sum.
  count = std::clamp<int32_t>(count, 0, kLastDayCount);
  CivilDate d = civilFromDays(count + kBase);
  return packDate(d.year, d.month, d.day);
}

std::string dateText(uint16_t packed) {
  CivilDate d = unpackDate(packed);
  char out[48];
  // Two digits do not tell the century: 1980 and 2080 both show 80.
  std::snprintf(out, sizeof out, "%02d/%02d/%02d", d.month, d.day,
                d.year % 100);
  return out;
}

std::string timeText(uint16_t packed) {
  char out[48];
  std::snprintf(out, sizeof out, "%02u:%02u:%02u", unsigned(packed >> 11),
                unsigned((packed >> 5) & 63), unsigned((packed & 31) * 2));
  return out;
}

std::string timestampText(std::time_t when) {
  std::tm tm = localTime(when);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return out;
}

// The reference is to the calling thread's own text, which a later call there may overwrite; copy
// it to keep it.
const std::string& currentTimestampText() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    text = timestampText(now);
    second = now;
  }
  return text;
}

}  // namespace bbs
