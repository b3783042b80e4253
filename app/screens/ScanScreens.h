// The screens of the scan road: the location screen (where the data was lost), the progress strip
// and the results screen that hosts the file browser. Each paints what its Qt-free core in
// app/core holds and forwards the user's presses to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/LocationScreenCore.h"
#include "app/core/ProgressStripCore.h"
#include "app/core/ResultsScreenCore.h"
#include "app/screens/Screens.h"
#include "file_browser/FileSelCtrl.h"
#include "file_browser/readers/pictures/ImageDecoder.h"
#include "ui_toolkit/qt/UiSdkWndBase.h"

class QLineEdit;
class IStorageDevice;
namespace FileSelCtrl {
class CFileSelCtrlContainer;
}
namespace nvk::file_browser {
class RightPanePreviews;
}
class CFileNode;
struct MSG;

namespace nvk::app {
// The files of the result trees, one "path|size|d" line each (d: 1 deleted, 0 not), sorted: the
// test output's tree dump.
std::string ResultFilesDump(const std::vector<CFileNode*>& roots);
}  // namespace nvk::app

namespace UiCtrl {

inline constexpr UINT WM_LOCATION_GROUP_TOGGLE = 0x1410;
inline constexpr UINT WM_LOCATION_TILE_CLICKED = 0x1411;
inline constexpr UINT WM_SHOW_SEARCH_BOX = 0x1434;
inline constexpr UINT WM_SEARCH_TEXT_CHANGED = 0x1435;
// Repaints asked for from other threads (the layer's painting is the UI thread's).
inline constexpr UINT WM_SCREEN_REPAINT = 0x1436;

// Item ids of the location screen that the layout does not give: the refresh item of the drive
// group, the expand/collapse item of each group, and the tiles (group × 100 + index).
inline constexpr int kRefreshItem = 900;
inline constexpr int kToggleItemBase = 920;
inline constexpr int kTileItemBase = 1000;

class SelDataLostPartitionWnd : public UiSdkWndBase {
 public:
  explicit SelDataLostPartitionWnd(nvk::app::LocationScreenCore::Env env = {});
  ~SelDataLostPartitionWnd() override;
  int Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) override;
  int ReloadText() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  int OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;

  // On every entry from the file-type screen.
  int Prepare(int hint);
  int OnTimer();
  int OnCommand(UINT id);
  int DoClickScan();

  nvk::app::LocationScreenCore& Core() { return m_core; }
  const nvk::app::LocationChoice& LastChoice() const { return m_choice; }
  // How often a rebuild was asked for (command 203), ignored ones included.
  int Refreshes() const { return m_refreshes; }
  bool SurveyTimerRunning() const { return m_timer != 0; }
  int ScrollOf(int group) const { return m_scroll[group]; }
  // The tile item of a group's tile, null when none.
  UiItem* TileItem(int group, int index);
  // Rebuilds the items from the core (after a build, toggle, scroll or language switch).
  void SyncItems();
  // A press on a tile, before its click message is handled: the tile as the user saw it.
  void NoteTileClick(int group, int index);

 private:
  void StartSurveyTimer();
  // A tile by what it shows, which outlives a rebuild of the tiles (indexes and records do not).
  std::string TileKey(int group, int index) const;
  int TileIndexOfKey(int group, const std::string& key) const;
  // The user's choice again after the survey rebuilt the tiles (a rebuild selects "/").
  void SelectChosenTile();
  struct TileChoice {
    int group = -1;
    std::string key;
  };
  TileChoice m_pendingClick;  // pressed, its message not yet handled
  TileChoice m_chosen;        // the tile the user chose on this visit of the screen
  // Scrolls a group to an offset; the items move, and the test output follows them.
  void ScrollGroup(int group, int offset);
  nvk::app::LocationScreenCore m_core;
  nvk::app::LocationChoice m_choice;
  UINT_PTR m_timer = 0;
  int m_refreshes = 0;
  int m_busyFrame = 0;
  int m_scroll[3] = {0, 0, 0};
};

