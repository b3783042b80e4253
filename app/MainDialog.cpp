/*
 * Runs the main window: commands from screens and caption items reach OnCommand, and OnClickCmd
 * asks ApplyMainCommand what they mean. That call changes m_state and returns a set of effects,
 * which OnClickCmd carries out in a fixed order: window size first, then the strip, the page, and
 * last the scan. Other threads touch no widget; they post messages that WndProc handles on the UI
 * thread. Closing takes two steps: ExitNow asks the question and posts WM_CLOSE, and CloseDown
 * then stops the device monitor and the scan before it ends the dialog. Menu, import and dialogs
 * can be replaced through the hooks.
 */
#include "app/MainDialog.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

#include <mutex>

#include "app/TestOutputGui.h"
#include "app/core/Format.h"
#include "app/core/LanguageChoice.h"
#include "app/core/LanguageSetting.h"
#include "app/dialogs/Dialogs.h"
#include "app/QrmApp.h"
#include "app/RecoveryActions.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/Ini.h"
#include "platform/Opener.h"
#include "platform/ProgramDir.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

#include <tinyxml.h>

using nvk::app::MainPage;
using nvk::app::Sender;

namespace {

std::mutex g_hooksLock;
MainDialogHooks g_hooks;

// Hands out a copy, so the lock is already released when a caller runs a hook; a hook may stay in
// a modal dialog for minutes, and SetMainDialogHooks must not wait for it.
MainDialogHooks Hooks() {
  std::lock_guard<std::mutex> guard(g_hooksLock);
  return g_hooks;
}

// The dialog's client area starts below the skinned caption band: child windows are placed in
// the widget's coordinates.
constexpr int kTop = kCaptionHeight;

// The menu and its language submenu on the light grey of the program's windows.
constexpr COLORREF kMenuBackground = 0xF1F1F1;

// Looked up at every use and never kept, so a text asked for after SwitchLanguage comes in the new
// language.
std::string Text(const char* key) { return CUiResManager::Instance().GetString(key); }

}  // namespace

void SetMainDialogHooks(const MainDialogHooks& hooks) {
  std::lock_guard<std::mutex> guard(g_hooksLock);
  g_hooks = hooks;
}

