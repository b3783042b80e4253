// The icon cache's source on this system: type texts and icons from the GUI layer's shell file
// information. The lookups run on any thread and only note what an index stands for; the icon
// pictures are made on the user-interface thread when a view first draws them.
#pragma once

#include <QImage>

#include "file_browser/FileSelIconManager.h"

namespace FileSelCtrl {

// The type tree's own pictures (root and six categories) come before the extension icons.
constexpr int kTypeStripImages = 7;

class CShellIconSource : public IShellInfoSource {
 public:
  bool LookupFileType(const std::string& key, IconEntry* out) override;
  bool LookupPath(const std::string& path, IconEntry* out) override;
  bool LookupDrive(IconEntry* out) override;
  int AddExtensionIcon(const std::string& extension, int fallback) override;
};

// The picture of an icon index at 16, 32 or 48 pixels (user-interface thread); a null image for
// an unknown index.
QImage ShellIconImage(int index, int size);

// Puts the program's icon cache behind the list model and the nodes, unless one is set.
void InstallBrowserIcons();

}  // namespace FileSelCtrl
