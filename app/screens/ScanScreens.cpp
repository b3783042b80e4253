/*
 * Draws and drives the screen where a drive or folder tile is picked and the screen that shows a
 * scan and its results, with a progress strip as a child window. Core objects decide what is shown
 * and enabled; SyncItems, Sync and ApplyItems copy that state onto the items and ask for a
 * repaint. Posted messages carry changes between threads and out of nested handlers, and the
 * WndProc methods turn them back into core calls. On the results screen the core exists once
 * Create has run, and the destructor stops the workers before it frees what they use.
 */
#include "app/screens/ScanScreens.h"

#include <QCursor>
#include <QLineEdit>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/TestOutputGui.h"
#include "app/core/LanguageSetting.h"
#include "app/core/MainFlow.h"
#include "app/core/TestOutput.h"
#include "app/dialogs/Dialogs.h"
#include "file_browser/FileListData.h"
#include "file_browser/FileVirtualNodeManager.h"
#include "file_browser/preview/RightPanePreviews.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/FileTreeCtrl.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/MessageQueue.h"
#include "platform/gui/Gdi.h"
#include "platform/ThreadStart.h"
#include "storage/SystemSurvey.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace nvk::app {

// Walks each root's tree with an explicit stack, so deep folders cost no call depth. A deleted
// 120-byte file a.txt in folder docs becomes "/docs/a.txt|120|1". The root's own name is left out,
// and folders add no line of their own. A node without properties is not listed, but its children
// are still visited, with "?" in their path.
std::string ResultFilesDump(const std::vector<CFileNode*>& roots) {
  std::vector<std::string> lines;
  for (CFileNode* root : roots) {
    std::vector<std::pair<CFileNode*, std::string>> stack;
    for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, ""});
    while (!stack.empty()) {
      // The pair is copied out of the vector, because pop_back destroys the element and the pushes
      // below may move the rest.
      auto [n, parent] = stack.back();
      stack.pop_back();
      IFileProperties* props = n->GetProperties();
      const char* name = props != nullptr ? props->GetName() : nullptr;
      const std::string path = parent + "/" + (name != nullptr ? name : "?");
      if (props != nullptr && (props->GetAttributes() & kAttrDirectory) == 0) {
        lines.push_back(path + "|" + std::to_string(props->GetSize()) + "|" +
                        ((props->GetState() & kStateDeleted) != 0 ? "1" : "0"));
      }
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, path});
    }
  }
  // The stack yields siblings in reverse order; sorting makes the text independent of how the tree
  // was linked, so two dumps can be compared.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace nvk::app

namespace UiCtrl {
namespace {

using nvk::app::kGroupCommon;
using nvk::app::kGroupDrives;
using nvk::app::kGroupLost;

constexpr UINT kDtSingle = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
constexpr int kGroupLeft = 4;
constexpr int kGroupRight = 986;
// The scroll bar of a group whose tiles do not fit: a track at the container's right edge, clear
// of the tiles (whose last column ends at 880), and a thumb for the part in view.
constexpr int kBarWidth = 10;
constexpr int kBarRight = kGroupRight - 4;
constexpr int kMinThumb = 20;

// Both rectangles are in the screen's client coordinates, so they serve for drawing and for
// testing a press alike.
struct GroupBar {
  RECT track{0, 0, 0, 0};
  RECT thumb{0, 0, 0, 0};
};

// The bar of a group, or nothing when its tiles fit (or it is collapsed).
std::optional<GroupBar> BarOf(const nvk::app::LocationGroup& group, int scroll) {
  const int height = group.ContainerHeight();
  if (!group.expanded || height <= 0 || !group.NeedsScrollBar(height)) return std::nullopt;
  const int content = group.ContentHeight(height);
  // At least 1, because the thumb's position below is divided by it.
  const int maxScroll = std::max(1, group.ScrollMax(height));
  GroupBar bar;
  bar.track = RECT{kBarRight - kBarWidth, group.ContainerTop(), kBarRight, group.bottom};
  // The thumb takes the same share of the track as the view takes of the content. With a height of
  // 160, content of 400 and a largest scroll of 240, the thumb is 160 * 160 / 400 = 64 high; at
  // scroll 120 it starts (160 - 64) * 120 / 240 = 48 below the track's top.
  const int thumb = std::clamp(height * height / std::max(1, content), kMinThumb, height);
  const int top = group.ContainerTop() + (height - thumb) * std::clamp(scroll, 0, maxScroll) / maxScroll;
  bar.thumb = RECT{kBarRight - kBarWidth + 2, top, kBarRight - 2, top + thumb};
  return bar;
}

std::string Text(const char* key) { return CUiResManager::Instance().GetString(key); }

// WM_SHOWWINDOW also comes when a window is hidden, with wParam zero; that case writes nothing.
void DumpOnShow(UINT message, WPARAM wParam, UiSdkWndBase& window) {
  if (message == WM_SHOWWINDOW && wParam != 0) {
    nvk::app::DumpItemMap(window.GetClassName(), window.GetHwnd(), window.Items());
  }
}

// Returns null for an id the layout did not create, so callers test the result before they touch
// the item.
UiItem* FindItem(ItemMap& items, int id) {
  auto it = items.find(id);
  return it == items.end() ? nullptr : it->second;
}

// Sync methods call this again and again with the same state, so Enable is called just when the
// state differs. An id that is not in the map is ignored.
void Show(ItemMap& items, int id, bool shown, bool enabled) {
  if (UiItem* item = FindItem(items, id)) {
    item->SetVisible(shown);
    if (item->IsEnabled() != enabled) item->Enable(enabled);
  }
}

void PlaceItem(ItemMap& items, int id, int left, int top, int right, int bottom) {
  if (UiItem* item = FindItem(items, id)) item->SetRect(RECT{left, top, right, bottom});
}

// A picture of the program when it has one, else a plain mark of the same place and colour.
void DrawMark(HDC dc, int pictureId, const RECT& rc, COLORREF colour, COLORREF transparent = 0) {
  if (IPicture* picture = CUiResManager::Instance().LoadPicture(pictureId, RT_BITMAP)) {
    CUiResManager::DrawPicture(dc, picture, rc.left, rc.top, rc.right, rc.bottom, transparent);
    return;
  }
  // Three nested rectangles, each 3 pixels further in, make a frame with a solid core: a mark 26
  // pixels wide keeps a core 14 wide.
  dc->FillRect(rc, colour);
  dc->FillRect(RECT{rc.left + 3, rc.top + 3, rc.right - 3, rc.bottom - 3}, 0xFFFFFF);
  dc->FillRect(RECT{rc.left + 6, rc.top + 6, rc.right - 6, rc.bottom - 6}, colour);
}

// ---- items the location screen makes itself

class VolumeItem : public UiItem {
 public:
  VolumeItem(SelDataLostPartitionWnd* screen, int group, int index) : m_screen(screen), m_group(group), m_index(index) {}
  // Reads the tile from the core at paint time instead of keeping a copy, so a changed selection
  // shows on the next repaint without a new item.
  int Paint(HDC dc) override {
    if (!IsVisible()) return 0;
    const auto& tiles = m_screen->Core().Group(m_group).tiles;
    // The core's tile list can shrink before SyncItems has remade the items, so the index is
    // checked again before use.
    if (m_index >= static_cast<int>(tiles.size())) return 0;
    const nvk::app::LocationTile& tile = tiles[static_cast<size_t>(m_index)];
    const RECT& r = m_rect;
    // The outer fill is covered one pixel further in, which leaves a one-pixel frame around a tile
    // that is selected or has item state 1 or 2.
    if (GetState() == 1 || GetState() == 2 || tile.selected) {
      dc->FillRect(r, tile.selected || GetState() == 2 ? 0xDF772B : 0xFFB220);
      dc->FillRect(RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, 0xFCFCFC);
    }
    static constexpr int kNormal[6] = {226, 254, 287, 253, 252, 250};
    static constexpr int kSelected[6] = {283, 286, 288, 285, 284, 282};
    static constexpr COLORREF kColour[6] = {0x9A8170, 0x2B77DF, 0x3AA05A, 0x10ADFE, 0xC08A3A, 0xD09A50};
    // The three tables have six entries, so a kind outside 0 to 5 is drawn as the nearest end
    // instead of reading past them.
    const int kind = std::clamp(tile.kind, 0, 5);
    DrawMark(dc, tile.selected ? kSelected[kind] : kNormal[kind], RECT{r.left + 14, r.top + 18, r.left + 40, r.top + 43},
             kColour[kind]);
    auto& res = CUiResManager::Instance();
    // Kinds 0 to 3 have a title, a usage bar and a size line; kinds 4 and 5 have just a title,
    // centred on the tile's height.
    if (kind <= 3) {
      HFONT old = dc->SelectObject(res.GetFont(15, 500, 0));
      COLORREF oldColour = dc->SetTextColor(0x726255);
      RECT title{r.left + 54, r.top + 2, r.right, r.top + 22};
      dc->DrawTextA(tile.title, &title, kDtSingle);
      RECT bar{r.left + 54, r.top + 27, r.right - 8, r.bottom - 20};
      dc->FillRect(bar, 0xB2B2B2);
      dc->FillRect(RECT{bar.left + 1, bar.top + 1, bar.right - 1, bar.bottom - 1}, 0xFFFFFF);
      // A tile that reports a full bar gets the whole inner area in a colour of its own; otherwise
      // the fill starts at the bar's left edge and is as wide as the tile computes.
      if (tile.FullBar()) {
        dc->FillRect(RECT{bar.left + 1, bar.top + 1, bar.right - 1, bar.bottom - 1}, 0x23ACFF);
      } else {
        dc->FillRect(RECT{bar.left, bar.top, bar.left + tile.BarFillWidth(), bar.bottom}, 0xFEAD10);
      }
      dc->SelectObject(res.GetFont(14, 100, 0));
      dc->SetTextColor(0xA9778D);
      RECT size{r.left + 54, r.bottom - 20, r.right - 8, r.bottom};
      dc->DrawTextA(tile.sizeText, &size, kDtSingle);
      dc->SetTextColor(oldColour);
      dc->SelectObject(old);
    } else {
      HFONT old = dc->SelectObject(res.GetFont(16, 600, 0));
      COLORREF oldColour = dc->SetTextColor(0x726255);
      RECT title{r.left + 52, r.top, r.right, r.bottom};
      dc->DrawTextA(tile.title, &title, kDtSingle);
      dc->SetTextColor(oldColour);
      dc->SelectObject(old);
    }
    return 0;
  }
  // The click goes out as a message because its handler ends in SyncItems, which deletes this very
  // item. Handling it here would return into a freed object.
  int OnMouseLBtnDown(WPARAM, LPARAM) override {
    // The tiles may be made anew before the message is handled: the screen keeps which tile it was.
    m_screen->NoteTileClick(m_group, m_index);
    PostMessage(m_owner, WM_LOCATION_TILE_CLICKED, static_cast<WPARAM>(m_index), static_cast<LPARAM>(m_group));
    return 0;
  }
  // The title is read from the core on painting, so there is no caption to reload when the
  // language changes.
  bool ReloadCaption() override { return false; }
  int Group() const { return m_group; }
  int Index() const { return m_index; }

