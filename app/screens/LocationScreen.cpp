/*
 * Shows the screen where the user picks what to scan: three groups of tiles under drawn titles,
 * with scroll bars and a survey wait display. The core holds the groups, tiles and selection;
 * SyncItems turns that state into mouse-sensitive items and has to follow each change to it.
 * Presses come back as posted messages to WndProc, which passes them to the core and syncs again.
 * A timer polls the system survey and rebuilds the tiles once it is done. Since tiles are replaced
 * at that point, a chosen tile is remembered by a key built from its content, not by its index.
 */
#include <algorithm>
#include <optional>

#include "app/TestOutputGui.h"
#include "app/core/MainFlow.h"
#include "app/screens/ScanScreens.h"
#include "app/screens/ScreenParts.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/MessageQueue.h"
#include "platform/gui/Gdi.h"
#include "storage/DiskDevice.h"
#include "storage/SystemSurvey.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace UiCtrl {

using namespace screen_parts;

namespace {

using nvk::app::kGroupCommon;
using nvk::app::kGroupDrives;
using nvk::app::kGroupLost;

constexpr int kGroupLeft = 4;
constexpr int kGroupRight = 986;
// The scroll bar of a group whose tiles do not fit: a track at the container's right edge, clear
// of the tiles (whose last column ends at 880), and a thumb for the part in view.
constexpr int kBarWidth = 10;
constexpr int kBarRight = kGroupRight - 4;
constexpr int kMinThumb = 20;

// The geometry of one scroll bar in client coordinates. BarOf computes it afresh for painting and
// for hit testing, so the two agree as long as both pass the same scroll offset.
struct GroupBar {
  RECT track{0, 0, 0, 0};
  RECT thumb{0, 0, 0, 0};
};

// The bar of a group, or nothing when its tiles fit (or it is collapsed).
std::optional<GroupBar> BarOf(const nvk::app::LocationGroup& group, int scroll) {
  const int height = group.ContainerHeight();
  // Callers treat an empty result as having neither a bar to draw nor a track to press, so a
  // collapsed group takes no scroll presses.
  if (!group.expanded || height <= 0 || !group.NeedsScrollBar(height)) return std::nullopt;
  const int content = group.ContentHeight(height);
  // At least 1, because it divides the thumb's offset below.
  const int maxScroll = std::max(1, group.ScrollMax(height));
  GroupBar bar;
  bar.track = RECT{kBarRight - kBarWidth, group.ContainerTop(), kBarRight, group.bottom};
  // The thumb takes the same share of the track as the visible part takes of the content: with a
  // height of 160 and a content of 320 it is 160 * 160 / 320 = 80. With a height of 200 and a
  // content of 4000 the share would be 10, which is raised to 20.
  const int thumb = std::clamp(height * height / std::max(1, content), kMinThumb, height);
  // The thumb travels only over the track left free by its own length, so at the largest scroll it
  // ends at the track's bottom. With height 160, thumb 80, scroll 40 and a maximum of 160 it sits
  // 80 * 40 / 160 = 20 below the top. Multiplying before dividing keeps the integer result from
  // dropping to zero.
  const int top = group.ContainerTop() + (height - thumb) * std::clamp(scroll, 0, maxScroll) / maxScroll;
  bar.thumb = RECT{kBarRight - kBarWidth + 2, top, kBarRight - 2, top + thumb};
  return bar;
}

// ---- items the location screen makes itself

class VolumeItem : public UiItem {
 public:
  // The item holds only the group and index of its tile and looks the tile up in the core at each
  // use. It keeps a plain pointer to the screen, which must outlive it.
  VolumeItem(SelDataLostPartitionWnd* screen, int group, int index) : m_screen(screen), m_group(group), m_index(index) {}
  int Paint(HDC dc) override {
    if (!IsVisible()) return 0;
    const auto& tiles = m_screen->Core().Group(m_group).tiles;
    // The core may have replaced its tiles while this item still exists, so an index past the end
    // paints nothing.
    if (m_index >= static_cast<int>(tiles.size())) return 0;
    const nvk::app::LocationTile& tile = tiles[static_cast<size_t>(m_index)];
    const RECT& r = m_rect;
    // Filling the whole rectangle and then one a pixel smaller on each side leaves a one-pixel
    // frame. A selected tile keeps its frame in every state.
    if (GetState() == 1 || GetState() == 2 || tile.selected) {
      dc->FillRect(r, tile.selected || GetState() == 2 ? 0xDF772B : 0xFFB220);
      dc->FillRect(RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, 0xFCFCFC);
    }
    static constexpr int kNormal[6] = {226, 254, 287, 253, 252, 250};
    static constexpr int kSelected[6] = {283, 286, 288, 285, 284, 282};
    static constexpr COLORREF kColour[6] = {0x9A8170, 0x2B77DF, 0x3AA05A, 0x10ADFE, 0xC08A3A, 0xD09A50};
    // The three tables have one entry for each kind from 0 to 5; clamping keeps an unexpected kind
    // from reading outside them.
    const int kind = std::clamp(tile.kind, 0, 5);
    DrawMark(dc, tile.selected ? kSelected[kind] : kNormal[kind], RECT{r.left + 14, r.top + 18, r.left + 40, r.top + 43},
             kColour[kind]);
    auto& res = CUiResManager::Instance();
    // Kinds 0 to 3 show a title, a usage bar and a size text; kinds 4 and 5 show just a title,
    // centred over the tile's full height if kDtSingle centres it.
    if (kind <= 3) {
      HFONT old = dc->SelectObject(res.GetFont(15, 500, 0));
      COLORREF oldColour = dc->SetTextColor(0x726255);
      RECT title{r.left + 54, r.top + 2, r.right, r.top + 22};
      dc->DrawTextA(tile.title, &title, kDtSingle);
      RECT bar{r.left + 54, r.top + 27, r.right - 8, r.bottom - 20};
      dc->FillRect(bar, 0xB2B2B2);
      dc->FillRect(RECT{bar.left + 1, bar.top + 1, bar.right - 1, bar.bottom - 1}, 0xFFFFFF);
      if (tile.FullBar()) {
        dc->FillRect(RECT{bar.left + 1, bar.top + 1, bar.right - 1, bar.bottom - 1}, 0x23ACFF);
      } else {
        // The partial fill is measured from the bar's outer left edge and covers the frame there,
        // while the full bar above stays inside the frame.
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
  int OnMouseLBtnDown(WPARAM, LPARAM) override {
    // The tiles may be made anew before the message is handled: the screen keeps which tile it was.
    m_screen->NoteTileClick(m_group, m_index);
    // Posted rather than handled here, because handling the click ends in SyncItems, which deletes
    // the tile items, this one included.
    PostMessage(m_owner, WM_LOCATION_TILE_CLICKED, static_cast<WPARAM>(m_index), static_cast<LPARAM>(m_group));
    return 0;
  }
  // A tile has no caption of its own to reload: its texts are read from the core whenever it is
  // painted.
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
      // With y growing downwards, the expanded group gets a triangle pointing down and the
      // collapsed one a triangle pointing right.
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
      // The old brush and pen go back into the device context before the new ones are deleted,
      // since a GDI object must not be deleted while it is selected.
      dc->SelectObject(oldBrush);
      dc->SelectObject(oldPen);
      DeleteObject(brush);
      DeleteObject(pen);
    } else {
      // The ring is a 12-pixel square with an 8-pixel white square inside it, and a small block at
      // its upper right corner.
      dc->FillRect(RECT{cx - 6, cy - 6, cx + 6, cy + 6}, colour);
      dc->FillRect(RECT{cx - 4, cy - 4, cx + 4, cy + 4}, 0xFFFFFF);
      dc->FillRect(RECT{cx + 2, cy - 7, cx + 7, cy - 2}, colour);
    }
    return 0;
  }
  int OnMouseLBtnUp(WPARAM, LPARAM) override {
    PostCommand(0);
    return 0;
  }
  // A copy of the group's state, set by SyncItems after it makes the item; it affects just the
  // direction of the triangle.
  bool expanded = true;

 private:
  Kind m_kind;
};


}  // namespace

// ---- location screen -------------------------------------------------------------------------

SelDataLostPartitionWnd::SelDataLostPartitionWnd(nvk::app::LocationScreenCore::Env env)
    : UiSdkWndBase("SelDataLostPartitionWnd"), m_core([&env] {
        // The environment is completed before it is moved into the core: a caller that gives no
        // question function gets a message box, which looks up its text by key. A caller's own
        // function is kept.
        if (!env.ask) {
          env.ask = [](const std::string& key, int type) {
            return ShowMessageBox(nullptr, Text(key.c_str()).c_str(), nullptr, static_cast<unsigned>(type));
          };
        }
        return std::move(env);
      }()) {}

SelDataLostPartitionWnd::~SelDataLostPartitionWnd() {
  // The window may already have been destroyed by now, in which case there is no timer left on it
  // to stop.
  if (m_timer != 0 && IsWindow(GetHwnd())) KillTimer(GetHwnd(), m_timer);
}

int SelDataLostPartitionWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom,
                                    uint32_t style) {
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  CreateItemsFromLayout("DataLostPartition", GetHwnd(), m_items);
  if (UiItem* scan = FindItem(m_items, nvk::app::CMD_START_SCAN)) scan->Enable(false);
  // The drives group starts out busy, so SyncItems hides the refresh item and the wait text is
  // painted until OnTimer finds the survey done. The survey is not started here, only polled.
  m_core.Group(kGroupDrives).busy = true;
  SyncItems();
  StartSurveyTimer();
  return 0;
}

