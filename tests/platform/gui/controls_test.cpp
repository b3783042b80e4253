// The native controls and their notifications to the parent.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <set>

#include "platform/gui/Controls.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace {

using namespace nvk::gui;

// A parent that records its controls' notifications and answers the list's text requests.
class ParentWindow : public Window {
 public:
  struct Note {
    UINT code;
    UINT_PTR id;
    LPARAM oldData = 0;
    LPARAM newData = 0;
    int item = -1;
    int subItem = -1;
  };
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_NOTIFY) {
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      Note note{hdr->code, hdr->idFrom};
      if (hdr->code == TVN_SELCHANGED || hdr->code == TVN_DELETEITEM || hdr->code == TVN_ITEMEXPANDING) {
        auto* tv = reinterpret_cast<NMTREEVIEW*>(lParam);
        note.oldData = tv->itemOld.lParam;
        note.newData = tv->itemNew.lParam;
      }
      if (hdr->code == LVN_GETDISPINFO) {
        auto* info = reinterpret_cast<NMLVDISPINFO*>(lParam);
        asked.insert(info->item.iItem);
        std::snprintf(info->item.pszText, static_cast<size_t>(info->item.cchTextMax), "row %d col %d",
                      info->item.iItem, info->item.iSubItem);
        return 0;
      }
      if (hdr->code == NM_CLICK || hdr->code == LVN_COLUMNCLICK) {
        auto* lv = reinterpret_cast<NMLISTVIEW*>(lParam);
        note.item = lv->iItem;
        note.subItem = lv->iSubItem;
      }
      notes.push_back(note);
      return vetoExpand && hdr->code == TVN_ITEMEXPANDING ? 1 : 0;
    }
    if (message == WM_COMMAND || message == WM_VSCROLL) messages.push_back({message, wParam, lParam});
    if (message == WM_DRAWITEM) {
      auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
      if (dis->hDC) dis->hDC->FillRect(dis->rcItem, RGB(0, 128, 0));
      ++draws;
      return 1;
    }
    return Window::WndProc(message, wParam, lParam);
  }
  std::vector<Note> Notes(UINT code) const {
    std::vector<Note> out;
    for (const auto& n : notes) {
      if (n.code == code) out.push_back(n);
    }
    return out;
  }
  std::vector<Note> notes;
  std::vector<nvk::guitest::Recorded> messages;
  std::set<int> asked;
  bool vetoExpand = false;
  int draws = 0;
};

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::guitest::StartUi();
    parent.Create(nullptr, 0, 0, 400, 300, WS_POPUP | WS_VISIBLE);
  }
  void TearDown() override { parent.Destroy(); }
  ParentWindow parent;
};

TEST_F(ControlsTest, TreeNotifiesSelectionExpansionAndDeletionAndSortsByCallback) {
  TreeCtrl tree;
  ASSERT_NE(tree.CreateControl(parent.GetHwnd(), RECT{0, 0, 200, 200}, 1001), nullptr);
  QImage box(13, 13, QImage::Format_ARGB32);
  box.fill(Qt::blue);
  tree.SetStateImageList({box, box});
  HTREEITEM root = tree.InsertItem("Disk <b>0</b>", 0, 0, TVI_ROOT, 100, true);
  EXPECT_TRUE(tree.ItemHasChildIndicator(root)) << "the expander shows before any child exists";
  EXPECT_EQ(tree.GetChildItem(root), nullptr);
  HTREEITEM b = tree.InsertItem("b", 0, 0, root, 3);
  HTREEITEM a = tree.InsertItem("a", 0, 0, root, 1);
  HTREEITEM c = tree.InsertItem("c", 0, 0, root, 2);
  HTREEITEM grand = tree.InsertItem("g", 0, 0, c, 9);
  EXPECT_EQ(tree.GetItemText(root), "Disk <b>0</b>");
  EXPECT_TRUE(tree.SetItemStateImage(a, 2));
  EXPECT_EQ(tree.GetItemStateImage(a), 2);

  tree.SortChildrenCB(root, [](LPARAM x, LPARAM y) { return static_cast<int>(x - y); });
  std::vector<LPARAM> order;
  for (HTREEITEM i = tree.GetChildItem(root); i; i = tree.GetNextSiblingItem(i)) order.push_back(tree.GetItemData(i));
  EXPECT_EQ(order, (std::vector<LPARAM>{1, 2, 3}));
  EXPECT_EQ(tree.GetParentItem(grand), c);

  parent.vetoExpand = true;
  EXPECT_FALSE(tree.Expand(root, TVE_EXPAND));
  parent.vetoExpand = false;
  EXPECT_TRUE(tree.Expand(root, TVE_EXPAND));
  ASSERT_EQ(parent.Notes(TVN_ITEMEXPANDING).size(), 2u);
  EXPECT_EQ(parent.Notes(TVN_ITEMEXPANDING)[1].newData, 100);

  tree.SelectItem(a);
  tree.SelectItem(b);
  auto sel = parent.Notes(TVN_SELCHANGED);
  ASSERT_GE(sel.size(), 2u);
  EXPECT_EQ(sel.back().oldData, 1);
  EXPECT_EQ(sel.back().newData, 3);
  EXPECT_EQ(tree.GetSelectedItem(), b);

  parent.notes.clear();
  tree.DeleteItem(c);
  auto deleted = parent.Notes(TVN_DELETEITEM);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].oldData, 9) << "children first";
  EXPECT_EQ(deleted[1].oldData, 2);
  for (const auto& n : parent.notes) EXPECT_EQ(n.id, 1001u);
  tree.Destroy();
}

