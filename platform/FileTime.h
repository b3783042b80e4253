// Time: FILETIME values, DOS dates, tick counts and step timers.
//
// FILETIME is a count of 100-ns ticks since 1601-01-01 UTC held in a uint64_t. FAT and exFAT
// store local wall-clock times; the model keeps those as FILETIME without a zone, and only the
// code that turns them into a real instant converts them through the C library (TZ).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace nvk::time {

// 1970-01-01T00:00:00Z as a FILETIME.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;

// Unix seconds (and nanoseconds) <-> FILETIME. Values that cannot be represented are clamped:
// before 1601 gives 0, past the end of uint64_t gives UINT64_MAX.
uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds = 0);
// Splits a FILETIME into Unix seconds and nanoseconds (floor division, so times before 1970 give
// negative seconds and nanoseconds in 0..999999999).
void FileTimeToUnix(uint64_t fileTime, int64_t* seconds, uint32_t* nanoseconds);

// Broken-down UTC calendar time.
struct CalendarTime {
  int32_t year = 1601;  // full year
  int32_t month = 1;    // 1..12
  int32_t day = 1;      // 1..31
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  uint32_t ticks = 0;   // 100-ns ticks within the second
};
CalendarTime FileTimeToCalendar(uint64_t fileTime);
// False when a field is out of range or the date lies before 1601 or past UINT64_MAX.
bool CalendarToFileTime(const CalendarTime& calendar, uint64_t* fileTime);

// A local wall-clock time (held as a FILETIME without a zone) -> the UTC instant, through the C
// library's rules for the machine's time zone (TZ) on that date. False when it cannot be done.
bool LocalFileTimeToUtc(uint64_t localFileTime, uint64_t* utcFileTime);
bool UtcFileTimeToLocal(uint64_t utcFileTime, uint64_t* localFileTime);
// The same with the zone rules the C library loaded last (no tzset, which looks at the zone file
// on every call): for callers that convert many times in a row after one ReloadTimeZone. The
// offsets of recently converted days are remembered until the next ReloadTimeZone.
bool UtcFileTimeToLocalLoaded(uint64_t utcFileTime, uint64_t* localFileTime);
void ReloadTimeZone();

// DOS date and time (FAT): date = (year-1980)<<9 | month<<5 | day; time = hour<<11 | minute<<5 |
// seconds/2. The conversion keeps the wall-clock value (no zone). False for invalid fields.
bool DosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime, uint64_t* fileTime);
bool FileTimeToDosDateTime(uint64_t fileTime, uint16_t* dosDate, uint16_t* dosTime);

// -1, 0 or 1.
inline int32_t CompareFileTime(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Milliseconds of a steady clock, wrapping at 2^32 like the Windows tick count.
uint32_t GetTickCount();

// Times a step for the "dwElapsedTime" traces.
class StepTimer {
 public:
  StepTimer() : m_start(std::chrono::steady_clock::now()) {}
  void Restart() { m_start = std::chrono::steady_clock::now(); }
  uint32_t ElapsedMs() const {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - m_start)
                                     .count());
  }

 private:
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace nvk::time
