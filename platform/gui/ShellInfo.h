// What SHGetFileInfo gave the design's lists and trees: the type text of a file name and the
// icons of file types, folders and drives, from the desktop's icon theme or else the style's.
#pragma once

#include <QImage>

#include <string>

namespace nvk::gui {

// The type's description by the file name alone ("JPEG image"); the disk is never read.
std::string GetFileTypeText(const std::string& fileName);

enum class ShellIconKind { File, Folder, Drive };
// A square icon of 16, 32 or 48 pixels (other sizes are rounded to the nearest of these).
QImage GetShellIcon(ShellIconKind kind, const std::string& fileName, int size);

}  // namespace nvk::gui
