/*
 * Writes the system line, the memory lines and the exception lines to the log. The system line is
 * gathered from uname and the os-release file into one record and then formatted with ordinary
 * strings. The memory and exception lines take a second path: FixedText fills buffers on the stack
 * and LogSignalSafe writes them, so a signal handler can use it. Code added to that second path
 * must not allocate, lock or call stdio.
 */
#include "app/core/StartupLog.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/Log.h"

namespace nvk::app {

namespace {

// A bounded text writer over a fixed buffer; it never writes past size - 1 and always ends the
// text.
struct FixedText {
  char* out;
  std::size_t size;
  // Bytes written so far, without the terminator. It stays below size, so out[used] is a valid
  // place for the terminator; size must therefore be at least 1.
  std::size_t used = 0;
  void Put(const char* text) noexcept {
    while (*text != '\0' && used + 1 < size) out[used++] = *text++;
    out[used] = '\0';
  }
  // Decimal, right-aligned in width (blanks in front).
  void PutDecimal(std::uint64_t value, int width) noexcept {
    // The largest 64-bit value has 20 decimal digits. They are collected lowest first and copied
    // out backwards, and the do loop makes 0 print as one digit.
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    // Width is a minimum: 512 in width 4 gets one blank in front, while 16384 is printed whole.
    for (int pad = width - n; pad > 0 && used + 1 < size; --pad) out[used++] = ' ';
    while (n > 0 && used + 1 < size) out[used++] = digits[--n];
    out[used] = '\0';
  }
  // Hex, lower case, zero-padded to width.
  void PutHex(std::uint64_t value, int width) noexcept {
    // A 64-bit value needs 16 hex digits at most. 0x1f in width 8 gives 0000001f.
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n < width && n < 20) digits[n++] = '0';
    while (n > 0 && used + 1 < size) out[used++] = digits[--n];
    out[used] = '\0';
  }
};

constexpr std::uint64_t kMiB = 1048576;

}  // namespace

// Takes the first line that starts exactly with the key; an indented or commented line does not
// count. A malformed value there ends the search with an empty result, without trying later lines.
std::string ParseOsReleasePrettyName(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Without a final newline this is one past the size, and the loop test ends the scan before
    // substr could throw.
    pos = end + 1;
    if (line.substr(0, 12) != "PRETTY_NAME=") continue;
    std::string_view value = line.substr(12);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    std::string result;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      // An opening quote needs the same quote at the end of the line; a lone quote fails the size
      // test.
      if (value.size() < 2 || value.back() != quote) return "";
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Only double quotes have escapes: the backslash is dropped and the next character kept.
        // In single quotes a backslash is plain text.
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        result.push_back(value[i]);
      }
    } else {
      result.assign(value);
    }
    // The name goes into a log line: no control bytes, and no more than a line's worth.
    for (char& c : result) {
      // The cast keeps bytes from 0x80 up, which would be negative as signed char, so UTF-8 names
      // survive.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    if (result.size() > 256) result.resize(256);
    return result;
  }
  return "";
}

void ParseKernelNumbers(const char* release, int* major, int* minor) {
  *major = 0;
  *minor = 0;
  // The first dot moves on to the minor number. A second dot, or any other character, ends the
  // parse, so "5.15.0" gives 5 and 15.
  int* target = major;
  for (const char* p = release; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      // Further digits are ignored once the number reaches 100000, so it never exceeds 999999 and
      // cannot overflow.
      if (*target < 100000) *target = *target * 10 + (*p - '0');
    } else if (*p == '.' && target == major) {
      target = minor;
    } else {
      break;
    }
  }
}

