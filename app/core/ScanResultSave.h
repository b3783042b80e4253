// Saving a scan result without putting any earlier file at risk: the chosen path is left alone
// until the new file is complete, which is then renamed over it.
#pragma once

#include <ctime>
#include <functional>
#include <string>

class IRSData;

namespace nvk::app {

// "<folder>/<label>_MM-DD-YYYY at HH_MM_SS" with the label and time made one clean name part
// (a label such as "../../x/y" or a mount point never leaves the folder).
std::string DefaultScanResultName(const std::string& folder, const std::string& locationLabel,
                                  const std::tm& localTime);
// The path with ".rsf" appended unless its name already ends with it in any case; the path
// keeps its own case.
std::string WithScanResultEnding(const std::string& path);

// Writes the file through `write` (given a store opened on a new temporary file in the path's
// folder) and renames it over the path when write returns true; otherwise, or when the store or
// the write throws, the temporary file is removed and any earlier file stays as it was. The new
// file takes the owner and group of its folder. True on success.
bool SaveScanResultSafely(const std::string& path, const std::function<bool(IRSData& store)>& write);

}  // namespace nvk::app
