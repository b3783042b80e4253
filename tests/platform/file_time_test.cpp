/*
 * Checks the conversions between FILETIME, which counts 100 ns ticks from the start of 1601, and
 * the calendar, Unix, DOS and local forms, along with comparison and elapsed time. Tables are
 * written as calendar values, which FromCal turns into ticks and Show into text, so a mismatch
 * prints as readable dates. The DOS and local tests therefore rest on the calendar conversion,
 * which the table of known instants checks against literal numbers. Local results depend on the TZ
 * set through ScopedTz, and the remembered conversion also needs ReloadTimeZone after each change
 * of zone.
 */
#include "platform/FileTime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "tests/fixtures/ScopedTz.h"

namespace {

using nvk::test::ScopedTz;

using nvk::time::CalendarTime;

// Checks nothing, so the tables can also build impossible dates; the parts left out give midnight.
CalendarTime Cal(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0,
                 uint32_t ticks = 0) {
  CalendarTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  c.ticks = ticks;
  return c;
}

// Ticks are printed with seven digits because a second has 10,000,000 of them, so one tick shows
// as .0000001. snprintf cuts a text that would not fit.
std::string Show(const CalendarTime& c) {
  char text[80];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%07u", c.year, c.month, c.day,
           c.hour, c.minute, c.second, c.ticks);
  return text;
}

uint64_t FromCal(const CalendarTime& c) {
  uint64_t ft = 0;
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and needs a void
  // function. A failure is recorded and the caller goes on with the result.
  EXPECT_TRUE(nvk::time::CalendarToFileTime(c, &ft)) << Show(c);
  return ft;
}

struct InstantCase {
  const char* name;
  CalendarTime calendar;
  uint64_t fileTime;
  int64_t unixSeconds;
  // Counted forward from unixSeconds even before 1970, so it is never negative: the tick before
  // the epoch is -1 s plus 999,999,900 ns, not 0 s minus 100 ns.
  uint32_t nanoseconds;
};

TEST(FileTime, KnownInstantsConvertEveryWay) {
  const InstantCase cases[] = {
      {"1601 start", Cal(1601, 1, 1), 0, -11644473600LL, 0},
      {"Unix epoch", Cal(1970, 1, 1), 116444736000000000ULL, 0, 0},
      {"second before epoch", Cal(1969, 12, 31, 23, 59, 59), 116444735990000000ULL, -1, 0},
      {"tick before epoch", Cal(1969, 12, 31, 23, 59, 59, 9999999), 116444735999999999ULL, -1,
       999999900},
      {"32-bit time_t overflow", Cal(2038, 1, 19, 3, 14, 8), 137919572480000000ULL, 2147483648LL,
       0},
      {"leap day 2000", Cal(2000, 2, 29, 12), 125962992000000000ULL, 951825600LL, 0},
      {"year 9999 last day", Cal(9999, 12, 31), 2650466880000000000ULL, 253402214400LL, 0},
      {"largest value", Cal(60056, 5, 28, 5, 36, 10, 9551615), UINT64_MAX, 1833029933770LL,
       955161500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(nvk::time::FileTimeToCalendar(c.fileTime)), Show(c.calendar));
    EXPECT_EQ(FromCal(c.calendar), c.fileTime);
    int64_t seconds = 0;
    // Starts at 1 because most rows expect 0, which the call then has to write itself.
    uint32_t ns = 1;
    nvk::time::FileTimeToUnix(c.fileTime, &seconds, &ns);
    EXPECT_EQ(seconds, c.unixSeconds);
    EXPECT_EQ(ns, c.nanoseconds);
    EXPECT_EQ(nvk::time::UnixToFileTime(c.unixSeconds, c.nanoseconds), c.fileTime);
  }
}

