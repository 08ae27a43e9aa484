/*
 * Checks the conversions between calendar dates, 16-bit packed dates and times, day counts and
 * display text. Day count 0 is 1980-01-01, and a packed year is an offset from 1980, which bounds
 * dates to 1980..2107. Values outside that range, and impossible months or days, are clamped
 * instead of refused. The fixture changes the TZ variable of the whole process and restores it
 * after each test.
 */
#include "bbshost/text/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace bbs {
namespace {

// Local time is pinned to UTC so that time_t based results are fixed.
class Dates : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because the pointer from getenv() may become invalid once setenv()
    // changes the variable.
    if (tz) saved_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; localtime_r(), for one, need not do so by itself.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so hadTz_ decides between restoring and
    // removing it.
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(Dates, PackingLayout) {
  EXPECT_EQ(packDate(1980, 1, 1), (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(packDate(2024, 2, 29), (44 << 9) | (2 << 5) | 29);
  EXPECT_EQ(unpackDate(packDate(2024, 2, 29)), (CivilDate{2024, 2, 29}));
  // Seconds are stored halved in five bits: 59 becomes 29 and reads back as 58, just as 7 becomes
  // 3 and reads back as 6.
  EXPECT_EQ(packTime(23, 59, 59), (23 << 11) | (59 << 5) | 29);
  EXPECT_EQ(timeText(packTime(9, 5, 7)), "09:05:06");
  EXPECT_EQ(timeText(packTime(23, 59, 58)), "23:59:58");
  // Times are not clamped as dates are: all bits set give hour 31, minute 63 and second 31 * 2 =
  // 62.
  EXPECT_EQ(timeText(0xFFFF), "31:63:62");
}

TEST_F(Dates, DateText) {
  EXPECT_EQ(dateText(packDate(1980, 1, 1)), "01/01/80");
  EXPECT_EQ(dateText(packDate(1999, 12, 31)), "12/31/99");
  EXPECT_EQ(dateText(packDate(2005, 7, 4)), "07/04/05");
  // The year shows two digits, so 2107 and 2007 look the same in this text.
  EXPECT_EQ(dateText(packDate(2107, 12, 31)), "12/31/07");
}

TEST_F(Dates, ConsecutiveDatesGiveConsecutiveCounts) {
  // Walks every day from 1980-01-01 to 2107-12-31 by calendar rules
  // written independently of the conversion.
  auto leap = [](int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  };
  const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int32_t expected = 0;
  int leapDays = 0;
  for (int y = kFirstYear; y <= kLastYear; ++y) {
    for (int m = 1; m <= 12; ++m) {
      int days = lengths[m - 1] + (m == 2 && leap(y) ? 1 : 0);
      for (int d = 1; d <= days; ++d) {
        uint16_t packed = packDate(y, m, d);
        // ASSERT stops at the first wrong day; one slip would otherwise be reported for every
        // later day too.
        ASSERT_EQ(dateToDayCount(packed), expected)
            << y << "-" << m << "-" << d;
        ASSERT_EQ(dayCountToDate(expected), packed) << expected;
        if (m == 2 && d == 29) ++leapDays;
        ++expected;
      }
    }
  }
  // 128 years of 365 days plus 31 leap days make 46751 days, so the last count is 46750.
  EXPECT_EQ(expected - 1, kLastDayCount);
  EXPECT_EQ(leapDays, 31);  // 2100 has no February 29
  EXPECT_EQ(dateToDayCount(packDate(2100, 3, 1)) -
                dateToDayCount(packDate(2100, 2, 28)),
            1);
  EXPECT_EQ(dateToDayCount(packDate(2000, 3, 1)) -
                dateToDayCount(packDate(2000, 2, 28)),
            2);
}

TEST_F(Dates, ExpiryArithmeticAcrossYearEnd) {
  uint16_t created = packDate(2023, 12, 20);
  EXPECT_EQ(dateText(dayCountToDate(dateToDayCount(created) + 30)), "01/19/24");
  // The span crosses 2024-02-29, so 360 days end on December 14; without a leap day it would be
  // the 15th.
  EXPECT_EQ(dateText(dayCountToDate(dateToDayCount(created) + 360)),
            "12/14/24");
}

TEST_F(Dates, CountsOutsideTheRangeClampToItsEnds) {
  EXPECT_EQ(dayCountToDate(-1), packDate(1980, 1, 1));
  EXPECT_EQ(dayCountToDate(INT32_MIN), packDate(1980, 1, 1));
  EXPECT_EQ(dayCountToDate(kLastDayCount + 1), packDate(2107, 12, 31));
  EXPECT_EQ(dayCountToDate(INT32_MAX), packDate(2107, 12, 31));
}

TEST_F(Dates, BadPackedDatesAreClamped) {
  // The month is clamped to 1..12 first, and then the day to the length of that month in that
  // year: day 31 of month 2 becomes 28 in 2023, and day 30 becomes 29 in 2024.
  struct {
    uint16_t packed;
    CivilDate expected;
  } cases[] = {
      {0, {1980, 1, 1}},                             // month 0, day 0
      {(10 << 9) | (0 << 5) | 15, {1990, 1, 15}},    // month 0
      {(10 << 9) | (13 << 5) | 15, {1990, 12, 15}},  // month 13
      {(10 << 9) | (15 << 5) | 31, {1990, 12, 31}},  // month 15
      {(43 << 9) | (2 << 5) | 31, {2023, 2, 28}},    // Feb 31
      {(44 << 9) | (2 << 5) | 30, {2024, 2, 29}},    // leap Feb 30
      {(43 << 9) | (4 << 5) | 31, {2023, 4, 30}},    // Apr 31
      {(43 << 9) | (6 << 5) | 0, {2023, 6, 1}},      // day 0
      {0xFFFF, {2107, 12, 31}},
  };
  for (auto c : cases) {
    EXPECT_EQ(unpackDate(c.packed), c.expected) << c.packed;
    CivilDate e = c.expected;
    EXPECT_EQ(dateToDayCount(c.packed),
              dateToDayCount(packDate(e.year, e.month, e.day)))
        << c.packed;
  }
  EXPECT_EQ(dateText(0), "01/01/80");
  EXPECT_EQ(dateText((43 << 9) | (2 << 5) | 31), "02/28/23");
  EXPECT_EQ(packDate(1970, 6, 6), packDate(1980, 6, 6));
  EXPECT_EQ(packDate(2200, 13, 40), packDate(2107, 12, 31));
}

TEST_F(Dates, NowFromAGivenTime) {
  std::time_t when = 1709251199;  // 2024-02-29 23:59:59 UTC
  EXPECT_EQ(packedToday(when), packDate(2024, 2, 29));
  // Packing drops the odd second on both sides, so this would also hold for 23:59:58.
  EXPECT_EQ(packedTimeNow(when), packTime(23, 59, 59));
  EXPECT_EQ(timestampText(when), "2024-02-29 23:59:59");
  EXPECT_EQ(packedToday(when + 1), packDate(2024, 3, 1));
  // Timestamps keep years before 1980, while the packed date for the same moment is clamped to the
  // first day it can hold.
  EXPECT_EQ(timestampText(0), "1970-01-01 00:00:00");
  EXPECT_EQ(packedToday(0), packDate(1980, 1, 1));
}

}  // namespace
}  // namespace bbs
