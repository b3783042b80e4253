// The browser views' arithmetic and state machines, without a display.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "file_browser/ViewRules.h"

using namespace FileSelCtrl;

namespace {

// ---------------------------------------------------------------------------------------------
// Container layout

TEST(ViewRulesContainer, LayoutTable) {
  CContainerLayout c;
  c.SetClient(1000, 640);
  ASSERT_TRUE(c.Layout(false, 0));
  EXPECT_EQ(c.leftRect, (ViewRect{0, 0, 240, 639}));
  EXPECT_EQ(c.rightRect, (ViewRect{241, 0, 1000, 639}));
  EXPECT_EQ(c.rightRect.Width(), 759);
  EXPECT_EQ(c.bottomRect, (ViewRect{0, 639, 1000, 640}));

  // A drag to 40 shows the bar at 55, and the drop there gives a 55-pixel left pane.
  EXPECT_EQ(c.ClampSplitter(40), 55);
  ASSERT_TRUE(c.Layout(true, c.ClampSplitter(40)));
  EXPECT_EQ(c.LeftWidth(), 55);
  // A direct drop below the minimum is ignored.
  EXPECT_FALSE(c.Layout(true, 54));
  EXPECT_EQ(c.LeftWidth(), 55);

  // A preview pane of 300 px makes the right pane's minimum 356: the bar stops at 642.
  c.previewWidth = 300;
  EXPECT_EQ(c.RightPaneMinWidth(), 356);
  EXPECT_EQ(c.ClampSplitter(900), 642);
  EXPECT_EQ(c.ClampSplitter(642), 642);
  EXPECT_TRUE(c.Layout(true, 642));
  EXPECT_EQ(c.LeftWidth(), 642);
  EXPECT_FALSE(c.Layout(true, 643));
  EXPECT_EQ(c.LeftWidth(), 642);

  // An empty client places nothing.
  CContainerLayout empty;
  empty.SetClient(0, 100);
  EXPECT_FALSE(empty.Layout(false, 0));
  EXPECT_EQ(empty.LeftWidth(), 0);
}

TEST(ViewRulesContainer, SearchModeAndRightPaneWidth) {
  CContainerLayout c;
  c.SetClient(1000, 640);
  c.Layout(false, 0);
  c.Layout(true, 300);
  ASSERT_TRUE(c.SetSearchMode(true));
  EXPECT_FALSE(c.SetSearchMode(true));
  EXPECT_EQ(c.leftRect, (ViewRect{0, 0, 500, 32}));
  EXPECT_EQ(c.rightRect, (ViewRect{0, 0, 1000, 639}));
  // A resize while searching keeps the search form.
  c.SetClient(1200, 700);
  c.Layout(false, 0);
  EXPECT_EQ(c.rightRect, (ViewRect{0, 0, 1200, 699}));
  ASSERT_TRUE(c.SetSearchMode(false));
  EXPECT_EQ(c.leftRect, (ViewRect{0, 0, 300, 699}));
  EXPECT_EQ(c.rightRect, (ViewRect{301, 0, 1200, 699}));

  // Before the preview shows, the right pane is widened to 330 px.
  CContainerLayout d;
  d.SetClient(1000, 640);
  d.Layout(false, 0);
  d.Layout(true, 800);
  EXPECT_TRUE(d.EnsureRightPaneWidth());
  EXPECT_EQ(d.LeftWidth(), 1000 - 330 - 1 - 1);
  EXPECT_GE(d.rightRect.Width(), 330);
  EXPECT_FALSE(d.EnsureRightPaneWidth());
}

TEST(ViewRulesContainer, RepaintRequestsGather) {
  CRepaintDebounce r;
  int paints = 0;
  // Requests at 0, 40 and 80 ms: one repaint at 180 ms.
  for (int64_t t = 0; t <= 400; t += 10) {
    if (t == 0 || t == 40 || t == 80) r.Request(t);
    if (r.Poll(t)) {
      ++paints;
      EXPECT_EQ(t, 180);
    }
  }
  EXPECT_EQ(paints, 1);
}

TEST(ViewRulesContainer, SplitterDrag) {
  CContainerLayout c;
  c.SetClient(1000, 640);
  c.Layout(false, 0);
  CSplitterDrag d([&](int p) { return c.ClampSplitter(p); });
  // Hovering the bar sets the cursor and captures; leaving by 7 px lets go.
  auto e = d.MouseMove(240);
  EXPECT_TRUE(e.sizingCursor);
  EXPECT_TRUE(e.capture);
  e = d.MouseMove(246);
  EXPECT_TRUE(e.sizingCursor);
  EXPECT_FALSE(e.release);
  e = d.MouseMove(247);
  EXPECT_TRUE(e.release);
  // A drag to 40 shows the band at 55 and drops there.
  d.ButtonDown(240);
  e = d.MouseMove(40);
  EXPECT_TRUE(e.bandMoved);
  EXPECT_EQ(d.Position(), 55);
  e = d.MouseMove(30);
  EXPECT_FALSE(e.bandMoved);
  e = d.ButtonUp();
  EXPECT_TRUE(e.layout && e.bandHidden && e.release);
  EXPECT_TRUE(c.Layout(true, d.Position()));
  EXPECT_EQ(c.LeftWidth(), 55);
}

// ---------------------------------------------------------------------------------------------
// Skinned scroll bar

struct ThumbCase {
  const char* what;
  int length, cell, min, max, page, pos;
  ViewRect thumb;  // empty: no thumb
};

TEST(ViewRulesScrollBar, ThumbTable) {
  const ThumbCase cases[] = {
      // The worked example: range 0-99, page 10, track 200: 20 px long, offset 90 at 45.
      {"example", 218, 9, 0, 99, 10, 45, {0, 99, 9, 119}},
      {"top", 218, 9, 0, 99, 10, 0, {0, 9, 9, 29}},
      {"bottom", 218, 9, 0, 99, 10, 90, {0, 189, 9, 209}},
      {"beyond the end is held at the track's end", 218, 9, 0, 99, 10, 99, {0, 189, 9, 209}},
      {"a tiny page gives 6 px", 218, 9, 0, 99999, 1, 0, {0, 9, 9, 15}},
      {"page over the whole range fills the track", 218, 9, 0, 9, 50, 0, {0, 9, 9, 209}},
      {"position before the minimum stays at the top", 218, 9, 10, 109, 10, 0, {0, 9, 9, 29}},
      // Mended: a bar shorter than two cells has no track and no thumb (was a huge one).
      {"shorter than two cells", 10, 9, 0, 99, 10, 0, {}},
      {"track below the smallest thumb", 23, 9, 0, 99, 10, 0, {}},
      // Mended: an empty or inverted range has no thumb (was a division by zero).
      {"maximum one below minimum", 218, 9, 5, 4, 10, 0, {}},
      {"inverted range", 218, 9, 100, 0, 10, 0, {}},
      // More than 65,535 rows: the full position, no 16-bit wrap.
      {"huge range", 218, 9, 0, 999999, 100000, 450000, {0, 99, 9, 119}},
      {"extreme integers", 218, 9, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
       std::numeric_limits<int>::max(), 0, {0, 109, 9, 208}},
  };
  for (const ThumbCase& k : cases) {
    SCOPED_TRACE(k.what);
    CScrollBarState v(true, k.cell);
    v.SetLength(k.length);
    v.SetInfo(k.min, k.max, k.page, k.pos);
    EXPECT_EQ(v.GetPart(CScrollBarState::kThumb).rect, k.thumb);
    EXPECT_GE(v.TrackLength(), 0);
    // The horizontal bar mirrors it.
    CScrollBarState h(false, k.cell);
    h.SetLength(k.length);
    h.SetInfo(k.min, k.max, k.page, k.pos);
    ViewRect t = k.thumb;
    EXPECT_EQ(h.GetPart(CScrollBarState::kThumb).rect, (ViewRect{t.top, t.left, t.bottom, t.right}));
  }
  // Maximum equal to the minimum leaves the thumb as it was.
  CScrollBarState s(true, 9);
  s.SetLength(218);
  s.SetInfo(0, 99, 10, 45);
  s.SetInfo(3, 3, 10, 0);
  EXPECT_EQ(s.GetPart(CScrollBarState::kThumb).rect, (ViewRect{0, 99, 9, 119}));
}

TEST(ViewRulesScrollBar, MouseRules) {
  CScrollBarState s(true, 9);
  s.SetLength(218);
  s.SetInfo(0, 99, 10, 45);  // thumb 99-119, arrows 0-9 and 209-218
  CScrollBarState::Request req;

  // A press on the track between the thumb and an arrow does nothing.
  EXPECT_EQ(s.HitTest(4, 50), CScrollBarState::kPageUp);
  EXPECT_EQ(s.HitTest(4, 150), CScrollBarState::kPageDown);
  EXPECT_FALSE(s.ButtonDown(4, 50, &req));
  EXPECT_EQ(req.code, CScrollBarState::kNone);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(s.GetPart(k).state, CScrollBarState::kNormal);

  // Arrow presses step; a double-click on an arrow acts as a second press.
  EXPECT_TRUE(s.ButtonDown(4, 4, &req));
  EXPECT_EQ(req.code, CScrollBarState::kLineUp);
  s.ButtonUp(4, 4);
  EXPECT_EQ(s.GetPart(CScrollBarState::kFirstArrow).state, CScrollBarState::kHover);
  EXPECT_TRUE(s.DoubleClick(4, 212, &req));
  EXPECT_EQ(req.code, CScrollBarState::kLineDown);
  s.ButtonUp(100, 100);
  EXPECT_EQ(s.GetPart(CScrollBarState::kSecondArrow).state, CScrollBarState::kNormal);

  // A double-click on the thumb does nothing.
  EXPECT_FALSE(s.DoubleClick(4, 105, &req));
  EXPECT_FALSE(s.Dragging());

  // A drag: the track position follows, clamped at maximum − page + 1; the arrows keep their
  // images while the pointer crosses them.
  EXPECT_TRUE(s.ButtonDown(4, 105, &req));
  EXPECT_TRUE(s.Dragging());
  s.MouseMove(4, 105 + 18, &req);  // 18 px of 180 → 9 positions
  EXPECT_EQ(req.code, CScrollBarState::kThumbTrack);
  EXPECT_EQ(req.position, 54);
  EXPECT_EQ(s.TrackPos(), 54);
  s.MouseMove(4, 214, &req);
  EXPECT_EQ(s.GetPart(CScrollBarState::kSecondArrow).state, CScrollBarState::kNormal);
  EXPECT_EQ(req.position, 90);
  s.MouseMove(4, 2000, &req);
  EXPECT_EQ(s.TrackPos(), 90);
  s.MouseMove(4, 2100, &req);
  EXPECT_EQ(req.code, CScrollBarState::kNone);  // unchanged: no second notification
  s.MouseMove(4, -2000, &req);
  EXPECT_EQ(req.position, 0);
  s.ButtonUp(4, -2000);
  EXPECT_FALSE(s.Dragging());
  EXPECT_EQ(s.TrackPos(), -1);

  // Hover and leave.
  s.MouseLeave();
  EXPECT_TRUE(s.MouseMove(4, 4, &req));
  EXPECT_EQ(s.GetPart(CScrollBarState::kFirstArrow).state, CScrollBarState::kHover);
  EXPECT_TRUE(s.MouseLeave());
  EXPECT_EQ(s.GetPart(CScrollBarState::kFirstArrow).state, CScrollBarState::kNormal);
}

TEST(ViewRulesScrollBar, DragInAHugeTreeKeepsTheFullPosition) {
  CScrollBarState s(true, 9);
  s.SetLength(218);
  s.SetInfo(0, 199999, 20, 0);
  CScrollBarState::Request req;
  const ViewRect t = s.GetPart(CScrollBarState::kThumb).rect;
  ASSERT_TRUE(s.ButtonDown(4, t.top + 1, &req));
  s.MouseMove(4, t.top + 1 + 100, &req);
  EXPECT_EQ(req.code, CScrollBarState::kThumbTrack);
  EXPECT_GT(req.position, 65535);
  EXPECT_EQ(s.Step(CScrollBarState::kThumbTrack, req.position), req.position);
  // Steps never pass maximum − page + 1 nor the minimum.
  s.ButtonUp(4, 0);
  s.SetPos(199980);
  EXPECT_EQ(s.Step(CScrollBarState::kLineDown, 0), 199980);
  EXPECT_EQ(s.Step(CScrollBarState::kPageUp, 0), 199960);
  s.SetPos(0);
  EXPECT_EQ(s.Step(CScrollBarState::kLineUp, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// Tool tip and image button

TEST(ViewRulesToolTip, PlacementTable) {
  const ViewRect screen{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    int x, y, tw, th;
    ViewRect want;
  } cases[] = {
      {"room right and below", 100, 100, 50, 12, {108, 116, 168, 132}},
      // 60 × 16 px: past the right edge it moves left by its width.
      {"5 px from the right edge goes left", 1915, 100, 50, 12, {1863, 116, 1923, 132}},
      // Past the bottom it moves up by its height + 17.
      {"bottom edge goes up", 100, 1070, 50, 12, {108, 1053, 168, 1069}},
      // Both: up, and left by 8 more.
      {"both edges", 1915, 1070, 50, 12, {1855, 1053, 1915, 1069}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PlaceToolTip(c.x, c.y, c.tw, c.th, screen), c.want);
  }
  // A second screen to the right: its own edges count.
  ViewRect second{1920, 0, 3840, 1080};
  EXPECT_EQ(PlaceToolTip(3835, 10, 50, 12, second).right, 3835 + 8);
}

TEST(ViewRulesToolTip, HoverTiming) {
  CTipHover h;
  h.Move(3, 0);
  EXPECT_FALSE(h.Poll(599));
  EXPECT_TRUE(h.Poll(600));
  EXPECT_FALSE(h.Poll(700));
  EXPECT_TRUE(h.Move(4, 800));   // leaving the item hides the tip
  EXPECT_TRUE(h.Poll(1400));
  EXPECT_TRUE(h.Cancel());        // a press hides it
  EXPECT_FALSE(h.Poll(5000));     // and it does not come back on the same item
  h.Move(5, 5000);
  EXPECT_TRUE(h.Poll(5600));
}

TEST(ViewRulesImageButton, States) {
  CImageButtonState push(false), radio(true);
  for (CImageButtonState* b : {&push, &radio}) {
    EXPECT_EQ(b->ImageIndex(), 0);
    b->Hover(true);
    EXPECT_EQ(b->ImageIndex(), 1);
    b->Press();
    EXPECT_EQ(b->ImageIndex(), 2);
    EXPECT_TRUE(b->Release(true));
  }
  EXPECT_FALSE(push.Checked());
  EXPECT_EQ(push.ImageIndex(), 1);
  EXPECT_TRUE(radio.Checked());
  EXPECT_EQ(radio.ImageIndex(), 2);
  // A release outside gives no command.
  push.Press();
  EXPECT_FALSE(push.Release(false));
  // Disabling unchecks.
  radio.SetEnabled(false);
  EXPECT_FALSE(radio.Checked());
  EXPECT_EQ(radio.ImageIndex(), 3);
  radio.Press();
  EXPECT_FALSE(radio.Release(true));
}

// ---------------------------------------------------------------------------------------------
// Tab strip and tab choice

int PinnedTextWidth(const std::string& s) { return static_cast<int>(s.size()) * 7; }

TEST(ViewRulesTabStrip, GeometryAndHits) {
  CTabStripState s(PinnedTextWidth);
  ASSERT_TRUE(s.AddTab("Path", 1, false));
  ASSERT_TRUE(s.AddTab("Type", 2, false));
  ASSERT_TRUE(s.AddTab("Time", 3, false));
  EXPECT_FALSE(s.AddTab("Again", 2, false));
  ASSERT_TRUE(s.AddTab("Search", 4, true));
  const auto& t = s.Tabs();
  EXPECT_EQ(t[0].left, 6);
  EXPECT_EQ(t[0].right, 6 + 28 + 20);
  EXPECT_EQ(t[1].left, t[0].right + 1);
  EXPECT_EQ(t[3].right - t[3].left, 42 + 35);
  // Hits: strictly inside, below the 11-pixel band; close mark (unsigned compare).
  EXPECT_FALSE(CTabStripState::OnTab(t[0], 6, 20));
  EXPECT_TRUE(CTabStripState::OnTab(t[0], 7, 12));
  EXPECT_FALSE(CTabStripState::OnTab(t[0], 7, 11));
  EXPECT_TRUE(CTabStripState::OnClose(t[3], t[3].right - 10, 20));
  EXPECT_FALSE(CTabStripState::OnClose(t[3], t[3].right - 5, 20));
  EXPECT_FALSE(CTabStripState::OnClose(t[2], t[2].right - 10, 20));
  // Longer texts: laid out again from 6.
  s.SetTabTexts({"Pfad", "Dateityp", "Zeit", "Suche"});
  EXPECT_EQ(t[0].left, 6);
  EXPECT_EQ(t[1].right - t[1].left, 56 + 20);
  EXPECT_EQ(t[2].left, t[1].right + 1);
  EXPECT_EQ(t[3].left, t[2].right + 1);
  // Removing shifts the later tabs left by the removed width.
  int w1 = t[1].right - t[1].left, left2 = t[2].left;
  ASSERT_TRUE(s.RemoveTab(2));
  EXPECT_EQ(s.Tabs()[1].left, left2 - w1);
  EXPECT_FALSE(s.RemoveTab(2));
  // No measurement: no tab.
  CTabStripState none([](const std::string&) { return -1; });
  EXPECT_FALSE(none.AddTab("Path", 1, false));
}

TEST(ViewRulesTabStrip, PressAndRelease) {
  CTabStripState s(PinnedTextWidth);
  s.AddTab("Path", 1, false);
  s.AddTab("Type", 2, false);
  s.AddTab("Search", 4, true);
  ASSERT_TRUE(s.SetActiveTab(1));
  EXPECT_FALSE(s.SetActiveTab(1));
  const auto& t = s.Tabs();
  int yMid = 20;
  int xType = (t[1].left + t[1].right) / 2;
  // Down on the selected tab changes nothing; up on it away from a close mark neither.
  int xPath = (t[0].left + t[0].right) / 2;
  s.MouseMove(xPath, yMid);
  EXPECT_FALSE(s.ButtonDown(xPath, yMid));
  EXPECT_EQ(s.ButtonUp(xPath, yMid).id, -1);
  // Down on a tab, up outside it: nothing selected.
  s.MouseMove(xType, yMid);
  EXPECT_TRUE(s.ButtonDown(xType, yMid));
  EXPECT_EQ(t[1].state, CTabStripState::kPressed);
  EXPECT_EQ(s.ButtonUp(xType, 5).id, -1);
  EXPECT_EQ(s.Active()->id, 1);
  // Down and up on it: selected, the old one normal.
  s.MouseMove(xType, yMid);
  s.ButtonDown(xType, yMid);
  auto c = s.ButtonUp(xType, yMid);
  EXPECT_EQ(c.id, 2);
  EXPECT_FALSE(c.close);
  EXPECT_EQ(s.Active()->id, 2);
  EXPECT_EQ(t[0].state, CTabStripState::kNormal);
  // The close mark of the unselected search tab closes it without selecting it.
  int xc = t[2].right - 9, yc = 20;
  s.MouseMove(xc, yc);
  EXPECT_TRUE(t[2].closeHover);
  s.ButtonDown(xc, yc);
  c = s.ButtonUp(xc, yc);
  EXPECT_EQ(c.id, 4);
  EXPECT_TRUE(c.close);
  EXPECT_EQ(s.Active()->id, 2);
  // The close mark of the selected search tab closes it too.
  s.SetActiveTab(4);
  s.MouseMove(xc, yc);
  c = s.ButtonUp(xc, yc);
  EXPECT_EQ(c.id, 4);
  EXPECT_TRUE(c.close);
  // Leaving clears the first hovered tab.
  EXPECT_TRUE(s.MouseLeave());
  EXPECT_FALSE(t[2].hover);
  EXPECT_FALSE(s.MouseLeave());
}

class RecordingLeftHost : public ILeftPaneHost {
 public:
  std::vector<std::string> log;
  std::set<int> stripTabs{1, 2, 3};
  bool dirty[4] = {};
  bool searchMode = false;
  void SetViewMode(bool search) override { log.push_back(search ? "view:search" : "view:normal"); }
  void SetSearchMode(bool on) override {
    if (on != searchMode) log.push_back(on ? "container:search" : "container:normal");
    searchMode = on;
  }
  void ShowSearchResults() override { log.push_back("results"); }
  void ShowTree(int tree, bool show) override {
    log.push_back((show ? "show:" : "hide:") + std::to_string(tree));
  }
  bool IsTreeDirty(int tree) override { return dirty[tree]; }
  void RefreshCheckImages(int tree) override {
    dirty[tree] = false;
    log.push_back("refresh:" + std::to_string(tree));
  }
  void ActivateTree(int tree) override { log.push_back("active:" + std::to_string(tree)); }
  void OnSearchClosed() override { log.push_back("host:closed"); }
  bool StripAddTab(int id) override { return stripTabs.insert(id).second; }
  bool StripRemoveTab(int id) override { return stripTabs.erase(id) > 0; }
  void StripSetActive(int id) override { log.push_back("strip:" + std::to_string(id)); }
};

TEST(ViewRulesLeftPane, SelectTabTable) {
  RecordingLeftHost h;
  CLeftPaneTabs p(&h);
  p.SelectTab(1);
  EXPECT_EQ(h.log, (std::vector<std::string>{"view:normal", "show:1", "active:1"}));
  h.log.clear();
  // A dirty tree is refreshed before it shows.
  h.dirty[2] = true;
  p.SelectTab(2);
  EXPECT_EQ(h.log, (std::vector<std::string>{"view:normal", "refresh:2", "show:2", "active:2", "hide:1"}));
  h.log.clear();
  p.SelectTab(2);
  EXPECT_TRUE(h.log.empty());
  // Search twice gives one tab.
  EXPECT_TRUE(p.ShowSearchTab(4));
  EXPECT_TRUE(p.ShowSearchTab(4));
  EXPECT_EQ(h.stripTabs.size(), 4u);
  EXPECT_EQ(p.ShownTree(), CLeftPaneTabs::kSearchShown);
  EXPECT_TRUE(h.searchMode);
  EXPECT_FALSE(p.ShowSearchTab(3));
  // Closing returns to the previous tree tab (Type, not Path) and tells the host.
  h.log.clear();
  EXPECT_TRUE(p.CloseTab(4));
  EXPECT_EQ(h.log, (std::vector<std::string>{"host:closed", "container:normal", "strip:2", "view:normal",
                                             "show:2", "active:2"}));
  EXPECT_EQ(p.ShownTree(), 2);
  EXPECT_FALSE(h.searchMode);
  // A second close removes nothing but still tells the host.
  h.log.clear();
  EXPECT_FALSE(p.CloseTab(4));
  EXPECT_EQ(h.log, (std::vector<std::string>{"host:closed"}));
  EXPECT_FALSE(p.CloseTab(1));
  // A tree tab while searching: back to the normal view, the Search tab stays.
  p.ShowSearchTab(4);
  h.log.clear();
  p.SelectTab(3);
  EXPECT_EQ(h.log, (std::vector<std::string>{"view:normal", "show:3", "container:normal", "active:3"}));
  EXPECT_TRUE(h.stripTabs.count(4));
  EXPECT_EQ(p.CurrentTabId(), 3);
  // An unknown id only hides the shown tree.
  h.log.clear();
  p.SelectTab(9);
  EXPECT_EQ(h.log, (std::vector<std::string>{"hide:3"}));
}

// ---------------------------------------------------------------------------------------------
// Details list, header, tree order, icon keys

TEST(ViewRulesList, FormatSizeTable) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00 KB"},
      {500, "0.49 KB"},
      {1048576, "1024.00 KB"},
      {1048577, "1.00 MB"},
      {1073741824, "1024.00 MB"},
      {1073741825, "1.00 GB"},
      // Mended: a damaged size at or above 2^63 shows as a huge size, not a negative one.
      {0x8000000000000000ull, "8589934592.00 GB"},
      {~0ull, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatSize(bytes), text) << bytes;
}

TEST(ViewRulesList, HeaderSortAndDivider) {
  CHeaderSortState h;
  EXPECT_TRUE(h.Click(0));
  EXPECT_EQ(h.SortState(0), 1);
  EXPECT_FALSE(h.Click(0));
  EXPECT_EQ(h.SortState(0), 2);
  EXPECT_TRUE(h.Click(3));
  EXPECT_EQ(h.SortState(0), 0);
  EXPECT_EQ(h.SortState(3), 1);
  h.ClearSortMark();
  EXPECT_EQ(h.SortColumn(), -1);
  EXPECT_TRUE(h.Click(3));  // after a cleared mark a click sorts ascending again
  EXPECT_EQ(CHeaderSortState::DragWidth(100, 150), 80);
  EXPECT_EQ(CHeaderSortState::DragWidth(100, 300), 200);
  // Row check box: column 0 + 15, 12 × 12 centred in a 32-pixel row.
  EXPECT_EQ(RowCheckRect({0, 64, 200, 96}), (ViewRect{15, 74, 27, 86}));
}

TEST(ViewRulesTree, InsertPositions) {
  std::vector<std::string> sib{"alpha", "Beta", "delta"};
  auto at = [&](int i) { return sib[static_cast<size_t>(i)]; };
  EXPECT_EQ(TreeInsertIndex(0, "charlie", 3, at), 2);
  EXPECT_EQ(TreeInsertIndex(0, "BETA", 3, at), 2);
  EXPECT_EQ(TreeInsertIndex(0, "Aaron", 3, at), 0);
  EXPECT_EQ(TreeInsertIndex(0, "zulu", 3, at), 3);
  EXPECT_EQ(TreeInsertIndex(1, "zulu", 3, at), 0);
  EXPECT_EQ(TreeInsertIndex(2, "a", 3, at), 3);
  EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
  EXPECT_EQ(CompareNoCase("ÄBC", "ÄBC"), 0);
}

TEST(ViewRulesIcons, KeyTable) {
  const std::pair<const char*, const char*> names[] = {
      {"IMG.JPG", "jpg"}, {"photo.jpg", "jpg"}, {"a.tar.gz", "gz"}, {"x", ""}, {"x.", ""},
      {".bashrc", "bashrc"}, {"dir.d/file", ""}, {"", ""},
  };
  for (const auto& [name, key] : names) EXPECT_EQ(IconKeyOfName(name), key) << name;
  EXPECT_EQ(IconKeyOfPath("/mnt/Data/"), IconKeyOfPath("/mnt/Data"));
  EXPECT_EQ(IconKeyOfPath("/mnt/data//"), "/mnt/data");
  EXPECT_EQ(IconKeyOfPath("/"), "/");
}

}  // namespace
