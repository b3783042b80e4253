/*
 * Stateless helpers that work on the item map, window or device context the caller hands in. An id
 * the map lacks is passed over silently: FindItem answers null, and Show and PlaceItem then change
 * nothing. Texts and pictures are asked of the single resource manager on each call.
 */
#include "app/screens/ScreenParts.h"

#include "app/TestOutputGui.h"
#include "platform/gui/Gdi.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

namespace UiCtrl::screen_parts {

std::string Text(const char* key) { return CUiResManager::Instance().GetString(key); }

void DumpOnShow(UINT message, WPARAM wParam, UiSdkWndBase& window) {
  if (message == WM_SHOWWINDOW && wParam != 0) {
    nvk::app::DumpItemMap(window.GetClassName(), window.GetHwnd(), window.Items());
  }
}

UiItem* FindItem(ItemMap& items, int id) {
  auto it = items.find(id);
  return it == items.end() ? nullptr : it->second;
}

void Show(ItemMap& items, int id, bool shown, bool enabled) {
  if (UiItem* item = FindItem(items, id)) {
    item->SetVisible(shown);
    // Enable is called only when the state changes; visibility is set each time.
    if (item->IsEnabled() != enabled) item->Enable(enabled);
  }
}

void PlaceItem(ItemMap& items, int id, int left, int top, int right, int bottom) {
  if (UiItem* item = FindItem(items, id)) item->SetRect(RECT{left, top, right, bottom});
}

void DrawMark(HDC dc, int pictureId, const RECT& rc, COLORREF colour, COLORREF transparent) {
  if (IPicture* picture = CUiResManager::Instance().LoadPicture(pictureId, RT_BITMAP)) {
    CUiResManager::DrawPicture(dc, picture, rc.left, rc.top, rc.right, rc.bottom, transparent);
    return;
  }
  dc->FillRect(rc, colour);
  // Insets of 3 and 6 make a ring, a gap and a core: a 20 by 20 mark gets an 8 by 8 core.
  dc->FillRect(RECT{rc.left + 3, rc.top + 3, rc.right - 3, rc.bottom - 3}, 0xFFFFFF);
  dc->FillRect(RECT{rc.left + 6, rc.top + 6, rc.right - 6, rc.bottom - 6}, colour);
}

}  // namespace UiCtrl::screen_parts
