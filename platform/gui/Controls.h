// The native controls the screens use, thin over Qt widgets, with the design's notifications:
// WM_NOTIFY (an NMHDR first) and WM_COMMAND to the parent, sent on the UI thread.
#pragma once

#include <QImage>

#include <functional>
#include <string>
#include <vector>

#include "platform/gui/Window.h"

class QTreeWidget;
class QTreeWidgetItem;
class QTreeView;
class QListView;
class QStackedWidget;
class QTabBar;
class QScrollBar;
class QLineEdit;
class QPlainTextEdit;
class QAbstractButton;
class QLabel;

struct NMHDR {
  HWND hwndFrom = nullptr;
  UINT_PTR idFrom = 0;
  UINT code = 0;
};

inline constexpr UINT NM_CLICK = static_cast<UINT>(-2);
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
inline constexpr UINT NM_RCLICK = static_cast<UINT>(-5);
inline constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
inline constexpr UINT LVN_COLUMNCLICK = static_cast<UINT>(-108);
inline constexpr UINT LVN_GETDISPINFO = static_cast<UINT>(-150);
inline constexpr UINT TVN_SELCHANGED = static_cast<UINT>(-402);
inline constexpr UINT TVN_DELETEITEM = static_cast<UINT>(-403);
inline constexpr UINT TVN_ITEMEXPANDING = static_cast<UINT>(-405);
inline constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);

inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_HSCROLL = 0x0114;
inline constexpr UINT WM_VSCROLL = 0x0115;
inline constexpr WPARAM BN_CLICKED = 0;
inline constexpr int SB_THUMBPOSITION = 4;
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;

namespace nvk::gui {

// A control: a window with an id that reports to its parent.
class Control : public Window {
 public:
  HWND CreateControl(HWND parent, const RECT& rect, UINT id, uint32_t style = WS_CHILD | WS_VISIBLE);
  UINT GetId() const { return m_id; }

 protected:
  // WM_NOTIFY to the parent with the header filled in; returns the parent's answer.
  LRESULT Notify(UINT code, NMHDR* header);
  // The design's reflected notifications: a control that handles one itself returns true with
  // its answer, and the parent does not hear of it.
  virtual bool OnReflectedNotify(UINT code, NMHDR* header, LRESULT* result);
  void Command(WPARAM notification);

 private:
  UINT m_id = 0;
};

// ---- Tree ----
using HTREEITEM = struct TREEITEM__*;
inline HTREEITEM const TVI_ROOT = reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x10000));

struct TVITEM {
  HTREEITEM hItem = nullptr;
  LPARAM lParam = 0;
};
inline constexpr UINT TVE_COLLAPSE = 1;
inline constexpr UINT TVE_EXPAND = 2;

struct NMTREEVIEW {
  NMHDR hdr;
  UINT action = 0;
  TVITEM itemOld;
  TVITEM itemNew;
};

class TreeCtrl : public Control {
 public:
  void SetImageList(std::vector<QImage> images) { m_images = std::move(images); }
  void SetStateImageList(std::vector<QImage> images) { m_stateImages = std::move(images); }
  // hasChildren shows the expander before any child exists (filled when it expands).
  HTREEITEM InsertItem(const std::string& text, int image, int selectedImage, HTREEITEM parent, LPARAM data,
                       bool hasChildren = false);
  bool DeleteItem(HTREEITEM item);  // TVN_DELETEITEM for it and each descendant, children first
  void DeleteAllItems();
  bool Expand(HTREEITEM item, UINT code);  // TVN_ITEMEXPANDING first; a non-zero answer vetoes
  bool SelectItem(HTREEITEM item);
  HTREEITEM GetSelectedItem() const;
  HTREEITEM GetParentItem(HTREEITEM item) const;
  HTREEITEM GetChildItem(HTREEITEM item) const;
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
  LPARAM GetItemData(HTREEITEM item) const;
  std::string GetItemText(HTREEITEM item) const;
  bool SetItemText(HTREEITEM item, const std::string& text);
  // The state image (1-based, as the design's INDEXTOSTATEIMAGEMASK: 0 none).
  bool SetItemStateImage(HTREEITEM item, int stateImage);
  int GetItemStateImage(HTREEITEM item) const;
  bool ItemHasChildIndicator(HTREEITEM item) const;
  // The expand button of an item without children: shown (filled when it expands) or not.
  bool SetItemHasChildren(HTREEITEM item, bool hasChildren);
  // Overlays drawn over an item's image (1-based, as INDEXTOOVERLAYMASK: 0 none).
  void SetOverlayImageList(std::vector<QImage> images) { m_overlays = std::move(images); }
  bool SetItemOverlay(HTREEITEM item, int overlay);
  int GetItemOverlay(HTREEITEM item) const;
  void SetBkColor(COLORREF color);
  // Orders the children of the item by the callback (its answer < 0: first before second).
  bool SortChildrenCB(HTREEITEM parent, const std::function<int(LPARAM, LPARAM)>& compare);
  HTREEITEM HitTest(POINT clientPoint) const;
  QTreeWidget* Tree() const { return m_tree; }

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  QTreeWidgetItem* Item(HTREEITEM h) const;
  void RefreshIcon(QTreeWidgetItem* item);
  void NotifyDeleted(QTreeWidgetItem* item);
  QTreeWidget* m_tree = nullptr;
  std::vector<QImage> m_images;
  std::vector<QImage> m_stateImages;
  std::vector<QImage> m_overlays;
  bool m_inExpand = false;
};

