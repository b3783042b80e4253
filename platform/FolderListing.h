// Folder listings for pickers: what a folder holds, told by the type readdir gives, without
// opening any entry (a FIFO would block, a device node may act on open).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nvk::platform {

struct FolderEntry {
  std::string name;        // the kernel's bytes
  bool isFolder = false;   // else a regular file
  bool isLink = false;
  bool notFollowed = false;  // a link the caller chose not to follow: taken for a folder
};

// The folders of a folder (and its regular files when includeFiles); FIFOs, sockets, device
// nodes, dangling links and link loops are left out. fstatat is asked only when readdir gives no
// type or a link. A link whose text dontFollow accepts is not followed. 0, or the errno that
// stopped the listing (then out is empty); a path of PATH_MAX bytes or more gives ENAMETOOLONG.
int ListFolder(const std::string& folder, bool includeFiles,
               const std::function<bool(const std::string& linkText)>& dontFollow,
               std::vector<FolderEntry>* out);

bool IsExistingFolder(const std::string& path);
// realpath(3): false when the path does not resolve.
bool ResolveRealPath(const std::string& path, std::string* real);

}  // namespace nvk::platform
