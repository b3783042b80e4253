#include "storage/AllocMemory.h"

#include "platform/Log.h"
#include "platform/MemoryStatus.h"

#include <cstdlib>

namespace {

// Set while this thread reports a failure: should the logger itself run out of memory, its
// failure is thrown at once instead of being reported again, endlessly.
thread_local bool t_reporting = false;

// Everything here works from the stack: the logger formats into a fixed buffer and the memory
// status is read with open/read into another.
void ReportFailure(std::size_t size) noexcept {
  if (t_reporting) return;
  t_reporting = true;
  LogInfo("Failed to alloc 0x%08zx bytes", size);
  nvk::platform::MemoryStatus status;
  if (!nvk::platform::QueryMemoryStatus(&status)) {
    LogInfo("Failed to query memory status.");
    LogInfo("Memory status:");
  } else {
    constexpr std::uint64_t kMiB = 0x100000;
    LogInfo("Memory status:");
    LogInfo("Total physical memory:%4llu MB\tAvailable physical memory:%4llu MB",
            static_cast<unsigned long long>(status.totalPhysicalBytes / kMiB),
            static_cast<unsigned long long>(status.availablePhysicalBytes / kMiB));
    LogInfo("Total   page    files:%4llu MB\tAvailable    page   files:%4llu MB",
            static_cast<unsigned long long>(status.totalPageFileBytes / kMiB),
            static_cast<unsigned long long>(status.availablePageFileBytes / kMiB));
  }
  t_reporting = false;
}

[[noreturn]] void RaiseAllocFailed(std::size_t size) {
  ReportFailure(size);
  throw AllocFailedException(size);
}

// aligned_alloc wants a size that is a multiple of the alignment; false when rounding overflows.
bool RoundUp(std::size_t size, std::size_t align, std::size_t* out) {
  if (size == 0) size = 1;
  if (size > SIZE_MAX - (align - 1)) return false;
  *out = (size + align - 1) & ~(align - 1);
  return true;
}

void* AlignedOrNull(std::size_t size, std::align_val_t al) noexcept {
  const auto align = static_cast<std::size_t>(al);
  std::size_t rounded = 0;
  if (!RoundUp(size, align, &rounded)) return nullptr;
  return std::aligned_alloc(align, rounded);
}

void* AlignedOrRaise(std::size_t size, std::align_val_t al) {
  void* p = AlignedOrNull(size, al);
  if (p == nullptr) RaiseAllocFailed(size);
  return p;
}

}  // namespace

void* AllocMemoryOrRaise(std::size_t size) {
  // malloc(0) may answer null; a zero-byte request still gets a valid, distinct pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) RaiseAllocFailed(size);
  return p;
}

void* operator new(std::size_t size) { return AllocMemoryOrRaise(size); }
void* operator new[](std::size_t size) { return AllocMemoryOrRaise(size); }
void* operator new(std::size_t size, std::align_val_t al) { return AlignedOrRaise(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return AlignedOrRaise(size, al); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AlignedOrNull(size, al);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AlignedOrNull(size, al);
}

// Every form releases with free, so memory from any of the forms above may go to any of these.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
