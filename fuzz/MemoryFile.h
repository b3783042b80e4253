// The readers that take a path get the input as an anonymous in-memory file: nothing is written
// to disk, and the file can be cut while a reader has it open.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nvk::fuzz {

class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) {
    m_fd = ::memfd_create("nvk-fuzz", MFD_CLOEXEC);
    if (m_fd < 0) return;
    for (size_t done = 0; done < size;) {
      const ssize_t put = ::write(m_fd, data + done, size - done);
      if (put <= 0) break;
      done += size_t(put);
    }
  }
  ~MemoryFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return m_fd >= 0; }
  // A path that opens the same file anew.
  std::string path() const { return "/proc/self/fd/" + std::to_string(m_fd); }
  void Truncate(size_t size) {
    if (m_fd >= 0 && ::ftruncate(m_fd, off_t(size)) != 0) return;
  }

 private:
  int m_fd = -1;
};

}  // namespace nvk::fuzz
