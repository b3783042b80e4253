// The browser views' arithmetic and state machines, kept free of any window code so that the
// widgets only feed them events and draw what they answer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace FileSelCtrl {

struct ViewRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const ViewRect&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Container layout: left pane, splitter bar, right pane and the one-pixel bottom line.
class CContainerLayout {
 public:
  static constexpr int kMinPane = 55;

  int splitterWidth = 1;   // SplitterBar Width
  int stripHeight = 32;    // CommandCtrl Width
  int previewWidth = 0;    // the right pane's preview pane width; 0 while hidden

  void SetClient(int width, int height) { w = width; h = height; }
  int LeftWidth() const { return left; }
  bool InSearchMode() const { return search; }

  int RightPaneMinWidth() const { return previewWidth > 0 ? previewWidth + splitterWidth + kMinPane : kMinPane; }
  // Places the panes; false when nothing was placed (empty client, or a user drop refused).
  bool Layout(bool byUser, int position);
  int ClampSplitter(int position) const;
  // Before the preview pane shows: widens the right pane to 330 px when the rules let it.
  bool EnsureRightPaneWidth();
  // Returns whether the mode changed; the rectangles follow.
  bool SetSearchMode(bool on);

  ViewRect leftRect, rightRect, bottomRect;

 private:
  int w = 0, h = 0;
  int left = 0;
  bool search = false;
};

// Repaint requests gathered over 100 ms: the repaint follows 100 ms after the last request.
class CRepaintDebounce {
 public:
  static constexpr int64_t kDelayMs = 100;
  void Request(int64_t nowMs) { due = nowMs + kDelayMs; armed = true; }
  // True once when the repaint is due.
  bool Poll(int64_t nowMs) {
    if (!armed || nowMs < due) return false;
    armed = false;
    return true;
  }
  int64_t Due() const { return due; }

 private:
  int64_t due = 0;
  bool armed = false;
};

// Splitter dragging of a pane (the coordinate is x for a vertical bar, y for a horizontal one).
class CSplitterDrag {
 public:
  struct Effects {
    bool sizingCursor = false;
    bool capture = false;      // capture the mouse
    bool release = false;      // release the capture
    bool bandMoved = false;    // the rubber band shows at Band()
    bool bandHidden = false;
    bool layout = false;       // Layout(true, position) with LayoutPosition()
  };
  explicit CSplitterDrag(std::function<int(int)> clamp) : clampFn(std::move(clamp)) {}
  Effects MouseMove(int coord);
  Effects ButtonDown(int coord);
  Effects ButtonUp();
  bool Dragging() const { return dragging; }
  int Position() const { return dragPos; }

 private:
  std::function<int(int)> clampFn;
  bool dragging = false;
  int dragPos = -1;
  int anchor = -1;
};

// ---------------------------------------------------------------------------------------------
// Skinned scroll bar: its own scroll state, three parts and the mouse rules.
class CScrollBarState {
 public:
  enum PartKind { kFirstArrow = 0, kThumb = 1, kSecondArrow = 2 };
  enum PartState { kNormal = 0, kPressed = 1, kHover = 2 };
  enum Code { kLineUp = 0, kLineDown = 1, kPageUp = 2, kPageDown = 3, kThumbTrack = 5, kNone = -1 };
  static constexpr int kMinThumb = 6;

  struct Part {
    ViewRect rect;
    int state = kNormal;
  };
  // A request to the host: a line step or a thumb track with the full position.
  struct Request {
    int code = kNone;
    int position = 0;
  };

  explicit CScrollBarState(bool vertical, int cell = 9) : vert(vertical), cellSize(cell) {}