// The picture is only ever scaled down: one 48 pixels wide gives 16, 32 and 48, one 32 wide gives
// 16 and its own 32. The full picture is added in every case, so a loaded picture never gives a
// null icon.
QIcon ProgramIcon() {
  QIcon icon;
  IPicture* picture = CUiResManager::Instance().LoadPicture(128, RT_BITMAP);
  if (picture == nullptr || picture->Image().isNull()) return icon;
  const QPixmap big = QPixmap::fromImage(picture->Image());
  for (int side : {16, 32}) {
    if (side < big.width()) icon.addPixmap(big.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  icon.addPixmap(big);
  return icon;
}

CQRMUIDlg::CQRMUIDlg(HWND parent)
    : HomeBaseDialog(kMainDialogTemplate, parent, DialogTemplate{nvk::app::kBaseWidth, nvk::app::kBaseHeight, true, false}) {}

// CloseDown has stopped the monitor already on the usual way out; the call here covers a dialog
// destroyed without it. Clearing the activation target keeps a second copy's request from being
// posted to a window that is gone.
CQRMUIDlg::~CQRMUIDlg() {
  m_devices.Stop();
  nvk::app::SetActivationTarget(nullptr);
}

// Creates all the screens at once and keeps them for the dialog's life; changing pages only shows
// and hides them. The file-type screen is the first page.
bool CQRMUIDlg::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  // The big and the small icon.
  const QIcon icon = ProgramIcon();
  if (QWidget* w = GetWidget(); w != nullptr && !icon.isNull()) w->setWindowIcon(icon);
  SizeWindow(nvk::app::kBaseWidth, nvk::app::kBaseHeight);
  HWND self = GetHwnd();
  // The strip fills the 70 pixels below the caption band. The loss-reason and location screens
  // start under it at kTop + 70, while the file-type and results screens start at kTop and use
  // that height themselves.
  m_tip.Create(self, nullptr, 2, kTop + 0, 901, kTop + 70, 0);
  RECT client = ClientRect();
  RECT page{client.left + 2, 0, client.right - 2, client.bottom - 2};
  m_fileType.Create(self, nullptr, page.left, kTop + page.top, page.right, kTop + page.bottom, 0);
  m_currentPage = m_fileType.GetHwnd();
  ShowWindow(m_currentPage, SW_SHOW);
  ShowWindow(m_tip.GetHwnd(), SW_HIDE);
  m_lossReason.Create(self, nullptr, page.left, kTop + 70, 1002, kTop + 668, 0);
  m_location.Create(self, nullptr, page.left, kTop + 70, 1002, kTop + 668, 0);
  m_results.Create(self, nullptr, page.left, kTop + 0, 1002, kTop + 668, 0);
  // May be called at any time: ShowToolTip answers false while m_toolTip does not exist, which is
  // so until further down here and again after CloseDown.
  m_results.Progress().toolTip = [this](int x, int y, bool show, const std::string& text, bool fixedTop) {
    ShowToolTip(x, y, show, text.c_str(), fixedTop);
  };
  // The hook stays set whatever page is showing, so Escape and Return reach the progress window's
  // handler on the other pages too.
  SetKeyHook(&UiCtrl::RecoveryProgressWnd::KeyHook, &m_results.Progress());
  for (HWND hidden : {m_lossReason.GetHwnd(), m_location.GetHwnd(), m_results.GetHwnd()}) ShowWindow(hidden, SW_HIDE);
  // Null when the caption has no such item, hence the test before each use of m_importItem.
  m_importItem = GetCaptionItem(nvk::app::CMD_IMPORT_SCAN_RESULT);
  if (m_importItem) m_importItem->Enable(true);
  // Device changes arrive on the monitor's thread and are posted to the UI thread.
  m_devices.Start([self](const nvk::platform::DeviceChange& change) {
    // Three flags in one number, unpacked again in WndProc: an arrival with a node change is 1 | 4
    // = 5. The callback captures the window handle and not the dialog, so the monitor's thread
    // reads no member.
    WPARAM bits = (change.arrival ? 1 : 0) | (change.removal ? 2 : 0) | (change.nodesChanged ? 4 : 0);
    PostMessage(self, WM_DEVICECHANGE, bits, 0);
  });
  m_toolTip = std::make_unique<nvk::gui::TrackingTip>();
  // The tip's colours: background 0xF1F1F1, text 0x726255 (a COLORREF: blue, green, red).
  if (QLabel* label = m_toolTip->Label()) {
    label->setStyleSheet(QStringLiteral("QLabel { background: #f1f1f1; color: #556272; border: 1px solid #c8c8c8; }"));
  }
  nvk::app::SetActivationTarget(self);
  return true;
}

void CQRMUIDlg::DumpItems() {
  UiCtrl::ItemMap captions;
  for (const auto& [id, item] : CaptionItems()) captions[id] = item;
  nvk::app::DumpItemMap("CQRMUIDlg", GetHwnd(), captions);
  // The window manager may have moved the dialog since the page showed: its map follows.
  if (m_currentPage == m_location.GetHwnd()) {
    nvk::app::DumpItemMap(m_location.GetClassName(), m_location.GetHwnd(), m_location.Items());
  } else if (m_currentPage == m_results.GetHwnd()) {
    nvk::app::DumpItemMap(m_results.GetClassName(), m_results.GetHwnd(), m_results.Items());
    nvk::app::DumpItemMap(m_results.Progress().GetClassName(), m_results.Progress().GetHwnd(), m_results.Progress().Items());
  }
}

// Turns a window into the origin that ApplyMainCommand works with. A null sender, as WndProc
// passes for the window system's close, and any window not listed here count as Other.
nvk::app::Sender CQRMUIDlg::SenderOf(HWND sender) const {
  if (sender == nullptr) return Sender::Other;
  if (sender == m_fileType.GetHwnd()) return Sender::FileTypeScreen;
  if (sender == m_location.GetHwnd()) return Sender::LocationScreen;
  if (sender == m_results.GetHwnd()) return Sender::ResultsScreen;
  return Sender::Other;
}

HWND CQRMUIDlg::PageWindow(MainPage page) {
  switch (page) {
    case MainPage::FileType: return m_fileType.GetHwnd();
    case MainPage::Location: return m_location.GetHwnd();
    case MainPage::Results: return m_results.GetHwnd();
  }
  return m_fileType.GetHwnd();
}

// Keeps the top left corner where it is; does nothing when the window's rectangle cannot be read.
void CQRMUIDlg::SizeWindow(int width, int height) {
  RECT rc;
  if (!GetWindowRect(GetHwnd(), &rc)) return;
  MoveWindow(GetHwnd(), rc.left, rc.top, width, height, true);
}

// Keeps the size and moves only the corner: a window 1000 wide on a screen 1920 wide goes to x =
// 460. It reads the present size, so any resize has to come before it.
void CQRMUIDlg::CentreWindow() {
  QWidget* w = GetWidget();
  if (!w) return;
  RECT rc;
  GetWindowRect(GetHwnd(), &rc);
  int sw = GetSystemMetrics(SM_CXSCREEN);
  int sh = GetSystemMetrics(SM_CYSCREEN);
  MoveWindow(GetHwnd(), (sw - rc.Width()) / 2, (sh - rc.Height()) / 2, rc.Width(), rc.Height(), true);
}

// The one place that changes m_currentPage after the start, so that exactly the page it names is
// hidden at the next switch. Asking for the page already shown does nothing, not even the caption
// repaint.
void CQRMUIDlg::SwitchTo(HWND newPage, bool repaintCaption) {
  if (newPage == m_currentPage) return;
  if (repaintCaption) DrawNonClient(0, 0);
  ShowWindow(m_currentPage, SW_HIDE);
  ShowWindow(newPage, SW_SHOW);
  m_currentPage = newPage;
  InvalidateRect(newPage, nullptr, true);
}

int CQRMUIDlg::OnClickCmd(UINT id, HWND sender) {
  nvk::app::CommandEffects fx = nvk::app::ApplyMainCommand(m_state, id, SenderOf(sender));
  // An id that ApplyMainCommand does not know leaves the windows untouched.
  if (!fx.handled) return 0;
  HWND newPage = PageWindow(m_state.page);
  if (fx.runImport) {
    HWND loaded = m_currentPage;
    ImportScanResult(&loaded);
    // Read again because the import may have changed m_state.page since the first reading; the old
    // value could lead back to the page the user came from.
    newPage = PageWindow(m_state.page);
    DrawNonClient(0, 0);
  } else if (fx.runExit) {
    ExitNow();
    return 0;
  } else if (fx.runMenu) {
    OnClickMenu();
    return 0;
  }
  if (fx.hideResults) ShowWindow(m_results.GetHwnd(), SW_HIDE);
  if (fx.resized) SizeWindow(m_state.width, m_state.height);
  if (fx.maximizeChanged) {
    // Must follow SizeWindow, whose new size it centres. OnMaximizeChanged then fits the results
    // screen to the new client area.
    CentreWindow();
    OnMaximizeChanged(false);
  }
  ShowWindow(m_tip.GetHwnd(), m_state.tipVisible ? SW_SHOW : SW_HIDE);
  // The strip follows the state's step, which never goes below 0.
  while (m_tip.Step() < m_state.step) m_tip.NextStep();
  while (m_tip.Step() > m_state.step) m_tip.PrevStep();
  if (m_importItem) m_importItem->Enable(m_state.importEnabled);
  if (fx.resetScreens) {
    m_fileType.Reset();
    m_lossReason.Reset();
  }
  if (fx.toggleMaximizeButtons) ToggleMaximizeButtons();
  InvalidateRect(GetHwnd(), nullptr, false);
  // After the resize and the resets, so the new page appears in its final place and state.
  SwitchTo(newPage, fx.repaintCaption);
  if (fx.prepareLocation) m_location.Prepare(static_cast<int>(RecoveryGraph::GetInstance()->dwLossReason.load()));
  // Posted, not sent: the location screen refreshes only after this command has been carried out
  // and the message loop runs again.
  if (fx.postRefreshToLocation) PostMessage(m_location.GetHwnd(), WM_COMMAND, nvk::app::CMD_GO_HOME, 0);
  // The results page is already showing when its scan starts.
  if (fx.startScan) m_results.StartScan(static_cast<int>(RecoveryGraph::GetInstance()->dwLossReason.load()));
  // SwitchTo repaints the caption only when the page changes, and before the new page is up; this
  // covers a command that stays on the same page.
  if (fx.repaintCaption) DrawNonClient(0, 0);
  DumpItems();
  return 0;
}

// True means the command goes no further. That holds for every id but the three left to the base,
// even one that OnClickCmd does not handle, as its answer is dropped.
bool CQRMUIDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (wParam == nvk::app::kHelpCommand) return true;
  // Maximise, restore and minimise are the dialog base's.
  if (wParam == kCaptionMaximize || wParam == kCaptionRestore || wParam == kCaptionMinimize) return false;
  OnClickCmd(static_cast<UINT>(wParam), reinterpret_cast<HWND>(lParam));
  return true;
}

