/*
 * Fetches the window's current paint context and gives the whole client area as the paint
 * rectangle.
 */
#include "platform/gui/Paint.h"

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  nvk::gui::Window* w = nvk::gui::FromHandle(hwnd);
  HDC dc = w ? w->GetPaintDc() : nullptr;
  if (ps) {
    ps->hdc = dc;
    GetClientRect(hwnd, &ps->rcPaint);
  }
  return dc;
}

bool EndPaint(HWND, const PAINTSTRUCT*) { return true; }