TEST_F(ControlsTest, AVirtualListAsksOnlyForTheRowsItShows) {
  VirtualListCtrl list;
  ASSERT_NE(list.CreateControl(parent.GetHwnd(), RECT{0, 0, 300, 200}, 1002), nullptr);
  list.InsertColumn(0, "Name", 120);
  list.InsertColumn(1, "Size", 80);
  list.SetItemCount(1000000);
  EXPECT_EQ(list.GetItemCount(), 1000000);
  QImage shot = nvk::gui::RenderWindow(list.GetHwnd());
  ASSERT_FALSE(shot.isNull());
  EXPECT_FALSE(parent.asked.empty());
  EXPECT_LT(parent.asked.size(), 100u) << "a million rows without items: only the visible ones are asked";
  EXPECT_LT(*parent.asked.rbegin(), 100);
  EXPECT_EQ(list.ReportView()->model()->data(list.ReportView()->model()->index(5, 1)).toString(),
            QStringLiteral("row 5 col 1"));

  // Hit test in client coordinates, through the header.
  QRect second = list.ReportView()->visualRect(list.ReportView()->model()->index(2, 0));
  QPoint inStack = list.ReportView()->viewport()->mapTo(list.GetWidget(), second.center());
  EXPECT_EQ(list.HitTest(POINT{inStack.x(), inStack.y()}), 2);
  EXPECT_EQ(list.HitTest(POINT{5, 3}), -1) << "the header is no row";

  QTest::mouseClick(list.ReportView()->viewport(), Qt::LeftButton, {}, second.center());
  auto clicks = parent.Notes(NM_CLICK);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].item, 2);
  emit list.ReportView()->header()->sectionClicked(1);
  auto columns = parent.Notes(LVN_COLUMNCLICK);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].subItem, 1);

  list.SetView(VirtualListCtrl::View::Icon);
  EXPECT_TRUE(list.IconView()->isVisibleTo(list.GetWidget()));
  list.Destroy();
}

TEST_F(ControlsTest, TabsScrollBarsAndButtonsReportTheUsersActionsOnly) {
  TabCtrl tabs;
  tabs.CreateControl(parent.GetHwnd(), RECT{0, 0, 300, 30}, 1003);
  tabs.InsertItem(0, "One & two");
  tabs.InsertItem(1, "Three");
  EXPECT_EQ(tabs.Bar()->tabText(0), QStringLiteral("One && two"));
  EXPECT_EQ(tabs.SetCurSel(1), 0);
  EXPECT_TRUE(parent.Notes(TCN_SELCHANGE).empty()) << "a programmatic change is not notified";
  QTest::mouseClick(tabs.Bar(), Qt::LeftButton, {}, tabs.Bar()->tabRect(0).center());
  EXPECT_EQ(parent.Notes(TCN_SELCHANGE).size(), 1u);
  EXPECT_EQ(tabs.GetCurSel(), 0);

  ScrollBarCtrl bar(true);
  bar.CreateControl(parent.GetHwnd(), RECT{380, 0, 396, 300}, 1004);
  bar.SetScrollInfo(0, 99, 10, 5);
  EXPECT_EQ(bar.GetScrollPos(), 5);
  EXPECT_TRUE(parent.messages.empty());
  bar.Bar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  ASSERT_EQ(parent.messages.size(), 1u);
  EXPECT_EQ(parent.messages[0].message, WM_VSCROLL);
  EXPECT_EQ(HIWORD(parent.messages[0].wParam), 6);
  parent.messages.clear();

  ButtonCtrl check(ButtonCtrl::Kind::Check);
  check.CreateControl(parent.GetHwnd(), RECT{0, 40, 120, 60}, 1005);
  check.SetText("Keep");
  QTest::mouseClick(check.Button(), Qt::LeftButton, {}, QPoint(8, 10));
  ASSERT_EQ(parent.messages.size(), 1u);
  EXPECT_EQ(parent.messages[0].message, WM_COMMAND);
  EXPECT_EQ(LOWORD(parent.messages[0].wParam), 1005);
  EXPECT_EQ(HIWORD(parent.messages[0].wParam), BN_CLICKED);
  EXPECT_EQ(check.GetCheck(), BST_CHECKED);

  OwnerDrawButton drawn;
  HWND d = drawn.CreateControl(parent.GetHwnd(), RECT{0, 70, 60, 90}, 1006);
  QImage look = nvk::gui::RenderWindow(d);
  EXPECT_GE(parent.draws, 1);
  EXPECT_EQ(nvk::guitest::PixelAt(look, 30, 10), 0x008000u);
  parent.messages.clear();
  QTest::mouseClick(drawn.GetWidget(), Qt::LeftButton, {}, QPoint(30, 10));
  ASSERT_EQ(parent.messages.size(), 1u);
  EXPECT_EQ(LOWORD(parent.messages[0].wParam), 1006);
}

