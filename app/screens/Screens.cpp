/*
 * Turns commands into program state and paints the step strip, the tip and the plain page. In the
 * two choice screens and the plain page, WndProc lets the base handle a message first and then
 * acts on WM_COMMAND; the tip takes its own timer message before the base sees it. The choice
 * screens write to the shared RecoveryGraph and reach the parent by a posted WM_COMMAND whose
 * lParam is their own window handle. Create comes before other use, and in the choice screens it
 * ends in Reset, so a default choice stands from the start.
 */
#include "app/screens/Screens.h"

#include "app/core/TipRules.h"
#include "app/screens/ScreenParts.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/gui/Paint.h"
#include "platform/gui/Popups.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

// The bits do not follow the id order: 103 has 0x20, above the 0x10 of 105. All six kinds together
// make 0x7E, and an unknown id gives 0, which leaves a mask unchanged.
uint32_t FileTypeBitOfItem(int id) {
  switch (id) {
    case 101: return 0x02;
    case 102: return 0x04;
    case 104: return 0x08;
    case 105: return 0x10;
    case 103: return 0x20;
    case 106: return 0x40;
    default: return 0;
  }
}

namespace UiCtrl {

using screen_parts::DumpOnShow;
using screen_parts::FindItem;

namespace {

// Null also when the item exists but is not a check tile, so callers test the result before
// touching its state.
UiCheckBtnWithoutWnd* Tile(ItemMap& items, int id) {
  auto it = items.find(id);
  return it == items.end() ? nullptr : dynamic_cast<UiCheckBtnWithoutWnd*>(it->second);
}

void ReloadCaptions(ItemMap& items) {
  for (auto& [id, item] : items) {
    if (item) item->ReloadCaption();
  }
}

}  // namespace

// ---- file-type screen

int SelFileTypeWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) {
  // The order matters: the items need the window's handle, and Reset needs the items.
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  CreateItemsFromLayout("SelFileType", GetHwnd(), m_items);
  return Reset();
}

int SelFileTypeWnd::ReloadText() {
  ReloadCaptions(m_items);
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

LRESULT SelFileTypeWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = DefWndProc(message, wParam, lParam);
  DumpOnShow(message, wParam, *this);
  if (message == WM_COMMAND) OnCommand(static_cast<UINT>(wParam), lParam);
  return result;
}

uint32_t SelFileTypeWnd::CurrentMask() {
  uint32_t mask = 0;
  for (int id = 101; id <= 106; ++id) {
    UiCheckBtnWithoutWnd* tile = Tile(m_items, id);
    if (tile && tile->checked) mask |= FileTypeBitOfItem(id);
  }
  return mask;
}

// Command 200 hands the mask over and returns; any other id ends in a recount that brings the
// tiles, the forward item and the picture into line.
int SelFileTypeWnd::OnCommand(UINT id, LPARAM) {
  if (id == 200) {
    uint32_t mask = CurrentMask();
    m_handed = mask;
    // The filter is set before the parent is told, so it is in place when the parent handles the
    // message. The return value 1 means only that the message was queued.
    RecoveryGraph::GetInstance()->SetFilter(mask);
    UiTrace("%s SetFilterTypes %d", "UiCtrl::SelFileTypeWnd::OnCommand", static_cast<int>(mask));
    return PostMessage(GetParent(GetHwnd()), WM_COMMAND, 200, reinterpret_cast<LPARAM>(GetHwnd())) ? 1 : 0;
  }
  UiCheckBtnWithoutWnd* all = Tile(m_items, 100);
  // The state of tile 100 is copied to the six kinds, so it must already hold its new value when
  // this command arrives.
  if (id == 100 && all) {
    for (int kind = 101; kind <= 106; ++kind) {
      if (UiCheckBtnWithoutWnd* tile = Tile(m_items, kind)) tile->checked = all->checked;
    }
  }
  int checked = 0;
  for (int kind = 101; kind <= 106; ++kind) {
    UiCheckBtnWithoutWnd* tile = Tile(m_items, kind);
    if (tile && tile->checked) ++checked;
  }
  if (all) {
    // Six is the number of ids from 101 to 106 and must change with that range. With 4 checked,
    // the tile is partly checked; with 6 it is checked; with 0 it is neither.
    all->checked = checked == 6;
    all->partlyChecked = checked >= 1 && checked <= 5;
  }
  if (UiItem* forward = FindItem(m_items, 200)) forward->Enable(checked > 0);
  InvalidateRect(GetHwnd(), nullptr, false);
  return 0;
}

// Takes the same path as a command from tile 100, so all kinds become checked. The graph's filter
// and m_handed stay as they are until command 200.
int SelFileTypeWnd::Reset() {
  if (UiCheckBtnWithoutWnd* all = Tile(m_items, 100)) all->checked = true;
  return OnCommand(100, 0);
}

// ---- loss-reason screen

int SelDataLostReasonWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom,
                                 uint32_t style) {
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  CreateItemsFromLayout("DataLostReason", GetHwnd(), m_items);
  return Reset();
}

