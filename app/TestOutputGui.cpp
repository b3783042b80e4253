#include "app/TestOutputGui.h"

#include "app/core/TestOutput.h"
#include "platform/gui/Popups.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace nvk::app {

void DumpItemMap(const std::string& name, HWND window, const UiCtrl::ItemMap& items, int topOffset) {
  if (TestOutputFolder().empty() || !IsWindow(window)) return;
  RECT frame{0, 0, 0, 0};
  GetWindowRect(window, &frame);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  std::vector<ItemRecord> records;
  for (const auto& [id, item] : items) {
    if (item == nullptr) continue;
    ItemRecord r;
    r.id = id;
    const RECT& rc = item->Rect();
    r.left = origin.x + rc.left;
    r.top = origin.y + topOffset + rc.top;
    r.right = origin.x + rc.right;
    r.bottom = origin.y + topOffset + rc.bottom;
    r.visible = item->IsVisible() && IsWindowVisible(window);
    r.enabled = item->IsEnabled();
    if (auto* tile = dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(item)) {
      r.state = tile->checked ? 1 : tile->partlyChecked ? 2 : 0;
    } else if (auto* box = dynamic_cast<UiCtrl::UiCheckBtn*>(item)) {
      r.state = box->checked ? 1 : 0;
    }
    records.push_back(r);
  }
  WriteTestOutput("items-" + name, FormatItemMap(name, frame.left, frame.top, frame.right, frame.bottom, records));
}

void WatchMessageBoxes() {
  nvk::ui::SetMessageBoxShownObserver([](QRMMessageBox& box) {
    if (TestOutputFolder().empty()) return;
    UiCtrl::ItemMap captions;
    for (const auto& [id, item] : box.CaptionItems()) captions[id] = item;
    DumpItemMap("QRMMessageBox-caption", box.GetHwnd(), captions);
    // The body's items are placed below the caption band, as the box hit-tests them.
    DumpItemMap("QRMMessageBox", box.GetHwnd(), box.Items(), kCaptionHeight);
  });
}

void WatchMenus() {
  nvk::gui::SetMenuShownObserver([](int left, int top, int right, int bottom,
                                    const std::vector<nvk::gui::ShownMenuItem>& shown) {
    if (TestOutputFolder().empty()) return;
    std::vector<ItemRecord> records;
    for (const auto& item : shown) {
      ItemRecord r;
      r.id = static_cast<int>(item.id);
      r.left = item.left;
      r.top = item.top;
      r.right = item.right;
      r.bottom = item.bottom;
      r.visible = true;
      r.enabled = item.enabled;
      r.state = item.checked ? 1 : 0;
      records.push_back(r);
    }
    WriteTestOutput("items-PopupMenu", FormatItemMap("PopupMenu", left, top, right, bottom, records));
  });
}

}  // namespace nvk::app
