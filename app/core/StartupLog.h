// What the main program records about the machine it runs on: the system line and the memory
// lines at start-up, and the crash handler's lines about an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/MemoryStatus.h"

namespace nvk::app {

// The facts behind the system line.
struct OperatingSystemFacts {
  bool known = false;    // uname answered
  std::string product;   // PRETTY_NAME of os-release
  std::string release;   // kernel release
  std::string machine;   // machine
  std::string version;   // kernel version text
  int major = 0;         // kernel major number
  int minor = 0;         // kernel minor number
};

// PRETTY_NAME of an os-release text (quotes and the shell escapes of the format removed), empty
// when missing or malformed.
std::string ParseOsReleasePrettyName(std::string_view text);
// uname and the os-release file (default /etc/os-release; tests give a fixture).
OperatingSystemFacts ReadOperatingSystemFacts(const char* osReleasePath = "/etc/os-release");
// The kernel release's first two numbers ("6.1.0-13-amd64": 6, 1); 0 where none.
void ParseKernelNumbers(const char* release, int* major, int* minor);
// "OS - %s %s %s %s (%d %d %d %d)", or "Unsupported operating system!" when uname failed.
std::string FormatOperatingSystemLine(const OperatingSystemFacts& facts);

// The two memory lines (whole MiB, rounded down), formatted without the heap or the C library's
// formatting: the crash handler writes them from a signal handler.
struct MemoryLines {
  char physical[160];
  char pageFiles[160];
};
void FormatMemoryLines(const platform::MemoryStatus& status, MemoryLines* out) noexcept;

// The exception line: "Caught an excetpion! Exception Code:%08x Address:%08x", the address
// printed whole (at least eight hex digits). Signal-safe.
void FormatExceptionLine(std::uint32_t code, std::uintptr_t address, char* out, std::size_t size) noexcept;

}  // namespace nvk::app

// The system line, then the memory lines.
void LogStartupSystemInfo();
void LogOperatingSystem();
// "Memory status:" and the two memory lines, or "Failed to query memory status.". Signal-safe.
void LogMemoryStatus() noexcept;
// Signal-safe.
void LogException(std::uint32_t code, std::uintptr_t address) noexcept;
// Only for a dump that was not written: "Failed to process the exception!". Signal-safe.
void LogExceptionResult(bool ok) noexcept;
// The usage-report library is absent: its missing-library branch, 0.
int ReportUsageText(int key, const char16_t* text);
