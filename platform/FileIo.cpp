/*
 * Thin wrappers over the POSIX file calls, working on plain descriptors that the caller owns and
 * gives back through CloseFile. The two open functions return a negative errno value on failure,
 * while the rest report a bare failure. Both openers examine the descriptor they already hold, so
 * the type check concerns the very file that is returned.
 */
#include "platform/FileIo.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nvk::platform {

int OpenRegularFileForReading(const char* path) noexcept {
  if (path == nullptr) return -EINVAL;
  // O_NONBLOCK: opening a FIFO without a writer would wait forever.
  int fd;
  do {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal before the type
    // check can refuse it.
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A failed fstat leaves st zeroed, which is not a folder, so it reports EINVAL.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -err;
  }
  // Non-blocking mode was wanted for the open alone; if it cannot be cleared, the descriptor is
  // still returned.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int OpenFile(const char* path, FileAccess access, FileCreation creation) noexcept {
  if (path == nullptr) return -EINVAL;
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::kRead: flags |= O_RDONLY; break;
    case FileAccess::kWrite: flags |= O_WRONLY; break;
    case FileAccess::kReadWrite: flags |= O_RDWR; break;
  }
  switch (creation) {
    case FileCreation::kOpenExisting: break;
    case FileCreation::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case FileCreation::kOpenAlways: flags |= O_CREAT; break;
    case FileCreation::kCreateNew: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  // A folder opens for reading on Linux; as a plain file it is an error, as it is elsewhere.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // The error is saved before close, which may overwrite errno.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

void CloseFile(int fd) noexcept {
  // Not retried on EINTR: Linux releases the descriptor whatever close reports.
  if (fd >= 0) ::close(fd);
}

// The result may be shorter than n before the end of the file, so a caller that needs n bytes must
// loop.
std::int64_t ReadFileOnce(int fd, void* buffer, std::size_t n) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

// If write takes 60 of 100 bytes, the next round offers the 40 from p + 60. On false, part of the
// data may already be in the file.
bool WriteFileFully(int fd, const void* buffer, std::size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;  // no progress and no error: give up rather than spin
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool SeekFileTo(int fd, std::uint64_t offset) noexcept {
  // off_t is signed, so an offset of 2^63 or more would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool SeekFileToEnd(int fd) noexcept { return ::lseek(fd, 0, SEEK_END) >= 0; }

bool GetFilePosition(int fd, std::uint64_t* out) noexcept {
  if (out == nullptr) return false;
  // Moving by 0 from the current position changes nothing and returns that position.
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return false;
  *out = static_cast<std::uint64_t>(pos);
  return true;
}

bool GetFileSizeOf(int fd, std::uint64_t* out) noexcept {
  if (out == nullptr) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  *out = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool FlushFile(int fd) noexcept { return ::fsync(fd) == 0; }

}  // namespace nvk::platform
