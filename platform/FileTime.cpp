#include "platform/FileTime.h"

#include <atomic>
#include <memory>
#include <climits>
#include <ctime>

namespace nvk::time {

namespace {

using Wide = __int128;

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kTicksPerDay = kTicksPerSecond * kSecondsPerDay;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm); exact for every
// year an int32_t holds.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int32_t* m, int32_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int32_t DaysInMonth(int64_t y, int32_t m) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  return kDays[m - 1];
}

// A FILETIME as whole Unix seconds plus the ticks within that second (0..9999999).
void SplitTicks(uint64_t fileTime, int64_t* seconds, uint32_t* ticks) {
  const Wide rel = static_cast<Wide>(fileTime) - static_cast<Wide>(kUnixEpochFileTime);
  Wide sec = rel / static_cast<Wide>(kTicksPerSecond);
  Wide rem = rel % static_cast<Wide>(kTicksPerSecond);
  if (rem < 0) {
    rem += kTicksPerSecond;
    --sec;
  }
  *seconds = static_cast<int64_t>(sec);  // |sec| < 2^41: always fits
  *ticks = static_cast<uint32_t>(rem);
}

bool JoinTicks(Wide seconds, uint32_t ticks, uint64_t* fileTime) {
  const Wide ft = seconds * static_cast<Wide>(kTicksPerSecond) + ticks +
                  static_cast<Wide>(kUnixEpochFileTime);
  if (ft < 0 || ft > static_cast<Wide>(UINT64_MAX)) return false;
  *fileTime = static_cast<uint64_t>(ft);
  return true;
}

// The C library's UTC offset (seconds east) in force at a Unix time; false when the time is out
// of its range.
bool UtcOffsetAt(int64_t t, int64_t* offset) {
  if (t < static_cast<int64_t>(LLONG_MIN / 2) || t > static_cast<int64_t>(LLONG_MAX / 2)) {
    return false;
  }
  const time_t tt = static_cast<time_t>(t);
  tm local{};
  if (localtime_r(&tt, &local) == nullptr) return false;
  *offset = local.tm_gmtoff;
  return true;
}

}  // namespace

uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds) {
  const Wide ft = static_cast<Wide>(seconds) * static_cast<Wide>(kTicksPerSecond) +
                  nanoseconds / 100 + static_cast<Wide>(kUnixEpochFileTime);
  if (ft < 0) return 0;
  if (ft > static_cast<Wide>(UINT64_MAX)) return UINT64_MAX;
  return static_cast<uint64_t>(ft);
}

void FileTimeToUnix(uint64_t fileTime, int64_t* seconds, uint32_t* nanoseconds) {
  uint32_t ticks = 0;
  SplitTicks(fileTime, seconds, &ticks);
  *nanoseconds = ticks * 100;
}

CalendarTime FileTimeToCalendar(uint64_t fileTime) {
  CalendarTime c;
  const uint64_t days = fileTime / kTicksPerDay;
  uint64_t rest = fileTime % kTicksPerDay;
  int64_t year = 0;
  CivilFromDays(static_cast<int64_t>(days) - kDays1601To1970, &year, &c.month, &c.day);
  c.year = static_cast<int32_t>(year);  // at most 60056
  c.ticks = static_cast<uint32_t>(rest % kTicksPerSecond);
  rest /= kTicksPerSecond;
  c.second = static_cast<int32_t>(rest % 60);
  rest /= 60;
  c.minute = static_cast<int32_t>(rest % 60);
  c.hour = static_cast<int32_t>(rest / 60);
  return c;
}

bool CalendarToFileTime(const CalendarTime& c, uint64_t* fileTime) {
  if (c.year < 1601 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
      c.minute > 59 || c.second < 0 || c.second > 59 || c.ticks >= kTicksPerSecond) {
    return false;
  }
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  const Wide seconds = static_cast<Wide>(days) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 +
                       c.second;
  return JoinTicks(seconds, c.ticks, fileTime);
}

// The wall-clock value is read as if it were UTC (L); the instant t it names satisfies
// t + offset(t) == L. Around a change of offset there may be two such instants (the repeated
// hour in autumn: the earlier one, still daylight time, is taken, as a clock read in that hour
// most likely shows the first pass) or none (the skipped hour in spring: the offset in force
// before the change is applied, so 02:30 in Berlin on the spring day becomes 01:30Z, which
// the clock shows as 03:30).
bool LocalFileTimeToUtc(uint64_t localFileTime, uint64_t* utcFileTime) {
  tzset();
  int64_t local = 0;
  uint32_t ticks = 0;
  SplitTicks(localFileTime, &local, &ticks);
  int64_t before = 0, at = 0, after = 0;
  if (!UtcOffsetAt(local - kSecondsPerDay, &before) || !UtcOffsetAt(local, &at) ||
      !UtcOffsetAt(local + kSecondsPerDay, &after)) {
    return false;
  }
  const int64_t offsets[3] = {before, at, after};
  bool found = false;
  int64_t best = 0;
  for (int64_t offset : offsets) {
    const int64_t t = local - offset;
    int64_t actual = 0;
    if (!UtcOffsetAt(t, &actual) || actual != offset) continue;
    if (!found || t < best) best = t;
    found = true;
  }
  if (!found) best = local - before;
  return JoinTicks(best, ticks, utcFileTime);
}