void SelDataLostPartitionWnd::StartSurveyTimer() {
  // The timer's id is this object's address, which WndProc compares to tell it from other timers.
  // A nonzero m_timer also means that a survey is still being waited for.
  m_timer = SetTimer(GetHwnd(), reinterpret_cast<UINT_PTR>(this), 100);
}

int SelDataLostPartitionWnd::ReloadText() {
  for (auto& [id, item] : m_items) {
    // Tile items are left out, as SyncItems replaces them below after the core has reloaded its
    // own texts.
    if (item && id < kTileItemBase) item->ReloadCaption();
  }
  m_core.ReloadText();
  SyncItems();
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

UiItem* SelDataLostPartitionWnd::TileItem(int group, int index) {
  // Each group has a block of 100 ids, so tile 5 of group 1 is kTileItemBase + 105.
  return FindItem(m_items, kTileItemBase + group * 100 + index);
}

// Deletes and recreates items, so a pointer to a tile, toggle or refresh item must not be kept
// across this call. The core's groups must already be laid out, because positions are taken from
// their rectangles.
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
    // The content may have become shorter since the offset was set, so the offset is brought back
    // into range before tiles are placed with it.
    m_scroll[g] = std::clamp(m_scroll[g], 0, maxScroll);
    auto* toggle = new GlyphItem(GlyphItem::Toggle, group.expanded ? "CollapseTip" : "ExpandTip");
    toggle->Init(GetHwnd(), kToggleItemBase + g, 0, kGroupRight - 60, group.top + 4, kGroupRight - 40, group.top + 22);
    toggle->expanded = group.expanded;
    m_items[kToggleItemBase + g] = toggle;
    if (g == kGroupDrives) {
      auto* refresh = new GlyphItem(GlyphItem::Refresh, "RefreshTip");
      refresh->Init(GetHwnd(), kRefreshItem, 0, kGroupRight - 104, group.top, kGroupRight - 80, group.top + 24);
      refresh->SetVisible(!group.busy);
      refresh->Enable(!group.busy);
      m_items[kRefreshItem] = refresh;
    }
    // The limit of 100 keeps a tile's id from running into the next group's block; tiles beyond it
    // get no item.
    for (size_t i = 0; i < group.tiles.size() && i < 100; ++i) {
      const nvk::app::LocationTile& tile = group.tiles[i];
      auto* item = new VolumeItem(this, g, static_cast<int>(i));
      // Tile rectangles are relative to their container. With a container top of 100, a tile top
      // of 80 and a scroll of 80 the tile lands at 100; one with a tile top of 0 lands at 20,
      // above the container, and is hidden below.
      const int top = containerTop + tile.rect.top - m_scroll[g];
      item->Init(GetHwnd(), kTileItemBase + g * 100 + static_cast<int>(i), 0, kGroupLeft + tile.rect.left, top,
                 kGroupLeft + tile.rect.right, top + (tile.rect.bottom - tile.rect.top));
      // Only whole tiles inside the group's container take the mouse.
      item->SetVisible(group.expanded && group.bottom > group.top && top >= containerTop &&
                       top + (tile.rect.bottom - tile.rect.top) <= containerBottom);
      m_items[kTileItemBase + g * 100 + static_cast<int>(i)] = item;
    }
  }
  // Comes after every change to the selection, so the scan button follows what the core allows at
  // this moment.
  if (UiItem* scan = FindItem(m_items, nvk::app::CMD_START_SCAN)) scan->Enable(m_core.ScanEnabled());
  InvalidateRect(GetHwnd(), nullptr, false);
}

