// The main window: a skinned dialog that owns the wizard's screens, shows one at a time and
// switches between them on the commands of its screens and caption items; it also owns the main
// menu, the loading of a saved scan result, the exit question, the reaction to disks coming and
// going, and the one tracking tool tip the program's windows share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/MainFlow.h"
#include "app/screens/ScanScreens.h"
#include "app/screens/Screens.h"
#include "platform/DeviceMonitor.h"
#include "platform/gui/Popups.h"
#include "ui_toolkit/qt/HomeBaseDialog.h"

// Posted by the activation channel's thread: a second copy asks this one to come forward.
inline constexpr UINT kWmActivateInstance = 0x8000 + 0x41;
// Posted by the device monitor's thread; wParam: bit 0 arrival, bit 1 removal, bit 2 node change.
inline constexpr UINT WM_DEVICECHANGE = 0x0219;

using KeyHookFn = void (*)(void* context, MSG* msg);

// What the main dialog asks of the world, replaceable by tests.
struct MainDialogHooks {
  // The menu on its ground colour: the chosen id, 0 for none. Default: the GUI layer's popup menu.
  std::function<UINT(const std::vector<nvk::gui::MenuItem>& items, int x, int y, HWND owner, COLORREF background)>
      trackMenu;
  // The About and update-check dialogs, modal over the owner. Default: the real ones.
  std::function<void(HWND owner)> runAbout;
  std::function<void(HWND owner)> runUpdate;
  // The save-and-load dialog in its load mode: 1 loaded, 2 cancelled by the user, anything else
  // failed. Default: the load dialog over the program's driver and browser.
  std::function<int(HWND owner, const std::string& path)> loadScanResult;
};
void SetMainDialogHooks(const MainDialogHooks& hooks);

class QIcon;
// The program's icon resource 128 in its small and big sizes (16, 32 and its own 48 pixels):
// the window manager shows it on the window, in the task list and for a minimised window. Null
// when the picture cannot be loaded.
QIcon ProgramIcon();

class CQRMUIDlg : public HomeBaseDialog {
 public:
  explicit CQRMUIDlg(HWND parent = nullptr);
  ~CQRMUIDlg() override;

  bool OnInitDialog() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  bool PreTranslateMessage(MSG* msg) override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  bool ShowCaptionTip(int x, int y, bool show, const std::string& text, bool fixedTop) override;
  void OnMaximizeChanged(bool maximized) override;

  int OnClickCmd(UINT id, HWND sender);
  int OnClickMenu();
  int ImportScanResult(HWND* newPage);
  int ExitNow();
  int SetKeyHook(KeyHookFn fn, void* context);
  bool ShowToolTip(int x, int y, bool show, const char* text, bool fixedTop);
  int OnDeviceChange(const nvk::platform::DeviceChange& change);

  // For tests and the test output.
  UiCtrl::SelFileTypeWnd& FileTypeScreen() { return m_fileType; }
  UiCtrl::SelDataLostReasonWnd& LossReasonScreen() { return m_lossReason; }
  UiCtrl::SelDataLostPartitionWnd& LocationScreen() { return m_location; }
  UiCtrl::Tip3StepWnd& TipStrip() { return m_tip; }
  UiCtrl::RecoveryGraphWnd& ResultsScreen() { return m_results; }
  HWND CurrentPage() const { return m_currentPage; }
  const nvk::app::MainState& State() const { return m_state; }
  bool RefreshFlag() const { return m_state.refreshLocations; }
  nvk::gui::TrackingTip* ToolTip() const { return m_toolTip.get(); }
  UiCtrl::UiItem* ImportItem() const { return m_importItem; }
  // The caption items as an item map, in window coordinates.
  void DumpItems();

 private:
  nvk::app::Sender SenderOf(HWND sender) const;
  HWND PageWindow(nvk::app::MainPage page);
  void SwitchTo(HWND newPage, bool repaintCaption);
  void SizeWindow(int width, int height);
  void CentreWindow();
  void SwitchLanguage(int index, const std::string& file);
  void RaiseFromAnotherCopy();
  void CloseDown();

  nvk::app::MainState m_state;
  UiCtrl::SelFileTypeWnd m_fileType;
  UiCtrl::SelDataLostReasonWnd m_lossReason;
  UiCtrl::SelDataLostPartitionWnd m_location;
  UiCtrl::Tip3StepWnd m_tip;
  UiCtrl::RecoveryGraphWnd m_results;
  HWND m_currentPage = nullptr;
  KeyHookFn m_keyHook = nullptr;
  void* m_keyHookContext = nullptr;
  UiCtrl::UiItem* m_importItem = nullptr;
  nvk::platform::DeviceMonitor m_devices;
  std::unique_ptr<nvk::gui::TrackingTip> m_toolTip;
  std::string m_toolTipText;
  bool m_closing = false;
  bool m_askingExit = false;
};