TEST(FileTime, OutOfRangeValuesClampOrRefuse) {
  // Unix -> FILETIME clamps at both ends.
  EXPECT_EQ(nvk::time::UnixToFileTime(-11644473601LL), 0u);
  // Seconds this far out overflow 64 bits when multiplied by 10,000,000, so the range has to be
  // settled before the multiplication.
  EXPECT_EQ(nvk::time::UnixToFileTime(INT64_MIN, 999999999), 0u);
  EXPECT_EQ(nvk::time::UnixToFileTime(INT64_MAX, 999999999), UINT64_MAX);
  // The first second that does not fit at all. UINT64_MAX lies inside the second before it,
  // 1833029933770, at tick 9551615.
  EXPECT_EQ(nvk::time::UnixToFileTime(1833029933771LL), UINT64_MAX);
  // Sub-100-ns parts are dropped, not rounded.
  EXPECT_EQ(nvk::time::UnixToFileTime(0, 199), nvk::time::kUnixEpochFileTime + 1);

  struct Bad {
    const char* name;
    CalendarTime calendar;
  };
  // Each row breaks one limit, mostly by a single step: 9551616 ticks is one more than UINT64_MAX
  // can hold, and 1900 has no 29 February because it divides by 100 but not by 400. The INT32
  // extremes would overflow if the arithmetic came before the range checks.
  const Bad bad[] = {
      {"before 1601", Cal(1600, 12, 31, 23, 59, 59)},
      {"past UINT64_MAX", Cal(60056, 5, 28, 5, 36, 10, 9551616)},
      {"year past the end", Cal(INT32_MAX, 12, 31)},
      {"month 0", Cal(2000, 0, 1)},
      {"month 13", Cal(2000, 13, 1)},
      {"day 0", Cal(2000, 1, 0)},
      {"29 Feb in a common year", Cal(1900, 2, 29)},
      {"31 April", Cal(2001, 4, 31)},
      {"hour 24", Cal(2000, 1, 1, 24)},
      {"minute 60", Cal(2000, 1, 1, 0, 60)},
      {"second 60", Cal(2000, 1, 1, 0, 0, 60)},
      {"negative hour", Cal(2000, 1, 1, -1)},
      {"ticks a whole second", Cal(2000, 1, 1, 0, 0, 0, 10000000)},
      {"most negative fields", Cal(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                                   INT32_MIN)},
  };
  for (const auto& b : bad) {
    uint64_t ft = 12345;
    EXPECT_FALSE(nvk::time::CalendarToFileTime(b.calendar, &ft)) << b.name;
    EXPECT_EQ(ft, 12345u) << b.name << ": output touched on failure";
  }
}

