/*
 * Serves the program's version and legal line from constants built into it, and gives the two
 * texts only to a caller whose path resolves to the running executable.
 */
#include "app/core/VersionInfo.h"

#include <climits>
#include <cstdlib>

#include "app/core/VersionRecord.h"

namespace {

std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return std::string();
  return resolved;
}

}  // namespace

int ReadVersionStrings(const char* path, std::string& productVersion, std::string& legalText) {
  if (path == nullptr) return -1;
  std::string self = RealPath("/proc/self/exe");
  std::string asked = RealPath(path);
  // An unresolved own path is refused first: two failed lookups would otherwise compare equal as
  // empty strings.
  if (self.empty() || asked != self) return -2;
  productVersion = NVK_PRODUCT_VERSION;
  legalText = NVK_LEGAL_COPYRIGHT;
  return 0;
}

namespace nvk::app {
unsigned ProgramVersionWord() {
  // Major 3 with minor 2 gives 0x00030002.
  return (static_cast<unsigned>(NVK_VERSION_MAJOR) << 16) | static_cast<unsigned>(NVK_VERSION_MINOR);
}
}  // namespace nvk::app
