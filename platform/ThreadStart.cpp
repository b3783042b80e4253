/*
 * Gives the constructing thread a separate signal stack, on which a handler installed with
 * SA_ONSTACK can run even after the normal stack overflowed. Destroy the object on that same
 * thread, since sigaltstack affects only its caller.
 */
#include "platform/ThreadStart.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nvk::platform {

AltSignalStack::AltSignalStack() noexcept {
  // Room for the crash handler's fixed buffers and the unwinder behind backtrace().
  const unsigned long size = 256 * 1024;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, size);
    return;
  }
  m_stack = mem;
  m_size = size;
}

AltSignalStack::~AltSignalStack() {
  if (m_stack == nullptr) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  // Must precede munmap, or a signal could arrive on unmapped memory.
  sigaltstack(&ss, nullptr);
  munmap(m_stack, m_size);
}

}  // namespace nvk::platform