  void SetRange(int minimum, int maximum) { nMin = minimum; nMax = maximum; LayoutParts(); }
  void SetPage(int page) { nPage = page; LayoutParts(); }
  void SetPos(int pos) { nPos = pos; LayoutParts(); }
  void SetInfo(int minimum, int maximum, int page, int pos) {
    nMin = minimum; nMax = maximum; nPage = page; nPos = pos; LayoutParts();
  }
  void SetLength(int length);
  int Min() const { return nMin; }
  int Max() const { return nMax; }
  int Page() const { return nPage; }
  int Pos() const { return nPos; }
  int TrackPos() const { return trackPos; }
  int TrackLength() const { return track; }
  int Cell() const { return cellSize; }
  bool Vertical() const { return vert; }
  const Part& GetPart(int kind) const { return parts[kind]; }
  bool HasThumb() const { return !parts[kThumb].rect.IsEmpty(); }
  // The largest position a drag or step reaches: maximum − page + 1 (not below the minimum).
  int MaxScrollPos() const;

  int HitTest(int x, int y) const;
  // The mouse rules; each returns whether a part changed (to repaint) and fills a request.
  bool ButtonDown(int x, int y, Request* req);
  bool DoubleClick(int x, int y, Request* req);
  bool MouseMove(int x, int y, Request* req);
  bool ButtonUp(int x, int y);
  bool MouseLeave();
  bool Dragging() const { return dragging; }

  // The bar's own handling of a request that came back unhandled: the new position.
  int Step(int code, int trackPosition) const;

 private:
  bool LayoutParts();
  bool LayoutThumb();

  bool vert;
  int cellSize;
  int nMin = 0, nMax = 0, nPage = 0, nPos = 0;
  int trackPos = -1;
  int track = 0;
  Part parts[3];
  bool dragging = false;
  int dragStartCoord = 0;
  int dragStartPos = 0;
};

// ---------------------------------------------------------------------------------------------
// Tool tip placement: the text size grown by 5 px left and right and 2 px top and bottom, at the
// cursor + (8, 16), kept on the screen under the cursor.
ViewRect PlaceToolTip(int cursorX, int cursorY, int textWidth, int textHeight, const ViewRect& screen);

// Per-item tips: ask the owner after a hover of 600 ms over one item.
class CTipHover {
 public:
  static constexpr int64_t kHoverMs = 600;
  // The item under the pointer (-1 when none); true when the shown tip must go.
  bool Move(int64_t item, int64_t nowMs) {
    if (item == cur) return false;
    cur = item;
    since = nowMs;
    bool hide = shown;
    shown = false;
    return hide;
  }
  // True once when the tip is due for the current item.
  bool Poll(int64_t nowMs) {
    if (shown || cur < 0 || nowMs - since < kHoverMs) return false;
    shown = true;
    return true;
  }
  // A press or the wheel: the tip goes and the item asks again only after leaving it.
  bool Cancel() { bool hide = shown; shown = true; return hide; }
  void Leave() { cur = -1; shown = false; }
  bool Shown() const { return shown; }

 private:
  int64_t cur = -1;
  int64_t since = 0;
  bool shown = false;
};

// Image button: strip index by state; checks for radio-style buttons.
class CImageButtonState {
 public:
  explicit CImageButtonState(bool radio) : checkable(radio) {}
  void Hover(bool on) { hover = on; }
  void Press() { if (enabled) pressed = true; }
  // True when a command is sent (the release lies on the button).
  bool Release(bool inside);
  void SetEnabled(bool on) { enabled = on; if (!on) { checked = false; pressed = false; } }
  void SetChecked(bool on) { checked = on && checkable; }
  bool Checked() const { return checked; }
  bool Enabled() const { return enabled; }
  // 0 normal, 1 hover, 2 pressed or checked, 3 disabled.
  int ImageIndex() const;

 private:
  bool checkable;
  bool hover = false, pressed = false, checked = false, enabled = true;
};

// ---------------------------------------------------------------------------------------------
// Tab strip of the left pane.
class CTabStripState {
 public:
  enum { kPressed = 0, kSelected = 1, kNormal = 2 };
  static constexpr int kFirstLeft = 6, kPadding = 20, kCloseExtra = 15, kTopBand = 11;
  struct Tab {
    int state = kNormal;
    std::string caption;
    int left = 0, right = 0;
    bool hover = false, closable = false, closeHover = false;
    int id = -1;
  };
  // Text width of a caption in the strip's font; a negative answer means no measurement.
  using Measure = std::function<int(const std::string&)>;

