// The program's allocation functions. The global operator new/new[]/delete/delete[] (sized,
// aligned and nothrow forms included) are replaced by ones over the C heap that never return
// null: when memory runs out they log the request and the machine's memory status, then throw
// AllocFailedException. The nothrow forms still return null, as the standard library expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// The failure code of the out-of-memory exception, and its flags (not continuable).
constexpr std::uint32_t EXCEPTION_ALLOC_FAILED = 0xE0000001u;
constexpr std::uint32_t EXCEPTION_ALLOC_FAILED_FLAGS = 0xC0000025u;

// Derives from std::bad_alloc, as a replaced operator new must throw; the crash handler and the
// memory-crash restart recognise it by its code.
class AllocFailedException : public std::bad_alloc {
 public:
  explicit AllocFailedException(std::size_t requestedSize) noexcept : m_size(requestedSize) {}
  std::uint32_t Code() const noexcept { return EXCEPTION_ALLOC_FAILED; }
  std::uint32_t Flags() const noexcept { return EXCEPTION_ALLOC_FAILED_FLAGS; }
  bool IsContinuable() const noexcept { return (EXCEPTION_ALLOC_FAILED_FLAGS & 1u) == 0; }
  std::size_t RequestedSize() const noexcept { return m_size; }
  const char* what() const noexcept override { return "allocation failed (0xE0000001)"; }

 private:
  std::size_t m_size;
};

// malloc(size), 0 bytes giving a valid pointer; on failure the log lines, then
// AllocFailedException. The size is a std::size_t: a 32-bit size would silently truncate large
// requests on a 64-bit build.
void* AllocMemoryOrRaise(std::size_t size);