// Builds the menu anew from the layout at each call, so texts and the language tick are current.
// Returns -1 when a chosen language id has no file, else 0.
int CQRMUIDlg::OnClickMenu() {
  TiXmlElement* section = GetLayoutSection("MenuItem");
  if (section == nullptr) return 0;
  std::string config = GetLanguageConfigPath();
  // The submenu is offered unless the setting is there and is 0.
  int canSwitch = GetPrivateProfileIntA("register", "CanSwitchLanguage", 1, config.c_str());
  int current = GetConfigLanguage();
  std::vector<nvk::gui::MenuItem> items;
  std::vector<std::string> files;
  for (TiXmlElement* e = section->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    std::string name = e->Value() ? e->Value() : "";
    if (name.find("Language") != std::string::npos) {
      if (canSwitch == 0) continue;
      nvk::gui::MenuItem sub;
      sub.text = Text(name.c_str());
      for (TiXmlElement* l = e->FirstChildElement(); l != nullptr; l = l->NextSiblingElement()) {
        int id = UiCtrl::XmlInt(l, "Id");
        const char* caption = l->Attribute("caption");
        const char* file = l->Attribute("file");
        // A skipped entry goes into neither the submenu nor files, so both keep the same
        // numbering.
        if (id == 0 || caption == nullptr || file == nullptr) continue;
        nvk::gui::MenuItem entry;
        entry.id = static_cast<UINT>(id);
        entry.text = Text(caption);
        // Before the push below, files.size() is this entry's own index: with current = 2 the
        // third accepted language is ticked, and greyed so that it cannot be chosen again.
        if (static_cast<int>(files.size()) == current) entry.flags = nvk::gui::MF_CHECKED | nvk::gui::MF_GRAYED;
        files.push_back(file);
        sub.submenu.push_back(entry);
      }
      items.push_back(sub);
      continue;
    }
    int id = UiCtrl::XmlInt(e, "Id");
    const char* caption = e->Attribute("caption");
    if (id == 0 || caption == nullptr) continue;
    nvk::gui::MenuItem entry;
    entry.id = static_cast<UINT>(id);
    entry.text = Text(caption);
    items.push_back(entry);
  }
  QPoint cursor = QCursor::pos();
  MainDialogHooks hooks = Hooks();
  UINT chosen = hooks.trackMenu ? hooks.trackMenu(items, cursor.x(), cursor.y() + 16, GetHwnd(), kMenuBackground)
                                : TrackPopupMenu(items, cursor.x(), cursor.y() + 16, GetHwnd(), kMenuBackground);
  PostMessage(GetHwnd(), WM_NULL, 0, 0);
  // These numbers must match the Id values in the layout's MenuItem section. A menu closed without
  // a choice gives 0 and falls through to the end.
  switch (chosen) {
    case 1:
      if (hooks.runAbout) hooks.runAbout(GetHwnd()); else RunAboutDialog(GetHwnd());
      return 0;
    case 2:
      ShellExecuteA(GetHwnd(), "open", Text("helpUrl").c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      return 0;
    case 8:
      if (hooks.runUpdate) hooks.runUpdate(GetHwnd()); else RunUpdateDialog(GetHwnd());
      return 0;
    case 9:
      ShellExecuteA(GetHwnd(), "open", Text("TBUrlMenu").c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      return 0;
    default:
      break;
  }
  if (chosen >= 100 && chosen <= 199) {
    int index = nvk::app::MenuLanguageIndex(chosen, files.size());
    // Checked before files is indexed, since the layout may hold fewer languages than the range
    // 100 to 199 allows.
    if (index < 0) return -1;
    SwitchLanguage(index, files[static_cast<size_t>(index)]);
  }
  return 0;
}

// The resource manager changes first because the reloads after it fetch their texts anew. Hidden
// screens are reloaded as well: they are never created again and would otherwise show the old
// language later. The stored setting is what InitInstance reads at the next start.
void CQRMUIDlg::SwitchLanguage(int index, const std::string& file) {
  CUiResManager::Instance().SetLanguage(index, file.c_str());
  SetConfigLanguage(index, file.c_str());
  for (const auto& [id, item] : CaptionItems()) {
    if (item) item->ReloadCaption();
  }
  for (auto& [id, item] : Items()) {
    if (item) item->ReloadCaption();
  }
  UpdateTitle();
  m_tip.ReloadText();
  m_fileType.ReloadText();
  m_lossReason.ReloadText();
  m_location.ReloadText();
  m_results.ReloadText();
  nvk::app::NoteLanguageSwitched(m_state);
  InvalidateRect(m_currentPage, nullptr, true);
  DrawNonClient(0, 0);
}

// Returns 0 when loaded, -1 when no file was chosen, -2 for a path that is not a scan result's, -3
// when the load failed or was cancelled. newPage may be null and is written only on success.
int CQRMUIDlg::ImportScanResult(HWND* newPage) {
  auto chosen = nvk::gui::FileChooser().ChooseOpenFile(nullptr, std::string(), DefaultSaveFolder(), Text("rsfDesc"));
  if (!chosen) return -1;
  if (!nvk::app::IsRsfPath(*chosen)) {
    ShowMessageBox(nullptr, Text("InvalidRsf").c_str(), nullptr, MB_ICONWARNING);
    return -2;
  }
  MainDialogHooks hooks = Hooks();
  int result = hooks.loadScanResult ? hooks.loadScanResult(GetHwnd(), *chosen) : LoadScanResultDialog(GetHwnd(), *chosen);
  if (result == 1) {
    nvk::app::CommandEffects fx = nvk::app::ApplyImportResult(m_state, true);
    if (fx.toggleMaximizeButtons) ToggleMaximizeButtons();
    if (fx.resized) SizeWindow(m_state.width, m_state.height);
    ShowWindow(m_tip.GetHwnd(), SW_HIDE);
    if (m_importItem) m_importItem->Enable(false);
    if (newPage) *newPage = m_results.GetHwnd();
    SwitchTo(m_results.GetHwnd(), true);
    return 0;
  }
  // 2 means the user cancelled, which needs no message. The results screen is cleared either way,
  // so nothing stays listed after a load that did not finish.
  if (result != 2) ShowMessageBox(nullptr, Text("ImportFailed").c_str(), nullptr, MB_ICONWARNING);
  m_results.ClearResults();
  return -3;
}

// Does not close the window itself: a yes posts WM_CLOSE with lParam 0, which WndProc takes as
// already confirmed, so the question is not asked again.
int CQRMUIDlg::ExitNow() {
  // A second request while the question is open (Alt+F4 pressed twice) asks once.
  if (m_askingExit || m_closing) return 0;
  m_askingExit = true;
  // Clears the flag on every way out, an exception included; a flag left set would block all later
  // exit requests.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{m_askingExit};
  std::string question = Text("ExitNow");
  // Asked every time: closing without a question would lose found files that were not saved.
  if (ShowMessageBox(GetHwnd(), question.c_str(), nullptr, MB_YESNO | MB_ICONQUESTION) == 1) {
    PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
  }
  return 0;
}

// Holds one hook at a time, and a null fn turns it off. The context is not owned and must live as
// long as the hook is set.
int CQRMUIDlg::SetKeyHook(KeyHookFn fn, void* context) {
  m_keyHook = fn;
  m_keyHookContext = context;
  return 0;
}

// x and y are screen coordinates. Without fixedTop the tip hangs 30 pixels below y, so y = 200
// gives 230. A null text hides the tip, as show = false does.
bool CQRMUIDlg::ShowToolTip(int x, int y, bool show, const char* text, bool fixedTop) {
  if (!m_toolTip) return false;
  if (show && text != nullptr) {
    char buffer[kMaxPathBuffer];
    // Passed as an argument and not as the format, so a percent sign in a file name stays plain
    // text.
    FormatMaxPath(buffer, "%s", text);
    m_toolTipText = buffer;
    // A caption item's tip shows on the band's lower edge, below every caption item: the tip is a
    // window of its own, and the window system hands it the pointer when it lies under it (Qt's
    // tips take the pointer on X even when marked transparent for input), so that a tip on the
    // item would take the click meant for the item, and the pointer's leaving the dialog would
    // hide the tip and show it again at the next move.
    POINT top{x, kCaptionHeight};
    ClientToScreen(GetHwnd(), &top);
    m_toolTip->Show(x, fixedTop ? top.y : y + 30, m_toolTipText);
  } else {
    m_toolTip->Hide();
  }
  return true;
}

bool CQRMUIDlg::ShowCaptionTip(int x, int y, bool show, const std::string& text, bool fixedTop) {
  return ShowToolTip(x, y, show, text.c_str(), fixedTop);
}

// Called by OnClickCmd too, after a resize. Only the results screen follows the window's size; its
// width is the client's less 2 pixels on each side.
void CQRMUIDlg::OnMaximizeChanged(bool maximized) {
  m_state.maximized = maximized;
  RECT client = ClientRect();
  MoveWindow(m_results.GetHwnd(), 2, kTop + 1, client.Width() - 4, client.Height() - 4, false);
}

// Escape and Return stop here even when no hook is set, so the base dialog never gets to act on
// them.
bool CQRMUIDlg::PreTranslateMessage(MSG* msg) {
  if (msg != nullptr && msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN)) {
    if (m_keyHook) m_keyHook(m_keyHookContext, msg);
    return true;
  }
  return HomeBaseDialog::PreTranslateMessage(msg);
}

// Runs on the UI thread, called from WndProc. One change may post several messages; posting lets
// this handler finish before a refresh or a loss is dealt with.
int CQRMUIDlg::OnDeviceChange(const nvk::platform::DeviceChange& change) {
  nvk::app::DeviceEffects fx = nvk::app::ApplyDeviceChange(m_state, change);
  if (fx.postRefresh) PostMessage(GetHwnd(), nvk::app::WM_REFRESH_LOCATIONS, 0, 0);
  if (fx.postVolumeRemoved) PostMessage(GetHwnd(), nvk::app::WM_VOLUME_REMOVED, 0, 0);
  if (fx.postDevicesChanged) PostMessage(GetHwnd(), nvk::app::WM_DEVICES_CHANGED, 0, 0);
  return 1;
}

// A minimised window is restored first, as raising alone would not bring it back. The alert marks
// the window for 500 milliseconds in case the window manager does not give it the focus.
void CQRMUIDlg::RaiseFromAnotherCopy() {
  QWidget* w = GetWidget();
  if (!w) return;
  if (w->isMinimized()) w->showNormal();
  w->show();
  w->raise();
  w->activateWindow();
  QApplication::alert(w, 500);
}

// Runs once. m_closing also silences ExitNow, and the monitor stops first so that no new device
// change is posted while the scan winds down. EndDialog comes last because it lets DoModal return,
// after which the dialog is destroyed.
void CQRMUIDlg::CloseDown() {
  if (m_closing) return;
  m_closing = true;
  m_devices.Stop();
  if (m_toolTip) m_toolTip->Hide();
  m_toolTip.reset();
  // The scan is cancelled and waited for before the driver hears of closing, so that its end is
  // still handled by the screens.
  m_results.Shutdown();
  RecoveryGraph::GetInstance()->SetClosing();
  EndDialog(IDOK);
}

LRESULT CQRMUIDlg::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // Alt+F4 or the task bar's close asks as the caption's close does: closing without the
      // question would drop a scan that was not saved.
      if (lParam == kCloseFromWindowSystem) {
        OnClickCmd(nvk::app::CMD_EXIT, nullptr);
        return 0;
      }
      // Any other WM_CLOSE, such as the one ExitNow posts after a yes, closes without asking.
      CloseDown();
      return 0;
    case WM_DEVICECHANGE:
      return OnDeviceChange(nvk::platform::DeviceChange{(wParam & 1) != 0, (wParam & 2) != 0, (wParam & 4) != 0});
    case nvk::app::WM_REFRESH_LOCATIONS:
      // Sent, so the location screen has handled the refresh before this message is done.
      SendMessage(m_location.GetHwnd(), WM_COMMAND, nvk::app::CMD_GO_HOME, 0);
      return 0;
    case nvk::app::WM_VOLUME_REMOVED:
    case nvk::app::WM_DEVICES_CHANGED:
      m_results.OnDeviceLost();
      return 0;
    case kWmActivateInstance:
      RaiseFromAnotherCopy();
      return 0;
    default:
      break;
  }
  // The base handles the message first, so the map written below shows positions after the move or
  // resize.
  LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  // The window manager may place the window anew after a resize: the item map follows it.
  if ((message == WM_SHOWWINDOW && wParam != 0) ||
      ((message == WM_MOVE || message == WM_SIZE) && IsWindowVisible(GetHwnd()))) {
    DumpItems();
  }
  return result;
}