int SelDataLostReasonWnd::ReloadText() {
  ReloadCaptions(m_items);
  return 0;
}

LRESULT SelDataLostReasonWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = DefWndProc(message, wParam, lParam);
  DumpOnShow(message, wParam, *this);
  if (message == WM_COMMAND) OnCommand(static_cast<UINT>(wParam), lParam);
  return result;
}

int SelDataLostReasonWnd::OnCommand(UINT id, LPARAM) {
  if (id >= 100 && id <= 103) {
    // The old tile is cleared before the new one is set, so choosing the same reason again still
    // leaves it checked.
    if (UiCheckBtnWithoutWnd* old = Tile(m_items, 100 + m_choice)) old->checked = false;
    m_choice = static_cast<int>(id) - 100;
    // Stored at once with each choice, 102 giving 2, while the file-type screen waits for command
    // 200.
    RecoveryGraph::GetInstance()->dwLossReason.store(static_cast<uint32_t>(m_choice));
    if (UiCheckBtnWithoutWnd* now = Tile(m_items, static_cast<int>(id))) now->checked = true;
    UiTrace("%s SelDataLostReason %d", "UiCtrl::SelDataLostReasonWnd::OnCommand", m_choice);
    InvalidateRect(GetHwnd(), nullptr, false);
    return 0;
  }
  // Passed on under its own id; ids from 104 to 199 have no effect here.
  if (id >= 200) {
    return PostMessage(GetParent(GetHwnd()), WM_COMMAND, id, reinterpret_cast<LPARAM>(GetHwnd())) ? 1 : 0;
  }
  return 0;
}

int SelDataLostReasonWnd::Reset() { return OnCommand(100, 0); }

// ---- step strip

Tip3StepWnd::Tip3StepWnd() : UiSdkWndBase("Tip3StepWnd") {}

int Tip3StepWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) {
  // The pictures belong to the UI thread's resource manager: loaded once the window exists.
  auto& res = CUiResManager::Instance();
  m_pictures[0] = res.LoadPicture(500, kPictureTypeJpeg);
  m_pictures[1] = res.LoadPicture(501, kPictureTypeJpeg);
  // Steps 1 and 2 share one picture.
  m_pictures[2] = m_pictures[1];
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  return 0;
}

