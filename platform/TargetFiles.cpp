/*
 * Turns names from a scanned disk into single path components, then creates and writes items under
 * them through open descriptors. A caller opens a root with OpenPath, goes down with MakeSubdir or
 * OpenSubdir, and gets a TargetFile from CreateFile. The folder methods pass their name to the
 * system as it stands, so it must be cleaned first: an absolute name would bypass the folder
 * descriptor. Results are 0 or an errno, and EBADF also stands for an object that is not open.
 */
#include "platform/TargetFiles.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/charset/Utf.h"
#include "platform/FileTime.h"
#include "platform/Log.h"

namespace nvk::platform {

namespace {
// One hook for the whole process, atomic because files may be closed on other threads while it is
// set or removed.
std::atomic<TargetFaultHook> g_faultHook{nullptr};

int InjectedFault(TargetCall call) {
  // Loaded once, so the pointer tested for null is the one called even if the hook is removed in
  // between.
  const TargetFaultHook hook = g_faultHook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(call) : 0;
}
}  // namespace

void SetTargetFaultHookForTest(TargetFaultHook hook) { g_faultHook.store(hook, std::memory_order_release); }

uint32_t CreateErrorCode(int err) {
  // Values without a case keep their errno number: ENOSPC stays 28 and 0 stays 0.
  switch (err) {
    case EEXIST: return kErrorFileExists;
    case ENOENT: return kErrorPathNotFound;
    case ENAMETOOLONG: return kErrorNameTooLong;
    default: return static_cast<uint32_t>(err);
  }
}

bool IsTargetFailure(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case EROFS:
    case ENOMEM:
    case EBADF:
      return true;
    default:
      return false;
  }
}

std::string CleanNamePart(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test below
    // 0x20, turning every accented letter into '_'.
    const auto u = static_cast<unsigned char>(c);
    s.push_back(u == '/' || u < 0x20 || u == 0x7F ? '_' : c);
  }
  if (s.empty() || s == "." || s == "..") return "_";
  if (s.size() > kMaxNamePartBytes) s = nvk::utf::CutUtf8KeepingExtension(s, kMaxNamePartBytes);
  // Tested again because the cut may have changed the name.
  if (s.empty() || s == "." || s == "..") return "_";
  return s;
}

std::string CleanNamePartStrict(std::string_view name) {
  std::string s(name);
  // Runs before CleanNamePart, so a slash becomes '#' here and not '_': "a/b:c" gives "a#b#c".
  // Control characters are left to that call.
  for (char& c : s) {
    switch (c) {
      case ':': case '?': case '\\': case '/': case '|': case '*': case '>': case '<': case '"':
        c = '#';
        break;
      default:
        break;
    }
  }
  return CleanNamePart(s);
}

namespace {
bool IsDeviceName(std::string_view base) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  std::string u;
  for (char c : base) u.push_back(upper(c));
  // Windows ignores trailing spaces here too ("CON .txt" is CON).
  while (!u.empty() && u.back() == ' ') u.pop_back();
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  // The length test keeps "COM10" an ordinary name, and the digit range does the same for "COM0".
  return u.size() == 4 && (u.compare(0, 3, "COM") == 0 || u.compare(0, 3, "LPT") == 0) && u[3] >= '1' &&
         u[3] <= '9';
}
}  // namespace

std::string CleanNamePartWindows(std::string_view name) {
  std::string s = CleanNamePartStrict(name);
  // Walks back from the end and stops at the first other character: "a. ." becomes "a___". It must
  // come before the search for a dot, so that "con." is already "con_" and no longer a device
  // name.
  for (size_t i = s.size(); i > 0 && (s[i - 1] == '.' || s[i - 1] == ' '); --i) s[i - 1] = '_';
  const size_t dot = s.find('.');
  const size_t baseLength = dot == std::string::npos ? s.size() : dot;
  // For "CON .txt" the part before the dot is "CON " with its space, so the result is "CON _.txt".
  if (IsDeviceName(std::string_view(s).substr(0, baseLength))) s.insert(baseLength, "_");
  // The inserted '_' can bring a 255-byte name to 256, so the length limit is applied once more.
  return CleanNamePart(s);
}

