// The test output setting for windows: the item map of a screen or dialog as it shows.
#pragma once

#include <string>

#include "platform/gui/Window.h"
#include "ui_toolkit/qt/UiItems.h"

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

}  // namespace nvk::app