 private:
  SelDataLostPartitionWnd* m_screen;
  int m_group;
  int m_index;
};

// A small drawn item of a group's title: expand/collapse (a triangle) or refresh (a ring).
class GlyphItem : public UiItem {
 public:
  enum Kind { Toggle, Refresh };
  GlyphItem(Kind kind, const char* tipKey) : m_kind(kind) { m_captionKey = tipKey; }
  int Paint(HDC dc) override {
    if (!IsVisible()) return 0;
    const RECT& r = m_rect;
    const COLORREF colour = !IsEnabled() ? 0xC8C8C8 : GetState() != 0 ? 0xDF772B : 0x8E827A;
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    if (m_kind == Toggle) {
      POINT p[3];
      // Pointing down means the group is open, pointing right means it is collapsed.
      if (expanded) {
        p[0] = POINT{cx - 5, cy - 3};
        p[1] = POINT{cx + 5, cy - 3};
        p[2] = POINT{cx, cy + 3};
      } else {
        p[0] = POINT{cx - 3, cy - 5};
        p[1] = POINT{cx - 3, cy + 5};
        p[2] = POINT{cx + 3, cy};
      }
      HBRUSH brush = CreateSolidBrush(colour);
      HPEN pen = CreatePen(PS_SOLID, 1, colour);
      HBRUSH oldBrush = dc->SelectObject(brush);
      HPEN oldPen = dc->SelectObject(pen);
      dc->Polygon(p, 3);
      // The old brush and pen go back into the device context first: GDI objects must not be
      // deleted while they are selected.
      dc->SelectObject(oldBrush);
      dc->SelectObject(oldPen);
      DeleteObject(brush);
      DeleteObject(pen);
    } else {
      dc->FillRect(RECT{cx - 6, cy - 6, cx + 6, cy + 6}, colour);
      dc->FillRect(RECT{cx - 4, cy - 4, cx + 4, cy + 4}, 0xFFFFFF);
      dc->FillRect(RECT{cx + 2, cy - 7, cx + 7, cy - 2}, colour);
    }
    return 0;
  }
  // Both glyphs act through a command id. The handlers for toggle and refresh can end in
  // SyncItems, which deletes and remakes the glyph, so nothing here may rely on the item after the
  // command has been handled.
  int OnMouseLBtnUp(WPARAM, LPARAM) override {
    PostCommand(0);
    return 0;
  }
  bool expanded = true;

 private:
  Kind m_kind;
};


}  // namespace

// ---- location screen -------------------------------------------------------------------------

SelDataLostPartitionWnd::SelDataLostPartitionWnd(nvk::app::LocationScreenCore::Env env)
    : UiSdkWndBase("SelDataLostPartitionWnd"), m_core([&env] {
        // The lambda runs at once, inside the initialiser list, so the core receives an
        // environment whose ask is already filled in. A caller's own ask is kept; otherwise the
        // question becomes a message box whose text is looked up by key.
        if (!env.ask) {
          env.ask = [](const std::string& key, int type) {
            return ShowMessageBox(nullptr, Text(key.c_str()).c_str(), nullptr, static_cast<unsigned>(type));
          };
        }
        return std::move(env);
      }()) {}

SelDataLostPartitionWnd::~SelDataLostPartitionWnd() {
  // The window may already be gone when the object is destroyed, so its timer is killed just when
  // the handle still names a window.
  if (m_timer != 0 && IsWindow(GetHwnd())) KillTimer(GetHwnd(), m_timer);
}

// Starts in the busy state: the scan button is off and the drives group is marked busy until
// OnTimer sees that the survey is done. The survey itself is not started here, just watched.
int SelDataLostPartitionWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom,
                                    uint32_t style) {
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  CreateItemsFromLayout("DataLostPartition", GetHwnd(), m_items);
  if (UiItem* scan = FindItem(m_items, nvk::app::CMD_START_SCAN)) scan->Enable(false);
  m_core.Group(kGroupDrives).busy = true;
  SyncItems();
  StartSurveyTimer();
  return 0;
}

// The object's address serves as the timer id, and WndProc recognises the tick by the same value.
// A nonzero m_timer also tells OnCommand that a survey is still being waited for.
void SelDataLostPartitionWnd::StartSurveyTimer() {
  m_timer = SetTimer(GetHwnd(), reinterpret_cast<UINT_PTR>(this), 100);
}

