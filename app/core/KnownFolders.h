// The desktop user's own folders, which the location screen offers to scan: the desktop, and
// the folders the user's "libraries" hold. On Linux the libraries are the XDG folders Documents,
// Music, Pictures and Videos of the user at the desktop (the program itself runs as root).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/UserDirs.h"

inline constexpr int CSIDL_PERSONAL = 0x05;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;

// The Windows versions before Vista had no libraries; every Linux desktop has the folders.
bool IsVistaOrLater();
// 0x10 the desktop, 5 the documents folder; any other id gives an empty path. Returns 0.
int GetSpecialFolderPath(int csidl, std::string& path);
// Adds the documents folder with the count 1 (when it exists and is not the home). Returns 0.
int AddDocumentsFolder(std::map<std::string, int>& folders);
// Adds every existing library folder; a folder met twice counts 2. Returns 0.
int CollectLibraryFolders(std::map<std::string, int>& folders);

namespace nvk::app {

// Test seam: where the user's folders come from (empty: the XDG reader for the desktop user).
void SetUserDirsSource(std::function<nvk::platform::XdgUserDirs()> source);

}  // namespace nvk::app
