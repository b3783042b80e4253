// The small pieces the program's screens share: their texts, their items by id, the test output
// of a shown screen and the marks they draw.
#pragma once

#include <string>

#include "ui_toolkit/qt/UiSdkWndBase.h"

namespace UiCtrl::screen_parts {

inline constexpr UINT kDtSingle = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;

// The text of a key in the chosen language.
std::string Text(const char* key);
// A window's item map goes to the test output whenever the window is shown.
void DumpOnShow(UINT message, WPARAM wParam, UiSdkWndBase& window);
// The item of an id, null when the window has none.
UiItem* FindItem(ItemMap& items, int id);
// Shows or hides the item of an id and enables or disables it; nothing when there is none.
void Show(ItemMap& items, int id, bool shown, bool enabled);
void PlaceItem(ItemMap& items, int id, int left, int top, int right, int bottom);
// A picture of the program when it has one, else a plain mark of the same place and colour.
void DrawMark(HDC dc, int pictureId, const RECT& rc, COLORREF colour, COLORREF transparent = 0);

}  // namespace UiCtrl::screen_parts