int SelDataLostPartitionWnd::ReloadText() {
  for (auto& [id, item] : m_items) {
    // Tile items are passed over because they hold no caption and SyncItems remakes them below.
    if (item && id < kTileItemBase) item->ReloadCaption();
  }
  m_core.ReloadText();
  SyncItems();
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

// A tile's id is the base plus 100 for each group plus its index, so tile 7 of group 1 is base +
// 107. SyncItems makes at most 100 tiles a group, which keeps the ranges apart.
UiItem* SelDataLostPartitionWnd::TileItem(int group, int index) {
  return FindItem(m_items, kTileItemBase + group * 100 + index);
}

// Brings the items in line with the core after a change to tiles, groups, scroll or selection. It
// deletes and recreates the tiles, so pointers to them must not be kept across a call, and no
// tile's own handler may call it directly.
void SelDataLostPartitionWnd::SyncItems() {
  // Tiles and title items are made anew from the core; the layout's items stay.
  for (auto it = m_items.begin(); it != m_items.end();) {
    if (it->first == kRefreshItem || it->first >= kToggleItemBase) {
      delete it->second;
      it = m_items.erase(it);
    } else {
      ++it;
    }
  }
  for (int g = 0; g < 3; ++g) {
    const nvk::app::LocationGroup& group = m_core.Group(g);
    const int containerTop = group.ContainerTop();
    const int containerBottom = group.bottom;
    const int maxScroll = std::max(0, group.ScrollMax(std::max(0, group.ContainerHeight())));
    // A group may have become shorter or collapsed since it was last scrolled; clamping here keeps
    // a stale offset from moving its tiles out of view.
    m_scroll[g] = std::clamp(m_scroll[g], 0, maxScroll);
    auto* toggle = new GlyphItem(GlyphItem::Toggle, group.expanded ? "CollapseTip" : "ExpandTip");
    toggle->Init(GetHwnd(), kToggleItemBase + g, 0, kGroupRight - 60, group.top + 4, kGroupRight - 40, group.top + 22);
    toggle->expanded = group.expanded;
    m_items[kToggleItemBase + g] = toggle;
    if (g == kGroupDrives) {
      auto* refresh = new GlyphItem(GlyphItem::Refresh, "RefreshTip");
      refresh->Init(GetHwnd(), kRefreshItem, 0, kGroupRight - 104, group.top, kGroupRight - 80, group.top + 24);
      refresh->SetVisible(!group.busy);
      // Refresh is hidden as well as disabled while the survey runs.
      refresh->Enable(!group.busy);
      m_items[kRefreshItem] = refresh;
    }
    // The limit of 100 keeps the item ids of one group from running into those of the next.
    for (size_t i = 0; i < group.tiles.size() && i < 100; ++i) {
      const nvk::app::LocationTile& tile = group.tiles[i];
      auto* item = new VolumeItem(this, g, static_cast<int>(i));
      // Tile rectangles are relative to the container. With the container at 100, a tile at 160
      // and a scroll of 80, the item is placed at 180.
      const int top = containerTop + tile.rect.top - m_scroll[g];
      item->Init(GetHwnd(), kTileItemBase + g * 100 + static_cast<int>(i), 0, kGroupLeft + tile.rect.left, top,
                 kGroupLeft + tile.rect.right, top + (tile.rect.bottom - tile.rect.top));
      // Only whole tiles inside the group's container take the mouse.
      item->SetVisible(group.expanded && group.bottom > group.top && top >= containerTop &&
                       top + (tile.rect.bottom - tile.rect.top) <= containerBottom);
      m_items[kTileItemBase + g * 100 + static_cast<int>(i)] = item;
    }
  }
  if (UiItem* scan = FindItem(m_items, nvk::app::CMD_START_SCAN)) scan->Enable(m_core.ScanEnabled());
  InvalidateRect(GetHwnd(), nullptr, false);
}

// Names a tile by what it shows instead of by its index, so it can be found again after the list
// was rebuilt. The line breaks keep neighbouring fields apart: "ab" and "c" do not give the same
// key as "a" and "bc". A bad group or index gives an empty key; a real tile's key is not empty,
// since it starts with the kind's number.
std::string SelDataLostPartitionWnd::TileKey(int group, int index) const {
  if (group < 0 || group > 2) return {};
  const auto& tiles = m_core.Group(group).tiles;
  if (index < 0 || index >= static_cast<int>(tiles.size())) return {};
  const nvk::app::LocationTile& t = tiles[static_cast<size_t>(index)];
  return std::to_string(t.kind) + '\n' + t.title + '\n' + t.letter + '\n' + t.folderPath;
}

// Finds the tile in the current list that has the given key, or -1. When two tiles have equal
// keys, the first one is taken.
int SelDataLostPartitionWnd::TileIndexOfKey(int group, const std::string& key) const {
  if (key.empty() || group < 0 || group > 2) return -1;
  const int n = static_cast<int>(m_core.Group(group).tiles.size());
  for (int i = 0; i < n; ++i)
    if (TileKey(group, i) == key) return i;
  return -1;
}

// Called at the press, while the index still fits the tiles on screen. If the index is already out
// of range, the key stays empty and WndProc falls back to the message's index.
void SelDataLostPartitionWnd::NoteTileClick(int group, int index) { m_pendingClick = {group, TileKey(group, index)}; }

// Repeats the remembered pick as a click on the rebuilt list. Nothing happens when no tile was
// picked or the picked one is not there.
void SelDataLostPartitionWnd::SelectChosenTile() {
  const int index = TileIndexOfKey(m_chosen.group, m_chosen.key);
  if (index >= 0) m_core.OnTileClicked(m_chosen.group, index);
}

// The remembered pick and any click still on its way are dropped, so that the end of a survey does
// not select a tile from an earlier visit.
int SelDataLostPartitionWnd::Prepare(int) {
  m_chosen = {};
  m_pendingClick = {};
  m_core.Prepare();
  for (int& s : m_scroll) s = 0;
  SyncItems();
  return 0;
}

// Polls the survey every 100 ms. While it runs, just the busy mark moves; once it is done, the
// timer stops and the tiles are built from the snapshot.
int SelDataLostPartitionWnd::OnTimer() {
  if (!CSystemSurvey::GetInstance().IsDone()) {
    m_core.Group(kGroupDrives).busy = true;
    m_busyFrame = (m_busyFrame + 1) % 12;
    InvalidateRect(GetHwnd(), nullptr, false);
    return 0;
  }
  // Stopped before the rebuild, so no further tick repeats it, and cleared so that a later refresh
  // is not taken for one made during a survey.
  KillTimer(GetHwnd(), m_timer);
  m_timer = 0;
  m_core.BuildFromSnapshot(CSystemSurvey::GetInstance().GetSnapshot());
  m_core.SetSurveyDone(true);
  m_core.Group(kGroupDrives).busy = false;
  m_core.LayoutGroups();
  // Must follow BuildFromSnapshot, which supplies the tiles to search, and precede SyncItems,
  // which shows the selection and sets the scan button.
  SelectChosenTile();
  SyncItems();
  if (IsWindowVisible(GetHwnd())) nvk::app::DumpItemMap(GetClassName(), GetHwnd(), m_items);
  return 0;
}

// The core fills a local choice, and m_choice is replaced just on success, so a refused scan
// leaves the last accepted choice in place. Any nonzero result goes back to the caller, and the
// items are synced to whatever the core left.
int SelDataLostPartitionWnd::DoClickScan() {
  nvk::app::LocationChoice choice;
  const int rc = m_core.DoClickScan(*RecoveryGraph::GetInstance(), &choice);
  if (rc != 0) {
    SyncItems();
    return rc;
  }
  m_choice = choice;
  UiTrace("%s SelDataLostPartition %s", "UiCtrl::SelDataLostPartitionWnd::DoClickScan", choice.label.c_str());
  return 0;
}

int SelDataLostPartitionWnd::OnCommand(UINT id) {
  switch (id) {
    case nvk::app::CMD_BACK_TO_FILETYPES:
      PostMessage(GetParent(GetHwnd()), WM_COMMAND, id, reinterpret_cast<LPARAM>(GetHwnd()));
      return 0;
    case nvk::app::CMD_START_SCAN:
      // A refused scan ends here; the parent hears of the command just when there is a choice to
      // scan.
      if (DoClickScan() != 0) return -1;
      // The parent gets this window's handle in lParam, unlike this screen's own item commands,
      // which arrive with zero there.
      PostMessage(GetParent(GetHwnd()), WM_COMMAND, id, reinterpret_cast<LPARAM>(GetHwnd()));
      return 0;
    case nvk::app::CMD_GO_HOME:
    case kRefreshItem:
      ++m_refreshes;
      // The core is told whether a survey is still being waited for. If it declines, the scroll
      // offsets, the tiles and the survey stay as they are.
      if (!m_core.BeginRefresh(m_timer != 0)) return 0;
      for (int& s : m_scroll) s = 0;
      SyncItems();
      CSystemSurvey::GetInstance().StartDiskSurvey();
      StartSurveyTimer();
      return 0;
    default:
      break;
  }
  // Three consecutive ids, one for each group's toggle; the distance from the base is the group
  // number.
  if (id >= static_cast<UINT>(kToggleItemBase) && id < static_cast<UINT>(kToggleItemBase + 3)) {
    m_core.OnGroupToggled(static_cast<int>(id) - kToggleItemBase);
    SyncItems();
  }
  return 0;
}

// The offset must already lie between zero and the group's largest scroll; both callers clamp it.
// An unchanged offset does nothing, which saves remaking the tiles at either end of the range.
void SelDataLostPartitionWnd::ScrollGroup(int group, int offset) {
  if (offset == m_scroll[group]) return;
  m_scroll[group] = offset;
  SyncItems();
  if (IsWindowVisible(GetHwnd())) nvk::app::DumpItemMap(GetClassName(), GetHwnd(), m_items);
}

int SelDataLostPartitionWnd::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  // The wheel's point comes in screen coordinates.
  POINT screen{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ScreenToClient(GetHwnd(), &screen);
  const QPoint at(screen.x, screen.y);
  // The distance is the signed upper half of wParam. An upper half of 0xFF88 becomes -120, which
  // scrolls 80 pixels down; read without a sign it would be 65416 and scroll up.
  const int delta = static_cast<int16_t>(static_cast<uint16_t>(wParam >> 16));
  for (int g = 0; g < 3; ++g) {
    const nvk::app::LocationGroup& group = m_core.Group(g);
    // Just the group under the pointer scrolls; a point on a title or between groups falls through
    // the loop.
    if (!group.expanded || at.y() < group.ContainerTop() || at.y() >= group.bottom) continue;
    const int height = group.ContainerHeight();
    if (!group.NeedsScrollBar(height)) return 1;
    ScrollGroup(g, std::clamp(m_scroll[g] + (delta < 0 ? 80 : -80), 0, std::max(0, group.ScrollMax(height))));
    return 1;
  }
  return 1;
}

// Paints what lies behind the items: titles, their separator lines, the busy mark and the scroll
// bars. A group whose bottom is not below its top takes no space and is skipped.
int SelDataLostPartitionWnd::DrawBackground(HDC dc) {
  UiSdkWndBase::DrawBackground(dc);
  auto& res = CUiResManager::Instance();
  HFONT old = dc->SelectObject(res.GetFont(17, 600, 0));
  for (int g = 0; g < 3; ++g) {
    const nvk::app::LocationGroup& group = m_core.Group(g);
    if (group.bottom <= group.top) continue;
    const COLORREF colour = g == kGroupLost ? 0x199DEC : 0x8E827A;
    COLORREF oldColour = dc->SetTextColor(colour);
    const std::string title = group.TitleText([this](const char* key) { return m_core.Text(key); });
    RECT rc{kGroupLeft + 62, group.top, kGroupRight, group.top + 20};
    // DT_CALCRECT changes the rectangle it is given, so the text is measured in a copy and rc
    // stays as the place to draw in.
    RECT measured = rc;
    dc->DrawTextA(title, &measured, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    dc->DrawTextA(title, &rc, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    // The line starts 60 pixels after the title but not left of 280, so short titles get lines
    // that begin together: a title ending at 200 gives 260, raised to 280.
    const int lineLeft = std::max(static_cast<int>(measured.right) + 60, 280);
    // The drives group leaves room for two glyphs, refresh and toggle, and its line stops at 876;
    // the others stop at 920, just before the toggle at 926.
    const int lineRight = kGroupRight - (g == kGroupDrives ? 110 : 66);
    if (lineLeft < lineRight && !(g == kGroupDrives && group.busy)) dc->FillRect(RECT{lineLeft, group.top + 12, lineRight, group.top + 13}, 0xEBEBEB);
    if (g == kGroupDrives && group.busy) {
      const int x = kGroupLeft + 300;
      // The block sinks one pixel a tick and jumps back after six. OnTimer's counter runs to 12,
      // so one round of it shows the movement twice.
      dc->FillRect(RECT{x, group.top + 2 + (m_busyFrame % 6), x + 11, group.top + 8 + (m_busyFrame % 6)}, 0xFEAD10);
      dc->SelectObject(res.GetFont(15, 100, 0));
      dc->SetTextColor(0x726255);
      RECT wait{x + 12, group.top, kGroupRight - 110, group.top + 20};
      dc->DrawTextA(Text("PlsWaitEnum"), &wait, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
      // The title font is restored for the next group's title; the colour is restored just below.
      dc->SelectObject(res.GetFont(17, 600, 0));
    }
    dc->SetTextColor(oldColour);
    if (const std::optional<GroupBar> bar = BarOf(group, m_scroll[g])) {
      dc->FillRect(bar->track, 0xF0F0F0);
      dc->FillRect(bar->thumb, 0xC2C2C2);
    }
    // Tiles draw themselves; nothing is drawn below a group's container.
    dc->ExcludeClipRect(0, 0, 0, 0);
  }
  dc->SelectObject(old);
  return 0;
}

// A press off the bars goes to the base class. The scroll step is 80 pixels, the same as for the
// wheel.
int SelDataLostPartitionWnd::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  // A press on a group's track pages it a row up or down, towards the press.
  const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
  for (int g = 0; g < 3; ++g) {
    const nvk::app::LocationGroup& group = m_core.Group(g);
    const std::optional<GroupBar> bar = BarOf(group, m_scroll[g]);
    if (!bar || x < bar->track.left || x >= bar->track.right || y < bar->track.top || y >= bar->track.bottom) continue;
    // A press on the thumb is taken but moves nothing, so it does not reach the base class either.
    if (y >= bar->thumb.top && y < bar->thumb.bottom) return 0;
    const int step = y < bar->thumb.top ? -80 : 80;
    ScrollGroup(g, std::clamp(m_scroll[g] + step, 0, std::max(0, group.ScrollMax(group.ContainerHeight()))));
    return 0;
  }
  return UiSdkWndBase::OnLButtonDown(wParam, lParam);
}

LRESULT SelDataLostPartitionWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The survey tick is handled in full here and does not go on to the default handling.
  if (message == WM_TIMER && wParam == reinterpret_cast<UINT_PTR>(this)) {
    OnTimer();
    return 0;
  }
  LRESULT result = DefWndProc(message, wParam, lParam);
  // Runs after the default handling, so the dump describes the items as they are once the window
  // has processed the message.
  DumpOnShow(message, wParam, *this);
  if (message == WM_COMMAND && lParam == 0) OnCommand(static_cast<UINT>(wParam));
  if (message == WM_LOCATION_TILE_CLICKED) {
    const int group = static_cast<int>(lParam);
    int index = static_cast<int>(wParam);
    // A press noted for this group names its tile by what it showed: the tiles may have been
    // made anew since (the survey's end, a refresh), and the old index may name another tile or
    // none. A tile not there now is chosen once the survey has made it again.
    if (m_pendingClick.group == group && !m_pendingClick.key.empty()) {
      m_chosen = m_pendingClick;
      index = TileIndexOfKey(group, m_chosen.key);
    } else {
      // With no noted press for this group, the message's own index is trusted to fit the current
      // tiles. An index out of range gives an empty key, and SelectChosenTile then does nothing.
      m_chosen = {group, TileKey(group, index)};
    }
    // Cleared after use, so that a later message for the same group is not answered with this
    // press.
    m_pendingClick = {};
    if (index >= 0) m_core.OnTileClicked(group, index);
    SyncItems();
  }
  if (message == WM_LOCATION_GROUP_TOGGLE) {
    m_core.OnGroupToggled(static_cast<int>(wParam));
    SyncItems();
  }
  return result;
}

// ---- progress strip ------------------------------------------------------------------------

RecoveryProgressWnd::RecoveryProgressWnd() : UiSdkWndBase("RecoveryProgressWnd"), m_strip(this) {}

// Two timers may be running: the 20 ms strip tick and the short one that brings back the search
// box.
RecoveryProgressWnd::~RecoveryProgressWnd() {
  if (IsWindow(GetHwnd())) {
    if (m_timer != 0) KillTimer(GetHwnd(), m_timer);
    if (m_refocus != 0) KillTimer(GetHwnd(), m_refocus);
  }
}

int RecoveryProgressWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom,
                                uint32_t style) {
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  CreateItemsFromLayout("RecoveryProgress", GetHwnd(), m_items);
  if (QWidget* w = GetWidget()) {
    m_edit = new QLineEdit(w);
    m_edit->setFrame(false);
    m_edit->setMaxLength(400);
    m_edit->hide();
    // The slots hold the window handle, not the object, and just post. That keeps ResetSearch,
    // which clears and hides the edit, from running inside the edit's own signal. Qt sends
    // textEdited for typing but not for setText or clear, so changes made by the program start no
    // search handling.
    QObject::connect(m_edit, &QLineEdit::textEdited, [hwnd = GetHwnd()](const QString&) {
      PostMessage(hwnd, WM_SEARCH_TEXT_CHANGED, 0, 0);
    });
    QObject::connect(m_edit, &QLineEdit::returnPressed, [hwnd = GetHwnd()] {
      // Return posts the same command as the find item, so both ways end in Find.
      PostMessage(hwnd, WM_COMMAND, 402, 0);
    });
  }
  ApplyItems();
  // The layout's positions are replaced at once by those worked out from the client width.
  OnSize(0, 0);
  return 0;
}

int RecoveryProgressWnd::ReloadText() {
  for (auto& [id, item] : m_items) {
    if (item) item->ReloadCaption();
  }
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

void RecoveryProgressWnd::PostToParent(uint32_t message, uint64_t wParam, uint64_t lParam) {
  PostMessage(GetParent(GetHwnd()), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

// Posted, so the caller does not wait for the strip to change and the handling runs on the thread
// that owns the window.
void RecoveryProgressWnd::PostScanStateChanged() {
  PostMessage(GetHwnd(), nvk::app::WM_SCAN_STATE_CHANGED, 0, 0);
}

void RecoveryProgressWnd::BrowserSetScanning(bool scanning) {
  IFileSelTree* tree = nullptr;
  RecoveryGraph::GetInstance()->GetDirectoryTree(&tree);
  // The graph has no tree once the results screen has detached it, hence the null test.
  if (tree != nullptr) tree->SetScanning(scanning ? 1 : 0);
}

int RecoveryProgressWnd::AskStop() {
  return ShowMessageBox(nullptr, Text("Sure2Stop").c_str(), nullptr, MB_YESNO | MB_ICONWARNING, Text("Stop").c_str());
}

void RecoveryProgressWnd::Invalidate() { PostMessage(GetHwnd(), WM_SCREEN_REPAINT, 0, 0); }

// Makes timer, items, hover text and repaint follow the model. It is run after a command or a
// state change, not on the tick, which repaints by itself.
void RecoveryProgressWnd::Sync() {
  const bool wanted = m_strip.Model().TimerRunning();
  if (wanted && m_timer == 0) {
    m_timer = SetTimer(GetHwnd(), reinterpret_cast<UINT_PTR>(this), 20);
    // A timer that starts anew begins without an old search. The reset is silent: the strip
    // forgets the search but does not ask the parent to close its results.
    ResetSearch(true);
  } else if (!wanted && m_timer != 0) {
    KillTimer(GetHwnd(), m_timer);
    m_timer = 0;
  }
  ApplyItems();
  // A shown hover text belongs to the item that was under the pointer; pause turns into continue
  // (and back) under a still pointer, so the text follows what stands there now.
  if (m_toolTipShown) FollowToolTip(HitTest(m_lastMouse));
  InvalidateRect(GetHwnd(), nullptr, false);
  // The items move between states: the test output follows them.
  if (IsWindowVisible(GetHwnd())) nvk::app::DumpItemMap(GetClassName(), GetHwnd(), m_items);
}

// Items 401 and 404 have the same place on the strip and are switched by the model's pauseShown
// and continueShown. While a search is shown, item 402 gives way to 405, which closes it.
void RecoveryProgressWnd::ApplyItems() {
  const nvk::app::StripItems s = m_strip.Model().Items(m_strip.Scanning());
  Show(m_items, 401, s.pauseShown, s.pauseEnabled);
  Show(m_items, 400, s.stopShown, s.stopEnabled);
  Show(m_items, 404, s.continueShown, true);
  Show(m_items, 402, s.findShown && !m_searchShown, s.findEnabled);
  Show(m_items, 405, m_searchShown, true);
}

bool RecoveryProgressWnd::SearchBoxShown() const { return m_edit != nullptr && m_edit->isVisible(); }

void RecoveryProgressWnd::SetSearchText(const std::string& text) {
  if (!m_edit) return;
  m_edit->setText(QString::fromStdString(text));
  m_edit->show();
}

// Returns the model's answer unchanged when it is zero or less, and then nothing on the strip has
// changed. Otherwise the text is kept, the close item appears and the parent is asked to search.
int RecoveryProgressWnd::Find() {
  const std::string text = m_edit ? m_edit->text().toStdString() : std::string();
  const int check = m_strip.Model().CheckFind(text, m_strip.Scanning(), m_strip.GetState() == CHeadlessProgress::kPaused);
  if (check <= 0) return check;
  m_searchText = text;
  m_searchShown = true;
  ApplyItems();
  InvalidateRect(GetHwnd(), nullptr, false);
  // The message carries the address of the text, and the parent reads it after this method has
  // returned. The text must therefore live in a member; a pointer to the local would dangle.
  PostToParent(nvk::app::WM_SEARCH_FILES, reinterpret_cast<uintptr_t>(&m_searchText), 0);
  return 1;
}

// Takes the search off the strip and, unless silent, has the parent close its results. The result
// is the parent's answer, or zero when it was not asked.
int RecoveryProgressWnd::ResetSearch(bool silent) {
  if (m_edit) {
    m_edit->clear();
    m_edit->hide();
  }
  int rc = 0;
  const bool wasShown = m_searchShown;
  // Cleared before the parent is asked: if closing the results leads back here through
  // OnSearchClosed, the nested call finds no search and does nothing more for the parent.
  m_searchShown = false;
  ApplyItems();
  InvalidateRect(GetHwnd(), nullptr, true);
  if (wasShown && !silent) {
    // Sent, not posted, because the caller needs the answer.
    rc = static_cast<int>(SendMessage(GetParent(GetHwnd()), nvk::app::WM_CLOSE_SEARCH_RESULTS, 0, 0));
  }
  // A silent reset with no search shown leaves the last text alone; in the other cases the text
  // goes, and the placeholder can be drawn again.
  if (wasShown || !silent) m_searchText.clear();
  return rc;
}

void RecoveryProgressWnd::ClearForHome() {
  if (m_edit) m_edit->hide();
  m_droppedText.clear();
}

int RecoveryProgressWnd::OnChar(WPARAM key, LPARAM) {
  if (!m_edit || !m_edit->hasFocus()) return 0;
  if (key == VK_RETURN) PostMessage(GetHwnd(), WM_COMMAND, 402, 0);
  if (key == VK_ESCAPE) m_edit->clear();
  return 0;
}

// A plain function that can be registered with a context pointer; the context must be a
// RecoveryProgressWnd that is still alive.
void RecoveryProgressWnd::KeyHook(void* context, MSG* msg) {
  if (context && msg) static_cast<RecoveryProgressWnd*>(context)->OnChar(msg->wParam, msg->lParam);
}

int RecoveryProgressWnd::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  // The coordinates are signed 16-bit halves: 0xFFF6 in the lower half means -10, a point left of
  // the window.
  const int x = static_cast<int16_t>(lParam & 0xFFFF), y = static_cast<int16_t>((lParam >> 16) & 0xFFFF);
  const bool inBox = x >= m_box.left && x < m_box.right && y >= m_box.top && y < m_box.bottom;
  UiItem* find = FindItem(m_items, 402);
  // A press on the drawn box brings up the real edit, but just while finding is enabled.
  if (find && find->IsEnabled() && inBox && m_edit && !m_edit->isVisible()) {
    PostMessage(GetHwnd(), WM_SHOW_SEARCH_BOX, 0, 0);
  }
  // A press elsewhere puts away an empty edit. It stays when a search is shown or when the refocus
  // timer is about to bring it back.
  if (!inBox && m_edit && m_edit->isVisible() && m_refocus == 0 && !m_searchShown && m_edit->text().isEmpty()) {
    m_edit->hide();
  }
  return UiSdkWndBase::OnLButtonDown(wParam, lParam);
}

int RecoveryProgressWnd::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  UiSdkWndBase::OnMouseMove(wParam, lParam);
  // Kept so that Sync can test the same point again when items change under a pointer that does
  // not move.
  m_lastMouse = lParam;
  FollowToolTip(HoveredItem());
  return 0;
}

// Shows the text for the item given, or takes it away when that item has none. The id alone
// decides, so a null item counts as nothing under the pointer.
void RecoveryProgressWnd::FollowToolTip(UiItem* under) {
  const int id = under ? under->GetId() : 0;
  const char* key = id == 401 ? "PauseTip" : id == 404 ? "ContinueTip" : id == 400 ? "StopTip" : nullptr;
  if (key && toolTip) {
    const QPoint at = QCursor::pos();
    toolTip(at.x(), at.y(), true, Text(key), false);
    m_toolTipShown = true;
  } else if (m_toolTipShown && toolTip) {
    m_toolTipShown = false;
    toolTip(0, 0, false, "", true);
  }
}

// Hides the text just when one is up, so leaving the window again does not send a second hide.
int RecoveryProgressWnd::OnMouseLeave(WPARAM wParam, LPARAM lParam) {
  if (m_toolTipShown && toolTip) {
    m_toolTipShown = false;
    toolTip(0, 0, false, "", true);
  }
  return UiSdkWndBase::OnMouseLeave(wParam, lParam);
}

int RecoveryProgressWnd::OnSize(WPARAM wParam, LPARAM lParam) {
  UiSdkWndBase::OnSize(wParam, lParam);
  RECT client;
  if (!GetClientRect(GetHwnd(), &client)) return 0;
  const int w = client.Width();
  // The buttons are as wide as their longest caption needs; the box sits between them and find.
  m_box = RECT{w - 306, 30, w - 106, 56};
  if (m_edit) m_edit->setGeometry(m_box.left + 2, 34, 180, 18);
  PlaceItem(m_items, 400, m_box.left - 105, 29, m_box.left - 5, 57);
  PlaceItem(m_items, 401, m_box.left - 220, 29, m_box.left - 110, 57);
  PlaceItem(m_items, 404, m_box.left - 220, 29, m_box.left - 110, 57);
  PlaceItem(m_items, 402, m_box.right + 6, 29, m_box.right + 96, 57);
  PlaceItem(m_items, 405, m_box.right - 22, 35, m_box.right - 6, 51);
  m_bar = RECT{0, 75, w, 80};
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

int RecoveryProgressWnd::DrawBackground(HDC dc) {
  RECT client;
  GetClientRect(GetHwnd(), &client);
  dc->FillRect(client, 0xFFFFFF);
  return 0;
}

int RecoveryProgressWnd::DrawForeground(HDC dc) {
  // Done again right before painting, because the model and the scanning flag can have changed
  // since the last Sync.
  ApplyItems();
  auto& res = CUiResManager::Instance();
  const nvk::app::ProgressStripModel& model = m_strip.Model();
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  const bool scanning = m_strip.Scanning();
  // Status line.
  std::string status = Text(model.StatusKey(scanning));
  if (scanning && graph->u64LiveFileCount.load() >= 1) {
    status += "   ";
    // Read once into a local, so that the choice between the two texts and the number printed come
    // from the same count even while the scan raises it.
    const uint64_t live = graph->u64LiveFileCount.load();
    // One file has a text of its own: "1 files" reads wrong.
    status += nvk::app::ProgressStripModel::RunningFoundText(Text(live == 1 ? "FoundFileTip1One" : "FoundFileTip1"), live);
  }
  HFONT old = dc->SelectObject(res.GetFont(20, 500, 0));
  COLORREF oldColour = dc->SetTextColor(0x726255);
  RECT line{86, 20, 804, 38};
  dc->DrawTextA(status, &line, kDtSingle);
  // Follows the colour of the last text drawn, which the idle search box uses for its placeholder.
  COLORREF lastColour = 0x726255;
  if (scanning || model.TimerRunning()) {
    const bool paused = model.UserPaused();
    RECT icon{16, 20, 55, 59};
    // Paused shows a fixed picture; running steps through consecutive picture ids by frame.
    // Without pictures, a square with a changing inner edge stands in.
    if (IPicture* p = res.LoadPicture(paused ? 267 : 441 + model.Frame(), RT_BITMAP)) {
      CUiResManager::DrawPicture(dc, p, icon.left, icon.top, icon.right, icon.bottom, 0xF9EAD2);
    } else {
      dc->FillRect(icon, paused ? 0x8E827A : 0xFDAC0F);
      const int inset = paused ? 10 : 6 + model.Frame() % 6;
      dc->FillRect(RECT{icon.left + inset, icon.top + inset, icon.right - inset, icon.bottom - inset}, 0xFFFFFF);
    }
    dc->FillRect(m_bar, 0xF1F1F1);
    dc->FillRect(RECT{m_bar.left, m_bar.top, m_bar.left + model.BarFill(m_bar.right - m_bar.left), m_bar.bottom}, 0xFDAC0F);
    dc->SelectObject(res.GetFont(15, 100, 0));
    dc->SetTextColor(0xA98D77);
    lastColour = 0xA98D77;
    RECT time{86, 48, 766, 62};
    std::string timeText = Text(model.TimeKey());
    // Up to 95 percent the line ends in the remaining time, or in the "CalcTime" text while there
    // is none yet. Above that just the label is drawn.
    if (model.Percent() <= 95) timeText += model.TimeText().empty() ? Text("CalcTime") : model.TimeText();
    dc->DrawTextA(timeText, &time, kDtSingle);
  } else {
    DrawMark(dc, 225, RECT{16, 16, 55, 55}, 0x33CE6D);
    std::string found;
    // In mode 4 a result without files shows no count; in the other modes a count of zero is
    // printed.
    if (model.Mode() != 4 || graph->dwFileCount.load() != 0) {
      const uint32_t files = graph->dwFileCount.load();
      found = nvk::app::ProgressStripModel::FoundText(Text(files == 1 ? "FoundFileTipOne" : "FoundFileTip"), files,
                                                      graph->u64FoundBytes.load());
    }
    if (!m_droppedText.empty()) found += "  " + m_droppedText;
    dc->SelectObject(res.GetFont(15, 100, 0));
    dc->SetTextColor(0x707070);
    lastColour = 0x707070;
    RECT rc{86, 40, 804, 54};
    dc->DrawTextA(found, &rc, kDtSingle);
  }
  // Search box.
  dc->FillRect(m_box, 0xF1F1F1);
  dc->FillRect(RECT{m_box.left + 1, m_box.top + 1, m_box.right - 1, m_box.bottom - 1}, 0xFFFFFF);
  // The placeholder is for an unused box; it would show around the edit or hide the fact that a
  // search is active.
  if (m_searchText.empty() && !(m_edit && m_edit->isVisible())) {
    dc->SetTextColor(scanning ? 0x99AE97 : lastColour);
    RECT placeholder{m_box.left + 6, m_box.top + 2, m_box.right - 20, m_box.bottom - 2};
    dc->DrawTextA(Text("Find"), &placeholder, kDtSingle);
  }
  dc->SetTextColor(oldColour);
  dc->SelectObject(old);
  return 0;
}

LRESULT RecoveryProgressWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == reinterpret_cast<UINT_PTR>(this)) {
    m_strip.Tick();
    // Just the band with status, icon and bar is repainted at this rate, and the area below y 80
    // is left alone.
    RECT rc{0, 10, 900, 80};
    InvalidateRect(GetHwnd(), &rc, false);
    return 0;
  }
  if (message == WM_TIMER && wParam == reinterpret_cast<UINT_PTR>(this) + 1) {
    // SetTimer repeats until it is killed; stopping it on the first tick makes it a single delay.
    KillTimer(GetHwnd(), m_refocus);
    m_refocus = 0;
    PostMessage(GetHwnd(), WM_SHOW_SEARCH_BOX, 0, 0);
    return 0;
  }
  LRESULT result = DefWndProc(message, wParam, lParam);
  switch (message) {
    case WM_COMMAND:
      if (lParam != 0) break;
      switch (wParam) {
        case 400:
          m_strip.UserStop(true);
          break;
        case 401:
          m_strip.UserPause();
          // The parent shows its pause tip on 401 and hides it on 404, so both commands are passed
          // up after the strip has dealt with them.
          PostToParent(WM_COMMAND, 401, 0);
          break;
        case 402:
          Find();
          break;
        case 404:
          // Continuing the scan closes the search results, but just when the strip accepted the
          // resume; the parent hears of 404 either way.
          if (m_strip.UserResume() == 0) ResetSearch(false);
          PostToParent(WM_COMMAND, 404, 0);
          break;
        case 405:
          ResetSearch(false);
          break;
        default:
          break;
      }
      Sync();
      break;
    case nvk::app::WM_SCAN_STATE_CHANGED:
      ShowWindow(GetHwnd(), SW_SHOW);
      // The strip tells whether this state change ends the current search; the results are then
      // closed as well.
      if (m_strip.HandleScanStateChanged()) ResetSearch(false);
      Sync();
      break;
    case WM_SHOW_SEARCH_BOX:
      if (m_edit) {
        m_edit->show();
        m_edit->setFocus();
        m_edit->setCursorPosition(0);
      }
      break;
    case WM_SEARCH_TEXT_CHANGED:
      // Deleting the last letter of a shown search closes its results. ResetSearch hides the edit
      // too, so a 100 ms timer brings it back with the focus and typing can go on.
      if (m_searchShown && m_edit && m_edit->text().isEmpty()) {
        ResetSearch(false);
        m_refocus = SetTimer(GetHwnd(), reinterpret_cast<UINT_PTR>(this) + 1, 100);
      }
      break;
    case WM_SCREEN_REPAINT:
      ApplyItems();
      InvalidateRect(GetHwnd(), nullptr, false);
      break;
    default:
      break;
  }
  return result;
}

// ---- results screen ------------------------------------------------------------------------

namespace {

std::mutex g_resultsHooksLock;
ResultsScreenHooks g_resultsHooks;

// Returns a copy, so that a hook can run for a long time, or set new hooks itself, without the
// lock being held.
ResultsScreenHooks ResultsHooks() {
  std::lock_guard<std::mutex> guard(g_resultsHooksLock);
  return g_resultsHooks;
}

std::string DroppedText(RecoveryGraph& graph) {
  const uint64_t entries = graph.u64DroppedEntries.load();
  const uint32_t partitions = graph.dwDroppedPartitions.load();
  // An empty text makes the strip draw nothing beside the file count.
  if (entries == 0 && partitions == 0) return {};
  return nvk::app::ProgressStripModel::DroppedText(Text("DroppedTip"), entries, partitions);
}

// What a busy tip does on its ticks: the work it waits for may wait until the views applied the
// browser's events.
void ServeBrowserEvents() { FileSelCtrl::CFileVirtualNodeManager::GetInstance()->DrainEvents(); }

}  // namespace

void SetResultsScreenHooks(const ResultsScreenHooks& hooks) {
  std::lock_guard<std::mutex> guard(g_resultsHooksLock);
  g_resultsHooks = hooks;
}

RecoveryGraphWnd::RecoveryGraphWnd() : UiSdkWndBase("RecoveryGraphWnd") {}

// Order matters throughout: first the scan worker, then the links to shared objects, then the
// loaders, and last the panes and the model's wake call.
RecoveryGraphWnd::~RecoveryGraphWnd() {
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  if (m_core) {
    // Whatever the way out, no worker outlives the strip it reports to; a worker parked in a
    // pause is woken by the stop.
    graph->SetDirectoryTree(nullptr);
    m_progress.Strip().UserStop(false);
    graph->StopWorker();
    // The core was built with references to the graph, the strip and this window, so it goes while
    // they still exist, after the worker has ended.
    m_core.reset();
  }
  graph->SetWindows(nullptr, nullptr);
  if (m_browser) {
    FileSelCtrl::CFileVirtualNodeManager* model = m_browser->GetModel();
    model->onChecked = nullptr;
    // The browser is shared, so sink and container are taken off just when they are still the ones
    // this window set.
    if (m_browser->GetSink() == this) m_browser->SetSink(nullptr);
    if (m_browser->GetContainer() == m_container) m_browser->SetContainer(nullptr);
    // The panes go before this window's widget, and the model stops waking them; what the model
    // queued for them (the list's too) is applied while they still exist.
    model->DrainEvents();
    model->SetListModel(nullptr);
    // The loaders stop before the decoder and the devices they read go.
    FileSelCtrl::CFileListData::StopLoaders();
    FileSelCtrl::CFileListData::SetDeviceSource(nullptr);
    // The previews were built on the container's right pane and must be destroyed before it.
    m_previews.reset();
    delete m_container;
    m_container = nullptr;
    model->SetWake(nullptr);
    model->SetUiThread(std::thread::id());
  }
}

// Builds the strip, the tip and the items first, then the browser with its panes, and the core
// last. Without a browser the window still works, but shows no tree or list.
int RecoveryGraphWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) {
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  HWND self = GetHwnd();
  m_progress.Create(self, nullptr, 1, 0, 1000, 80, WS_VISIBLE);
  ShowWindow(m_progress.GetHwnd(), SW_SHOW);
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  graph->SetWindows(&m_progress.Strip(), self);
  const int width = right - left, height = bottom - top;
  // The tip is 436 by 128 and centred: in a window of 1000 by 600 it starts at 282, 236. OnSize
  // repeats the sum whenever the window changes.
  m_tip.Create(self, nullptr, (width - 436) / 2, (height - 128) / 2, (width - 436) / 2 + 436, (height - 128) / 2 + 128, 0);
  ShowWindow(m_tip.GetHwnd(), SW_HIDE);
  CreateItemsFromLayout("RecoveryGraph", self, m_items);
  if (UiItem* recover = FindItem(m_items, 205)) recover->Enable(false);
  m_browser = FileSelCtrl::CFileSelCtrl::GetInstance();
  if (m_browser) {
    // The browser's panes: their container is a child of this screen.
    m_container = new FileSelCtrl::CFileSelCtrlContainer(GetWidget());
    m_browser->SetContainer(m_container);
    m_browser->Create();
    nvk::app::WatchBrowserChecks(m_container);
    // The folder list hears of the shown folder, its new rows and the browser's reset: without
    // it the list stays empty after a scan, and a reset leaves rows over nodes about to be freed.
    m_browser->GetModel()->SetListModel(FileSelCtrl::CFileListData::GetNormal());
    // Thumbnails read the files of the scanned location; the previews show them beside the list,
    // in the icon view and in the preview dialog, and a folder row opened there opens in the tree.
    FileSelCtrl::CFileListData::SetDeviceSource([] { return RecoveryGraph::GetInstance()->GetFirstSelectedId(); });
    FileSelCtrl::CFileListData::StartLoaders(&m_decoder);
    if (FileSelCtrl::CWndRightView* right = m_container->RightPane()) {
      m_previews = std::make_unique<nvk::file_browser::RightPanePreviews>(right, &m_decoder);
      // The folder row opens just when the active tree is a CFileTreeCtrl and the folder already
      // has a row in it; otherwise the call does nothing.
      m_previews->openFolder = [](FileSelCtrl::CBindingNode* folder) {
        auto* tree = dynamic_cast<FileSelCtrl::CFileTreeCtrl*>(
            FileSelCtrl::CFileVirtualNodeManager::GetInstance()->GetActiveTree());
        void* item = folder != nullptr ? folder->GetTreeItem() : nullptr;
        if (tree != nullptr && item != nullptr) tree->SelectNodeItem(static_cast<FileSelCtrl::TreeRow*>(item));
      };
    }
    m_browser->SetLanguage(CUiResManager::Instance().GetLanguageIndex());
    m_browser->SetSink(this);
    // Check changes may come from the scan worker: they only post.
    m_browser->GetModel()->onChecked = [self](bool any) {
      PostMessage(self, nvk::app::WM_FILESEL_SELCHANGED, any ? 1 : 0, 0);
    };
    // Attached after the container, the list model, the sink and the check handler are in place,
    // so that whatever reaches the browser through the graph finds them.
    graph->SetDirectoryTree(m_browser);
  }
  // Until this line runs m_core is null, and the handlers that need it return early on that test.
  m_core = std::make_unique<nvk::app::ResultsScreenCore>(*graph, m_progress.Strip(), *this);
  OnSize(0, 0);
  return 0;
}