// Builds a text that names a tile by its content, so that it can be found again after the list has
// been rebuilt. An index outside the group gives an empty key, which TileIndexOfKey never matches.
std::string SelDataLostPartitionWnd::TileKey(int group, int index) const {
  if (group < 0 || group > 2) return {};
  const auto& tiles = m_core.Group(group).tiles;
  if (index < 0 || index >= static_cast<int>(tiles.size())) return {};
  const nvk::app::LocationTile& t = tiles[static_cast<size_t>(index)];
  std::string key = std::to_string(t.kind) + '\n' + t.title + '\n' + t.letter + '\n' + t.folderPath;
  // Partitions without a label or mount point show the same title and letter (every
  // partition of one image file, unmounted ones of one disk): where the volume lies on its disks
  // tells them apart, and stays the same when the survey makes its records anew.
  if (t.record != nullptr) {
    for (const PartitionExtent& e : t.record->allExtents) {
      key += '\n';
      if (e.disk != nullptr) key += e.disk->GetPath();
      // A volume on several disks adds one line per extent: a path of /dev/sda, a start of 2048
      // and a count of 4096 add "/dev/sda:2048+4096".
      key += ':' + std::to_string(e.startSector) + '+' + std::to_string(e.sectorCount);
    }
  }
  return key;
}

