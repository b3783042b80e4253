/*
 * Turns window messages into item looks, clicks and repaints. WndProc passes them through
 * DefWndProc to virtual handlers; the mouse ones change an item's state with a null context and
 * invalidate the window, and the drawing waits for OnPaint. OnSize must succeed first, since it
 * makes the memory context OnPaint composes in. The handlers share the hovered and pressed items
 * as pointer and serial, and run ForgetGoneItems before following either pointer.
 */
#include "ui_toolkit/qt/UiSdkWndBase.h"

#include "platform/gui/Paint.h"

namespace UiCtrl {
namespace {

constexpr int kBottomBand = 50;
constexpr COLORREF kBackground = RGB(255, 255, 255);
constexpr COLORREF kSeparator = 0xE6E6E6;

// Created at first use and shared by all instances, so callers must not delete it.
HBRUSH BackgroundBrush() {
  static HBRUSH brush = CreateSolidBrush(kBackground);
  return brush;
}

HPEN SeparatorPen() {
  static HPEN pen = CreatePen(PS_SOLID, 1, kSeparator);
  return pen;
}

// The right and bottom edges are outside: a rectangle from 10 to 20 holds x 10 to 19, so items
// that share an edge never both claim a pixel.
bool Holds(const RECT& rc, int64_t x, int64_t y) {
  return x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom;
}

}  // namespace

UiSdkWndBase::UiSdkWndBase(const char* className) : m_className(className ? className : "") {}

UiSdkWndBase::~UiSdkWndBase() {
  // The window goes while the items and the memory context still exist, so a message handled
  // during its destruction finds them intact.
  Destroy();
  m_hovered = nullptr;
  m_pressed = nullptr;
  DeleteItems(m_items);
  m_memDc.reset();
}

int UiSdkWndBase::Create(HWND parent, void*, int left, int top, int right, int bottom, uint32_t style) {
  if (!GetHwnd() || !IsWindow(GetHwnd())) {
    Window::Create(parent, left, top, right - left, bottom - top, style | WS_CHILD | WS_CLIPSIBLINGS);
  }
  return OnSize(0, 0);
}

LRESULT UiSdkWndBase::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWndProc(message, wParam, lParam);
}

LRESULT UiSdkWndBase::DefWndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      OnSize(wParam, lParam);
      return 0;
    case WM_PAINT:
      return OnPaint(wParam, lParam);
    case WM_ERASEBKGND:
      return 1;
    case WM_MOUSEMOVE:
      OnMouseMove(wParam, lParam);
      return 0;
    case WM_LBUTTONDOWN:
      OnLButtonDown(wParam, lParam);
      return 0;
    case WM_LBUTTONUP:
      OnLButtonUp(wParam, lParam);
      return 0;
    case WM_MOUSEWHEEL:
      OnMouseWheel(wParam, lParam);
      return 0;
    case WM_MOUSELEAVE:
      OnMouseLeave(wParam, lParam);
      return 0;
    case WM_CAPTURECHANGED:
      // Someone else took the capture (a modal box opened): the press is off.
      if (reinterpret_cast<HWND>(lParam) != GetHwnd()) CancelPress();
      return 0;
    default:
      // The base is named explicitly: an unqualified WndProc would come back here through the
      // override and never end.
      return Window::WndProc(message, wParam, lParam);
  }
}

UiItem* UiSdkWndBase::Live(UiItem* item, uint64_t serial) const {
  // The address alone could be a later item's: a replaced item is already deleted.
  if (!item) return nullptr;
  for (const auto& [id, held] : m_items) {
    // The pointers are compared first and the serial is read through the map's pointer, so a
    // deleted item is never dereferenced.
    if (held == item && held->Serial() == serial) return item;
  }
  return nullptr;
}

UiItem* UiSdkWndBase::HitTest(LPARAM lParam) const {
  // With the mouse captured the pointer can be outside the window: x = -5 arrives as 65531, beyond
  // the right edge of any ordinary item, and so hits nothing.
  const int64_t x = LOWORD(static_cast<uintptr_t>(lParam));
  const int64_t y = HIWORD(static_cast<uintptr_t>(lParam));
  for (const auto& [id, item] : m_items) {
    if (item->IsVisible() && Holds(item->Rect(), x, y)) return item;
  }
  return nullptr;
}

int UiSdkWndBase::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  ForgetGoneItems();
  // Tracking is one-shot: the leave message ends it, OnMouseLeave clears the flag, and the next
  // move asks again.
  if (!m_tracking) {
    m_tracking = true;
    TRACKMOUSEEVENT track;
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = GetHwnd();
    TrackMouseEvent(&track);
  }
  UiItem* hit = HitTest(lParam);
  bool changed = false;
  if (hit && hit != m_hovered) {
    if (m_hovered && m_hovered->GetState() != 0) {
      m_hovered->SetState(0, nullptr);
      changed = true;
    }
    m_hovered = hit;
    m_hoveredSerial = hit->Serial();
    // A press without an earlier move leaves the item at state 2 but not hovered; only state 0 is
    // raised to 1, so the pressed look survives the first move.
    if (hit->GetState() == 0) {
      hit->SetState(1, nullptr);
      changed = true;
    }
  } else if (hit) {
    hit->OnMouseMove(wParam, lParam);
  } else if (m_hovered) {
    if (m_hovered->GetState() != 0) {
      m_hovered->SetState(0, nullptr);
      changed = true;
    }
    m_hovered = nullptr;
  }
  if (changed) InvalidateRect(GetHwnd(), nullptr, false);
  return 1;
}

