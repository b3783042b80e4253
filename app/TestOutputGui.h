// The test output setting for windows: the item map of a screen or dialog as it shows.
#pragma once

#include <string>

#include "platform/gui/Window.h"
#include "ui_toolkit/qt/UiItems.h"

namespace FileSelCtrl {
class CFileSelCtrlContainer;
}

namespace nvk::app {

// Writes "<name>" with the window's screen rectangle and every item of the map (offset by the
// client origin, plus topOffset for dialogs whose body starts below their caption band). Does
// nothing while NVK_TEST_OUTPUT is unset.
void DumpItemMap(const std::string& name, HWND window, const UiCtrl::ItemMap& items, int topOffset = 0);

// From now on every message box writes its maps as it shows ("QRMMessageBox" for its buttons,
// "QRMMessageBox-caption" for its caption items). Nothing is written while NVK_TEST_OUTPUT is
// unset.
void WatchMessageBoxes();
// Likewise every popup menu and submenu as it shows ("PopupMenu": its entries by command id,
// state 1 for a checked one).
void WatchMenus();
// The check images of the browser's shown tree as "BrowserTreeChecks": item n is the n-th row
// from the top as the tree lists it (0: the top row, open folders' rows included), its rectangle
// the check image's on the screen, visible while inside the tree's view, state 1 checked, 2 partly
// checked, else 0. Rewritten whenever it changes while the container lives; nothing while
// NVK_TEST_OUTPUT is unset.
void WatchBrowserChecks(FileSelCtrl::CFileSelCtrlContainer* container);

}  // namespace nvk::app
