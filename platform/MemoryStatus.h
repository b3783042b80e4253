// The machine's memory status, read from /proc/meminfo without touching the heap, so that the
// out-of-memory path can report it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvk::platform {

struct MemoryStatus {
  std::uint64_t totalPhysicalBytes = 0;      // MemTotal
  std::uint64_t availablePhysicalBytes = 0;  // MemAvailable (MemFree on kernels without it)
  // Linux has no page file; the commit limit is what stands for "total page files", and what is
  // left of it (CommitLimit - Committed_AS, never below 0) for "available page files".
  std::uint64_t totalPageFileBytes = 0;
  std::uint64_t availablePageFileBytes = 0;
};

// False when /proc/meminfo cannot be read or lacks a field. Uses only fixed buffers on the stack.
bool QueryMemoryStatus(MemoryStatus* out) noexcept;

// Physical memory plus swap space (sysinfo), 0 when unknown.
std::uint64_t QueryPhysicalPlusSwapBytes() noexcept;

// The parser behind it, for text in /proc/meminfo's form ("Key:   value kB" lines). Lines whose
// value is not a number, or too large, are skipped.
bool ParseMemInfo(const char* text, std::size_t length, MemoryStatus* out) noexcept;

}  // namespace nvk::platform