int UiSdkWndBase::OnMouseLeave(WPARAM, LPARAM) {
  ForgetGoneItems();
  m_tracking = false;
  if (m_hovered) {
    m_hovered->SetState(0, nullptr);
    m_hovered = nullptr;
    InvalidateRect(GetHwnd(), nullptr, false);
  }
  return 1;
}

int UiSdkWndBase::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  ForgetGoneItems();
  SetFocus(GetHwnd());
  UiItem* hit = HitTest(lParam);
  // The item under the press is the only one its release may click, enabled or not.
  m_pressed = hit;
  m_pressedSerial = hit ? hit->Serial() : 0;
  if (!hit) return 1;
  SetCapture(GetHwnd());
  if (hit->IsEnabled()) {
    hit->SetState(2, nullptr);
    hit->OnMouseLBtnDown(wParam, lParam);
    InvalidateRect(GetHwnd(), nullptr, false);
  }
  return 1;
}

int UiSdkWndBase::OnLButtonUp(WPARAM wParam, LPARAM lParam) {
  ForgetGoneItems();
  UiItem* pressed = m_pressed;
  // Cleared before the capture is released, because ReleaseCapture brings WM_CAPTURECHANGED:
  // CancelPress then finds no press and leaves the item's look alone.
  m_pressed = nullptr;
  if (GetCapture() == GetHwnd()) ReleaseCapture();
  if (!pressed) return 1;
  UiItem* hit = HitTest(lParam);
  if (hit == pressed) {
    hit->OnMouseLBtnUp(wParam, lParam);
  } else if (pressed->GetState() == 2) {
    // Released elsewhere: the pressed look goes without a click.
    pressed->SetState(0, nullptr);
    if (pressed == m_hovered) m_hovered = nullptr;
  }
  InvalidateRect(GetHwnd(), nullptr, false);
  return 1;
}

void UiSdkWndBase::CancelPress() {
  ForgetGoneItems();
  UiItem* pressed = m_pressed;
  m_pressed = nullptr;
  if (!pressed) return;
  if (pressed->GetState() != 0) pressed->SetState(0, nullptr);
  // Hovered again by the next move, so that its look follows the pointer.
  if (pressed == m_hovered) m_hovered = nullptr;
  InvalidateRect(GetHwnd(), nullptr, false);
}

void UiSdkWndBase::ForgetGoneItems() {
  m_hovered = Live(m_hovered, m_hoveredSerial);
  m_pressed = Live(m_pressed, m_pressedSerial);
  m_hoveredSerial = m_hovered ? m_hovered->Serial() : 0;
  m_pressedSerial = m_pressed ? m_pressed->Serial() : 0;
}

int UiSdkWndBase::OnMouseWheel(WPARAM, LPARAM) { return 1; }

int UiSdkWndBase::OnSize(WPARAM, LPARAM) {
  RECT client;
  // An empty client area returns 0 and keeps the previous memory context.
  if (!GetClientRect(GetHwnd(), &client) || client.Width() < 1 || client.Height() < 1) return 0;
  m_memDc = Dc::CreateMemoryDc(client.Width(), client.Height());
  // The background mode belongs to the context, so each new one needs it set, or text would fill
  // the box behind its letters.
  m_memDc->SetBkMode(TRANSPARENT);
  InvalidateRect(GetHwnd(), nullptr, true);
  return 1;
}

int UiSdkWndBase::OnPaint(WPARAM, LPARAM) {
  RECT client;
  GetClientRect(GetHwnd(), &client);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(GetHwnd(), &ps);
  // Without a memory context nothing is drawn, yet BeginPaint and EndPaint still run, which
  // validates the window and stops WM_PAINT from repeating.
  if (m_memDc) {
    m_memDc->FillRect(client, BackgroundBrush());
    DrawBackground(m_memDc.get());
    for (auto& [id, item] : m_items) item->Paint(m_memDc.get());
    DrawForeground(m_memDc.get());
    if (dc) {
      // The copy leaves the left and right columns and the bottom row: they show the window's
      // own white background, never what was painted there before.
      dc->FillRect(RECT{0, 0, 1, client.bottom}, BackgroundBrush());
      dc->FillRect(RECT{client.right - 1, 0, client.right, client.bottom}, BackgroundBrush());
      dc->FillRect(RECT{0, client.bottom - 1, client.right, client.bottom}, BackgroundBrush());
      // Memory column 0 lands in window column 1: a 200 by 100 client gets 198 by 99 pixels, in
      // columns 1 to 198 and rows 0 to 98.
      dc->BitBlt(1, 0, client.Width() - 2, client.Height() - 1, *m_memDc, 0, 0);
    }
  }
  EndPaint(GetHwnd(), &ps);
  return 1;
}

int UiSdkWndBase::DrawBackground(HDC dc) {
  RECT client;
  GetClientRect(GetHwnd(), &client);
  const int w = client.Width();
  const int h = client.Height();
  // Both colours are the same, so the band comes out solid. In a client 400 high it starts at row
  // 350, where the separator is then drawn over it.
  DrawGradientRect(dc, 0, h - kBottomBand, w, h, kBackground, kBackground, 1);
  HPEN old = dc->SelectObject(SeparatorPen());
  dc->MoveToEx(0, h - kBottomBand);
  dc->LineTo(w, h - kBottomBand);
  // The items paint into this context next, so the earlier pen goes back first.
  dc->SelectObject(old);
  return 0;
}

int UiSdkWndBase::DrawForeground(HDC) { return 0; }

}  // namespace UiCtrl
