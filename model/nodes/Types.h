// Small value types shared by the scan model, the scanners and the screens.
#pragma once

#include "base/WinTypes.h"          // BOOL, GUID, FILETIME
#include "platform/WindowHandle.h"  // HWND