bool IsNameRefused(int err) { return err == EINVAL || err == ENOENT || err == EILSEQ; }

// ---- TargetDir ------------------------------------------------------------------------------

TargetDir::~TargetDir() { Close(); }

TargetDir::TargetDir(TargetDir&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)), m_ownerUid(other.m_ownerUid), m_ownerGid(other.m_ownerGid) {
  // Ownership of the descriptor has moved; without this both destructors would close the same
  // number, which may by then belong to another file.
  other.m_fd = -1;
}

TargetDir& TargetDir::operator=(TargetDir&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_path = std::move(other.m_path);
    m_ownerUid = other.m_ownerUid;
    m_ownerGid = other.m_ownerGid;
    other.m_fd = -1;
  }
  return *this;
}

int TargetDir::GiveNewItemsThisOwner() {
  if (m_fd < 0) return EBADF;
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return errno;
  m_ownerUid = st.st_uid;
  m_ownerGid = st.st_gid;
  return 0;
}

void TargetDir::ApplyOwner(int fd) const {
  // The ids are kept in 64 bits so that -1 cannot collide with a real 32-bit user id.
  if (m_ownerUid < 0) return;
  if (::fchown(fd, static_cast<uid_t>(m_ownerUid), static_cast<gid_t>(m_ownerGid)) != 0) {
    LogInfo("Cannot give a recovered item the target folder's owner: %s", std::strerror(errno));
  }
}

