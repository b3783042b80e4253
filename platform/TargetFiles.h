// Files and folders that recovered data are written to. Every name part comes from a scanned
// disk or a loaded file, so it is cleaned before use, and everything is created relative to an
// open folder descriptor: no path is ever joined from disk names, a path longer than the system
// limit needs no special form, and no symbolic link planted under a name is ever followed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nvk::platform {

// The system's error numbers that callers of the writer see.
enum : uint32_t {
  kErrorPathNotFound = 3,
  kErrorFileExists = 80,
  kErrorAlreadyExists = 183,
  kErrorNameTooLong = 206,
};
// EEXIST -> 80, ENOENT -> 3, ENAMETOOLONG -> 206; any other errno is returned as it is.
uint32_t CreateErrorCode(int err);
// Whether an errno says the target itself is unusable (full, read-only, broken), as opposed to
// one name being refused.
bool IsTargetFailure(int err);

// Bytes a name part may take on the target.
constexpr size_t kMaxNamePartBytes = 255;

// A name part safe to create inside a folder: '/', NUL and control characters become '_', "."
// and ".." (and the empty name) become "_", and the result is cut to 255 bytes on a UTF-8
// boundary, keeping the extension.
std::string CleanNamePart(std::string_view name);
// The same after the nine characters : ? \ / | * > < " became '#': the form of the folder a
// folder job makes for its root, and the retry form for targets (vfat, exFAT) that refuse them.
std::string CleanNamePartStrict(std::string_view name);
// The strict form made acceptable to targets that keep Windows' rules (ntfs-3g with
// windows_names, some network shares): trailing dots and spaces become '_', and a name whose part
// before the first dot is a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case) gets '_'
// after that part ("nul.txt" -> "nul_.txt").
std::string CleanNamePartWindows(std::string_view name);
// Whether a create or mkdir error inside an open folder says that the target refused the name
// itself (EINVAL; ENOENT from FUSE drivers such as exFAT's; EILSEQ), so that a cleaner form of
// the name may be tried.
bool IsNameRefused(int err);

class TargetFile;

// An open folder (a descriptor, close-on-exec). Move-only.
class TargetDir {
 public:
  TargetDir() = default;
  ~TargetDir();
  TargetDir(TargetDir&& other) noexcept;
  TargetDir& operator=(TargetDir&& other) noexcept;
  TargetDir(const TargetDir&) = delete;
  TargetDir& operator=(const TargetDir&) = delete;

  // Makes the whole path as needed (the caller chose it, so links in it are followed) and opens
  // it. 0 or an errno.
  int OpenPath(const std::string& path, bool create);
  // mkdir of one cleaned name part; 0, or an errno (EEXIST when anything has the name).
  int MakeSubdir(const std::string& name, TargetDir* out) const;
  // Opens an existing subfolder without following a link; 0 or an errno.
  int OpenSubdir(const std::string& name, TargetDir* out) const;
  // A new file, read and write, O_CREAT | O_EXCL | O_NOFOLLOW: never an existing file and never
  // through a link. mode before the umask. 0 or an errno.
  int CreateFile(const std::string& name, TargetFile* out, unsigned mode = 0666) const;
  // Removes a file (or a link itself, never what it points to); 0 or an errno.
  int RemoveFile(const std::string& name) const;
  // Whether anything (a dangling link included) has the name.
  bool Exists(const std::string& name) const;
  // Writes out everything the file system holding this folder has cached (syncfs): the point
  // where a target that fails late (network, FUSE, quotas) says so. 0 or an errno.
  int SyncFileSystem() const;

  bool IsOpen() const { return m_fd >= 0; }
  void Close();
  // From now on every folder and file made here (and in folders made here) takes the owner and
  // group this folder has now: a program running as root leaves its output to the user who owns
  // the target. 0 or an errno of reading the folder's owner.
  int GiveNewItemsThisOwner();
  // The folder's path as built by the caller, for messages and reports.
  const std::string& Path() const { return m_path; }
  // The folder's current path as the system sees it ("" when unknown).
  std::string RealPath() const;

 private:
  // Changes a new item's owner as asked (nothing when no owner was asked for); a refusal is
  // only logged, the item stays.
  void ApplyOwner(int fd) const;

  int m_fd = -1;
  std::string m_path;
  int64_t m_ownerUid = -1;  // -1: new items keep the creator's owner
  int64_t m_ownerGid = -1;
};

// A file being written: sequential writes, holes skipped by seeking, the size set at the end,
// the times set through the descriptor. Move-only; closes on destruction.
class TargetFile {
 public:
  TargetFile() = default;
  ~TargetFile();
  TargetFile(TargetFile&& other) noexcept;
  TargetFile& operator=(TargetFile&& other) noexcept;
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Writes all bytes at the current position; 0 or an errno (ENOSPC, EFBIG, EIO...).
  int Write(const void* buffer, size_t bytes);
  // Moves the position forward without writing, leaving a hole; 0 or an errno.
  int SkipHole(uint64_t bytes);
  // Sets the file's size (a longer size is a hole); 0 or an errno.
  int SetSize(uint64_t bytes);
  uint64_t Position() const { return m_position; }
  // The write and access times, FILETIME in UTC (100 ns since 1601); a time not given is left
  // alone. The creation time has no Linux counterpart. 0 or an errno.
  int SetTimes(const uint64_t* accessTime, const uint64_t* writeTime);
  // Asks the system to start writing the file's cached bytes out now, without waiting for them
  // (a head start for a later SyncFileSystem, which then finds less left to write). Errors are
  // those of the request alone; a target that cannot start (pipes, some FUSE file systems)
  // refuses it and nothing else changes.
  int StartWriteOut();
  // Closes the file; 0, or the errno of a write the target refused only now. Closing a file
  // that is not open gives 0.
  int Close();
  bool IsOpen() const { return m_fd >= 0; }

 private:
  friend class TargetDir;
  int m_fd = -1;
  uint64_t m_position = 0;
};

// Test seam: the calls through which a target reports late failures. While a hook is set, it
// is asked before each such call; a non-zero errno it returns becomes the call's result (a file
// is closed all the same). Null removes the hook.
enum class TargetCall { kClose, kSyncFileSystem, kStartWriteOut };
using TargetFaultHook = int (*)(TargetCall call);
void SetTargetFaultHookForTest(TargetFaultHook hook);

}  // namespace nvk::platform
