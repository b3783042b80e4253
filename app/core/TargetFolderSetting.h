// The last target folder the user accepted, kept in "Config.dat" (section "register", value
// "TargetFolder") so that the target dialog and the single-file save open there after a restart.
// Only a folder the source check accepted is ever kept: one on the scanned medium is not.
#pragma once

#include <string>

namespace nvk::app {

// The kept folder when it still is a folder, else "".
std::string StoredTargetFolder();
// Keeps an accepted folder (an absolute path; anything else is not kept). The file is left alone
// when it already holds it.
void StoreTargetFolder(const std::string& folder);

}  // namespace nvk::app