// Compares the key with a freshly built one for each tile and answers the first match, or -1 when
// the key is empty or no tile fits.
int SelDataLostPartitionWnd::TileIndexOfKey(int group, const std::string& key) const {
  if (key.empty() || group < 0 || group > 2) return -1;
  const int n = static_cast<int>(m_core.Group(group).tiles.size());
  for (int i = 0; i < n; ++i)
    if (TileKey(group, i) == key) return i;
  return -1;
}

// The key has to be taken at the press, while the index still refers to the tile the user saw.
// Only the latest press is held.
void SelDataLostPartitionWnd::NoteTileClick(int group, int index) { m_pendingClick = {group, TileKey(group, index)}; }

// Puts the user's choice back after the tiles have been rebuilt. Without a choice, or when its
// tile is gone, the core's selection is left alone.
void SelDataLostPartitionWnd::SelectChosenTile() {
  const int index = TileIndexOfKey(m_chosen.group, m_chosen.key);
  if (index >= 0) m_core.OnTileClicked(m_chosen.group, index);
}

int SelDataLostPartitionWnd::Prepare(int) {
  // Both remembered tiles are dropped first, so a survey that ends later does not bring back a
  // choice from an earlier visit.
  m_chosen = {};
  m_pendingClick = {};
  m_core.Prepare();
  for (int& s : m_scroll) s = 0;
  SyncItems();
  return 0;
}

