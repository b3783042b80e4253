#include "file_browser/FileSelIconManager.h"

#include "file_browser/ViewRules.h"

namespace FileSelCtrl {

const IconEntry* CFileSelIconManager::Find(bool path, const std::string& key) {
  std::lock_guard<std::mutex> g(lock);
  auto& map = path ? byPath : byExtension;
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.get();
}

const IconEntry* CFileSelIconManager::Store(bool path, const std::string& key, const IconEntry& e) {
  std::lock_guard<std::mutex> g(lock);
  auto& slot = (path ? byPath : byExtension)[key];
  // Two threads may have asked at once: the first answer stays, so that pointers handed out
  // remain the only ones for their key.
  if (!slot) slot = std::make_unique<IconEntry>(e);
  return slot.get();
}

const IconEntry* CFileSelIconManager::LookupName(std::string_view name) {
  const std::string key = IconKeyOfName(name);
  if (const IconEntry* e = Find(false, key)) return e;
  IconEntry fresh;
  // A failed lookup stores nothing: the next one asks again.
  if (shell == nullptr || !shell->LookupFileType(key, &fresh)) return nullptr;
  return Store(false, key, fresh);
}

const IconEntry* CFileSelIconManager::LookupPath(const std::string& path) {
  const std::string key = IconKeyOfPath(path);
  if (const IconEntry* e = Find(true, key)) return e;
  IconEntry fresh;
  if (shell == nullptr || !shell->LookupPath(path, &fresh)) return nullptr;
  return Store(true, key, fresh);
}

const IconEntry* CFileSelIconManager::LookupFolder(CBindingNode*) {
  // Folder rows show the plain folder's entry, as the folder nodes do.
  return GetFolderIconEntry();
}

const IconEntry* CFileSelIconManager::GetDriveEntry() {
  {
    std::lock_guard<std::mutex> g(lock);
    if (drive) return drive.get();
  }
  IconEntry fresh;
  if (shell == nullptr || !shell->LookupDrive(&fresh)) return nullptr;
  std::lock_guard<std::mutex> g(lock);
  if (!drive) drive = std::make_unique<IconEntry>(fresh);
  return drive.get();
}

int CFileSelIconManager::AddExtensionIcon(const std::string& extension, int fallback) {
  return shell != nullptr ? shell->AddExtensionIcon(extension, fallback) : fallback;
}

void CFileSelIconManager::Clear() {
  std::lock_guard<std::mutex> g(lock);
  byExtension.clear();
  byPath.clear();
  drive.reset();
}

size_t CFileSelIconManager::Size() {
  std::lock_guard<std::mutex> g(lock);
  return byExtension.size() + byPath.size();
}

}  // namespace FileSelCtrl