TEST_F(ControlsTest, EditsTextViewsAndLabelsShowOutsideTextAsPlainText) {
  const std::string hostile = "<img src=\"/etc/passwd\"><b>name</b>";
  ReadOnlyEdit edit;
  edit.CreateControl(parent.GetHwnd(), RECT{0, 0, 200, 24}, 1007);
  edit.SetText(hostile);
  EXPECT_EQ(edit.GetText(), hostile);
  EXPECT_TRUE(edit.Edit()->isReadOnly());

  PlainTextView view;
  view.CreateControl(parent.GetHwnd(), RECT{0, 30, 200, 130}, 1008);
  view.SetRichText("{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0 First\\par <b>Second</b>}");
  EXPECT_EQ(view.GetText(), "First\n<b>Second</b>");
  view.SetText(hostile);
  EXPECT_EQ(view.GetText(), hostile);

  StaticCtrl label;
  label.CreateControl(parent.GetHwnd(), RECT{0, 140, 200, 160}, 1009);
  label.SetText(hostile);
  EXPECT_EQ(label.Label()->textFormat(), Qt::PlainText);
  EXPECT_EQ(label.Label()->text().toStdString(), hostile);
  label.SetText(std::string(10000, 'x'));
  EXPECT_LT(label.Label()->text().size(), 1000);
  QImage pic(10, 10, QImage::Format_RGB32);
  pic.fill(Qt::red);
  label.SetPicture(pic);
  EXPECT_FALSE(label.Label()->pixmap().isNull());
}

}  // namespace

namespace {

// A tree that answers its own expansions (a reflected notification) and vetoes them.
class SelfVetoingTree : public TreeCtrl {
 public:
  int seen = 0;

 protected:
  bool OnReflectedNotify(UINT code, NMHDR*, LRESULT* result) override {
    if (code != TVN_ITEMEXPANDING) return false;
    ++seen;
    *result = 1;
    return true;
  }
};

TEST_F(ControlsTest, TreeReflectsNotificationsAndKeepsButtonsOverlaysAndBackground) {
  SelfVetoingTree tree;
  ASSERT_NE(tree.CreateControl(parent.GetHwnd(), RECT{0, 0, 200, 200}, 1002), nullptr);
  QImage icon(16, 16, QImage::Format_ARGB32);
  icon.fill(Qt::green);
  QImage mark(6, 6, QImage::Format_ARGB32);
  mark.fill(Qt::red);
  tree.SetImageList({icon, icon});
  tree.SetOverlayImageList({mark});
  HTREEITEM item = tree.InsertItem("folder", 0, 1, TVI_ROOT, 5, true);
  EXPECT_FALSE(tree.Expand(item, TVE_EXPAND)) << "the tree vetoed its own expansion";
  EXPECT_EQ(tree.seen, 1);
  EXPECT_TRUE(parent.Notes(TVN_ITEMEXPANDING).empty()) << "a reflected notification stays with the control";
  EXPECT_TRUE(tree.ItemHasChildIndicator(item));
  EXPECT_TRUE(tree.SetItemHasChildren(item, false));
  EXPECT_FALSE(tree.ItemHasChildIndicator(item));
  EXPECT_TRUE(tree.SetItemOverlay(item, 1));
  EXPECT_EQ(tree.GetItemOverlay(item), 1);
  const QImage drawn = reinterpret_cast<QTreeWidgetItem*>(item)->icon(0).pixmap(16, 16).toImage();
  EXPECT_EQ(drawn.pixel(1, 14) & 0xFFFFFF, 0xFF0000u) << "the overlay sits in the lower left corner";
  EXPECT_EQ(drawn.pixel(14, 1) & 0xFFFFFF, 0x00FF00u);
  tree.SetBkColor(RGB(255, 255, 255));
  EXPECT_EQ(tree.Tree()->palette().color(QPalette::Base), QColor(255, 255, 255));
}

}  // namespace
