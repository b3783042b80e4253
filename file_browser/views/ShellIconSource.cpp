#include "file_browser/views/ShellIconSource.h"

#include <QMimeDatabase>

#include <map>
#include <mutex>
#include <vector>

#include "platform/gui/ShellInfo.h"

namespace FileSelCtrl {

namespace {

struct IconSlot {
  nvk::gui::ShellIconKind kind;
  std::string fileName;
};

std::mutex g_slotLock;
std::vector<IconSlot>& Slots() {
  static std::vector<IconSlot> slots;
  return slots;
}

int AddSlot(nvk::gui::ShellIconKind kind, const std::string& fileName) {
  std::lock_guard<std::mutex> g(g_slotLock);
  std::vector<IconSlot>& s = Slots();
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i].kind == kind && s[i].fileName == fileName) return static_cast<int>(i);
  s.push_back({kind, fileName});
  return static_cast<int>(s.size() - 1);
}

std::string MimeComment(const char* name) {
  // The MIME database is safe to use from several threads.
  QMimeDatabase db;
  return db.mimeTypeForName(QString::fromLatin1(name)).comment().toStdString();
}

}  // namespace

bool CShellIconSource::LookupFileType(const std::string& key, IconEntry* out) {
  const std::string file = key.empty() ? std::string("1") : "1." + key;
  out->typeText = nvk::gui::GetFileTypeText(file);
  out->index = AddSlot(nvk::gui::ShellIconKind::File, file);
  return true;
}

bool CShellIconSource::LookupPath(const std::string&, IconEntry* out) {
  out->typeText = MimeComment("inode/directory");
  out->index = AddSlot(nvk::gui::ShellIconKind::Folder, std::string());
  return true;
}

bool CShellIconSource::LookupDrive(IconEntry* out) {
  out->typeText = MimeComment("inode/blockdevice");
  out->index = AddSlot(nvk::gui::ShellIconKind::Drive, std::string());
  return true;
}

int CShellIconSource::AddExtensionIcon(const std::string& extension, int) {
  // The type tree's list holds its picture strip first; the extension icons follow it.
  return kTypeStripImages + AddSlot(nvk::gui::ShellIconKind::File, "1." + extension);
}

QImage ShellIconImage(int index, int size) {
  static std::map<std::pair<int, int>, QImage> made;  // user-interface thread only
  const auto key = std::make_pair(index, size);
  if (auto it = made.find(key); it != made.end()) return it->second;
  IconSlot slot;
  {
    std::lock_guard<std::mutex> g(g_slotLock);
    if (index < 0 || static_cast<size_t>(index) >= Slots().size()) return {};
    slot = Slots()[static_cast<size_t>(index)];
  }
  QImage img = nvk::gui::GetShellIcon(slot.kind, slot.fileName, size);
  made.emplace(key, img);
  return img;
}

void InstallBrowserIcons() {
  if (GetIconCache() != nullptr) return;
  static CShellIconSource source;
  static CFileSelIconManager manager(&source);
  SetIconCache(&manager);
  if (GetBrowserIcons() == nullptr) SetBrowserIcons(&manager);
}

}  // namespace FileSelCtrl
