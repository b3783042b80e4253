/*
 * Recognises rich text by reading at most the first and last 512 bytes of a regular file, so a
 * large file costs no more than a small one. A failure to open or read counts as a no.
 */
#include "file_browser/readers/RtfReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace nvk::file_browser {

namespace {

// pread may deliver less than asked, so it is repeated; end of file or an error before len bytes
// fails the whole read.
bool ReadFully(int fd, char* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t got = ::pread(fd, buf + done, len - done, off + off_t(done));
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

}  // namespace

bool IsRtfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool yes = false;
  struct stat st{};
  char head[512] = {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 4) {
    size_t size = size_t(st.st_size);
    size_t headLen = std::min<size_t>(size, 512);
    static constexpr char kHead[] = "{\\rt";
    bool headOk = ReadFully(fd, head, headLen, 0);
    for (int k = 0; k < 4 && headOk; ++k) {
      char a = head[k], b = kHead[k];
      // Setting bit 0x20 folds case but also turns '[' into '{', so bytes that differ are accepted
      // only when they are letters.
      if ((a | 0x20) != (b | 0x20) || (a != b && !((a | 0x20) >= 'a' && (a | 0x20) <= 'z'))) headOk = false;
    }
    char tail[512] = {};
    size_t tailLen = headLen;
    // Up to 512 bytes, head already holds the whole file and serves as the tail too.
    const char* t = head;
    if (size > 512) {
      t = tail;
      tailLen = 512;
      if (!ReadFully(fd, tail, 512, off_t(size - 512))) headOk = false;
    }
    if (headOk) {
      size_t k = tailLen;
      while (k > 0 && (t[k - 1] == '\r' || t[k - 1] == '\n' || t[k - 1] == '\0')) --k;
      yes = k > 0 && t[k - 1] == '}';
    }
  }
  ::close(fd);
  return yes;
}

}  // namespace nvk::file_browser
