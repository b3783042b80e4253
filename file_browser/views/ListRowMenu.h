// The context menu both list views offer on a file row: "Recovery" and "Preview".
#pragma once

#include <QMenu>

#include <functional>
#include <memory>

#include "file_browser/FileListData.h"

namespace FileSelCtrl {

enum : int { kRowCmdRecover = 1023, kRowCmdPreview = 1024 };

// The menu of a row's item, owned by `owner`; none for folder rows or without an item. Its
// actions carry their command ids and run onCommand with them.
std::unique_ptr<QMenu> BuildRowMenu(QWidget* owner, FileList_Item* item, const std::function<void(int)>& onCommand);

// A menu command on a row's item: the browser's host recovers a file row's file; preview gets
// the item for "Preview".
void RunRowCommand(int id, FileList_Item* item, const std::function<void(FileList_Item*)>& preview);

}  // namespace FileSelCtrl
