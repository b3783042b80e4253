// The skinned boxes as a program of their own, for the end-to-end checks on a real X server:
// it shows one box or dialog and exits with its result.
//
//   message_box_demo three|yesno|maximize
//
// The program folder is NVK_RUNTIME_DIR (the runnable tree's data files).
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/MessageQueue.h"
#include "platform/ProgramDir.h"
#include "platform/gui/Window.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (const char* dir = std::getenv("NVK_RUNTIME_DIR")) nvk::platform::SetModuleDirOverride(dir);
  nvk::gui::EnsureApplication();
  nvk::msg::OpenQueue();
  CUiResManager::Instance().SetLanguage(0, "English.dat");
  const std::string mode = argv[1];
  int result = 101;
  if (mode == "three") {
    QRMMessageBox box(nullptr);
    box.SetMessage("Save the scan results before leaving?", nullptr, 36);
    box.SetButtonText(kMsgBoxYes, "Save");
    box.SetButtonText(kMsgBoxNo, "Discard");
    box.SetButtonText(kMsgBoxThird, "Later");
    result = static_cast<int>(box.DoModal());
  } else if (mode == "yesno") {
    result = ShowMessageBox(nullptr, "Go back to the start?", nullptr, 36);
  } else if (mode == "maximize") {
    HomeBaseDialog dialog(kPopupTemplate, nullptr, DialogTemplate{900, 565, true, false});
    result = static_cast<int>(dialog.DoModal());
  }
  CUiResManager::Instance().ReleaseUiObjects();
  nvk::msg::CloseQueue();
  return result;
}
