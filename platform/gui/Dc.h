// The drawing context: the design's drawing calls over a QPainter, on a widget during its paint
// or on a QImage (the memory context). No antialiasing, nearest-neighbour stretching: the
// pictures and 1-pixel lines of the design come out as drawn.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRegion>

#include <memory>
#include <string_view>

#include "platform/GdiTypes.h"
#include "platform/gui/Gdi.h"

inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

// DrawText formats.
inline constexpr unsigned DT_TOP = 0x0000;
inline constexpr unsigned DT_LEFT = 0x0000;
inline constexpr unsigned DT_CENTER = 0x0001;
inline constexpr unsigned DT_RIGHT = 0x0002;
inline constexpr unsigned DT_VCENTER = 0x0004;
inline constexpr unsigned DT_BOTTOM = 0x0008;
inline constexpr unsigned DT_WORDBREAK = 0x0010;
inline constexpr unsigned DT_SINGLELINE = 0x0020;
inline constexpr unsigned DT_NOCLIP = 0x0100;
inline constexpr unsigned DT_CALCRECT = 0x0400;
inline constexpr unsigned DT_NOPREFIX = 0x0800;
inline constexpr unsigned DT_END_ELLIPSIS = 0x8000;

struct TEXTMETRIC {
  int tmHeight = 0;
  int tmAscent = 0;
  int tmDescent = 0;
  int tmInternalLeading = 0;
  int tmExternalLeading = 0;
  int tmAveCharWidth = 0;
  int tmMaxCharWidth = 0;
};

class Dc {
 public:
  // Paints through a painter someone else opened (a widget's paint event).
  Dc(QPainter* painter, const QRect& bounds);
  // Paints on the image (the image outlives the context).
  explicit Dc(QImage* image);
  ~Dc();
  Dc(const Dc&) = delete;
  Dc& operator=(const Dc&) = delete;

  // A memory context over an image of its own, white, RGB32.
  static std::unique_ptr<Dc> CreateMemoryDc(int width, int height);

  QPainter* Painter() { return m_painter; }
  QImage* Image() { return m_image; }  // null for a widget's context
  QRect Bounds() const { return m_bounds; }

  // Select-and-restore: each returns the object it replaced (null stands for the stock one).
  HFONT SelectObject(HFONT font);
  HPEN SelectObject(HPEN pen);
  HBRUSH SelectObject(HBRUSH brush);
  COLORREF SetTextColor(COLORREF color);
  COLORREF SetBkColor(COLORREF color);
  int SetBkMode(int mode);
  QFont CurrentFont() const;

  void FillRect(const RECT& rc, COLORREF color);
  void FillRect(const RECT& rc, HBRUSH brush);
  // Two-colour linear gradient, left to right (or top to bottom when vertical).
  void GradientFill(const RECT& rc, COLORREF from, COLORREF to, bool vertical);
  // Lines with the selected pen; LineTo leaves out its end point.
  void MoveToEx(int x, int y, POINT* previous = nullptr);
  void LineTo(int x, int y);
  void Polyline(const POINT* points, int count);
  void Polygon(const POINT* points, int count);
  void Rectangle(int left, int top, int right, int bottom);
  void RoundRect(int left, int top, int right, int bottom, int ellipseWidth, int ellipseHeight);
  COLORREF GetPixel(int x, int y) const;  // memory contexts only; CLR_INVALID otherwise

  bool BitBlt(int x, int y, int width, int height, const Dc& source, int sx, int sy);
  // Nearest-neighbour stretch of an image into the rectangle.
  void DrawImage(const QImage& image, const RECT& target);
  void DrawImage(const QImage& image, const RECT& target, const QRect& source);
  // An icon in the disabled look: grey, lightened.
  void DrawDisabledImage(const QImage& image, int x, int y);

  int ExcludeClipRect(int left, int top, int right, int bottom);
  int IntersectClipRect(int left, int top, int right, int bottom);
  void ResetClip();

  bool TextOutA(int x, int y, std::string_view text);
  SIZE GetTextExtent(std::string_view text) const;
  TEXTMETRIC GetTextMetrics() const;
  // GDI's rules: lines break at "\n" (and at blanks with DT_WORDBREAK); DT_VCENTER and
  // DT_BOTTOM apply to single lines only; DT_CALCRECT measures without drawing (the width is
  // kept under DT_WORDBREAK); the text is clipped to the rectangle unless DT_NOCLIP; "&x"
  // underlines x and "&&" shows "&" unless DT_NOPREFIX. Returns the height of the text.
  int DrawTextA(std::string_view text, RECT* rc, unsigned format);

 private:
  void ApplyClip();
  QPen MakePen() const;

  QPainter* m_painter;
  bool m_ownPainter;
  QImage* m_image = nullptr;
  std::unique_ptr<QImage> m_ownImage;
  QRect m_bounds;
  QRegion m_clip;
  bool m_clipped = false;
  HFONT m_font = nullptr;
  HPEN m_pen = nullptr;
  HBRUSH m_brush = nullptr;
  COLORREF m_textColor = 0;
  COLORREF m_bkColor = 0xFFFFFF;
  int m_bkMode = OPAQUE;
  POINT m_pos;
};

using HDC = Dc*;

inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;