// ---- Virtual list ----
inline constexpr UINT LVIF_TEXT = 0x1;
inline constexpr UINT LVIF_IMAGE = 0x2;

struct LVITEM {
  UINT mask = 0;
  int iItem = 0;
  int iSubItem = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  int iImage = -1;
};
struct NMLVDISPINFO {
  NMHDR hdr;
  LVITEM item;
};
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem = -1;
  int iSubItem = 0;
  POINT ptAction;
};

class VirtualListCtrl : public Control {
 public:
  enum class View { Report, Icon };
  ~VirtualListCtrl() override;
  void InsertColumn(int index, const std::string& title, int width);
  // The rows exist without items: texts are asked from the parent (LVN_GETDISPINFO) for the
  // rows shown only.
  void SetItemCount(int count);
  int GetItemCount() const { return m_count; }
  void SetView(View view);
  void SetImageList(std::vector<QImage> images) { m_images = std::move(images); }
  void RedrawItems(int first, int last);
  int HitTest(POINT clientPoint) const;  // -1 outside the rows
  QTreeView* ReportView() const { return m_report; }
  QListView* IconView() const { return m_icons; }
  // Asks the parent for the text and image of a cell (the model's data).
  std::string AskText(int row, int column, int* image);

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  class Model;
  Model* m_model = nullptr;
  QStackedWidget* m_stack = nullptr;
  QTreeView* m_report = nullptr;
  QListView* m_icons = nullptr;
  int m_count = 0;
  std::vector<std::string> m_columns;
  std::vector<QImage> m_images;
  friend class Model;
};

// ---- Tab bar, scroll bar, edit, text view, buttons, picture ----
class TabCtrl : public Control {
 public:
  int InsertItem(int index, const std::string& text);
  int GetCurSel() const;
  int SetCurSel(int index);
  QTabBar* Bar() const { return m_bar; }

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  QTabBar* m_bar = nullptr;
  bool m_quiet = false;
};

class ScrollBarCtrl : public Control {
 public:
  explicit ScrollBarCtrl(bool vertical) : m_vertical(vertical) {}
  void SetScrollInfo(int minimum, int maximum, int page, int position);
  int GetScrollPos() const;
  QScrollBar* Bar() const { return m_bar; }

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  bool m_vertical;
  QScrollBar* m_bar = nullptr;
};

// A read-only one-line edit; its text is always plain.
class ReadOnlyEdit : public Control {
 public:
  void SetText(const std::string& text);
  std::string GetText() const;
  QLineEdit* Edit() const { return m_edit; }

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  QLineEdit* m_edit = nullptr;
};

// A read-only text view showing plain text; rich text is converted to plain text first.
class PlainTextView : public Control {
 public:
  void SetText(const std::string& text);
  void SetRichText(const std::string& rtf);
  std::string GetText() const;
  QPlainTextEdit* View() const { return m_view; }

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  QPlainTextEdit* m_view = nullptr;
};

class ButtonCtrl : public Control {
 public:
  enum class Kind { Push, Check, Radio };
  explicit ButtonCtrl(Kind kind) : m_kind(kind) {}
  void SetText(const std::string& text);
  int GetCheck() const;
  void SetCheck(int state);
  QAbstractButton* Button() const { return m_button; }

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  Kind m_kind;
  QAbstractButton* m_button = nullptr;
};

struct DRAWITEMSTRUCT {
  UINT CtlType = 4;  // ODT_BUTTON
  UINT CtlID = 0;
  UINT itemState = 0;  // ODS_SELECTED 1, ODS_DISABLED 4, ODS_FOCUS 0x10
  HWND hwndItem = nullptr;
  HDC hDC = nullptr;
  RECT rcItem;
};

// A button its parent draws (WM_DRAWITEM on every paint) and that reports clicks.
class OwnerDrawButton : public Control {
 public:
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  bool m_pressed = false;
};

// A picture or a plain-text label.
class StaticCtrl : public Control {
 public:
  void SetPicture(const QImage& image);
  void SetText(const std::string& text);
  QLabel* Label() const { return m_label; }

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  QLabel* m_label = nullptr;
};

}  // namespace nvk::gui
