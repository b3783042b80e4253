/*
 * Turns mouse coordinates, client sizes and scroll values into rectangles, state flags and
 * requests for the browser's views. A caller feeds an event to a state object, then acts on the
 * answer: it repaints when told that something changed, and carries out the returned effects,
 * scroll request or tab click itself. State lives in the objects between calls, so press, move and
 * release must arrive in that order on the same object. The left pane's tab logic is the
 * exception: it drives its host directly through the interface. The functions at the end keep no
 * state and compute placement, text order and cache keys.
 */
#include "file_browser/ViewRules.h"

#include <cstdio>
#include <cstdlib>

namespace FileSelCtrl {

// ---------------------------------------------------------------------------------------------
// Container layout

bool CContainerLayout::Layout(bool byUser, int position) {
  // An empty client places nothing, so the rectangles and the left width from the last good layout
  // survive it.
  if (w <= 0 || h <= 0) return false;
  if (byUser) {
    // A drop that leaves either pane under its minimum is refused before left is written, so the
    // old position stays. In an 800 px client with a 1 px splitter and no preview, 743 is the last
    // accepted position: 800 - 743 - 1 - 1 = 55.
    if (position < kMinPane || w - position - splitterWidth - 1 < RightPaneMinWidth()) return false;
    left = position;
  } else if (left == 0) {
    // Only the first layout takes the default width; later automatic layouts keep what the user
    // chose.
    left = std::max(240, kMinPane);
  }
  if (search) {
    // In search mode the right pane covers the whole client and the left one shrinks to the tab
    // strip. The left width is untouched, ready for the return to two panes.
    rightRect = {0, 0, w, h - 1};
    leftRect = {0, 0, 500, stripHeight};
  } else {
    leftRect = {0, 0, left, h - 1};
    rightRect = {left + splitterWidth, 0, w, h - 1};
  }
  bottomRect = {0, h - 1, w, h};
  return true;
}

int CContainerLayout::ClampSplitter(int position) const {
  // The right pane's minimum is applied last and wins. In a client too narrow for both, the result
  // can fall below kMinPane, and Layout then refuses it.
  position = std::max(position, kMinPane);
  if (w - position - splitterWidth - 1 < RightPaneMinWidth())
    position = w - (RightPaneMinWidth() + splitterWidth + 1);
  return position;
}

bool CContainerLayout::EnsureRightPaneWidth() {
  if (w - left - splitterWidth >= 330) return false;
  // The extra pixel matches the one in Layout's own check. An 800 px client with a 1 px splitter
  // gets left = 468. The move goes through the user path, so it is refused, and false returned,
  // when the left pane would drop under its minimum.
  return Layout(true, w - 330 - splitterWidth - 1);
}

bool CContainerLayout::SetSearchMode(bool on) {
  if (on == search) return false;
  search = on;
  if (on) {
    rightRect = {0, 0, w, h - 1};
    leftRect = {0, 0, 500, stripHeight};
  } else {
    // The position is ignored on this path; the panes come back at the left width held since
    // before the search.
    Layout(false, 0);
  }
  return true;
}

CSplitterDrag::Effects CSplitterDrag::MouseMove(int coord) {
  Effects e;
  if (!dragging) {
    e.sizingCursor = true;
    // A first move over the bar captures the mouse and remembers where it was, so that moves off
    // the bar still arrive. Seven pixels from that anchor the capture is let go: from 100, a move
    // to 106 keeps it and 107 releases it. An anchor of -1 means none.
    if (anchor < 0) {
      anchor = coord;
      e.capture = true;
    } else if (std::abs(coord - anchor) >= 7) {
      anchor = -1;
      e.release = true;
      e.sizingCursor = false;
    }
    return e;
  }
  int pos = clampFn ? clampFn(coord) : coord;
  // The band is redrawn only when the clamped position differs, so moves beyond the limit cause no
  // repaint.
  if (pos != dragPos) {
    dragPos = pos;
    e.bandMoved = true;
  }
  e.sizingCursor = true;
  return e;
}

CSplitterDrag::Effects CSplitterDrag::ButtonDown(int coord) {
  Effects e;
  if (dragging) return e;
  dragging = true;
  // The band starts where the bar is, within the clamped range.
  dragPos = clampFn ? clampFn(coord) : coord;
  // Dropping the anchor makes the first move after the drag capture the mouse afresh.
  anchor = -1;
  e.sizingCursor = true;
  e.capture = true;
  e.bandMoved = true;
  return e;
}

CSplitterDrag::Effects CSplitterDrag::ButtonUp() {
  Effects e;
  if (!dragging) return e;
  dragging = false;
  // dragPos is kept, because the caller reads it through Position() for the layout that this
  // effect asks for.
  e.release = true;
  e.bandHidden = true;
  e.layout = true;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Skinned scroll bar

void CScrollBarState::SetLength(int length) {
  // A bar shorter than its two arrows has no track at all (never a negative one).
  track = std::max(0, length - 2 * cellSize);
  LayoutParts();
}

int CScrollBarState::MaxScrollPos() const {
  // Computed in 64 bits, since extreme limits would overflow an int. Range 0 to 99 with page 10
  // gives 90; page 0 would give 100 and is cut to 99; a page larger than the range gives the
  // minimum.
  int64_t top = int64_t(nMax) - nPage + 1;
  return static_cast<int>(std::max<int64_t>(nMin, std::min<int64_t>(top, nMax)));
}

bool CScrollBarState::LayoutParts() {
  bool changed = false;
  auto set = [&](Part& p, ViewRect r) {
    if (!(p.rect == r)) {
      p.rect = r;
      changed = true;
    }
  };
  set(parts[kFirstArrow], {0, 0, cellSize, cellSize});
  if (vert)
    set(parts[kSecondArrow], {0, track + cellSize, cellSize, track + 2 * cellSize});
  else
    set(parts[kSecondArrow], {track + cellSize, 0, track + 2 * cellSize, cellSize});
  // LayoutThumb stands first so that it runs even when an arrow has already changed; the other
  // order would skip it.
  return LayoutThumb() || changed;
}

bool CScrollBarState::LayoutThumb() {
  // During a drag the tracked position places the thumb instead of nPos; -1 means no tracking.
  int64_t pos = trackPos >= 0 ? trackPos : nPos;
  if (nMax == nMin) return false;
  ViewRect r;
  // An empty or inverted range, or a track with no room for the smallest thumb, has no thumb.
  if (nMax > nMin && track >= kMinThumb) {
    // With range 0 to 99, page 10 and track 200, the thumb is 10 * 200 / 100 = 20 long. At
    // position 45 its offset is (200 - 20) * 45 / 90 = 90, so with 9 px arrows it spans 99 to 119.
    // A page that covers the whole range leaves nothing to scroll, and the offset is 0.
    int64_t count = int64_t(nMax) - nMin + 1;
    int64_t page = std::max<int64_t>(0, nPage);
    int64_t len = page * track / count;
    len = std::clamp<int64_t>(len, kMinThumb, track);
    int64_t range = int64_t(nMax) - nMin - page + 1;
    int64_t offset = range > 0 ? (track - len) * (pos - nMin) / range : 0;
    offset = std::clamp<int64_t>(offset, 0, track - len);
    int a = cellSize + static_cast<int>(offset);
    int b = a + static_cast<int>(len);
    r = vert ? ViewRect{0, a, cellSize, b} : ViewRect{a, 0, b, cellSize};
  }
  if (parts[kThumb].rect == r) return false;
  parts[kThumb].rect = r;
  return true;
}

int CScrollBarState::HitTest(int x, int y) const {
  // The codes are listed in the order of the parts array, which the loop index relies on.
  static const int codes[3] = {kLineUp, kThumbTrack, kLineDown};
  for (int i = 0; i < 3; ++i)
    if (parts[i].rect.Contains(x, y)) return codes[i];
  // Whatever lies outside the three parts counts as a page area, split at the thumb's leading
  // edge.
  const ViewRect& t = parts[kThumb].rect;
  return (vert ? y < t.top : x < t.left) ? kPageUp : kPageDown;
}

bool CScrollBarState::ButtonDown(int x, int y, Request* req) {
  int code = HitTest(x, y);
  bool changed = false;
  for (Part& p : parts)
    if (p.rect.Contains(x, y)) {
      p.state = kPressed;
      changed = true;
    }
  if (req) *req = {};
  if (!changed) return false;  // the track between the parts does nothing
  // Pressing the thumb records the start of the drag and sends no request; positions follow from
  // MouseMove. Only the arrows fill a request here.
  if (code == kThumbTrack) {
    dragging = true;
    dragStartPos = nPos;
    dragStartCoord = vert ? y : x;
  } else if (req && (code == kLineUp || code == kLineDown)) {
    req->code = code;
  }
  return true;
}

bool CScrollBarState::DoubleClick(int x, int y, Request* req) {
  if (req) *req = {};
  // A second quick press on an arrow counts as another step, while one on the thumb starts no new
  // drag.
  if (HitTest(x, y) == kThumbTrack) return false;
  return ButtonDown(x, y, req);
}

bool CScrollBarState::MouseMove(int x, int y, Request* req) {
  if (req) *req = {};
  if (dragging) {
    const ViewRect& t = parts[kThumb].rect;
    int64_t len = vert ? t.Height() : t.Width();
    int64_t dist = int64_t(vert ? y : x) - dragStartCoord;
    int64_t span = int64_t(nMax) - nMin - nPage + 1;
    // The position is worked out from the drag's start rather than from the last move, so rounding
    // does not add up. With range 0 to 99, page 10, track 200 and a thumb of 20, moving 10 px
    // gives 90 * 10 / 180 = 5 positions. A thumb that fills the track would divide by zero, hence
    // the test.
    int64_t step = track == len ? 0 : span * dist / (track - len);
    int64_t pos = int64_t(dragStartPos) + step;
    pos = std::max<int64_t>(pos, nMin);
    pos = std::min<int64_t>(pos, MaxScrollPos());
    if (pos != trackPos) {
      trackPos = static_cast<int>(pos);
      if (req) *req = {kThumbTrack, trackPos};
    }
    // No part changes state here. The thumb's rectangle follows at the next setter call, which
    // lays it out from trackPos.
    return false;
  }
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    Part& p = parts[i];
    if (i == kThumb && p.state == kPressed) continue;
    int want = p.rect.Contains(x, y) ? kHover : kNormal;
    if (p.state != want) {
      p.state = want;
      changed = true;
    }
  }
  return changed;
}

bool CScrollBarState::ButtonUp(int x, int y) {
  bool changed = false;
  for (Part& p : parts)
    if (p.state == kPressed) {
      p.state = p.rect.Contains(x, y) ? kHover : kNormal;
      changed = true;
    }
  if (dragging) {
    dragging = false;
    // With tracking ended the thumb is laid out from nPos again, so it jumps back unless the host
    // has stored the dragged position with SetPos.
    trackPos = -1;
    changed = LayoutThumb() || changed;
  }
  return changed;
}

bool CScrollBarState::MouseLeave() {
  bool changed = false;
  // Pressed parts are left alone, so a drag goes on while the pointer is outside the bar.
  for (Part& p : parts)
    if (p.state == kHover) {
      p.state = kNormal;
      changed = true;
    }
  return changed;
}

int CScrollBarState::Step(int code, int trackPosition) const {
  int64_t pos = nPos;
  switch (code) {
    case kLineUp: pos -= 1; break;
    case kLineDown: pos += 1; break;
    case kPageUp: pos -= nPage; break;
    case kPageDown: pos += nPage; break;
    case kThumbTrack: pos = trackPosition; break;
    default: break;
  }
  // Both ends are enforced after the step: at position 85 of 0 to 99 with page 10, a page down
  // reaches 95 and is cut to 90.
  pos = std::min<int64_t>(pos, MaxScrollPos());
  pos = std::max<int64_t>(pos, nMin);
  return static_cast<int>(pos);
}

// ---------------------------------------------------------------------------------------------
// Tool tip and image button

ViewRect PlaceToolTip(int cursorX, int cursorY, int textWidth, int textHeight, const ViewRect& screen) {
  int w = textWidth + 10, h = textHeight + 4;
  int x = cursorX + 8, y = cursorY + 16;
  // Past the right edge the tip moves left by its own width. Past the bottom it flips above: text
  // 16 high makes h = 20, so with the cursor at y = 590 the top goes from 606 to 569 and the tip
  // ends at 589, one pixel above the cursor. When both happen, 8 more pixels put its right edge at
  // the cursor.
  if (x + w > screen.right) {
    x -= w;
    if (y + h > screen.bottom) {
      y -= h + 17;
      x -= 8;
    }
  } else if (y + h > screen.bottom) {
    y -= h + 17;
  }
  return {x, y, x + w, y + h};
}

bool CImageButtonState::Release(bool inside) {
  if (!pressed) return false;
  // Cleared before the other tests, so a release outside the button ends the press without a
  // command.
  pressed = false;
  if (!inside || !enabled) return false;
  // A click only ever sets the mark, as suits radio buttons; clearing it is left to SetChecked or
  // to disabling.
  if (checkable) checked = true;
  return true;
}

int CImageButtonState::ImageIndex() const {
  // The order matters: a button checked after it was disabled still shows the checked image.
  if (checked || pressed) return 2;
  if (!enabled) return 3;
  return hover ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Tab strip

int CTabStripState::Find(int id) const {
  for (size_t i = 0; i < tabs.size(); ++i)
    if (tabs[i].id == id) return static_cast<int>(i);
  return -1;
}

bool CTabStripState::AddTab(const std::string& caption, int id, bool closable) {
  // Ids stay unique, which lets Find stop at its first match.
  if (Find(id) >= 0) return false;
  int width = measureFn ? measureFn(caption) : 0;
  if (width < 0) return false;
  Tab t;
  t.caption = caption;
  t.id = id;
  t.closable = closable;
  // Tabs sit one pixel apart. A closable first tab with a 40 px caption runs from 6 to 6 + 40 + 20
  // + 15 = 81, and the next starts at 82.
  t.left = tabs.empty() ? kFirstLeft : tabs.back().right + 1;
  t.right = t.left + width + kPadding + (closable ? kCloseExtra : 0);
  tabs.push_back(std::move(t));
  return true;
}

bool CTabStripState::RemoveTab(int id) {
  int i = Find(id);
  if (i < 0) return false;
  int width = tabs[static_cast<size_t>(i)].right - tabs[static_cast<size_t>(i)].left;
  // active is an index, so it must follow the erase. Removing the active tab leaves none active
  // until another is chosen.
  if (active == i) active = -1;
  else if (active > i) --active;
  tabs.erase(tabs.begin() + i);
  for (size_t k = static_cast<size_t>(i); k < tabs.size(); ++k) {
    tabs[k].left -= width;
    tabs[k].right -= width;
  }
  return true;
}

bool CTabStripState::SetActiveTab(int id) {
  int i = Find(id);
  if (i < 0 || i == active) return false;
  tabs[static_cast<size_t>(i)].state = kSelected;
  if (active >= 0) tabs[static_cast<size_t>(active)].state = kNormal;
  active = i;
  return true;
}

void CTabStripState::SetTabTexts(const std::vector<std::string>& captions) {
  int prevRight = kFirstLeft - 1;
  // Surplus captions are ignored, and tabs beyond the list keep their text and place.
  for (size_t i = 0; i < tabs.size() && i < captions.size(); ++i) {
    Tab& t = tabs[i];
    t.caption = captions[i];
    int width = measureFn ? measureFn(t.caption) : -1;
    // Without a measurement the tab keeps its old edges, and the next one is laid out from its old
    // right edge.
    if (width >= 0) {
      t.left = prevRight + 1;
      t.right = t.left + width + kPadding + (t.closable ? kCloseExtra : 0);
    }
    prevRight = t.right;
  }
}

bool CTabStripState::OnClose(const Tab& t, int x, int y) {
  if (!t.closable || x < 0 || y < 0) return false;
  // The bounds are exclusive: for a tab whose right edge is 81, the close box takes x from 67 to
  // 75 and y from 16 to 24.
  return t.right - 15 < x && x < t.right - 5 && 15 < y && y < 25;
}

bool CTabStripState::MouseMove(int x, int y) {
  bool any = false;
  for (Tab& t : tabs) {
    bool changed = false;
    if (OnTab(t, x, y)) {
      if (!t.hover) { t.hover = true; changed = true; }
      bool onClose = OnClose(t, x, y);
      if (onClose != t.closeHover) { t.closeHover = onClose; changed = true; }
    } else if (t.hover) {
      t.hover = false;
      t.closeHover = false;
      changed = true;
    }
    any = any || changed;
  }
  return any;
}

bool CTabStripState::MouseLeave() {
  for (Tab& t : tabs)
    if (t.hover) {
      t.hover = false;
      t.closeHover = false;
      return true;
    }
  return false;
}

bool CTabStripState::ButtonDown(int x, int y) {
  bool any = false;
  for (size_t i = 0; i < tabs.size(); ++i) {
    Tab& t = tabs[i];
    // The hover flag comes from MouseMove, so a press with no move before it does nothing. The
    // selected tab is never marked pressed; ButtonUp handles its close box by its selected state.
    if (t.hover && t.state != kSelected && OnTab(t, x, y) && static_cast<int>(i) != active) {
      t.state = kPressed;
      any = true;
    }
  }
  return any;
}

CTabStripState::Click CTabStripState::ButtonUp(int x, int y) {
  Click c;
  for (size_t i = 0; i < tabs.size(); ++i) {
    Tab& t = tabs[i];
    if (!t.hover || t.state == kNormal) continue;
    // On the tab already selected only the close box counts; a click elsewhere on it returns id
    // -1.
    if (t.state == kSelected) {
      if (OnClose(t, x, y)) c = {t.id, true};
      continue;
    }
    if (!OnTab(t, x, y)) continue;
    c.id = t.id;
    if (OnClose(t, x, y)) {
      // The click is only reported: the tab stays in the strip until RemoveTab is called.
      c.close = true;
    } else {
      t.state = kSelected;
      if (active >= 0 && active != static_cast<int>(i)) tabs[static_cast<size_t>(active)].state = kNormal;
      active = static_cast<int>(i);
    }
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// Left pane tabs

void CLeftPaneTabs::SelectTab(int id) {
  int tree = (id >= 1 && id <= 3) ? id : 0;
  if (id == 4) {
    host->SetViewMode(true);
    host->SetSearchMode(true);
    if (shown > 0) host->ShowTree(shown, false);
    // currentTab is left at the last tree's id, which is how CloseTab knows where to return.
    shown = kSearchShown;
    host->ShowSearchResults();
    return;
  }
  if (tree == 0) {
    if (shown > 0) host->ShowTree(shown, false);
    return;
  }
  if (tree == shown) return;
  host->SetViewMode(false);
  // The check images are refreshed before the tree is shown, so outdated ones are not displayed.
  if (host->IsTreeDirty(tree)) host->RefreshCheckImages(tree);
  host->ShowTree(tree, true);
  if (shown == kSearchShown) host->SetSearchMode(false);
  host->ActivateTree(tree);
  if (shown > 0) host->ShowTree(shown, false);
  // Updated last, because the steps above still need the old value to leave search mode and to
  // hide the previous tree.
  shown = tree;
  currentTab = id;
}

bool CLeftPaneTabs::ShowSearchTab(int id) {
  if (id != 4) return false;
  // The result is ignored: if the search tab already exists, it is simply activated and its
  // results are shown again.
  host->StripAddTab(4);
  host->StripSetActive(4);
  SelectTab(4);
  return true;
}

bool CLeftPaneTabs::CloseTab(int id) {
  if (id != 4) return false;
  bool removed = host->StripRemoveTab(4);
  // The host is told even when the strip had no such tab; going back to the last tree happens only
  // after a real removal.
  host->OnSearchClosed();
  if (removed) {
    host->SetSearchMode(false);
    host->StripSetActive(currentTab);
    SelectTab(currentTab);
  }
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Details list

std::string FormatSize(uint64_t bytes) {
  // Read unsigned: a damaged size near 2^64 shows as a huge size, never a negative one.
  double d = static_cast<double>(bytes);
  char buf[64];
  // The limits are strict, so exactly 1048576 bytes reads "1024.00 KB". Nothing is shown in bytes:
  // 500 becomes "0.49 KB".
  if (d > 1073741824.0)
    std::snprintf(buf, sizeof buf, "%.2f GB", d / 1073741824.0);
  else if (d > 1048576.0)
    std::snprintf(buf, sizeof buf, "%.2f MB", d / 1048576.0);
  else
    std::snprintf(buf, sizeof buf, "%.2f KB", d / 1024.0);
  return buf;
}

bool CHeaderSortState::Click(int col) {
  if (col == column) {
    state = state == 1 ? 2 : 1;
  } else {
    column = col;
    state = 1;
  }
  return state == 1;
}

int CompareNoCase(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Folding to lower case puts characters such as '_' before the letters. When one text is the
    // beginning of the other, the shorter sorts first.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int TreeInsertIndex(int kind, const std::string& label, int siblings,
                    const std::function<std::string(int)>& siblingLabel) {
  if (kind == 1) return 0;
  if (kind != 0) return siblings;
  // Finds the right place only if the siblings are already in this order. An equal label goes
  // after the existing one: "Beta" among "alpha", "beta" and "Gamma" gets index 2.
  for (int i = 0; i < siblings; ++i)
    if (CompareNoCase(label, siblingLabel(i)) < 0) return i;
  return siblings;
}

ViewRect RowCheckRect(const ViewRect& cell) {
  ViewRect r{cell.left + 15, cell.top, cell.left + 27, cell.bottom};
  // In a cell 20 high the box starts 4 px down and ends at 16; a cell of 12 px or less gives the
  // box its own full height.
  if (cell.Height() > 12) {
    r.top = cell.top + (cell.Height() - 12) / 2;
    r.bottom = r.top + 12;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Icon keys

static std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string IconKeyOfName(std::string_view name) {
  // The folder part goes first so that a dot in it is not taken for an extension: "a.b/readme"
  // gives an empty key, "x.tar.GZ" gives "gz" and ".profile" gives "profile".
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return LowerAscii(std::string(base.substr(dot + 1)));
}

std::string IconKeyOfPath(const std::string& path) {
  // Trailing slashes are dropped so that "Docs/" and "docs" share one entry. A path of slashes
  // alone becomes "/", and an empty path stays empty.
  size_t end = path.find_last_not_of('/');
  std::string p = end == std::string::npos ? std::string(path.empty() ? "" : "/") : path.substr(0, end + 1);
  return LowerAscii(p);
}

}  // namespace FileSelCtrl