TEST(FileTime, DosDateTimeTable) {
  struct DosCase {
    const char* name;
    uint16_t date;
    uint16_t time;
    bool valid;
    CalendarTime calendar;
  };
  // A date is (year - 1980) << 9 | month << 5 | day, a time is hour << 11 | minute << 5 | second /
  // 2. So 0xFF9F is 127, 12, 31, or 2107-12-31, and 0xBF7D is 23, 59, 29, or 23:59:58. The fields
  // can hold more than a calendar allows, such as month 15 or a seconds field of 30, which would
  // mean 60 s, and those values must be refused.
  const DosCase cases[] = {
      {"first DOS day", 0x0021, 0x0000, true, Cal(1980, 1, 1)},
      {"last DOS moment", 0xFF9F, 0xBF7D, true, Cal(2107, 12, 31, 23, 59, 58)},
      {"leap day 1980", (0 << 9) | (2 << 5) | 29, 0, true, Cal(1980, 2, 29)},
      {"zero date", 0x0000, 0x0000, false, {}},
      {"month 0", 0x0001, 0x0000, false, {}},
      {"month 13", (1 << 9) | (13 << 5) | 1, 0, false, {}},
      {"month 15", 0xFFFF, 0x0000, false, {}},
      {"day 0", 0x0020, 0x0000, false, {}},
      {"30 February", (0 << 9) | (2 << 5) | 30, 0, false, {}},
      {"29 Feb 1981", (1 << 9) | (2 << 5) | 29, 0, false, {}},
      {"31 June", (0 << 9) | (6 << 5) | 31, 0, false, {}},
      {"hour 24", 0x0021, 24 << 11, false, {}},
      {"minute 60", 0x0021, 60 << 5, false, {}},
      {"seconds field 30", 0x0021, 30, false, {}},
      {"every time bit", 0x0021, 0xFFFF, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t ft = 777;
    ASSERT_EQ(nvk::time::DosDateTimeToFileTime(c.date, c.time, &ft), c.valid);
    if (!c.valid) {
      // A refused value leaves the output as it was; the row's calendar is empty and not looked
      // at.
      EXPECT_EQ(ft, 777u);
      continue;
    }
    EXPECT_EQ(ft, FromCal(c.calendar));
    // Going back must give the same bits, since a value that came from DOS has even seconds and no
    // ticks to lose.
    uint16_t date = 0, time = 0;
    ASSERT_TRUE(nvk::time::FileTimeToDosDateTime(ft, &date, &time));
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
  }
}

TEST(FileTime, FileTimeToDosRefusesOutsideItsYearsAndDropsOddSeconds) {
  // Both start at 1 so that the checks after the four refusals show that none of them wrote
  // anything.
  uint16_t date = 1, time = 1;
  EXPECT_FALSE(nvk::time::FileTimeToDosDateTime(FromCal(Cal(1979, 12, 31, 23, 59, 59)), &date,
                                                &time));
  // 2108 would need year 128, one more than the seven bits of the field can hold.
  EXPECT_FALSE(nvk::time::FileTimeToDosDateTime(FromCal(Cal(2108, 1, 1)), &date, &time));
  EXPECT_FALSE(nvk::time::FileTimeToDosDateTime(0, &date, &time));
  EXPECT_FALSE(nvk::time::FileTimeToDosDateTime(UINT64_MAX, &date, &time));
  EXPECT_EQ(date, 1);
  EXPECT_EQ(time, 1);
  // 7 s and 9999999 ticks become 3 in the seconds field, which reads back as 6 s. Rounding would
  // have given 4, or 8 s.
  ASSERT_TRUE(nvk::time::FileTimeToDosDateTime(FromCal(Cal(2001, 2, 3, 4, 5, 7, 9999999)), &date,
                                               &time));
  EXPECT_EQ(date, (21 << 9) | (2 << 5) | 3);
  EXPECT_EQ(time, (4 << 11) | (5 << 5) | 3);
}

// Every DOS date and every DOS time: the valid ones come back unchanged, the others are refused.
TEST(FileTime, EveryDosFieldValueIsValidatedAndRoundTrips) {
  int validDates = 0, validTimes = 0;
  // The counter is wider than the field: a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // not end. Each value is tried as a date at midnight and then as a time on 1980-01-01, the first
  // valid date.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    const uint16_t field = static_cast<uint16_t>(v);
    uint64_t ft = 0;
    uint16_t date = 0, time = 0;
    if (nvk::time::DosDateTimeToFileTime(field, 0, &ft)) {
      ++validDates;
      ASSERT_TRUE(nvk::time::FileTimeToDosDateTime(ft, &date, &time));
      EXPECT_EQ(date, field);
      EXPECT_EQ(time, 0);
    }
    if (nvk::time::DosDateTimeToFileTime(0x0021, field, &ft)) {
      ++validTimes;
      ASSERT_TRUE(nvk::time::FileTimeToDosDateTime(ft, &date, &time));
      EXPECT_EQ(date, 0x0021);
      EXPECT_EQ(time, field);
    }
  }
  // 128 years of real days (1980..2107: 31 leap years, 2100 is none), and 24 x 60 x 30 times.
  EXPECT_EQ(validDates, 128 * 365 + 31);
  EXPECT_EQ(validTimes, 24 * 60 * 30);
}

