#include "platform/MemoryFolder.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/DesktopUser.h"

namespace nvk::platform {
namespace {

// statfs f_type of the memory file systems (linux/magic.h).
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;

std::string EnvOf(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

void AddAbsolute(std::vector<std::string>* out, std::string path) {
  if (path.empty() || path.front() != '/') return;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const std::string& known : *out) {
    if (known == path) return;
  }
  out->push_back(std::move(path));
}

// A folder of ours nobody else can reach into: not a link, owned by the user, mode 0700.
bool PrivateFolderOf(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0777) == 0700;
}

}  // namespace

bool IsMemoryBackedFolder(const std::string& path, const StorageTables& tables) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  if (type != kTmpfsMagic && type != kRamfsMagic) return false;
  // The same test the target dialog makes against the scanned medium, here against every
  // medium: a file system that reaches any disk or image file is not memory, whatever it is
  // called.
  return ResolveTargetStorage(path, tables).empty();
}

std::vector<std::string> PrivateCopyFolderCandidates() {
  std::vector<std::string> out;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr) AddAbsolute(&out, tmp);
  const DesktopUser user = FindDesktopUser();
  AddAbsolute(&out, EnvOf(user.environment, "XDG_RUNTIME_DIR"));
  AddAbsolute(&out, "/run/user/" + std::to_string(user.uid));
  if (const char* own = std::getenv("XDG_RUNTIME_DIR"); own != nullptr) AddAbsolute(&out, own);
  AddAbsolute(&out, "/dev/shm");
  AddAbsolute(&out, "/run/user/" + std::to_string(::geteuid()));
  AddAbsolute(&out, "/tmp");
  return out;
}

std::string FindMemoryBackedFolder(const StorageTables& tables) {
  for (const std::string& candidate : PrivateCopyFolderCandidates()) {
    if (IsMemoryBackedFolder(candidate, tables)) return candidate;
  }
  return {};
}

std::string UseMemoryRuntimeFolder() {
  const uid_t uid = ::geteuid();
  const char* current = std::getenv("XDG_RUNTIME_DIR");
  const std::string had = current != nullptr ? current : "";
  std::string chosen;
  const std::string own = "/run/user/" + std::to_string(uid);
  if (!had.empty() && PrivateFolderOf(had, uid) && IsMemoryBackedFolder(had)) {
    chosen = had;
  } else if (PrivateFolderOf(own, uid) && IsMemoryBackedFolder(own)) {
    chosen = own;
  } else {
    // The same name at every start, so that the lock files kept there are found by the next copy;
    // one that someone else made first gives way to a folder of a new name.
    for (const std::string& base : {std::string("/run"), std::string("/dev/shm"), FindMemoryBackedFolder()}) {
      if (base.empty() || !IsMemoryBackedFolder(base)) continue;
      std::string folder = base + "/norvikware-runtime-" + std::to_string(uid);
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) continue;
      if (!PrivateFolderOf(folder, uid)) {
        folder = base + "/norvikware-runtime-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) continue;
      }
      chosen = folder;
      break;
    }
  }
  if (chosen.empty() || chosen == had) return chosen;
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland != '\0' && *wayland != '/' &&
                                                             !had.empty()) {
    ::setenv("WAYLAND_DISPLAY", (had + "/" + wayland).c_str(), 1);
  }
  ::setenv("XDG_RUNTIME_DIR", chosen.c_str(), 1);
  return chosen;
}

}  // namespace nvk::platform
