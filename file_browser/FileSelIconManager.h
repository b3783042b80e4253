// The process-wide cache of shell icon entries: one entry per file extension and per folder path,
// which list rows, folder nodes and type groups point at for as long as the cache lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "file_browser/BrowserIcons.h"
#include "file_browser/FileListData.h"

namespace FileSelCtrl {

// Where the entries come from (the window layer's shell file information; tests fake it). Called
// from any thread, never under the cache's lock.
class IShellInfoSource {
 public:
  virtual ~IShellInfoSource() = default;
  // The entry of a file named "1." + key ("1" for the empty key); false when there is none.
  virtual bool LookupFileType(const std::string& key, IconEntry* out) = 0;
  // The entry of a folder as it stands.
  virtual bool LookupPath(const std::string& path, IconEntry* out) = 0;
  virtual bool LookupDrive(IconEntry* out) = 0;
  // The type tree's icon of an extension, or fallback.
  virtual int AddExtensionIcon(const std::string& extension, int fallback) = 0;
};

class CFileSelIconManager : public IIconCache, public IBrowserIcons {
 public:
  explicit CFileSelIconManager(IShellInfoSource* source) : shell(source) {}

  // IIconCache
  const IconEntry* LookupName(std::string_view name) override;
  const IconEntry* LookupFolder(CBindingNode* node) override;
  // IBrowserIcons
  const IconEntry* GetFolderEntry(const std::string& folder) override { return LookupPath(folder); }
  const IconEntry* GetDriveEntry() override;
  int AddExtensionIcon(const std::string& extension, int fallback) override;

  const IconEntry* LookupPath(const std::string& path);
  // Drops every entry; nobody may hold one any more.
  void Clear();
  size_t Size();

 private:
  const IconEntry* Find(bool path, const std::string& key);
  const IconEntry* Store(bool path, const std::string& key, const IconEntry& e);

  IShellInfoSource* shell;
  std::mutex lock;
  std::unordered_map<std::string, std::unique_ptr<IconEntry>> byExtension;
  std::unordered_map<std::string, std::unique_ptr<IconEntry>> byPath;
  std::unique_ptr<IconEntry> drive;
};

}  // namespace FileSelCtrl
