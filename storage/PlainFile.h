// The program's thin file object: one descriptor with open-by-mode, read, write, line read and
// write, positioning, size and flush. Paths are UTF-8 bytes, handed to the file system as they
// are. No operation throws or logs; every operation on a closed object returns its failure value
// without touching the system.
#pragma once

#include <cstdint>

#include "base/WinTypes.h"

class CPlainFile {
 public:
  // Open modes:
  //   0 read, existing file            1 write, existing file
  //   2 read and write, existing file  3 read and write, created or truncated to 0 bytes
  //   4 read and write, opened or created
  // Any other mode fails. Symbolic links are followed, as any program follows them.
  static constexpr std::uint32_t kModeCount = 5;

  CPlainFile() = default;
  CPlainFile(const char* path, std::uint32_t mode);
  ~CPlainFile();
  CPlainFile(const CPlainFile&) = delete;
  CPlainFile& operator=(const CPlainFile&) = delete;

  // Closes any open file first.
  BOOL Open(const char* path, std::uint32_t mode);
  // Read and write access to a new file; fails when anything, a symbolic link included, already
  // has the name. For files named from outside data (recovered files), which must never be
  // redirected onto an existing file. Closes any open file first.
  BOOL CreateExclusive(const char* path);
  void Close();
  BOOL IsOpen() const { return m_hFile >= 0; }
  // The errno of the last failed open, 0 after a successful one.
  int GetLastError() const { return m_lastError; }

  // One read; the bytes read, 0 at the end, on error or when closed.
  std::uint32_t Read(void* buffer, std::uint32_t bytes);
  // True only when all bytes were written (partial writes are continued).
  BOOL Write(const void* buffer, std::uint32_t bytes);
  // Writes the text and then CR LF unless it already ends with CR LF. Length 0 writes nothing
  // and gives true.
  BOOL WriteLine(const std::uint8_t* text, std::uint32_t length);
  // Reads up to max bytes, stopping after a LF (kept), and stores a NUL after them: the buffer
  // holds max + 1 bytes. Returns the bytes read; 0 at the end, leaving the buffer untouched.
  std::uint32_t ReadLine(std::uint8_t* buffer, std::uint32_t max);

  BOOL Seek(std::uint64_t offset);
  void SeekToBegin();
  void SeekToEnd();
  BOOL QueryPosition(std::uint64_t* out) const;
  // UINT64_MAX when the position cannot be had.
  std::uint64_t GetPosition() const;
  BOOL GetSize(std::uint64_t* out) const;
  BOOL Flush();

 private:
  int m_hFile = -1;
  int m_lastError = 0;
};
