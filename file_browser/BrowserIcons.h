// The icons of the browser's nodes come from the program's icon cache (with the list views); the
// model reaches it through this interface, so that it links no window code. Without one set, a
// node has icon 0 and a type group its category's icon.
#pragma once

#include <string>

namespace FileSelCtrl {

// A shell icon entry: the index in the system image lists and the type text shown with it.
struct IconEntry {
  int index = 0;
  std::string typeText;
};

class IBrowserIcons {
 public:
  virtual ~IBrowserIcons() = default;
  // The entry of a plain folder (looked up as the given folder); null when none.
  virtual const IconEntry* GetFolderEntry(const std::string& folder) = 0;
  // The entry of the drive the system lives on; null when none.
  virtual const IconEntry* GetDriveEntry() = 0;
  // Adds the icon of files with the extension (a file named "1." + extension) to the type
  // tree's small and large image lists; the new index, or fallback when there is no icon.
  virtual int AddExtensionIcon(const std::string& extension, int fallback) = 0;
};

// Set before the roots are created (CreateRoots); the folder and drive entries are looked up once
// per setting.
void SetBrowserIcons(IBrowserIcons* icons);
IBrowserIcons* GetBrowserIcons();
// The process-wide entries of a plain folder and of the system drive; null without icons.
const IconEntry* GetFolderIconEntry();
const IconEntry* GetDriveIconEntry();

}  // namespace FileSelCtrl
