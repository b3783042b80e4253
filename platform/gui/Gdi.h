// GDI objects as Qt values: fonts, pens and brushes that a drawing context selects, and the
// font rules that keep the design's layouts in pixels.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <cstdint>
#include <string>

#include "platform/GdiTypes.h"

inline QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
inline COLORREF FromQColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_BOLD = 700;

struct GdiFont {
  QFont font;
  int height = 0;
  int weight = FW_NORMAL;
  bool underline = false;
  std::string face;
};
using HFONT = GdiFont*;

inline constexpr int PS_SOLID = 0;
inline constexpr int PS_DASH = 1;
inline constexpr int PS_DOT = 2;
inline constexpr int PS_NULL = 5;

struct GdiPen {
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
};
using HPEN = GdiPen*;

struct GdiBrush {
  COLORREF color = 0;
  bool hollow = false;
};
using HBRUSH = GdiBrush*;

// A font by the design's rules. A height h > 0 is the cell height: the pixel size is the largest
// at which ascent + descent is at most h. A height h < 0 is the character height |h| in pixels;
// 0 takes 16. Weights below 600 draw regular, from 600 bold. The face keeps the design's name
// ("Arial", "Meiryo UI"); the pinned fonts stand in through Qt's substitution table.
QFont MakeGdiQFont(int height, int weight, bool underline, const char* face);
HFONT CreateFontA(int height, int weight, bool underline, const char* face);
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH GetHollowBrush();  // the stock NULL_BRUSH: selected, shapes are not filled
void DeleteObject(HFONT font);
void DeleteObject(HPEN pen);
void DeleteObject(HBRUSH brush);

namespace nvk::gui {

// "Arial" and "Meiryo UI" map to the pinned Liberation Sans and Noto Sans CJK JP; Japanese in
// "Arial" falls back to the CJK face. Installed once, before the first font is made.
void InstallFontSubstitutions();

}  // namespace nvk::gui
