/*
 * Keeps a text log in a named shared-memory area that processes append to and that can be drained
 * into a file descriptor. CFileMappingLog maps the area, opens the named mutex and holds it around
 * an append or a flush; LogBuffer does the bounds checks and the copying and takes no lock itself.
 * A failed mapping leaves the view null, and writes and flushes then return 0.
 */
#include "launcher/FileMappingLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Log.h"

namespace {

std::uint32_t LoadUsed(const unsigned char* base) {
  // One load: another process may change the value at any time.
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(base), __ATOMIC_RELAXED);
}

void StoreUsed(unsigned char* base, std::uint32_t value) {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(base), value, __ATOMIC_RELAXED);
}

}  // namespace

bool LogBuffer::Attach(void* base, std::size_t capacity) {
  // The length field takes the first 4 bytes; refusing less also keeps capacity - 4 from wrapping
  // in Append and WriteTo.
  if (base == nullptr || capacity < 4) return false;
  m_base = static_cast<unsigned char*>(base);
  m_capacity = capacity;
  StoreUsed(m_base, 0);
  return true;
}

void LogBuffer::Clear() {
  if (m_base != nullptr) StoreUsed(m_base, 0);
}

bool LogBuffer::Append(const void* data, unsigned length) {
  if (m_base == nullptr || data == nullptr || length == 0) return false;
  const std::uint64_t used = LoadUsed(m_base);
  const std::uint64_t room = m_capacity - 4;
  // The first test keeps room - used from wrapping in the second. With the 2 MiB area room is
  // 2097148: at used 2097140 a length of 8 fits, and 9 is refused whole.
  if (used > room || length > room - used) return false;
  std::memcpy(m_base + 4 + used, data, length);
  StoreUsed(m_base, static_cast<std::uint32_t>(used + length));
  return true;
}

bool LogBuffer::WriteTo(int fd) {
  if (m_base == nullptr) return false;
  const std::uint64_t used = LoadUsed(m_base);
  // The text starts at offset 4, so a length above capacity - 4 would read past the area.
  if (used > m_capacity - 4) return false;
  ssize_t n;
  do {
    n = write(fd, m_base + 4, used);
  } while (n < 0 && errno == EINTR);
  // A short write counts as a failure; the remainder is not tried again.
  return n >= 0 && static_cast<std::uint64_t>(n) == used;
}

CFileMappingLog::CFileMappingLog(int bCreate, const std::string& areaName, const std::string& mutexName)
    : m_bCreate(bCreate), m_areaName(areaName) {
  if (!m_mapping.Open(areaName, nvk::launcher::kLogAreaSize, bCreate != 0)) {
    if (m_mapping.LastFailure() == nvk::platform::SharedMemory::Failure::Map) {
      DebugTrace("Failed to map the map file!\n");
    } else {
      DebugTrace("Failed to create map file!\n");
    }
  } else {
    m_view = m_mapping.Data();
    m_buffer.Attach(m_view, m_mapping.Size());
  }
  m_mutex.Open(mutexName);
}

CFileMappingLog::~CFileMappingLog() {
  m_mapping.Close();
  // A creator whose mapping failed has no view and leaves the name alone.
  if (m_bCreate != 0 && m_view != nullptr) nvk::platform::SharedMemory::Unlink(m_areaName);
  m_mutex.Close();
}

int CFileMappingLog::Configure(int) { return 1; }

int CFileMappingLog::Write(const void* data, unsigned length) {
  if (m_view == nullptr || !m_mutex.Acquire(nvk::launcher::kLogMutexWaitMs)) {
    DebugTrace("Failed to request the permission to write to buffer!\n");
    return 0;
  }
  const bool ok = m_buffer.Append(data, length);
  m_mutex.Release();
  return ok ? 1 : 0;
}

int CFileMappingLog::FlushToFile(int fd) {
  if (fd < 0) return 0;
  if (m_view == nullptr || !m_mutex.Acquire(nvk::launcher::kLogMutexWaitMs)) {
    DebugTrace("Failed to request the permission to write to log file!\n");
    return 0;
  }
  const bool ok = m_buffer.WriteTo(fd);
  // Done before the mutex is released, so that no text appended after the write is wiped
  // unwritten.
  m_buffer.Clear();
  m_mutex.Release();
  return ok ? 1 : 0;
}

int GetLogFileHandle() { return -1; }
