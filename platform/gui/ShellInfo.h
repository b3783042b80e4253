// What SHGetFileInfo gave the design's lists and trees: the type text of a file name and the
// icons of file types, folders and drives, from the desktop's icon theme or else the style's.
#pragma once

#include <QImage>

#include <string>

namespace nvk::gui {

// The type's description by the file name alone ("JPEG image"); the disk is never read.
std::string GetFileTypeText(const std::string& fileName);

enum class ShellIconKind {
  File,
  Folder,
  Drive,
  OpenFolder,
  RemovableDrive,
  NetworkDrive,
  Computer,
  Home,
  Desktop,
  LinkOverlay,  // the mark of a link, which trees draw small over another icon
};
// A square icon of 16, 32 or 48 pixels (other sizes are rounded to the nearest of these).
QImage GetShellIcon(ShellIconKind kind, const std::string& fileName, int size);
// Icons from the style alone, whatever the desktop's icon theme (for stable pictures in tests).
void SetShellIconsFromStyleOnly(bool styleOnly);

}  // namespace nvk::gui
