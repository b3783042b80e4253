/*
 * Wraps one platform file descriptor for whole-buffer and line access. m_hFile is the state
 * everything depends on: 0 or more is open, -1 is closed, and reads, writes and queries test it
 * first. Both open paths close the old descriptor before trying the new path, so a failed open
 * leaves the object closed. Line reads and writes are built on Read and Write and nothing is
 * buffered here, so they can be mixed freely with raw calls.
 */
#include "storage/PlainFile.h"

#include "platform/FileIo.h"

#include <cerrno>

using nvk::platform::FileAccess;
using nvk::platform::FileCreation;

CPlainFile::CPlainFile(const char* path, std::uint32_t mode) { Open(path, mode); }

CPlainFile::~CPlainFile() { Close(); }

BOOL CPlainFile::Open(const char* path, std::uint32_t mode) {
  Close();
  struct Rule {
    FileAccess access;
    FileCreation creation;
  };
  // Indexed directly by mode, so the row order is the meaning of the mode numbers. A new row needs
  // kModeCount raised with it.
  static constexpr Rule kRules[kModeCount] = {
      {FileAccess::kRead, FileCreation::kOpenExisting},
      {FileAccess::kWrite, FileCreation::kOpenExisting},
      {FileAccess::kReadWrite, FileCreation::kOpenExisting},
      {FileAccess::kReadWrite, FileCreation::kCreateAlways},
      {FileAccess::kReadWrite, FileCreation::kOpenAlways},
  };
  if (mode >= kModeCount || path == nullptr) {
    m_lastError = EINVAL;
    return false;
  }
  const int fd = nvk::platform::OpenFile(path, kRules[mode].access, kRules[mode].creation);
  if (fd < 0) {
    // OpenFile reports failure as a negated error number: -2 is stored as 2.
    m_lastError = -fd;
    return false;
  }
  m_hFile = fd;
  m_lastError = 0;
  return true;
}

BOOL CPlainFile::CreateExclusive(const char* path) {
  Close();
  if (path == nullptr) {
    m_lastError = EINVAL;
    return false;
  }
  const int fd = nvk::platform::OpenFile(path, FileAccess::kReadWrite, FileCreation::kCreateNew);
  if (fd < 0) {
    m_lastError = -fd;
    return false;
  }
  m_hFile = fd;
  m_lastError = 0;
  return true;
}

void CPlainFile::Close() {
  if (m_hFile >= 0) {
    nvk::platform::CloseFile(m_hFile);
    m_hFile = -1;
  }
}

std::uint32_t CPlainFile::Read(void* buffer, std::uint32_t bytes) {
  if (m_hFile < 0 || buffer == nullptr) return 0;
  const std::int64_t got = nvk::platform::ReadFileOnce(m_hFile, buffer, bytes);
  return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

BOOL CPlainFile::Write(const void* buffer, std::uint32_t bytes) {
  if (m_hFile < 0) return false;
  // Tested before the null check, so a null buffer is accepted with zero bytes.
  if (bytes == 0) return true;
  if (buffer == nullptr) return false;
  return nvk::platform::WriteFileFully(m_hFile, buffer, bytes);
}

BOOL CPlainFile::WriteLine(const std::uint8_t* text, std::uint32_t length) {
  if (length == 0) return true;
  if (!Write(text, length)) return false;
  // Text ending in a bare LF still gets CR LF added. Reading text[length - 2] needs the length
  // test before it.
  if (length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n') return true;
  return Write("\r\n", 2);
}

std::uint32_t CPlainFile::ReadLine(std::uint8_t* buffer, std::uint32_t max) {
  if (max == 0 || buffer == nullptr) return 0;
  std::uint32_t n = 0;
  while (n < max) {
    if (Read(buffer + n, 1) != 1) {
      if (n == 0) return 0;
      // A last line without LF is still delivered: "ab" at the end returns 2, and the next call
      // returns 0.
      break;
    }
    ++n;
    if (buffer[n - 1] == '\n') break;
  }
  // n may equal max here: with max 4, "abcdef" gives "abcd" and the NUL goes to buffer[4].
  buffer[n] = 0;
  return n;
}

BOOL CPlainFile::Seek(std::uint64_t offset) {
  if (m_hFile < 0) return false;
  return nvk::platform::SeekFileTo(m_hFile, offset);
}

void CPlainFile::SeekToBegin() {
  if (m_hFile >= 0) nvk::platform::SeekFileTo(m_hFile, 0);
}

void CPlainFile::SeekToEnd() {
  if (m_hFile >= 0) nvk::platform::SeekFileToEnd(m_hFile);
}

BOOL CPlainFile::QueryPosition(std::uint64_t* out) const {
  if (m_hFile < 0 || out == nullptr) return false;
  return nvk::platform::GetFilePosition(m_hFile, out);
}

std::uint64_t CPlainFile::GetPosition() const {
  std::uint64_t pos = 0;
  return QueryPosition(&pos) ? pos : UINT64_MAX;
}

BOOL CPlainFile::GetSize(std::uint64_t* out) const {
  if (m_hFile < 0 || out == nullptr) return false;
  return nvk::platform::GetFileSizeOf(m_hFile, out);
}

BOOL CPlainFile::Flush() {
  if (m_hFile < 0) return false;
  return nvk::platform::FlushFile(m_hFile);
}