// Random values over the whole range: calendar and Unix forms give the same FILETIME back.
TEST(FileTime, RandomValuesRoundTripThroughCalendarAndUnixForms) {
  // The fixed seed gives the same values in every run, so a failure can be repeated.
  std::mt19937_64 rng(1601);
  for (int i = 0; i < 200000; ++i) {
    // Values from the full range lie mostly many thousands of years ahead, so every other one is
    // kept below 2^59, about the year 3427, to cover nearer dates as well.
    const uint64_t ft = i % 2 == 0 ? rng() : rng() % (UINT64_C(1) << 59);
    uint64_t back = 0;
    ASSERT_TRUE(nvk::time::CalendarToFileTime(nvk::time::FileTimeToCalendar(ft), &back)) << ft;
    ASSERT_EQ(back, ft);
    int64_t seconds = 0;
    uint32_t ns = 0;
    nvk::time::FileTimeToUnix(ft, &seconds, &ns);
    // The nanoseconds must stay below a whole second, or the same instant would have several Unix
    // forms.
    ASSERT_LT(ns, 1000000000u);
    ASSERT_EQ(nvk::time::UnixToFileTime(seconds, ns), ft);
  }
}

struct ZoneCase {
  const char* name;
  const char* zone;
  CalendarTime local;
  CalendarTime utc;  // the instant the local value is taken to mean
};