namespace {

bool ToLocal(uint64_t utcFileTime, uint64_t* localFileTime, bool remembered);

}  // namespace

bool UtcFileTimeToLocal(uint64_t utcFileTime, uint64_t* localFileTime) {
  tzset();
  return ToLocal(utcFileTime, localFileTime, false);
}

namespace {

// Bumped by ReloadTimeZone: the offsets remembered before belong to the zone of then.
std::atomic<uint64_t> g_zoneGeneration{1};

// The offsets of days converted lately, per thread (allocated by the first conversion on it). A
// day whose first and last second have the same offset has it throughout (no zone changes twice
// in a day); a day with a change is converted second by second.
struct DayOffset {
  uint64_t generation = 0;
  int64_t day = 0;
  int64_t offset = 0;
};
constexpr size_t kRememberedDays = 4096;
thread_local std::unique_ptr<DayOffset[]> t_days;

bool CachedUtcOffsetAt(int64_t t, int64_t* offset) {
  const int64_t day = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  if (!t_days) t_days = std::make_unique<DayOffset[]>(kRememberedDays);
  DayOffset& slot = t_days[static_cast<uint64_t>(day) % kRememberedDays];
  const uint64_t generation = g_zoneGeneration.load(std::memory_order_acquire);
  if (slot.generation == generation && slot.day == day) {
    *offset = slot.offset;
    return true;
  }
  if (!UtcOffsetAt(t, offset)) return false;
  int64_t first = 0, last = 0;
  if (UtcOffsetAt(day * 86400, &first) && UtcOffsetAt(day * 86400 + 86399, &last) && first == last) {
    slot.generation = generation;
    slot.day = day;
    slot.offset = first;
  }
  return true;
}

}  // namespace

void ReloadTimeZone() {
  tzset();
  g_zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool UtcFileTimeToLocalLoaded(uint64_t utcFileTime, uint64_t* localFileTime) {
  return ToLocal(utcFileTime, localFileTime, true);
}

namespace {

bool ToLocal(uint64_t utcFileTime, uint64_t* localFileTime, bool remembered) {
  int64_t seconds = 0;
  uint32_t ticks = 0;
  SplitTicks(utcFileTime, &seconds, &ticks);
  int64_t offset = 0;
  if (!remembered || seconds < static_cast<int64_t>(LLONG_MIN / 2) + 86400 ||
      seconds > static_cast<int64_t>(LLONG_MAX / 2) - 86400) {
    if (!UtcOffsetAt(seconds, &offset)) return false;
  } else if (!CachedUtcOffsetAt(seconds, &offset)) {
    return false;
  }
  return JoinTicks(static_cast<Wide>(seconds) + offset, ticks, localFileTime);
}

}  // namespace

bool DosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime, uint64_t* fileTime) {
  // The checks of CalendarToFileTime, for the fields a DOS value can hold: years 1980 to 2107 are
  // always in range, and so is their FILETIME in plain 64-bit arithmetic. Every directory entry a
  // scan meets comes here three times.
  const int32_t year = 1980 + (dosDate >> 9);
  const int32_t month = (dosDate >> 5) & 0x0F;
  const int32_t day = dosDate & 0x1F;
  const int32_t hour = dosTime >> 11;
  const int32_t minute = (dosTime >> 5) & 0x3F;
  const int32_t second = (dosTime & 0x1F) * 2;  // 2 x 30 = 60 seconds is out of range
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  // The entries of one folder mostly share their days: the last day converted is kept (date 0
  // is never valid, so it marks the empty memo).
  thread_local uint16_t memoDate = 0;
  thread_local int64_t memoDays = 0;
  if (dosDate != memoDate) {
    memoDays = DaysFromCivil(year, month, day);
    memoDate = dosDate;
  }
  const int64_t seconds = memoDays * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  *fileTime = static_cast<uint64_t>(seconds) * kTicksPerSecond + kUnixEpochFileTime;
  return true;
}

bool FileTimeToDosDateTime(uint64_t fileTime, uint16_t* dosDate, uint16_t* dosTime) {
  const CalendarTime c = FileTimeToCalendar(fileTime);
  if (c.year < 1980 || c.year > 2107) return false;
  *dosDate = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
  // DOS keeps two-second steps; odd seconds round down.
  *dosTime = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
  return true;
}

uint32_t GetTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

}  // namespace nvk::time