  explicit CTabStripState(Measure measure) : measureFn(std::move(measure)) {}
  bool AddTab(const std::string& caption, int id, bool closable);
  bool RemoveTab(int id);
  bool SetActiveTab(int id);
  void SetTabTexts(const std::vector<std::string>& captions);

  static bool OnTab(const Tab& t, int x, int y) { return t.left < x && x < t.right && y > kTopBand; }
  static bool OnClose(const Tab& t, int x, int y);

  bool MouseMove(int x, int y);
  bool MouseLeave();
  bool ButtonDown(int x, int y);
  struct Click {
    int id = -1;
    bool close = false;
  };
  Click ButtonUp(int x, int y);

  const std::vector<Tab>& Tabs() const { return tabs; }
  const Tab* Active() const { return active < 0 ? nullptr : &tabs[static_cast<size_t>(active)]; }
  int RowEnd() const { return tabs.empty() ? kFirstLeft : tabs.back().right + 1; }

 private:
  int Find(int id) const;
  Measure measureFn;
  std::vector<Tab> tabs;
  int active = -1;
};

// The left pane's tab choice over its trees and the search view.
class ILeftPaneHost {
 public:
  virtual ~ILeftPaneHost() = default;
  virtual void SetViewMode(bool search) = 0;
  virtual void SetSearchMode(bool on) = 0;        // the container's search mode
  virtual void ShowSearchResults() = 0;
  virtual void ShowTree(int tree, bool show) = 0;  // tree 1 folders, 2 types, 3 dates
  virtual bool IsTreeDirty(int tree) = 0;
  virtual void RefreshCheckImages(int tree) = 0;
  virtual void ActivateTree(int tree) = 0;         // the active tree and its shown node
  virtual void OnSearchClosed() = 0;               // the browser host learns of it
  virtual bool StripAddTab(int id) = 0;            // false for a second tab of an id
  virtual bool StripRemoveTab(int id) = 0;
  virtual void StripSetActive(int id) = 0;
};

class CLeftPaneTabs {
 public:
  static constexpr int kSearchShown = -1;
  explicit CLeftPaneTabs(ILeftPaneHost* h) : host(h) {}
  void SelectTab(int id);
  bool ShowSearchTab(int id);
  bool CloseTab(int id);
  int ShownTree() const { return shown; }   // 0 none, 1..3, kSearchShown
  int CurrentTabId() const { return currentTab; }

 private:
  ILeftPaneHost* host;
  int shown = 0;
  int currentTab = -1;
};

// ---------------------------------------------------------------------------------------------
// Details list texts and header.
std::string FormatSize(uint64_t bytes);

class CHeaderSortState {
 public:
  static constexpr int kMinColumnWidth = 80;
  // A click on a column header: its sort state 0/2 → 1, 1 → 2; every other column loses its
  // mark. Returns whether the new order is ascending.
  bool Click(int column);
  void ClearSortMark() { column = -1; state = 0; }
  int SortColumn() const { return column; }
  int SortState(int col) const { return col == column ? state : 0; }
  // Divider drag: the width a drag to x gives a column starting at columnLeft.
  static int DragWidth(int columnLeft, int x) { return std::max(kMinColumnWidth, x - columnLeft); }

 private:
  int column = -1;
  int state = 0;
};

// Where a tree inserts a node among its siblings: kind 0 in order of text without case (before
// the first sibling that sorts after it), kind 1 at the front, any other kind at the end.
int TreeInsertIndex(int kind, const std::string& label, int siblings,
                    const std::function<std::string(int)>& siblingLabel);
// Text order without case (ASCII letters folded, other bytes unsigned).
int CompareNoCase(const std::string& a, const std::string& b);

// Geometry of a details row: the check box at column 0 + 15 (12 × 12, centred), the icon at + 16.
ViewRect RowCheckRect(const ViewRect& cell);

// ---------------------------------------------------------------------------------------------
// The icon cache: one entry per lower-cased extension (files) or folder path.
struct IconLookupResult {
  int index = 0;
  std::string typeText;
};
std::string IconKeyOfName(std::string_view name);
std::string IconKeyOfPath(const std::string& path);

}  // namespace FileSelCtrl
