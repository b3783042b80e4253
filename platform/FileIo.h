// Plain files on descriptors: open by access and creation rule, read, write everything, position,
// size and flush. Every descriptor is opened close-on-exec. Paths are UTF-8 bytes handed to the
// kernel as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvk::platform {

enum class FileAccess { kRead, kWrite, kReadWrite };

enum class FileCreation {
  kOpenExisting,  // fail when missing
  kCreateAlways,  // create, or truncate an existing file to 0 bytes
  kOpenAlways,    // open, or create when missing
  // Create a new file and fail when the name exists in any form, a symbolic link (even a
  // dangling one) included: the form for files named from outside data.
  kCreateNew,
};

// A descriptor (>= 0), or -errno. Created files get mode 0666 less the umask. A folder is refused
// (-EISDIR).
int OpenFile(const char* path, FileAccess access, FileCreation creation) noexcept;
// Opens a regular file read-only for outside data named by a folder listing: a FIFO or a device
// is refused (-EINVAL) without blocking or side effects, a folder with -EISDIR.
int OpenRegularFileForReading(const char* path) noexcept;
void CloseFile(int fd) noexcept;

// One read of at most n bytes (repeated when a signal interrupts it): the bytes read, 0 at the
// end of the file, -1 on error.
std::int64_t ReadFileOnce(int fd, void* buffer, std::size_t n) noexcept;
// Writes all n bytes, going on after partial writes and interruptions; false on error.
bool WriteFileFully(int fd, const void* buffer, std::size_t n) noexcept;

bool SeekFileTo(int fd, std::uint64_t offset) noexcept;
bool SeekFileToEnd(int fd) noexcept;
bool GetFilePosition(int fd, std::uint64_t* out) noexcept;
bool GetFileSizeOf(int fd, std::uint64_t* out) noexcept;
bool FlushFile(int fd) noexcept;

}  // namespace nvk::platform
