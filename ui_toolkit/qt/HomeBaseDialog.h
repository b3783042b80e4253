// The skinned base of every dialog of the program: a frameless top-level window that draws its
// own 1-pixel frame and 32-pixel caption band (program icon, title, caption buttons read from a
// layout section) and a client area below the band, painted double-buffered with windowless
// body items read from the dialog's own layout section.
//
// Coordinates: the window's widget covers frame and caption; the client area starts 32 pixels
// down. Caption buttons live in window coordinates, body items in client coordinates.
//
// A click is a press and a release on the same item, for caption buttons and body items alike:
// a press elsewhere and a release over the close button closes nothing. Disabled body items take
// no press.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <QPoint>

#include "platform/gui/Dc.h"
#include "platform/gui/Dialog.h"
#include "ui_toolkit/qt/UiItems.h"

class IPicture;

inline constexpr int kCaptionHeight = 32;

// Caption command ids.
inline constexpr int kCaptionMaximize = 133;
inline constexpr int kCaptionRestore = 136;
inline constexpr int kCaptionMinimize = 139;
inline constexpr int kCaptionClose = 148;

// The main dialog's template id: its caption comes from "HomeCaption" and it handles its own
// close command.
inline constexpr int kMainDialogTemplate = 102;
// The popups' template id.
inline constexpr int kPopupTemplate = 227;
// The window class of the skinned dialogs, kept as the widget's object name.
inline constexpr const char* kSkinDialogClass = "Norvik_NVKUI";

// What a dialog template said of the window: its first size (the layout usually replaces it),
// whether it has a maximise box and a thick (resizing) frame.
struct DialogTemplate {
  int width = 392;
  int height = 164;
  bool maximizeBox = false;
  bool thickFrame = false;
};

class HomeBaseDialog : public nvk::gui::Dialog {
 public:
  class CaptionItem : public UiCtrl::UiItem {
   public:
    // Resource type: RT_BITMAP, or the named type "JPEG" when jpeg is set.
    void SetImages(int normalId, int overId, int clickId, int disableId, bool jpeg);
    int Paint(HDC dc) override;
    bool SetState(int state, HDC dc) override;
    bool ReloadCaption() override;

    IPicture* disable = nullptr;
    IPicture* click = nullptr;
    IPicture* normal = nullptr;
    IPicture* over = nullptr;
  };

  HomeBaseDialog(int templateId, HWND parent, const DialogTemplate& tmpl = DialogTemplate{});
  ~HomeBaseDialog() override;

  // Creates the body items of the section and sizes the window from "width" and "height" of the
  // section's first child (both non-zero), keeping its place. -1 for a missing section.
  int LoadLayout(const char* section);
  // Main dialog: flips the toggle flag; 133 and 136 are enabled by it, 133 shown while the
  // client is at most 908 wide and 136 while it is wider.
  void ToggleMaximizeButtons();
  // The title (and the taskbar's) from the language key "caption".
  void UpdateTitle();
  // Repaints caption and frame.
  LRESULT DrawNonClient(WPARAM wParam, LPARAM lParam);

  // Overridables, in the order the derived dialogs know them.
  virtual bool ShowCaptionTip(int x, int y, bool show, const std::string& text, bool fixedTop);
  virtual void OnMaximizeChanged(bool maximized);
  virtual int DrawBackground(HDC dc);
  virtual int DrawForeground(HDC dc);
  // Commands of caption and body items (and of the derived dialog's own posts). True ends the
  // handling; false lets the dialog base act on caption commands (148 ends a popup with 2).
  virtual bool OnCommand(WPARAM wParam, LPARAM lParam);

  bool OnInitDialog() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  bool PreTranslateMessage(MSG* msg) override;

  // Caption: 133 maximise, 136 restore, 139 minimise, 148 close. Returns 0.
  int OnCaptionCommand(WPARAM wParam, LPARAM lParam);

  bool HasMaximizeBox() const { return m_maximizeBox; }
  bool IsMaximized() const { return m_maximized; }
  bool MaximizeToggle() const { return m_maximizeToggle; }
  const std::map<int, CaptionItem*>& CaptionItems() const { return m_captionItems; }
  CaptionItem* GetCaptionItem(int id) const;
  UiCtrl::ItemMap& Items() { return m_items; }
  UiCtrl::UiItem* Item(int id) const;
  // Client size (below the caption band).
  RECT ClientRect() const;
  // The whole window as painted now (frame, caption and client), without a display.
  QImage Render();

 protected:
  // The caption buttons of "HomeCaption" or "PopBaseCaption"; -1 when the section is missing.
  int LoadCaptionItems();
  int PaintClient();

  UiCtrl::ItemMap m_items;

 private:
  void RecreateMemory();
  void OnSizeChanged();
  CaptionItem* CaptionHit(int x, int y) const;
  UiCtrl::UiItem* BodyHit(int x, int y) const;
  UiCtrl::UiItem* LiveBody(UiCtrl::UiItem* item, uint64_t serial) const;
  void CaptionMouseMove(int x, int y);
  void CaptionLeave();
  void CaptionPress(int x, int y);
  void CaptionRelease(int x, int y);
  void BandDrag(int x, int y);
  void CaptionDoubleClick();
  void BodyMouseMove(WPARAM wParam, int x, int y);
  void BodyPress(WPARAM wParam, int x, int y);
  void BodyRelease(WPARAM wParam, int x, int y);
  void BodyLeave();
  void InvalidateCaption();
  void CentreOnShow();

  std::map<int, CaptionItem*> m_captionItems;
  std::unique_ptr<Dc> m_memDc;      // whole window: caption and frame
  std::unique_ptr<Dc> m_clientDc;   // the client area
  RECT m_lastWindowRect{};
  int m_hoveredCaption = 0;
  int m_pressedCaption = 0;
  bool m_maximizeToggle = false;
  bool m_mainDialog = false;
  UiCtrl::UiItem* m_hovered = nullptr;
  uint64_t m_hoveredSerial = 0;
  UiCtrl::UiItem* m_pressed = nullptr;
  uint64_t m_pressedSerial = 0;
  bool m_bodyPressActive = false;
  bool m_tracking = false;
  bool m_maximized = false;
  bool m_maximizeBox = false;
  bool m_thickFrame = false;
  bool m_centred = false;
  bool m_bandPress = false;
  QPoint m_bandPressAt;
};

// Fills the bottom 45 pixels of the client area, 1 pixel in from each side, with 0xF4F4F4.
// Derived dialogs call it from DrawBackground. Returns 0.
int PaintDialogFooter(HDC dc, HWND window);
