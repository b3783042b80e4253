#include "platform/MemoryFolder.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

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

}  // namespace nvk::platform