OperatingSystemFacts ReadOperatingSystemFacts(const char* osReleasePath) {
  OperatingSystemFacts facts;
  struct utsname name {};
  if (uname(&name) != 0) return facts;
  facts.known = true;
  facts.release = name.release;
  facts.machine = name.machine;
  facts.version = name.version;
  ParseKernelNumbers(name.release, &facts.major, &facts.minor);
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  int fd = open(osReleasePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    // The file is a few hundred bytes; anything past 64 KiB is not an os-release file.
    std::string text(65536, '\0');
    std::size_t used = 0;
    // A read may return less than asked, so reading goes on until end of file, an error or a full
    // buffer.
    for (;;) {
      const ssize_t n = read(fd, text.data() + used, text.size() - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
      if (used == text.size()) break;
    }
    close(fd);
    text.resize(used);
    facts.product = ParseOsReleasePrettyName(text);
  }
  return facts;
}

std::string FormatOperatingSystemLine(const OperatingSystemFacts& facts) {
  if (!facts.known) return "Unsupported operating system!";
  // snprintf cuts a longer line to 2047 characters; the last two numbers are always 0.
  char line[2048];
  snprintf(line, sizeof(line), "OS - %s %s %s %s (%d %d %d %d)", facts.product.c_str(), facts.release.c_str(),
           facts.machine.c_str(), facts.version.c_str(), facts.major, facts.minor, 0, 0);
  return line;
}

void FormatMemoryLines(const platform::MemoryStatus& status, MemoryLines* out) noexcept {
  FixedText a{out->physical, sizeof(out->physical)};
  a.Put("Total physical memory:");
  a.PutDecimal(status.totalPhysicalBytes / kMiB, 4);
  a.Put(" MB\tAvailable physical memory:");
  a.PutDecimal(status.availablePhysicalBytes / kMiB, 4);
  a.Put(" MB");
  FixedText b{out->pageFiles, sizeof(out->pageFiles)};
  b.Put("Total   page    files:");
  b.PutDecimal(status.totalPageFileBytes / kMiB, 4);
  b.Put(" MB\tAvailable    page   files:");
  b.PutDecimal(status.availablePageFileBytes / kMiB, 4);
  b.Put(" MB");
}

void FormatExceptionLine(std::uint32_t code, std::uintptr_t address, char* out, std::size_t size) noexcept {
  FixedText t{out, size};
  t.Put("Caught an excetpion! Exception Code:");
  t.PutHex(code, 8);
  t.Put(" Address:");
  t.PutHex(address, 8);
}

}  // namespace nvk::app

void LogStartupSystemInfo() {
  nvk::log::PrepareSignalSafeLog();
  LogOperatingSystem();
  LogMemoryStatus();
}

void LogOperatingSystem() {
  const nvk::app::OperatingSystemFacts facts = nvk::app::ReadOperatingSystemFacts();
  // The text goes in as an argument, so a percent sign in the product name is not taken as a
  // format.
  LogInfo("%s", nvk::app::FormatOperatingSystemLine(facts).c_str());
  // The country would go to the usage-report library only; it is absent, so the country is
  // neither read nor sent.
}

void LogMemoryStatus() noexcept {
  nvk::platform::MemoryStatus status;
  if (!nvk::platform::QueryMemoryStatus(&status)) {
    nvk::log::LogSignalSafe("Failed to query memory status.");
    return;
  }
  nvk::app::MemoryLines lines;
  nvk::app::FormatMemoryLines(status, &lines);
  nvk::log::LogSignalSafe("Memory status:");
  nvk::log::LogSignalSafe(lines.physical);
  nvk::log::LogSignalSafe(lines.pageFiles);
}

void LogException(std::uint32_t code, std::uintptr_t address) noexcept {
  // The longest line has 69 characters, with a 16-digit address, so it fits whole.
  char line[128];
  nvk::app::FormatExceptionLine(code, address, line, sizeof(line));
  nvk::log::LogSignalSafe(line);
}

void LogExceptionResult(bool ok) noexcept {
  if (!ok) nvk::log::LogSignalSafe("Failed to process the exception!");
}

int ReportUsageText(int, const char16_t*) { return 0; }
