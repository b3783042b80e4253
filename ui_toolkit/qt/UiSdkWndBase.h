// The base of the skinned child windows (the screens and their strips): a window that owns a
// map of windowless items, paints them double-buffered through a memory context, and drives
// their hover and pressed looks from the mouse.
//
// A click is a press and a release on the same item: the item hit at the press is remembered and
// the capture held until the release, so a release elsewhere (on another item, outside the
// window, after a press that began outside) clicks nothing. Losing the capture meanwhile (a modal
// box opened) cancels the press.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/gui/Dc.h"
#include "platform/gui/Window.h"
#include "ui_toolkit/qt/UiItems.h"

namespace UiCtrl {

class UiSdkWndBase : public nvk::gui::Window {
 public:
  // The class name stays a name: there is no class to register.
  explicit UiSdkWndBase(const char* className);
  ~UiSdkWndBase() override;

  // Creates the child window once (a second call on a live window only re-runs OnSize);
  // returns OnSize's result.
  virtual int Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style);
  virtual int ReloadText() { return 0; }
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  virtual int OnLButtonDown(WPARAM wParam, LPARAM lParam);
  virtual int OnLButtonUp(WPARAM wParam, LPARAM lParam);
  virtual int OnMouseMove(WPARAM wParam, LPARAM lParam);
  virtual int OnMouseLeave(WPARAM wParam, LPARAM lParam);
  virtual int OnMouseWheel(WPARAM wParam, LPARAM lParam);
  virtual int OnSize(WPARAM wParam, LPARAM lParam);
  virtual int OnPaint(WPARAM wParam, LPARAM lParam);
  virtual int DrawBackground(HDC dc);
  virtual int DrawForeground(HDC dc);

  const std::string& GetClassName() const { return m_className; }
  ItemMap& Items() { return m_items; }
  UiItem* HoveredItem() const { return Live(m_hovered, m_hoveredSerial); }
  UiItem* PressedItem() const { return Live(m_pressed, m_pressedSerial); }
  HDC MemoryDc() const { return m_memDc.get(); }

 protected:
  // The default dispatch: derived windows end their WndProc with it.
  LRESULT DefWndProc(UINT message, WPARAM wParam, LPARAM lParam);
  // The first visible item in ascending id order whose rectangle holds the point.
  UiItem* HitTest(LPARAM lParam) const;

  ItemMap m_items;

 private:
  void CancelPress();
  // The item itself when the map still holds it (an owner may replace items meanwhile), else null.
  UiItem* Live(UiItem* item, uint64_t serial) const;
  void ForgetGoneItems();

  std::string m_className;
  bool m_tracking = false;
  std::unique_ptr<Dc> m_memDc;
  UiItem* m_hovered = nullptr;
  UiItem* m_pressed = nullptr;
  uint64_t m_hoveredSerial = 0;
  uint64_t m_pressedSerial = 0;
};

}  // namespace UiCtrl
