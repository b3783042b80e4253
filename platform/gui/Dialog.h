// Modal dialogs: DoModal runs a nested loop until EndDialog, with the owner taking no input
// meanwhile; posts and sends keep flowing, and loops nest.
#pragma once

#include <QEventLoop>

#include "platform/gui/Window.h"

inline constexpr INT_PTR IDOK = 1;
inline constexpr INT_PTR IDCANCEL = 2;

namespace nvk::gui {

class Dialog : public Window {
 public:
  Dialog(HWND owner, int width, int height) : m_owner(owner), m_width(width), m_height(height) {}

  // Shows the dialog centred on its owner (or the screen) and returns what EndDialog gave, or
  // IDCANCEL when the loop ended otherwise (the application quit, the dialog was destroyed).
  INT_PTR DoModal();
  void EndDialog(INT_PTR result);

  // WM_INITDIALOG, before the dialog shows; EndDialog may be called here already.
  virtual bool OnInitDialog() { return true; }

  HWND GetOwner() const { return m_owner; }
  // The class style the window is created with (CS_DBLCLKS for double-clicks).
  void SetClassStyle(uint32_t classStyle) { m_dialogClassStyle = classStyle; }
  void SetSize(int width, int height) {
    m_width = width;
    m_height = height;
  }

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  HWND m_owner;
  int m_width;
  int m_height;
  QEventLoop* m_loop = nullptr;
  bool m_ended = false;
  uint32_t m_dialogClassStyle = 0;
  INT_PTR m_result = IDCANCEL;
};

}  // namespace nvk::gui
