#include "platform/ProgramDir.h"

#include <climits>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex g_overrideLock;
std::string g_override;

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

}  // namespace

std::string GetModuleDir() {
  {
    std::lock_guard<std::mutex> guard(g_overrideLock);
    if (!g_override.empty()) return g_override;
  }
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "./";
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "./";
  return exe.substr(0, slash + 1);
}

namespace nvk::platform {

void SetModuleDirOverride(const std::string& dir) {
  std::lock_guard<std::mutex> guard(g_overrideLock);
  g_override = dir.empty() ? std::string() : WithSlash(dir);
}

}  // namespace nvk::platform