// Answers around a change of offset are our own choice and documented with the function: the
// skipped spring hour uses the offset in force before the change (so it maps as if the clock had
// not yet been put forward); the repeated autumn hour maps to its first pass (daylight time).
TEST(FileTime, LocalTimeFollowsTheZoneRulesOfThatDate) {
  // Berlin is one hour ahead of UTC in winter and two in summer. The skipped 02:30 takes the
  // winter hour and gives 01:30 UTC, which a Berlin clock shows as 03:30; the repeated 02:30 takes
  // the summer two hours and gives 00:30 UTC.
  const ZoneCase cases[] = {
      {"UTC winter", "UTC", Cal(2024, 1, 15, 12), Cal(2024, 1, 15, 12)},
      {"UTC summer", "UTC", Cal(2024, 7, 15, 12), Cal(2024, 7, 15, 12)},
      {"Berlin winter", "Europe/Berlin", Cal(2024, 1, 15, 12, 0, 0, 1234567),
       Cal(2024, 1, 15, 11, 0, 0, 1234567)},
      {"Berlin summer", "Europe/Berlin", Cal(2024, 7, 15, 12), Cal(2024, 7, 15, 10)},
      {"Berlin last minute before the gap", "Europe/Berlin", Cal(2024, 3, 31, 1, 59),
       Cal(2024, 3, 31, 0, 59)},
      {"Berlin skipped hour", "Europe/Berlin", Cal(2024, 3, 31, 2, 30), Cal(2024, 3, 31, 1, 30)},
      {"Berlin first minute after the gap", "Europe/Berlin", Cal(2024, 3, 31, 3, 0),
       Cal(2024, 3, 31, 1, 0)},
      {"Berlin repeated hour", "Europe/Berlin", Cal(2024, 10, 27, 2, 30),
       Cal(2024, 10, 27, 0, 30)},
      {"Berlin after the repeated hour", "Europe/Berlin", Cal(2024, 10, 27, 3, 0),
       Cal(2024, 10, 27, 2, 0)},
      {"Berlin DOS-era winter", "Europe/Berlin", Cal(1985, 12, 1, 8), Cal(1985, 12, 1, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.zone);
    // Built anew for each row, and before the conversion, which uses the zone in force at the time
    // of the call.
    ScopedTz tz(c.zone);
    uint64_t utc = 0;
    ASSERT_TRUE(nvk::time::LocalFileTimeToUtc(FromCal(c.local), &utc));
    EXPECT_EQ(Show(nvk::time::FileTimeToCalendar(utc)), Show(c.utc));
  }
}

TEST(FileTime, UtcToLocalShowsBothPassesOfTheRepeatedHour) {
  struct Case {
    const char* zone;
    CalendarTime utc;
    CalendarTime local;
  };
  // The last two rows are an hour apart in UTC yet both show 02:30, so the way back cannot recover
  // the second pass. On 31 March clocks jump from 02:00 to 03:00 at 01:00 UTC, so 01:30 UTC
  // already shows 03:30.
  const Case cases[] = {
      {"UTC", Cal(2024, 7, 15, 12), Cal(2024, 7, 15, 12)},
      {"Europe/Berlin", Cal(2024, 1, 15, 11), Cal(2024, 1, 15, 12)},
      {"Europe/Berlin", Cal(2024, 7, 15, 10), Cal(2024, 7, 15, 12)},
      {"Europe/Berlin", Cal(2024, 3, 31, 1, 30), Cal(2024, 3, 31, 3, 30)},
      {"Europe/Berlin", Cal(2024, 10, 27, 0, 30), Cal(2024, 10, 27, 2, 30)},
      {"Europe/Berlin", Cal(2024, 10, 27, 1, 30), Cal(2024, 10, 27, 2, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + Show(c.utc));
    ScopedTz tz(c.zone);
    uint64_t local = 0;
    ASSERT_TRUE(nvk::time::UtcFileTimeToLocal(FromCal(c.utc), &local));
    EXPECT_EQ(Show(nvk::time::FileTimeToCalendar(local)), Show(c.local));
  }
}

TEST(FileTime, LocalConversionsAtTheEndsOfTheRange) {
  {
    ScopedTz tz("UTC");
    // With an offset of zero even the extreme values must pass unchanged, so neither 0 nor
    // UINT64_MAX may be treated as an error mark.
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
      uint64_t out = 0;
      ASSERT_TRUE(nvk::time::LocalFileTimeToUtc(v, &out));
      EXPECT_EQ(out, v);
      ASSERT_TRUE(nvk::time::UtcFileTimeToLocal(v, &out));
      EXPECT_EQ(out, v);
    }
  }
  ScopedTz tz("Europe/Berlin");
  // Shared by both refused calls, which must leave it at 42.
  uint64_t out = 42;
  // East of Greenwich: local midnight 1601-01-01 is still 1600 in UTC, and UTC's last tick is
  // past the end in local time.
  EXPECT_FALSE(nvk::time::LocalFileTimeToUtc(0, &out));
  EXPECT_FALSE(nvk::time::UtcFileTimeToLocal(UINT64_MAX, &out));
  EXPECT_EQ(out, 42u);
  // The other two ends stay in range, because going to UTC subtracts the offset from the largest
  // value and going to local time adds it to zero.
  EXPECT_TRUE(nvk::time::LocalFileTimeToUtc(UINT64_MAX, &out));
  EXPECT_LT(out, UINT64_MAX);
  EXPECT_TRUE(nvk::time::UtcFileTimeToLocal(0, &out));
  EXPECT_GT(out, 0u);
}

TEST(FileTime, RememberedOffsetsEqualTheExactConversionAndFollowAReload) {
  // Every 37 minutes across two years in zones with hour, half-hour and no shifts, and at each
  // shift's seconds: the remembered days give what the exact conversion gives.
  const int64_t from = 1577836800;  // 2020-01-01 UTC
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata", "UTC"}) {
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    // The remembered conversion works with the rules of the last reload, so without this call it
    // would still answer for the zone before.
    nvk::time::ReloadTimeZone();
    // INT64_MIN marks that there is no earlier sample, so the first offset of a zone is not
    // mistaken for a shift.
    int64_t lastOffset = INT64_MIN;
    for (int64_t t = from; t < from + 2 * 366 * 86400; t += 37 * 60) {
      for (int64_t s : {t, t + 1}) {
        const uint64_t utc = nvk::time::UnixToFileTime(s);
        uint64_t exact = 0, remembered = 0;
        ASSERT_TRUE(nvk::time::UtcFileTimeToLocal(utc, &exact));
        ASSERT_TRUE(nvk::time::UtcFileTimeToLocalLoaded(utc, &remembered));
        ASSERT_EQ(remembered, exact) << s;
        // West of Greenwich the unsigned difference wraps, and the cast turns it back into a
        // negative number: New York in winter gives -180,000,000,000 ticks, which is -5 hours.
        const int64_t offset = static_cast<int64_t>(exact - utc);
        // The sample before still had the old offset and lies no more than 37 minutes back, so 40
        // minutes to each side of s are sure to take in the shift.
        if (lastOffset != INT64_MIN && offset != lastOffset) {
          // Around the shift second by second, in both orders of first look.
          for (int64_t k = s - 40 * 60; k <= s + 40 * 60; k += 1 + (k % 7)) {
            const uint64_t u = nvk::time::UnixToFileTime(k);
            ASSERT_TRUE(nvk::time::UtcFileTimeToLocal(u, &exact));
            ASSERT_TRUE(nvk::time::UtcFileTimeToLocalLoaded(u, &remembered));
            ASSERT_EQ(remembered, exact) << k;
          }
        }
        lastOffset = offset;
      }
    }
  }
  // Another zone is used once it is reloaded, not before.
  const uint64_t july = nvk::time::UnixToFileTime(1593604800);  // 2020-07-01 12:00 UTC
  uint64_t local = 0;
  {
    ScopedTz tz("Europe/Berlin");
    nvk::time::ReloadTimeZone();
    ASSERT_TRUE(nvk::time::UtcFileTimeToLocalLoaded(july, &local));
    // Two hours of summer time, 72,000,000,000 ticks. A whole number of hours in ticks also shows
    // that nothing was lost on the way through seconds.
    EXPECT_EQ(local - july, 2 * 3600 * 10000000ull);
    setenv("TZ", "Asia/Tokyo", 1);
    nvk::time::ReloadTimeZone();
    ASSERT_TRUE(nvk::time::UtcFileTimeToLocalLoaded(july, &local));
    EXPECT_EQ(local - july, 9 * 3600 * 10000000ull);
  }
  // Runs after the block, once tz is gone, because the loaded rules outlive it and later tests in
  // the same process would otherwise still be given Tokyo time.
  nvk::time::ReloadTimeZone();
}

