// The main program's application object: it prepares the process and runs the main dialog.
#pragma once

#include <string>

#include "platform/SingleInstance.h"
#include "platform/WindowHandle.h"

// The single-instance lock's name.
inline constexpr const char* kSingleInstanceName = "KWTBN0_Mutex_305862_Tirnhal";

class CQRMUIApp {
 public:
  CQRMUIApp() = default;
  // Runs the whole program: false when another copy runs, else true after the main dialog
  // closed.
  bool InitInstance();
  // True when this copy may run; a second copy shows "AlreadyRun", asks the first to come
  // forward and answers false.
  bool EnsureSingleInstance();

 private:
  nvk::platform::SingleInstanceLock m_lock;
  nvk::platform::ActivationListener m_listener;
};

// The face of the resource manager's fonts: "Arial" whatever the index. Returns 0.
int SetDefaultFontFace(int languageIndex);

namespace nvk::app {
// Where the activation channel's "raise" goes (the main dialog, or none).
void SetActivationTarget(HWND window);
// The program's icon for every window of the application, once the resources are known.
void SetApplicationIcon();
// The "WithoutMem" box, shown on the UI thread for the crash handler.
void RegisterWithoutMemBox();
// Whether a message of the window toolkit says that a window's buffer could not be had for want
// of memory.
bool IsWindowSystemOutOfMemory(const std::string& message);
// Watches the toolkit's messages from now on: a window buffer that cannot be had for want of
// memory takes the out-of-memory road (EndForWantOfMemory).
void WatchToolkitMemory();
// Test seam of the test-output mode: memory runs out on the UI thread or a worker when
// NVK_TEST_OUT_OF_MEMORY asks for it; nothing otherwise.
void RunOutOfMemoryForTests();
}  // namespace nvk::app
