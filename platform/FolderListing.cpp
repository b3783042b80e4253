/*
 * Reads one folder level into entries and settles what each symbolic link counts as, with two
 * small path helpers beside it. ListFolder returns 0 or an errno value, and entries keep the order
 * in which readdir delivers them.
 */
#include "platform/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace nvk::platform {

int ListFolder(const std::string& folder, bool includeFiles,
               const std::function<bool(const std::string& linkText)>& dontFollow,
               std::vector<FolderEntry>* out) {
  out->clear();
  if (folder.empty() || folder.size() >= PATH_MAX) return ENAMETOOLONG;
  // O_DIRECTORY refuses anything but a folder before it is opened; O_NONBLOCK is a second guard.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    // The stream takes over fd only on success; from then on closedir closes it.
    close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on error, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = e->d_type;
    bool isLink = false;
    bool notFollowed = false;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st {};
      if (type == DT_UNKNOWN) {
        // An entry that cannot be examined, for instance one deleted meanwhile, is skipped without
        // failing the listing.
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isLink = S_ISLNK(st.st_mode);
      } else {
        isLink = true;
      }
      if (isLink && dontFollow) {
        char target[PATH_MAX];
        const ssize_t n = readlinkat(fd, name, target, sizeof target);
        // A result that fills the buffer may be cut short, so the callback is not asked about it.
        // A link it claims is listed as a folder, its target unexamined.
        if (n > 0 && static_cast<size_t>(n) < sizeof target && dontFollow(std::string(target, static_cast<size_t>(n)))) {
          notFollowed = true;
          type = DT_DIR;
        }
      }
      if (!notFollowed) {
        // For a link this refills st from the target; otherwise st still holds the entry's own
        // data from above.
        if (isLink && fstatat(fd, name, &st, 0) != 0) continue;  // dangling or a loop
        type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN);
      }
    }
    if (type == DT_DIR || (type == DT_REG && includeFiles)) {
      FolderEntry entry;
      entry.name = name;
      entry.isFolder = type == DT_DIR;
      entry.isLink = isLink;
      entry.notFollowed = notFollowed;
      out->push_back(std::move(entry));
    }
  }
  closedir(dir);
  // An error midway discards the partial list, so it cannot pass for a complete one.
  if (err != 0) out->clear();
  return err;
}

bool IsExistingFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With a null buffer realpath allocates the result, hence the free; on failure real keeps its old
// value.
bool ResolveRealPath(const std::string& path, std::string* real) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  *real = resolved;
  free(resolved);
  return true;
}

}  // namespace nvk::platform
