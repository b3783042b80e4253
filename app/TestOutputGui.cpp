/*
 * Turns what is on the screen into text records (id, screen rectangle, visible, enabled, state)
 * and hands them to WriteTestOutput under an "items-" name. Message boxes and popup menus are
 * caught by observers that run as they show, while the browser tree is polled by a timer. Each
 * path formats its records with FormatItemMap and does nothing while the output folder is empty.
 */
#include "app/TestOutputGui.h"

#include <QTimer>

#include <memory>

#include "app/core/TestOutput.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/FileTreeCtrl.h"
#include "file_browser/views/WndLeftView.h"
#include "platform/gui/Popups.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace nvk::app {

// Item rectangles are relative to the client area, so the client origin is added to each edge:
// with the origin at (100, 50), topOffset 30 and an item top of 5, the top written is 85. The
// frame is the whole window's rectangle, not the client area's. Null items are skipped.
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
  // The menu's rectangles are written as they come, with no origin added.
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

namespace {

// Rows past this many are left out: a check reads the top of the tree.
constexpr int kMostCheckRows = 400;

// Returns an empty string when there is no pane, tree or model or the tree is hidden; the poll
// takes that as nothing to write.
std::string BrowserChecksText(FileSelCtrl::CFileSelCtrlContainer& container) {
  FileSelCtrl::CWndLeftView* pane = container.TreePane();
  if (pane == nullptr) return std::string();
  FileSelCtrl::CFileTreeCtrl* tree = pane->Tree(pane->ShownTree());
  if (tree == nullptr || tree->model() == nullptr || !tree->isVisible()) return std::string();
  QWidget* view = tree->viewport();
  const QRect shown = view->rect();
  const QPoint origin = view->mapToGlobal(QPoint(0, 0));
  std::vector<ItemRecord> records;
  QModelIndex index = tree->model()->index(0, 0);
  for (int n = 0; index.isValid() && n < kMostCheckRows; ++n, index = tree->indexBelow(index)) {
    const QRect check = tree->CheckRect(index);
    // A row without a check image is skipped but still counted by n, so ids stay row positions: if
    // row 1 has none, the ids run 0, 2, 3.
    if (!check.isValid()) continue;
    const FileSelCtrl::TreeRow* row = FileSelCtrl::CFileTreeModel::RowAt(index);
    ItemRecord r;
    r.id = n;
    r.left = origin.x() + check.left();
    r.top = origin.y() + check.top();
    // QRect's right() is left + width - 1, so 1 is added to get the edge past the image: left 10
    // and width 16 give 25, written as 26 plus the origin.
    r.right = origin.x() + check.right() + 1;
    r.bottom = origin.y() + check.bottom() + 1;
    // Both rectangles are in viewport coordinates here, and a check image cut by the view's edge
    // counts as not visible.
    r.visible = shown.contains(check);
    r.enabled = tree->IsReady();
    const int image = row != nullptr ? row->check : 0;
    r.state = image == 3 ? 1 : image == 2 ? 2 : 0;
    records.push_back(r);
  }
  return FormatItemMap("BrowserTreeChecks", origin.x(), origin.y(), origin.x() + shown.width(),
                       origin.y() + shown.height(), records);
}

}  // namespace

// The folder setting is read once here, so one set later starts no polling.
void WatchBrowserChecks(FileSelCtrl::CFileSelCtrlContainer* container) {
  if (TestOutputFolder().empty() || container == nullptr) return;
  // Polled rather than hooked: rows open, scroll and change their checks from many places, and a
  // reader only needs the newest state.
  auto* timer = new QTimer(container);
  auto last = std::make_shared<std::string>();
  QObject::connect(timer, &QTimer::timeout, container, [container, last] {
    std::string text = BrowserChecksText(*container);
    if (text.empty() || text == *last) return;
    // The text is remembered only once written, so a failed write is tried again at the next tick.
    if (WriteTestOutput("items-BrowserTreeChecks", text)) *last = std::move(text);
  });
  timer->start(250);
}

}  // namespace nvk::app
