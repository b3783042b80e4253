// The launcher's shared-memory log: a named area of 2 MiB that any process of ours may append
// text to under a named mutex, and that its creator flushes into a file.
//
// Layout: offset 0, the used length n (unsigned 32-bit, little-endian); offset 4, n bytes of
// text, no terminator, no separators; the rest unused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/NamedObjects.h"

namespace nvk::launcher {

inline constexpr const char* kLogAreaName = "/NORVIK_{1E956C11-4D20-49d7-B4C7-016A342A2D39}";
inline constexpr const char* kLogMutexName = "NORVIK_{1BFCF65F-0766-4a71-B7A3-2EB2CD1412DE}";
inline constexpr std::size_t kLogAreaSize = 0x200000;
// How long a writer or the flush waits for the mutex before giving up.
inline constexpr int kLogMutexWaitMs = 1000;

}  // namespace nvk::launcher

class IKorLog {
 public:
  virtual ~IKorLog() = default;
  // The first operation of the interface; the shared-memory log answers 1 and ignores it.
  virtual int Configure(int option) = 0;
  // 1 appended, 0 not.
  virtual int Write(const void* data, unsigned length) = 0;
};

// A view of the area. The used length lies in memory that other processes can write, so every
// operation reads it once and checks it against the capacity before use.
class LogBuffer {
 public:
  bool Attach(void* base, std::size_t capacity);
  bool Append(const void* data, unsigned length);
  // Writes the used bytes to the file (its current position) in one write.
  bool WriteTo(int fd);
  void Clear();

 private:
  unsigned char* m_base = nullptr;
  std::size_t m_capacity = 0;
};

class CFileMappingLog : public IKorLog {
 public:
  // bCreate 1 creates the area (and removes its name again at destruction), 0 opens the one that
  // exists. Either way the area is emptied. The names are the system's unless a test gives its
  // own.
  explicit CFileMappingLog(int bCreate, const std::string& areaName = nvk::launcher::kLogAreaName,
                           const std::string& mutexName = nvk::launcher::kLogMutexName);
  ~CFileMappingLog() override;
  CFileMappingLog(const CFileMappingLog&) = delete;
  CFileMappingLog& operator=(const CFileMappingLog&) = delete;

  int Configure(int option) override;
  int Write(const void* data, unsigned length) override;
  // 1 when every used byte was written to the file; the area is emptied whatever the write gave.
  int FlushToFile(int fd);
  bool HasView() const { return m_view != nullptr; }

 private:
  nvk::platform::SharedMemory m_mapping;
  void* m_view = nullptr;
  nvk::platform::NamedLock m_mutex;
  LogBuffer m_buffer;
  int m_bCreate;
  std::string m_areaName;
};

// The launcher's only log file: the invalid descriptor, so the flush writes nothing.
int GetLogFileHandle();
