#include "file_browser/views/ListRowMenu.h"

#include <cstring>

#include "file_browser/FileSelCtrl.h"
#include "file_browser/LayoutValues.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "platform/gui/Popups.h"

namespace FileSelCtrl {

namespace {

// A folder row, or a file whose result node is a folder, is never recovered from the list.
bool IsFileRow(FileList_Item* item) {
  if (item == nullptr || item->file == nullptr) return false;
  IFileProperties* props = item->file->GetProperties();
  return props == nullptr || (props->GetAttributes() & 0x10) == 0;
}

}  // namespace

std::unique_ptr<QMenu> BuildRowMenu(QWidget* owner, FileList_Item* item, const std::function<void(int)>& onCommand) {
  if (!IsFileRow(item)) return nullptr;
  const LayoutValues& lv = GetLayoutValues();
  auto menu = std::make_unique<QMenu>(owner);
  QAction* recover = menu->addAction(QString::fromStdString(lv.texts.Get("ButRecovery")));
  QAction* preview = menu->addAction(
      QString::fromUtf8(lv.preview.button, static_cast<qsizetype>(strnlen(lv.preview.button, sizeof lv.preview.button))));
  recover->setData(int(kRowCmdRecover));
  preview->setData(int(kRowCmdPreview));
  QObject::connect(recover, &QAction::triggered, menu.get(), [onCommand] { if (onCommand) onCommand(kRowCmdRecover); });
  QObject::connect(preview, &QAction::triggered, menu.get(), [onCommand] { if (onCommand) onCommand(kRowCmdPreview); });
  // Its entries are listed as it shows, as every popup menu's are (the test output's item maps).
  nvk::gui::WatchShownMenu(menu.get());
  return menu;
}

void RunRowCommand(int id, FileList_Item* item, const std::function<void(FileList_Item*)>& preview) {
  if (item == nullptr) return;
  if (id == kRowCmdRecover) {
    if (IsFileRow(item)) CFileSelCtrl::GetInstance()->RecoverNode(item->file);
  } else if (id == kRowCmdPreview) {
    if (preview) preview(item);
  }
}

}  // namespace FileSelCtrl