int RecoveryGraphWnd::ReloadText() {
  for (auto& [id, item] : m_items) {
    if (item) item->ReloadCaption();
  }
  m_progress.ReloadText();
  m_tip.ReloadText();
  if (m_browser) m_browser->SetLanguage(CUiResManager::Instance().GetLanguageIndex());
  // The size text holds words in the old language; announcing the selection again makes the core
  // build it anew. Without a size text there is nothing to translate.
  if (m_core && !m_core->SizeText().empty()) m_core->OnSelectionChanged(true);
  OnSize(0, 0);
  return 0;
}

// Copies the core's state onto the three main buttons and passes the update on to the strip.
void RecoveryGraphWnd::SyncItems() {
  if (!m_core) return;
  Show(m_items, 203, true, m_core->HomeEnabled());
  Show(m_items, 204, m_core->DeepShown(), m_core->DeepEnabled());
  Show(m_items, 205, true, m_core->RecoverEnabled());
  m_progress.Sync();
  InvalidateRect(GetHwnd(), nullptr, false);
}

int RecoveryGraphWnd::StartScan(int kind) {
  if (!m_core) return -1;
  // The note about dropped entries belongs to the previous scan and must not stand beside the new
  // one.
  m_progress.SetDroppedText("");
  const int rc = m_core->StartScan(kind);
  SyncItems();
  return rc;
}