void TargetDir::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int TargetDir::OpenPath(const std::string& path, bool create) {
  Close();
  // c_str() ends at the first NUL, so a path with one inside would open a different folder than
  // the one named.
  if (path.empty() || path.find('\0') != std::string::npos) return EINVAL;
  if (create) {
    std::error_code ec;
    // The error is dropped on purpose: if the folder is still missing, the open below fails and
    // gives the errno.
    std::filesystem::create_directories(path, ec);  // an existing folder is fine
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  m_fd = fd;
  m_path = path;
  while (m_path.size() > 1 && m_path.back() == '/') m_path.pop_back();
  return 0;
}

// Builds text for Path() only; the system calls work from the descriptor and the bare name.
static std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

int TargetDir::MakeSubdir(const std::string& name, TargetDir* out) const {
  if (m_fd < 0 || out == nullptr) return EBADF;
  // An existing item ends the call here, so its owner is never changed.
  if (::mkdirat(m_fd, name.c_str(), 0777) != 0) return errno;
  const int err = OpenSubdir(name, out);
  // OpenSubdir does not pass on the owner ids, so they are handed down here, which carries the
  // setting through every level of new folders.
  if (err == 0 && m_ownerUid >= 0) {
    ApplyOwner(out->m_fd);
    out->m_ownerUid = m_ownerUid;
    out->m_ownerGid = m_ownerGid;
  }
  return err;
}

int TargetDir::OpenSubdir(const std::string& name, TargetDir* out) const {
  if (m_fd < 0 || out == nullptr) return EBADF;
  int fd;
  do {
    fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // The old folder in out is released only after the open succeeded; a failed call leaves out as
  // it was.
  out->Close();
  out->m_fd = fd;
  out->m_path = JoinPath(m_path, name);
  return 0;
}

int TargetDir::CreateFile(const std::string& name, TargetFile* out, unsigned mode) const {
  if (m_fd < 0 || out == nullptr) return EBADF;
  int fd;
  do {
    fd = ::openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  ApplyOwner(fd);
  out->Close();
  out->m_fd = fd;
  out->m_position = 0;
  return 0;
}

int TargetDir::RemoveFile(const std::string& name) const {
  if (m_fd < 0) return EBADF;
  // Without AT_REMOVEDIR a folder under this name is refused, not removed.
  return ::unlinkat(m_fd, name.c_str(), 0) == 0 ? 0 : errno;
}

bool TargetDir::Exists(const std::string& name) const {
  struct stat st {};
  // False also covers a closed folder or a failed lookup, so it does not prove the name free; the
  // O_EXCL in CreateFile decides that.
  return m_fd >= 0 && ::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int TargetDir::SyncFileSystem() const {
  if (m_fd < 0) return EBADF;
  if (const int injected = InjectedFault(TargetCall::kSyncFileSystem); injected != 0) return injected;
  return ::syncfs(m_fd) == 0 ? 0 : errno;
}

std::string TargetDir::RealPath() const {
  if (m_fd < 0) return {};
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(m_fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length comes from n. For a folder deleted meanwhile Linux
  // appends " (deleted)" to the text.
  return std::string(buf, static_cast<size_t>(n));
}

// ---- TargetFile -----------------------------------------------------------------------------

TargetFile::~TargetFile() { Close(); }

TargetFile::TargetFile(TargetFile&& other) noexcept : m_fd(other.m_fd), m_position(other.m_position) {
  other.m_fd = -1;
}

TargetFile& TargetFile::operator=(TargetFile&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_position = other.m_position;
    other.m_fd = -1;
  }
  return *this;
}

// The destructor and both assignments over an open file discard this result, so a caller that must
// learn of a late write error has to call Close itself.
int TargetFile::Close() {
  if (m_fd < 0) return 0;
  const int injected = InjectedFault(TargetCall::kClose);
  // Never retried: after close the descriptor is gone whatever it answered (EINTR included).
  const int rc = ::close(m_fd);
  const int err = rc != 0 ? errno : 0;
  m_fd = -1;
  return injected != 0 ? injected : err;
}

int TargetFile::StartWriteOut() {
  if (m_fd < 0) return EBADF;
  if (const int injected = InjectedFault(TargetCall::kStartWriteOut); injected != 0)
    return injected;
  // Offset 0 with length 0 means from the start to the end of the file.
  return ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
}

int TargetFile::Write(const void* buffer, size_t bytes) {
  if (m_fd < 0) return EBADF;
  const auto* p = static_cast<const unsigned char*>(buffer);
  // The system may take fewer bytes than asked. If 6 of 10 are taken and the next call fails with
  // ENOSPC, the position has still moved by 6.
  while (bytes > 0) {
    const ssize_t put = ::write(m_fd, p, bytes);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero result would otherwise repeat this loop forever.
    if (put == 0) return EIO;
    p += put;
    bytes -= static_cast<size_t>(put);
    m_position += static_cast<uint64_t>(put);
  }
  return 0;
}

int TargetFile::SkipHole(uint64_t bytes) {
  if (m_fd < 0) return EBADF;
  // Compared by subtraction, since m_position + bytes could wrap around and look small.
  if (bytes > static_cast<uint64_t>(INT64_MAX) - m_position) return EFBIG;
  const off_t to = static_cast<off_t>(m_position + bytes);
  // Seeking alone does not lengthen the file: a hole at the very end exists only after SetSize.
  if (::lseek(m_fd, to, SEEK_SET) < 0) return errno;
  m_position += bytes;
  return 0;
}

int TargetFile::SetSize(uint64_t bytes) {
  if (m_fd < 0) return EBADF;
  if (bytes > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  int rc;
  do {
    // Leaves the write position alone, so a later Write continues at m_position, not at the new
    // end.
    rc = ::ftruncate(m_fd, static_cast<off_t>(bytes));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

static timespec ToTimespec(const uint64_t* fileTime) {
  timespec ts{};
  if (fileTime == nullptr) {
    // UTIME_OMIT tells futimens to keep this time, where a zeroed timespec would set it to 1970.
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  nvk::time::FileTimeToUnix(*fileTime, &seconds, &nanoseconds);
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(nanoseconds);
  return ts;
}

int TargetFile::SetTimes(const uint64_t* accessTime, const uint64_t* writeTime) {
  if (m_fd < 0) return EBADF;
  if (accessTime == nullptr && writeTime == nullptr) return 0;
  // futimens expects access time first, then write time. A later write would move the write time
  // again, so the times belong after the last data.
  const timespec times[2] = {ToTimespec(accessTime), ToTimespec(writeTime)};
  return ::futimens(m_fd, times) == 0 ? 0 : errno;
}

}  // namespace nvk::platform