int Tip3StepWnd::ReloadText() {
  ReloadCaptions(m_items);
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

int Tip3StepWnd::DrawBackground(HDC dc) {
  // NextStep sets no upper limit, so the index is tested here; from step 3 on no picture is drawn.
  if (m_step >= 0 && m_step < 3 && m_pictures[m_step]) {
    RECT client;
    GetClientRect(GetHwnd(), &client);
    CUiResManager::DrawPicture(dc, m_pictures[m_step], client.left, client.top, client.right, client.bottom, 0);
  }
  return 0;
}

int Tip3StepWnd::DrawForeground(HDC dc) {
  auto& res = CUiResManager::Instance();
  const bool first = m_step == 0;
  // The previous font and colour are kept and put back below, so later drawing on this device
  // context is not affected.
  HFONT old = dc->SelectObject(first ? res.GetFont(20, 500, 0) : res.GetFont(21, 500, 0));
  COLORREF oldColor = dc->SetTextColor(first ? 0x313131 : 0x726255);
  RECT rc{55, 29, 550, 60};
  dc->DrawTextA(res.GetString(first ? "tip1" : "tip3"), &rc, DT_VCENTER);
  dc->SetTextColor(oldColor);
  dc->SelectObject(old);
  return 0;
}

int Tip3StepWnd::NextStep() {
  ++m_step;
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

int Tip3StepWnd::PrevStep() {
  if (m_step > 0) --m_step;
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

// ---- timed tip

TipInfoWnd::~TipInfoWnd() {
  // The window may be gone before this object, and a timer can be stopped only through a window
  // that still exists.
  if (m_timer != 0 && IsWindow(GetHwnd())) KillTimer(GetHwnd(), m_timer);
}

int TipInfoWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) {
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  CreateItemsFromLayout("TipInfoWnd", GetHwnd(), m_items);
  m_closeItem = FindItem(m_items, 910);
  return 0;
}

int TipInfoWnd::ReloadText() {
  ReloadCaptions(m_items);
  // The key is kept so that the text can be fetched again after a language change; it is empty
  // until the first ShowTip.
  if (!m_key.empty()) m_text = CUiResManager::Instance().GetString(m_key.c_str());
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

LRESULT TipInfoWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The timer's id is this object's address, which tells it from other timers; those go on to the
  // base.
  if (message == WM_TIMER && wParam == reinterpret_cast<UINT_PTR>(this)) {
    HideTip();
    return 0;
  }
  LRESULT result = DefWndProc(message, wParam, lParam);
  DumpOnShow(message, wParam, *this);
  if (message == WM_COMMAND) HideTip();
  return result;
}

// Answers -1 without showing anything when there is no memory device context or no key; an open
// menu is closed even then.
int TipInfoWnd::ShowTip(const char* key) {
  EndMenu();
  if (MemoryDc() == nullptr || key == nullptr) return -1;
  auto& res = CUiResManager::Instance();
  m_key = key;
  m_text = res.GetString(key);
  RECT rc;
  GetWindowRect(GetHwnd(), &rc);
  POINT place{rc.left, rc.top};
  // GetWindowRect gives screen coordinates, but a child window is moved in its parent's. With the
  // parent's client area at 400,200, a tip at 500,300 becomes 100,100: it stays in place and only
  // its size is set.
  ScreenToClient(GetParent(GetHwnd()), &place);
  MoveWindow(GetHwnd(), place.x, place.y, 436, 128, true);
  BringWindowToTop(GetHwnd());
  ShowWindow(GetHwnd(), SW_SHOW);
  int seconds = nvk::app::TipDelaySeconds(res.GetString("delayTime"));
  m_delayMs = static_cast<unsigned>(seconds) * 1000u;
  // The same id each time: a timer that still runs is replaced and the delay starts again.
  m_timer = SetTimer(GetHwnd(), reinterpret_cast<UINT_PTR>(this), m_delayMs);
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

int TipInfoWnd::HideTip() {
  // A window timer repeats until it is killed. Clearing m_timer lets a second call skip this step.
  if (m_timer != 0) KillTimer(GetHwnd(), m_timer);
  m_timer = 0;
  m_delayMs = 0;
  ShowWindow(GetHwnd(), SW_HIDE);
  return 0;
}

int TipInfoWnd::TextTop() const { return nvk::app::TipTextTop(m_text); }

int TipInfoWnd::OnPaint(WPARAM, LPARAM) {
  RECT client;
  GetClientRect(GetHwnd(), &client);
  PAINTSTRUCT ps;
  // BeginPaint and EndPaint stay paired even without a memory device context, since otherwise the
  // area would stay invalid and WM_PAINT would keep coming.
  HDC dc = BeginPaint(GetHwnd(), &ps);
  if (HDC memory = MemoryDc()) {
    memory->FillRect(client, 0xFFFFFF);
    DrawBackground(memory);
    // Items are painted over the background and under the foreground, and the window receives the
    // finished picture in one copy.
    for (auto& [id, item] : m_items) item->Paint(memory);
    DrawForeground(memory);
    if (dc) dc->BitBlt(0, 0, client.Width(), client.Height(), *memory, 0, 0);
  }
  EndPaint(GetHwnd(), &ps);
  return 1;
}

int TipInfoWnd::DrawBackground(HDC dc) {
  RECT client;
  GetClientRect(GetHwnd(), &client);
  dc->FillRect(client, 0x33CE6D);
  // The second fill leaves one unit of the first visible on each side as the frame.
  RECT inner{client.left + 1, client.top + 1, client.right - 1, client.bottom - 1};
  dc->FillRect(inner, 0xFFFFFF);
  return 0;
}

int TipInfoWnd::DrawForeground(HDC dc) {
  auto& res = CUiResManager::Instance();
  if (IPicture* picture = res.LoadPicture(361, RT_BITMAP)) {
    CUiResManager::DrawPicture(dc, picture, 24, 30, 78, 84, 0);
  }
  RECT client;
  GetClientRect(GetHwnd(), &client);
  HFONT old = dc->SelectObject(res.GetFont(17, 500, 0));
  COLORREF oldColor = dc->SetTextColor(0);
  // With a client width of 436 the text runs from 88 to 421, starting 10 units right of the
  // picture. The top depends on the text, the bottom is fixed.
  RECT rc{88, TextTop(), client.right - 15, 110};
  dc->DrawTextA(m_text, &rc, DT_WORDBREAK);
  dc->SetTextColor(oldColor);
  dc->SelectObject(old);
  return 0;
}

// ---- stand-in page

int PlainPage::DrawForeground(HDC dc) {
  RECT client;
  GetClientRect(GetHwnd(), &client);
  auto& res = CUiResManager::Instance();
  HFONT old = dc->SelectObject(res.GetFont(17, 500, 0));
  COLORREF oldColor = dc->SetTextColor(0x726255);
  RECT rc{40, 40, client.right - 40, 80};
  dc->DrawTextA(res.GetString("PageComing"), &rc, DT_WORDBREAK | DT_NOPREFIX);
  dc->SetTextColor(oldColor);
  dc->SelectObject(old);
  return 0;
}

LRESULT PlainPage::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = DefWndProc(message, wParam, lParam);
  DumpOnShow(message, wParam, *this);
  // Commands of its own items go to the main dialog with the page as sender; a refresh has
  // nothing to rebuild here.
  const bool refresh = m_refreshOn203 && wParam == 203;
  // A command that already carries a sender in lParam is neither counted nor passed on. With
  // m_refreshOn203 set, 203 only raises the counter; without it, 203 is posted to the parent like
  // the others.
  if (message == WM_COMMAND && lParam == 0 && refresh) ++m_refreshes;
  if (message == WM_COMMAND && lParam == 0 && !refresh) {
    PostMessage(GetParent(GetHwnd()), WM_COMMAND, wParam, reinterpret_cast<LPARAM>(GetHwnd()));
  }
  return result;
}

}  // namespace UiCtrl
