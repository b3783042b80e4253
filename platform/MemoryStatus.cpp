/*
 * Reads the kernel's memory figures by two routes. QueryMemoryStatus loads /proc/meminfo into a
 * stack buffer and hands it to ParseMemInfo, which splits it into lines, matches the wanted keys
 * and has ParseValue turn each value into bytes. QueryPhysicalPlusSwapBytes asks sysinfo instead
 * and shares nothing with that path. No state is kept between calls.
 */
#include "platform/MemoryStatus.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nvk::platform {

std::uint64_t QueryPhysicalPlusSwapBytes() noexcept {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // Widened before the addition, so the sum is 64-bit even where the kernel's fields are 32-bit;
  // both totals count units of mem_unit bytes.
  return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}


namespace {

// Parses "<spaces><digits><spaces>[kB]" up to the line end; false when the value is not a
// number or does not fit in 64 bits as bytes.
bool ParseValue(const char* p, const char* end, std::uint64_t* out) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p == end || *p < '0' || *p > '9') return false;
  std::uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: at v =
    // 1844674407370955161 a next digit 5 still fits, 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++p;
  }
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // "16 kB" gives 16384; a number without the unit is taken as bytes.
  if (end - p >= 2 && p[0] == 'k' && p[1] == 'B') {
    if (v > UINT64_MAX / 1024) return false;
    v *= 1024;
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseMemInfo(const char* text, std::size_t length, MemoryStatus* out) noexcept {
  if (text == nullptr || out == nullptr) return false;
  struct Field {
    const char* key;
    std::uint64_t value;
    bool found;
  };
  // The order matters: the results below are picked by index.
  Field fields[] = {{"MemTotal", 0, false},
                    {"MemAvailable", 0, false},
                    {"MemFree", 0, false},
                    {"CommitLimit", 0, false},
                    {"Committed_AS", 0, false}};
  const char* p = text;
  const char* const end = text + length;
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lineEnd == nullptr) lineEnd = end;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(lineEnd - p)));
    if (colon != nullptr) {
      const auto keyLen = static_cast<std::size_t>(colon - p);
      for (Field& f : fields) {
        // The first readable line of a key wins; an unreadable one leaves found false, so a later
        // duplicate can still fill it.
        if (!f.found && std::strlen(f.key) == keyLen && std::memcmp(f.key, p, keyLen) == 0) {
          f.found = ParseValue(colon + 1, lineEnd, &f.value);
        }
      }
    }
    p = lineEnd + (lineEnd < end ? 1 : 0);
  }
  const Field& total = fields[0];
  const Field& available = fields[1].found ? fields[1] : fields[2];
  const Field& commitLimit = fields[3];
  const Field& committed = fields[4];
  // Checked before the first store, so a failure leaves *out untouched.
  if (!total.found || !available.found || !commitLimit.found || !committed.found) return false;
  out->totalPhysicalBytes = total.value;
  out->availablePhysicalBytes = available.value;
  out->totalPageFileBytes = commitLimit.value;
  // Committed_AS exceeds CommitLimit whenever the kernel overcommits.
  out->availablePageFileBytes = committed.value < commitLimit.value ? commitLimit.value - committed.value : 0;
  return true;
}

bool QueryMemoryStatus(MemoryStatus* out) noexcept {
  if (out == nullptr) return false;
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The fields sit in the first lines; a longer file is parsed up to its last whole line.
  char buf[16384];
  std::size_t used = 0;
  bool complete = false;
  while (used < sizeof(buf)) {
    const ssize_t n = ::read(fd, buf + used, sizeof(buf) - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A cut last line could pass as a smaller number ("123" of "12345 kB"), so it is dropped; with
  // no line break nothing remains and parsing fails.
  if (!complete) {
    while (used > 0 && buf[used - 1] != '\n') --used;
  }
  return ParseMemInfo(buf, used, out);
}

}  // namespace nvk::platform