TEST(FileTime, CompareFileTimeOrdersUnsignedValues) {
  EXPECT_EQ(nvk::time::CompareFileTime(1, 2), -1);
  EXPECT_EQ(nvk::time::CompareFileTime(2, 1), 1);
  EXPECT_EQ(nvk::time::CompareFileTime(5, 5), 0);
  // Values above INT64_MAX must not compare as negative.
  EXPECT_EQ(nvk::time::CompareFileTime(UINT64_MAX, 0), 1);
  // Neighbours on either side of the top bit: read as signed, the larger one would become the
  // smallest value there is.
  EXPECT_EQ(nvk::time::CompareFileTime(0x8000000000000000ULL, 0x7FFFFFFFFFFFFFFFULL), 1);
}

TEST(FileTime, TickCountAndStepTimerNeverRunBackwards) {
  // Only "not early": a loaded machine may take any time longer.
  nvk::time::StepTimer timer;
  const uint32_t start = nvk::time::GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Unsigned subtraction stays right across the wrap of the 32-bit counter: from 0xFFFFFFF0 to 4
  // it gives 20.
  const uint32_t elapsedTicks = nvk::time::GetTickCount() - start;  // wraps like the original
  EXPECT_GE(elapsedTicks, 20u);
  EXPECT_GE(timer.ElapsedMs(), 20u);
}

}  // namespace
