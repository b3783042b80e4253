// The window handle and message-parameter types that the engine passes on and the window layer
// (platform/gui/) gives meaning to. Kept free of any GUI header so that the engine can name a
// window without linking one.
#pragma once

#include <cstdint>

// An opaque window handle. Handles are numbered by the window layer and never reused in a run.
using HWND = struct HWND__*;

using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