int RecoveryGraphWnd::DeepScan() {
  if (!m_core) return -1;
  m_progress.SetDroppedText("");
  const int rc = m_core->DeepScan();
  SyncItems();
  return rc;
}

// The button passes null, while the browser passes the file it was asked to recover. Without a
// recover hook the result is zero and nothing happens.
int RecoveryGraphWnd::Recover(CFileNode* node) {
  ResultsScreenHooks hooks = ResultsHooks();
  if (!hooks.recover) return 0;
  // The recovery commits the check marks itself, once the scan worker is parked: it links and
  // frees result nodes while it runs.
  return hooks.recover(GetHwnd(), node);
}

// Zero is also the answer when there is no hook, no node or no path, so a caller cannot tell a
// passed check from one that was not made.
int RecoveryGraphWnd::CheckSaveTarget(CFileNode* node, const std::string& path) {
  ResultsScreenHooks hooks = ResultsHooks();
  if (!hooks.checkSaveTarget || node == nullptr || path.empty()) return 0;
  return hooks.checkSaveTarget(GetHwnd(), node, path);
}

int RecoveryGraphWnd::SaveScanResult() {
  ResultsScreenHooks hooks = ResultsHooks();
  if (!hooks.saveScanResult) return 0;
  const int rc = hooks.saveScanResult(GetHwnd());
  // Just a result of 1 marks the scan as saved; any other result leaves the mark as it was.
  if (rc == 1 && m_core) m_core->SetSaved(true);
  return rc;
}