int SelDataLostPartitionWnd::OnTimer() {
  if (!CSystemSurvey::GetInstance().IsDone()) {
    m_core.Group(kGroupDrives).busy = true;
    // Each tick of about 100 ms moves the wait mark one frame; only a repaint is needed, as no
    // item changes.
    m_busyFrame = (m_busyFrame + 1) % 12;
    InvalidateRect(GetHwnd(), nullptr, false);
    return 0;
  }
  KillTimer(GetHwnd(), m_timer);
  // Cleared so that a later refresh is told no survey is being waited for, and so that the
  // destructor does not stop the timer again.
  m_timer = 0;
  m_core.BuildFromSnapshot(CSystemSurvey::GetInstance().GetSnapshot());
  m_core.SetSurveyDone(true);
  m_core.Group(kGroupDrives).busy = false;
  // The order matters: the new tiles need their layout before SyncItems can place them, and the
  // choice is restored before it so that the scan button is set for the restored selection.
  m_core.LayoutGroups();
  SelectChosenTile();
  SyncItems();
  if (IsWindowVisible(GetHwnd())) nvk::app::DumpItemMap(GetClassName(), GetHwnd(), m_items);
  return 0;
}

int SelDataLostPartitionWnd::DoClickScan() {
  nvk::app::LocationChoice choice;
  const int rc = m_core.DoClickScan(*RecoveryGraph::GetInstance(), &choice);
  // A refused scan leaves the earlier m_choice untouched; the items are synced in case the core
  // changed its state while refusing.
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
      // The parent hears of the scan only when the choice was accepted; otherwise this screen
      // stays as it is.
      if (DoClickScan() != 0) return -1;
      PostMessage(GetParent(GetHwnd()), WM_COMMAND, id, reinterpret_cast<LPARAM>(GetHwnd()));
      return 0;
    case nvk::app::CMD_GO_HOME:
    // Both commands restart the survey here. m_chosen is kept, so the chosen tile is selected
    // again when the survey has rebuilt it.
    case kRefreshItem:
      ++m_refreshes;
      // The core is told whether a survey is already being waited for and can turn the refresh
      // down; then neither the scroll offsets nor the survey are touched.
      if (!m_core.BeginRefresh(m_timer != 0)) return 0;
      for (int& s : m_scroll) s = 0;
      SyncItems();
      CSystemSurvey::GetInstance().StartDiskSurvey();
      StartSurveyTimer();
      return 0;
    default:
      break;
  }
  if (id >= static_cast<UINT>(kToggleItemBase) && id < static_cast<UINT>(kToggleItemBase + 3)) {
    m_core.OnGroupToggled(static_cast<int>(id) - kToggleItemBase);
    SyncItems();
  }
  return 0;
}

