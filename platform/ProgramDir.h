// The program folder: where the data files kept "beside the program" live.
#pragma once

#include <string>

// The folder of the running program (/proc/self/exe), with a trailing '/'.
std::string GetModuleDir();

namespace nvk::platform {

// Test seam: makes GetModuleDir answer the given folder (a trailing '/' is added when missing).
// An empty string restores the real program folder.
void SetModuleDirOverride(const std::string& dir);

}  // namespace nvk::platform
