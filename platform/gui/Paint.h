// BeginPaint and EndPaint in the design's shape: the context of the paint in progress.
#pragma once

#include "platform/gui/Window.h"

struct PAINTSTRUCT {
  HDC hdc = nullptr;
  RECT rcPaint;
};

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
