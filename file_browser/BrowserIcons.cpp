/*
 * Keeps the browser's one icon provider and, under a single lock, the folder and drive entries
 * fetched from it on first request. Setting a provider drops both entries.
 */
#include "file_browser/BrowserIcons.h"

#include <mutex>

#include "file_browser/FileSelCtrlConfig.h"

namespace FileSelCtrl {
namespace {

std::mutex g_iconLock;
IBrowserIcons* g_icons = nullptr;
bool g_folderLooked = false;
bool g_driveLooked = false;
const IconEntry* g_folder = nullptr;
const IconEntry* g_drive = nullptr;

}  // namespace

void SetBrowserIcons(IBrowserIcons* icons) {
  std::lock_guard<std::mutex> g(g_iconLock);
  g_icons = icons;
  g_folderLooked = g_driveLooked = false;
  g_folder = g_drive = nullptr;
}

IBrowserIcons* GetBrowserIcons() {
  std::lock_guard<std::mutex> g(g_iconLock);
  return g_icons;
}

const IconEntry* GetFolderIconEntry() {
  std::lock_guard<std::mutex> g(g_iconLock);
  if (!g_folderLooked && g_icons != nullptr) {
    // Set before the lookup, so a null answer is remembered too. The provider is called with the
    // lock held and must not call back into these functions.
    g_folderLooked = true;
    g_folder = g_icons->GetFolderEntry(CFileSelCtrlConfig::GetInstance()->GetLanguageFolder());
  }
  return g_folder;
}

const IconEntry* GetDriveIconEntry() {
  std::lock_guard<std::mutex> g(g_iconLock);
  if (!g_driveLooked && g_icons != nullptr) {
    g_driveLooked = true;
    g_drive = g_icons->GetDriveEntry();
  }
  return g_drive;
}

}  // namespace FileSelCtrl