int RecoveryGraphWnd::OnCommand(UINT id) {
  switch (id) {
    // Home goes to the core first. The parent is not told here; ForwardHome is the call that
    // passes the command on.
    case nvk::app::CMD_GO_HOME:
      if (!m_core) return -1;
      m_core->GoHome();
      SyncItems();
      return 0;
    case 204:
      return DeepScan();
    case 205:
      return Recover(nullptr);
    case 206:
      return SaveScanResult();
    case 401:
      m_tip.ShowTip("Sure2Pause");
      return 0;
    case 404:
      m_tip.HideTip();
      return 0;
    default:
      // Commands this screen does not know go up with its own handle in lParam, so the parent can
      // tell where they come from.
      PostMessage(GetParent(GetHwnd()), WM_COMMAND, id, reinterpret_cast<LPARAM>(GetHwnd()));
      return 0;
  }
}

int RecoveryGraphWnd::OnDeviceLost() {
  if (!m_core) return -2;
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  const ResultsScreenHooks hooks = ResultsHooks();
  // The test of the device is handed over as a callable, so the core decides whether it is made at
  // all. It refers to locals of this method and must not be kept after the call.
  const int rc = m_core->OnDeviceLost(IsWindowVisible(GetHwnd()), [graph, &hooks] {
    const bool answers = GetDiskGeometryOfRecord(graph->GetFirstSelected());
    // An export or save reading the lost device ends now, without the cancel question.
    if (!answers && hooks.cancelOpenDialog) hooks.cancelOpenDialog();
    return answers;
  });
  SyncItems();
  return rc;
}

