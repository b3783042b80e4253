#include "platform/ProgramDir.h"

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
  // readlink does not say whether it cut the name, so a result that fills the buffer is tried
  // again with a larger one.
  std::string exe(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0) return "./";
    if (static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      break;
    }
    if (exe.size() >= (1u << 20)) return "./";
    exe.resize(exe.size() * 2);
  }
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