void SelDataLostPartitionWnd::ScrollGroup(int group, int offset) {
  // An unchanged offset, as when scrolling further at either end, saves remaking all the items.
  // The callers clamp the offset before passing it.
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
  // The high word is signed: 0xFF88 is -120, a turn towards the user. Without the narrowing to 16
  // bits it would read as a large positive number.
  const int delta = static_cast<int16_t>(static_cast<uint16_t>(wParam >> 16));
  for (int g = 0; g < 3; ++g) {
    const nvk::app::LocationGroup& group = m_core.Group(g);
    if (!group.expanded || at.y() < group.ContainerTop() || at.y() >= group.bottom) continue;
    const int height = group.ContainerHeight();
    if (!group.NeedsScrollBar(height)) return 1;
    // Each wheel message moves the group by 80 pixels whatever the size of the delta; only its
    // sign counts.
    ScrollGroup(g, std::clamp(m_scroll[g] + (delta < 0 ? 80 : -80), 0, std::max(0, group.ScrollMax(height))));
    return 1;
  }
  return 1;
}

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
    // A copy is measured because DT_CALCRECT changes the rectangle it is given, and rc is still
    // needed for the drawing.
    RECT measured = rc;
    dc->DrawTextA(title, &measured, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    dc->DrawTextA(title, &rc, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    const int lineLeft = std::max(static_cast<int>(measured.right) + 60, 280);
    // The rule stops 6 pixels before the first glyph of the title: at 876 for the drives group,
    // whose refresh item starts at 882, and at 920 for the others, whose toggle starts at 926.
    const int lineRight = kGroupRight - (g == kGroupDrives ? 110 : 66);
    if (lineLeft < lineRight && !(g == kGroupDrives && group.busy)) dc->FillRect(RECT{lineLeft, group.top + 12, lineRight, group.top + 13}, 0xEBEBEB);
    if (g == kGroupDrives && group.busy) {
      const int x = kGroupLeft + 300;
      // The frame runs from 0 to 11 but is used modulo 6, so the mark sinks a pixel per tick and
      // jumps back after six: frame 7 draws it one pixel down.
      dc->FillRect(RECT{x, group.top + 2 + (m_busyFrame % 6), x + 11, group.top + 8 + (m_busyFrame % 6)}, 0xFEAD10);
      dc->SelectObject(res.GetFont(15, 100, 0));
      dc->SetTextColor(0x726255);
      RECT wait{x + 12, group.top, kGroupRight - 110, group.top + 20};
      dc->DrawTextA(Text("PlsWaitEnum"), &wait, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
      // The title font is selected again, since the next group's title is measured and drawn with
      // it.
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

int SelDataLostPartitionWnd::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  // A press on a group's track pages it a row up or down, towards the press.
  const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
  for (int g = 0; g < 3; ++g) {
    const nvk::app::LocationGroup& group = m_core.Group(g);
    const std::optional<GroupBar> bar = BarOf(group, m_scroll[g]);
    if (!bar || x < bar->track.left || x >= bar->track.right || y < bar->track.top || y >= bar->track.bottom) continue;
    // A press on the thumb itself is taken but does nothing, so it does not page the group.
    if (y >= bar->thumb.top && y < bar->thumb.bottom) return 0;
    const int step = y < bar->thumb.top ? -80 : 80;
    ScrollGroup(g, std::clamp(m_scroll[g] + step, 0, std::max(0, group.ScrollMax(group.ContainerHeight()))));
    return 0;
  }
  return UiSdkWndBase::OnLButtonDown(wParam, lParam);
}

LRESULT SelDataLostPartitionWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Handled before the default procedure, which never sees this timer's ticks.
  if (message == WM_TIMER && wParam == reinterpret_cast<UINT_PTR>(this)) {
    OnTimer();
    return 0;
  }
  LRESULT result = DefWndProc(message, wParam, lParam);
  DumpOnShow(message, wParam, *this);
  // Only commands without a sender's window handle are handled here; those this screen posts to
  // its parent carry its own handle in lParam.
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
      m_chosen = {group, TileKey(group, index)};
    }
    // Cleared once used, so a later click message with no press noted for it is taken by its
    // index.
    m_pendingClick = {};
    // A remembered tile that is missing now gives -1; the core is not called, but m_chosen still
    // holds the key for SelectChosenTile.
    if (index >= 0) m_core.OnTileClicked(group, index);
    SyncItems();
  }
  if (message == WM_LOCATION_GROUP_TOGGLE) {
    m_core.OnGroupToggled(static_cast<int>(wParam));
    SyncItems();
  }
  return result;
}
}  // namespace UiCtrl