int RecoveryGraphWnd::ClearResults() {
  if (!m_browser) return -1;
  m_browser->Reset();
  return 0;
}

void RecoveryGraphWnd::Shutdown() {
  if (m_shutDown || !m_core) return;
  // Set before the core is called, so a second call, even one made from within the first, returns
  // at once.
  m_shutDown = true;
  m_core->Shutdown();
  m_progress.Sync();
}

void RecoveryGraphWnd::DumpTree() {
  if (!m_browser || nvk::app::TestOutputFolder().empty()) return;
  // Events still waiting in the browser's model are applied first, so that the dump does not miss
  // them.
  m_browser->GetModel()->DrainEvents();
  nvk::app::WriteTestOutput("tree", nvk::app::ResultFilesDump(RecoveryGraph::GetInstance()->GetRoots()));
}

void RecoveryGraphWnd::BrowserReset() {
  if (m_browser) m_browser->Reset();
}

void RecoveryGraphWnd::BrowserRefresh() {
  if (m_browser) m_browser->Refresh();
}

void RecoveryGraphWnd::BrowserSearch(const std::string& text) {
  // The search worker: the model only; the panes show the search tab on this window's thread.
  if (m_browser) m_browser->GetModel()->SearchByName(text);
}

void RecoveryGraphWnd::OnCheckChanged(bool anyChecked) {
  // Posted like the model's own onChecked, so both ways meet in one handler on this window's
  // thread.
  PostMessage(GetHwnd(), nvk::app::WM_FILESEL_SELCHANGED, anyChecked ? 1 : 0, 0);
}

