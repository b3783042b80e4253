// The system's plain message box: the platform's own look, no skin. Text and caption are plain
// text (never rich text), UTF-8.
#pragma once

#include "platform/WindowHandle.h"

inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;

inline constexpr int IDOK = 1;

// Shows a modal box with an OK button and waits for it; IDOK. Needs a QApplication on the
// calling (UI) thread.
int MessageBoxA(HWND owner, const char* text, const char* caption, unsigned type);

namespace nvk::gui {

// Whether a window can be shown at all: a display ($DISPLAY, $WAYLAND_DISPLAY) or a chosen Qt
// platform ($QT_QPA_PLATFORM). Without one, Qt would end the program.
bool HasDisplay();

}  // namespace nvk::gui
