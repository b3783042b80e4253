// A push button (or check box) of ours that draws itself in four looks: mouse out, mouse over,
// pressed (or checked) and disabled. Each look has a background colour, a text colour, a part of
// an optional picture strip and, out and over, an optional icon; the caption is centred and
// word-wrapped, shifted by (1, 1) while a push button is pressed. A click is reported to the
// parent as WM_COMMAND (id, BN_CLICKED), after a check box has toggled.
#pragma once

#include <QImage>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gui/Controls.h"

class QObject;

// Button types (the low four bits of the style).
inline constexpr uint32_t BS_PUSHBUTTON = 0x0;
inline constexpr uint32_t BS_CHECKBOX = 0x2;
inline constexpr uint32_t BS_AUTOCHECKBOX = 0x3;
inline constexpr uint32_t BS_OWNERDRAW = 0xB;
inline constexpr uint32_t BS_TYPEMASK = 0xF;

class CMsBtn : public nvk::gui::Control {
 public:
  // Colour indexes, in the order of SetBkColors/SetTextColors pairs.
  enum ColorIndex { BkOut = 0, TextOut, BkOver, TextOver, BkPressed, TextPressed, BkDisabled, TextDisabled, ColorCount };

  CMsBtn();
  // The strip's resource id and the source rectangle of each look (only left and top count).
  CMsBtn(uint32_t stripId, const RECT& out, const RECT& over, const RECT& pressed, const RECT& disabled);
  ~CMsBtn() override;

  // Creates the button as a child of parent. The button type decides the check-box mode: only
  // BS_CHECKBOX and BS_AUTOCHECKBOX make a check box.
  HWND CreateButton(HWND parent, const RECT& rect, UINT id, const std::string& caption, uint32_t style = WS_CHILD | WS_VISIBLE);

  void SetBitmap(uint32_t stripId, const RECT& out, const RECT& over, const RECT& pressed, const RECT& disabled);
  // Icons from bitmap resources: over (also pressed and checked) and out (0: none).
  bool SetIcon(int overId, int outId);
  // Icons as images; a null over icon frees both and returns false.
  bool SetIconImages(const QImage& over, const QImage& out);
  void FreeIcons();
  void SetBkColors(COLORREF out, COLORREF over, COLORREF pressed, COLORREF disabled);
  void SetTextColors(COLORREF out, COLORREF over, COLORREF pressed, COLORREF disabled);
  void SetDefaultColors();
  // False for an index of 8 or more (the out value untouched).
  bool GetColor(int index, COLORREF* out) const;
  // 0 icon left of the caption, 1 right of it; false (and no change) for anything else.
  bool SetAlign(int align);
  void SetPressedTextShift(bool shift) { m_shiftPressedCaption = shift; }
  // The face is cut to 31 characters; false for a null face.
  bool SetTextFont(int height, const char* face, int weight, bool underline, bool italic);
  void SetDrawTransparent() { m_transparent = true; Repaint(); }
  void SetCheck(bool checked, bool repaint);
  bool GetCheck() const { return m_checkBoxMode && m_checked; }
  void SetText(const std::string& caption);

  bool IsCheckBoxMode() const { return m_checkBoxMode; }
  HFONT TextFont() const { return m_font; }
  // The strip part the look shows now: 0 out, 1 over, 2 pressed, 3 disabled.
  int StripPart() const;

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 protected:
  virtual void DrawTheText(HDC dc, const std::string& text, RECT* rc);
  virtual void DrawTheIcon(HDC dc, bool hasCaption, RECT* captionRect);

 private:
  friend class MsBtnHoverFilter;
  void Init();
  void DrawItem(HDC dc, const RECT& item, bool selected, bool disabled);
  void OnEnter();
  void OnLeave();
  void Repaint();
  COLORREF StateColor(int bkIndex) const;

  std::array<QImage, 2> m_icons;  // 0 over/pressed/checked, 1 out
  bool m_over = false;
  bool m_pressed = false;
  bool m_out = true;
  bool m_transparent = false;
  bool m_disabled = false;
  bool m_checkBoxMode = false;
  int m_align = 0;
  bool m_checked = false;
  bool m_shiftPressedCaption = true;
  bool m_mouseDown = false;
  HFONT m_font = nullptr;
  POINT m_iconMargin{2, 2};
  POINT m_captionShift{1, 1};
  std::array<COLORREF, ColorCount> m_colors{};
  uint32_t m_stripId = 0xFFFFFFFFu;
  std::array<RECT, 4> m_stateRects{};
  std::string m_caption;
  QObject* m_hoverFilter = nullptr;
};
