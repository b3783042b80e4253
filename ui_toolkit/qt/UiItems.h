// Windowless skinned items: push buttons, picture buttons, links, labels, check boxes and
// selection tiles. An owner window keeps them in a map by id, hit-tests the mouse against them,
// sets their look (state) and has them paint into its memory context; a click reaches the owner
// as a posted WM_COMMAND carrying the item's id, as an ordinary control's would.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/GdiTypes.h"
#include "platform/WindowHandle.h"
#include "platform/gui/Dc.h"
#include "platform/gui/Window.h"

class IPicture;
class TiXmlElement;

namespace UiCtrl {

class UiItem;
using ItemMap = std::map<int, UiItem*>;

// Item kinds by the layout's "type".
inline constexpr int kTypeTile = 2;
inline constexpr int kTypePushButton = 3;
inline constexpr int kTypeLink = 4;
inline constexpr int kTypeStatic = 5;
inline constexpr int kTypePicButton = 6;
inline constexpr int kTypeCheckBox = 7;

class UiItem {
 public:
  UiItem() = default;
  virtual ~UiItem() = default;
  UiItem(const UiItem&) = delete;
  UiItem& operator=(const UiItem&) = delete;

  virtual int Paint(HDC dc);
  virtual bool SetState(int state, HDC dc);
  virtual int GetState() const { return m_state; }
  // Enabling also returns the look to normal; disabling leaves it alone.
  virtual void Enable(bool enable);
  virtual bool Init(HWND owner, int id, int type, int left, int top, int right, int bottom);
  virtual bool InitFromXml(HWND owner, int id, int left, int top, int right, int bottom,
                           TiXmlElement* element);
  // lParam: the point in client coordinates, x in the low and y in the high 16 bits, unsigned.
  virtual int OnMouseLBtnDown(WPARAM wParam, LPARAM lParam);
  virtual int OnMouseLBtnUp(WPARAM wParam, LPARAM lParam);
  virtual int OnMouseMove(WPARAM wParam, LPARAM lParam);
  virtual void SetRect(const RECT& rc) { m_rect = rc; }
  virtual RECT* GetRect(RECT* out) const;
  virtual void SetVisible(bool visible) { m_visible = visible; }
  virtual bool IsVisible() const { return m_visible; }
  virtual bool SetText(const std::string& text);
  virtual const char* GetText() const { return m_text.c_str(); }
  // Re-reads the captions from the language file after a switch; the result means nothing to
  // the callers.
  virtual bool ReloadCaption();

  int GetId() const { return m_id; }
  int GetType() const { return m_type; }
  void SetType(int type) { m_type = type; }
  const std::string& GetCaptionKey() const { return m_captionKey; }
  void SetCaptionKey(const std::string& key) { m_captionKey = key; }
  HWND GetOwner() const { return m_owner; }
  bool IsEnabled() const { return m_enabled; }
  const RECT& Rect() const { return m_rect; }
  // Unique in the run: tells an item from a later one that took its address.
  uint64_t Serial() const { return m_serial; }

 protected:
  // Rectangle, id and owner, as every kind's InitFromXml stores them first.
  void StoreBasics(HWND owner, int id, int left, int top, int right, int bottom);
  void PostCommand(LPARAM lParam) const;

  int m_state = 0;
  std::string m_text;
  std::string m_captionKey;
  int m_id = 0;
  int m_type = 0;
  RECT m_rect;
  HWND m_owner = nullptr;
  bool m_visible = true;
  bool m_enabled = true;

 private:
  uint64_t m_serial = NextSerial();
  static uint64_t NextSerial();
};

class UiBtnWithoutWnd : public UiItem {
 public:
  UiBtnWithoutWnd();
  bool InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) override;
  int Paint(HDC dc) override;
  int OnMouseLBtnUp(WPARAM wParam, LPARAM lParam) override;
  bool ReloadCaption() override;

  // Owners change the shown caption directly.
  std::string caption;
  int defaultValue = 0;
  IPicture* normal = nullptr;
  IPicture* over = nullptr;
  IPicture* click = nullptr;
  IPicture* disable = nullptr;
  COLORREF nColor = 0;
  COLORREF hColor = 0;
  COLORREF pColor = 0;
  COLORREF dColor = 0;
};

class UIPicButton : public UiItem {
 public:
  bool InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) override;
  void SetImages(int normalId, int overId, int clickId, int disableId);
  int Paint(HDC dc) override;
  int OnMouseLBtnUp(WPARAM wParam, LPARAM lParam) override;

  IPicture* normal = nullptr;
  IPicture* over = nullptr;
  IPicture* click = nullptr;
  IPicture* disable = nullptr;
};

class UILinkItem : public UiItem {
 public:
  UILinkItem();
  bool InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) override;
  // Places the link at left and fits its width to the caption, up to MaxRight.
  void MoveTo(int left);
  int Paint(HDC dc) override;
  bool SetState(int state, HDC dc) override;
  int OnMouseLBtnUp(WPARAM wParam, LPARAM lParam) override;
  bool ReloadCaption() override;

  std::string caption;
  std::string url;
  HCURSOR previousCursor = nullptr;
  COLORREF color = 0;
  int maxRight = 0;
};

class UIStaticItem : public UiItem {
 public:
  bool InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) override;
  // Stores the text and fits the item's width to it.
  int SetTextFit(const std::string& text);
  RECT* GetTextRect(RECT* out) const;
  int Paint(HDC dc) override;
  bool ReloadCaption() override;

  std::string caption;
  RECT textRect;
  COLORREF color = 0;
  bool beTitle = false;
};

class UiCheckBtn : public UiItem {
 public:
  UiCheckBtn();
  bool InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) override;
  int Paint(HDC dc) override;
  int OnMouseLBtnUp(WPARAM wParam, LPARAM lParam) override;
  bool ReloadCaption() override;

  std::string caption;
  bool checked = false;
};

class UiCheckBtnWithoutWnd : public UiItem {
 public:
  bool InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) override;
  // Paints even while invisible (the owner never hits it then).
  int Paint(HDC dc) override;
  int OnMouseLBtnDown(WPARAM wParam, LPARAM lParam) override;
  bool ReloadCaption() override;

  std::string caption1;
  std::string caption2;
  IPicture* normal = nullptr;
  IPicture* over = nullptr;
  bool checked = false;
  bool partlyChecked = false;
  bool radio = false;
  bool root = true;
  std::string caption1Key;
  std::string caption2Key;
};

// Fills the map from the layout section: -1 when the section is missing (the map untouched),
// else 0. A later element with an id already in the map replaces that item and deletes it.
int CreateItemsFromLayout(const char* section, HWND owner, ItemMap& items);

// Deletes every item of the map and empties it.
void DeleteItems(ItemMap& items);

// The layout's integers read as atoi reads them: "12px" is 12, missing or "" is 0.
int XmlInt(const TiXmlElement* element, const char* name);
// A COLORREF written in hexadecimal, with or without "0x"; 0 when missing or not a number.
COLORREF XmlHexColor(const TiXmlElement* element, const char* name);

// Draws the picture stretched into the rectangle, clipped to the context: a rectangle larger
// than the context never makes a scaled copy of its own size.
void DrawPictureClipped(HDC dc, IPicture* picture, const RECT& rc, COLORREF transparent);

}  // namespace UiCtrl

// A two-colour gradient over the rectangle, top to bottom when vertical, else left to right.
void DrawGradientRect(HDC dc, int left, int top, int right, int bottom, COLORREF from, COLORREF to,
                      int vertical);