// Silent, because the results are already closed; otherwise the strip would send the request to
// close them straight back.
void RecoveryGraphWnd::OnSearchClosed() { m_progress.ResetSearch(true); }

IStorageDevice* RecoveryGraphWnd::GetCurrentDevice(IStorageDevice** device) {
  IStorageDevice* current = RecoveryGraph::GetInstance()->GetFirstSelectedId();
  if (device) *device = current;
  return current;
}

void RecoveryGraphWnd::RecoverNode(CFileNode* file) { Recover(file); }

int RecoveryGraphWnd::Ask(const char* key, unsigned type) {
  // The question about a lost device is tied to this window; the others have no owner.
  HWND owner = std::string(key) == "LostDevice" ? GetHwnd() : nullptr;
  return ShowMessageBox(owner, Text(key).c_str(), nullptr, type);
}

void RecoveryGraphWnd::ShowTip(const char* key) { m_tip.ShowTip(key); }

void RecoveryGraphWnd::HideTip() { m_tip.HideTip(); }

// The strip is cleared silently before the parent is told, so no old search text is left when the
// screen is shown again.
void RecoveryGraphWnd::ForwardHome() {
  m_progress.ClearForHome();
  m_progress.ResetSearch(true);
  PostMessage(GetParent(GetHwnd()), WM_COMMAND, nvk::app::CMD_GO_HOME, reinterpret_cast<LPARAM>(GetHwnd()));
}

// Starts the work, then keeps the window's thread in a modal tip that is given the core's busy
// flag to watch. False means that no thread could be started: no tip was shown and the work did
// not run.
bool RecoveryGraphWnd::RunBehindBusyTip(const char* key, std::function<void()> work) {
  std::thread worker;
  if (m_startThread) {
    // An injected starter gets its own copy of the work and keeps charge of its thread; worker
    // stays empty, and nothing is joined below.
    if (!m_startThread(work)) return false;
  } else {
    try {
      worker = nvk::platform::StartThread(std::move(work));
    } catch (const std::system_error&) {
      return false;
    }
  }
  ++m_busyTips;
  FreezeTipDlg tip(GetHwnd());
  tip.value = -1;
  tip.watched = m_core->BusyFlagPtr();
  // The work may wait for the views to apply browser events, and this thread is held in the tip;
  // without serving them here, both would wait for each other.
  tip.serve = ServeBrowserEvents;
  if (key && *key) tip.text = Text(key);
  tip.DoModal();
  // Destroying a std::thread that is still joinable ends the program, and the caller may count on
  // the work being over when this returns true.
  if (worker.joinable()) worker.join();
  return true;
}

void RecoveryGraphWnd::PumpUntil(const std::function<bool()>& done) { nvk::msg::WaitPumping(done); }

void RecoveryGraphWnd::SizeTextChanged() { PostMessage(GetHwnd(), WM_SCREEN_REPAINT, 0, 0); }

void RecoveryGraphWnd::Invalidate() { PostMessage(GetHwnd(), WM_SCREEN_REPAINT, 0, 0); }

int RecoveryGraphWnd::OnSize(WPARAM wParam, LPARAM lParam) {
  UiSdkWndBase::OnSize(wParam, lParam);
  RECT client;
  if (!GetClientRect(GetHwnd(), &client)) return 0;
  const int w = client.Width(), h = client.Height();
  if (UiItem* home = FindItem(m_items, 203)) {
    RECT rc = home->Rect();
    home->SetRect(RECT{rc.left, h - 38, rc.right, h - 10});
  }
  int sizeLeft = 0;
  if (UiItem* deep = FindItem(m_items, 204)) {
    RECT rc = deep->Rect();
    deep->SetRect(RECT{rc.left, h - 38, rc.right, h - 10});
    sizeLeft = rc.right + 20;
  }
  // The buttons are packed from the right. With a width of 1000, a 205 that is 120 wide takes 860
  // to 980, and a 206 that is 100 wide takes 750 to 850; the size text then ends at 740.
  int right = w - 20;
  for (int id : {205, 206}) {
    if (UiItem* item = FindItem(m_items, id)) {
      RECT rc = item->Rect();
      const int width = rc.right - rc.left;
      item->SetRect(RECT{right - width, h - 38, right, h - 10});
      right -= width + 10;
    }
  }
  m_sizeRect = RECT{sizeLeft, h - 38, right, h - 10};
  if (m_progress.GetHwnd()) {
    RECT strip;
    GetClientRect(m_progress.GetHwnd(), &strip);
    ::MoveWindow(m_progress.GetHwnd(), 1, 0, std::max(0, w - 2), std::max(80, static_cast<int>(strip.Height())), true);
  }
  if (m_tip.GetHwnd()) {
    ::MoveWindow(m_tip.GetHwnd(), (w - 436) / 2, (h - 128) / 2, 436, 128, IsWindowVisible(m_tip.GetHwnd()));
  }
  // The panes fill the space between the 80-pixel strip and the bottom 48 pixels: a window 600
  // high gives them 472.
  if (m_browser) m_browser->MoveWindow(client.left + 1, 80, w - 2, h - 48 - 80);
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

int RecoveryGraphWnd::DrawForeground(HDC dc) {
  if (!m_core) return 0;
  const std::string size = m_core->SizeText();
  // In a narrow window the buttons can leave no room between them; the text is then not drawn.
  if (size.empty() || m_sizeRect.right <= m_sizeRect.left) return 0;
  auto& res = CUiResManager::Instance();
  HFONT old = dc->SelectObject(res.GetFont(16, 100, 0));
  COLORREF oldColour = dc->SetTextColor(0x515151);
  RECT rc = m_sizeRect;
  dc->DrawTextA(size, &rc, DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_NOPREFIX | DT_END_ELLIPSIS);
  dc->SetTextColor(oldColour);
  dc->SelectObject(old);
  return 0;
}

LRESULT RecoveryGraphWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The worker stops before the default handling takes the window down, since it reports to this
  // window.
  if (message == WM_DESTROY) RecoveryGraph::GetInstance()->StopWorker();
  LRESULT result = DefWndProc(message, wParam, lParam);
  DumpOnShow(message, wParam, *this);
  if (message == WM_SHOWWINDOW && wParam != 0) {
    nvk::app::DumpItemMap(m_progress.GetClassName(), m_progress.GetHwnd(), m_progress.Items());
  }
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  switch (message) {
    case WM_COMMAND:
      // Zero means one of this screen's own items or a command the strip passed up; commands from
      // other windows are ignored.
      if (lParam == 0 || reinterpret_cast<HWND>(lParam) == m_progress.GetHwnd()) {
        OnCommand(static_cast<UINT>(wParam));
      }
      break;
    case nvk::app::WM_SCAN_STATE_CHANGED:
      if (!m_core) break;
      // The counts are read after the scan is over, so the strip shows the final numbers.
      m_progress.SetDroppedText(DroppedText(*graph));
      DumpTree();
      m_core->OnScanOver();
      SyncItems();
      break;
    case nvk::app::WM_SEARCH_FILES: {
      if (!m_core || wParam == 0 || !m_browser) return -1;
      // wParam is the address of the strip's search text, posted by Find. The search tab opens
      // just when the core reports zero.
      const int rc = m_core->Search(*reinterpret_cast<const std::string*>(wParam));
      if (rc == 0 && m_browser->GetContainer()) m_browser->GetContainer()->ShowSearchTab(true);
      return rc;
    }
    case nvk::app::WM_CLOSE_SEARCH_RESULTS:
      if (!m_browser) return -1;
      // This is the value the strip's ResetSearch receives from its SendMessage.
      return m_browser->CloseSearchResults() ? 1 : 0;
    case nvk::app::WM_SCAN_FINISHED: {
      if (!m_core || graph->bClosing.load() != 0) break;
      // Compared with the flag after the call, so a tip opens just when this message made the core
      // busy. If it was busy before, no second tip is opened.
      const bool wasBusy = m_core->BusyFlag() == 1;
      m_core->OnScanFinished(wParam, static_cast<uint64_t>(lParam));
      if (wParam != 0 && !wasBusy && m_core->BusyFlag() == 1) {
        ++m_busyTips;
        FreezeTipDlg tip(nullptr);
        // The top bit is masked off so that the value stays non-negative as an int: 0xFFFFFFFF
        // becomes 0x7FFFFFFF.
        tip.value = static_cast<int>(static_cast<uint32_t>(lParam) & 0x7FFFFFFF);
        tip.watched = m_core->BusyFlagPtr();
        // The scan's finishing steps replace its trees and wait until the views let go of them.
        tip.serve = ServeBrowserEvents;
        tip.formatKey = m_progress.Strip().Model().StoppedByUser() ? "Wait4Stoped" : "Wait4Freeze";
        tip.DoModal();
      }
      break;
    }
    case nvk::app::WM_FILESEL_SELCHANGED:
      if (!m_core) break;
      m_core->OnSelectionChanged(wParam != 0);
      SyncItems();
      break;
    case WM_SCREEN_REPAINT:
      SyncItems();
      break;
    default:
      break;
  }
  return result;
}

}  // namespace UiCtrl