class RecoveryProgressWnd : public UiSdkWndBase, public nvk::app::IStripHost {
 public:
  RecoveryProgressWnd();
  ~RecoveryProgressWnd() override;
  int Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) override;
  int ReloadText() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  int OnMouseMove(WPARAM wParam, LPARAM lParam) override;
  int OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  int OnSize(WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;
  int OnChar(WPARAM key, LPARAM lParam);

  // IStripHost (posts only: the worker calls some of these)
  void PostToParent(uint32_t message, uint64_t wParam, uint64_t lParam) override;
  void PostScanStateChanged() override;
  void BrowserSetScanning(bool scanning) override;
  int AskStop() override;
  void Invalidate() override;

  // The timer and items follow the strip's state (after a scan start on the results screen).
  void Sync();
  int Find();
  int ResetSearch(bool silent);
  void ClearForHome();
  // The edit's text (tests type through it).
  void SetSearchText(const std::string& text);
  bool SearchBoxShown() const;
  // The summary after the strip's found text ("" when nothing was left out).
  void SetDroppedText(const std::string& text) { m_droppedText = text; }
  const std::string& DroppedText() const { return m_droppedText; }
  nvk::app::CStripProgress& Strip() { return m_strip; }
  bool AnimationRunning() const { return m_timer != 0; }
  static void KeyHook(void* context, MSG* msg);
  // The main dialog's tracking tip (x, y in screen coordinates, show, text, fixed top).
  std::function<void(int, int, bool, const std::string&, bool)> toolTip;

 private:
  void ApplyItems();
  // Shows the hover text of the item at the pointer (or hides it over anything else). Also run
  // when the items change under a still pointer: pause and continue share one place.
  void FollowToolTip(UiItem* under);
  nvk::app::CStripProgress m_strip;
  UINT_PTR m_timer = 0;
  UINT_PTR m_refocus = 0;
  RECT m_box{0, 0, 0, 0};
  RECT m_bar{0, 75, 0, 80};
  std::string m_searchText;
  std::string m_droppedText;
  bool m_searchShown = false;
  bool m_toolTipShown = false;
  LPARAM m_lastMouse = 0;
  QLineEdit* m_edit = nullptr;
};

// What the results screen asks of the recovery and save capability; empty members do nothing.
struct ResultsScreenHooks {
  // The checked files (node null) or one file; the result of the recovery.
  std::function<int(HWND owner, CFileNode* node)> recover;
  // A single-file target: 0 when it may be written.
  std::function<int(HWND owner, CFileNode* node, const std::string& path)> checkSaveTarget;
  // Saving the scan result: 1 saved.
  std::function<int(HWND owner)> saveScanResult;
  // The device went away: an open export or save dialog is cancelled at once, without asking.
  std::function<void()> cancelOpenDialog;
};
void SetResultsScreenHooks(const ResultsScreenHooks& hooks);

class RecoveryGraphWnd : public UiSdkWndBase, public nvk::app::IResultsHost, public FileSelCtrl::IFileSelCtrlSink {
 public:
  RecoveryGraphWnd();
  ~RecoveryGraphWnd() override;
  int Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) override;
  int ReloadText() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int OnSize(WPARAM wParam, LPARAM lParam) override;
  int DrawForeground(HDC dc) override;

  int StartScan(int kind);
  int OnCommand(UINT id);
  int DeepScan();
  int Recover(CFileNode* node);
  int CheckSaveTarget(CFileNode* node, const std::string& path);
  int SaveScanResult();
  int OnDeviceLost();
  int ClearResults();
  void Shutdown();
  bool Saved() const { return m_core && m_core->Saved(); }

  // IFileSelCtrlSink (the browser)
  void OnCheckChanged(bool anyChecked) override;
  void OnSearchClosed() override;
  IStorageDevice* GetCurrentDevice(IStorageDevice** device) override;
  void RecoverNode(CFileNode* file) override;

  // IResultsHost
  void BrowserReset() override;
  void BrowserRefresh() override;
  void BrowserSearch(const std::string& text) override;
  int Ask(const char* key, unsigned type) override;
  void ShowTip(const char* key) override;
  void HideTip() override;
  void ForwardHome() override;
  bool RunBehindBusyTip(const char* key, std::function<void()> work) override;
  void PumpUntil(const std::function<bool()>& done) override;
  void SizeTextChanged() override;
  void Invalidate() override;

  RecoveryProgressWnd& Progress() { return m_progress; }
  TipInfoWnd& Tip() { return m_tip; }
  FileSelCtrl::CFileSelCtrlContainer* Container() { return m_container; }
  nvk::file_browser::RightPanePreviews* Previews() { return m_previews.get(); }
  nvk::app::ResultsScreenCore* Core() { return m_core.get(); }
  // Test seam: a search worker that cannot start.
  void SetThreadStartForTest(std::function<bool(std::function<void()>)> start) { m_startThread = std::move(start); }
  // Busy tips shown (end of scan, go home, search).
  int BusyTips() const { return m_busyTips; }

 private:
  void SyncItems();
  void DumpTree();
  RecoveryProgressWnd m_progress;
  TipInfoWnd m_tip;
  std::unique_ptr<nvk::app::ResultsScreenCore> m_core;
  FileSelCtrl::CFileSelCtrl* m_browser = nullptr;
  FileSelCtrl::CFileSelCtrlContainer* m_container = nullptr;
  // The pictures of the list's thumbnails and of the preview pane; the thumbnail loaders use it
  // from their threads until they are stopped.
  nvk::gui::QtImageDecoder m_decoder;
  // The preview pane, the icon view and the preview of a list item, hooked into the right pane.
  std::unique_ptr<nvk::file_browser::RightPanePreviews> m_previews;
  RECT m_sizeRect{0, 0, 0, 0};
  std::function<bool(std::function<void()>)> m_startThread;
  int m_busyTips = 0;
  bool m_shutDown = false;
};

}  // namespace UiCtrl
