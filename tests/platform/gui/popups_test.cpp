// Tooltips and menus show outside text as plain text; menus return the chosen id.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "platform/gui/Popups.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace {

using nvk::gui::MenuItem;

class PopupsTest : public ::testing::Test {
 protected:
  void SetUp() override { nvk::guitest::StartUi(); }
};

TEST_F(PopupsTest, TheTooltipShowsOutsideTextLiterallyNeverTakesFocusAndElidesLongNames) {
  nvk::gui::TrackingTip tip;
  tip.Show(100, 120, "<img src=\"/etc/passwd\"><b>bold</b>");
  EXPECT_TRUE(tip.IsVisible());
  EXPECT_EQ(tip.Label()->textFormat(), Qt::PlainText);
  EXPECT_EQ(tip.Label()->text(), QStringLiteral("<img src=\"/etc/passwd\"><b>bold</b>"));
  EXPECT_TRUE(tip.Label()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_EQ(tip.Label()->pos(), QPoint(100, 120));
  tip.Show(0, 0, std::string(10000, 'n'));
  EXPECT_LT(tip.Label()->text().size(), 1000);
  EXPECT_TRUE(tip.Label()->text().contains(QChar(0x2026)));
  tip.Hide();
  EXPECT_FALSE(tip.IsVisible());
}

// On the main menu's light ground the hovered entry stays readable even when the desktop's
// highlight is as light as the ground (its text white): the entry's text stands out of its
// background.
TEST_F(PopupsTest, AHoveredEntryOnALightGroundStaysReadable) {
  const QPalette before = QApplication::palette();
  QPalette light = before;
  light.setColor(QPalette::Highlight, QColor(0xF4, 0xF4, 0xF4));
  light.setColor(QPalette::HighlightedText, Qt::white);
  QApplication::setPalette(light);
  {
    QMenu menu;
    menu.addAction(nvk::gui::PlainMenuText("Language"));
    QMenu* sub = menu.addMenu(nvk::gui::PlainMenuText("More"));
    sub->addAction(nvk::gui::PlainMenuText("About"));
    nvk::gui::SetMenuGround(menu, RGB(0xF1, 0xF1, 0xF1));
    for (QMenu* m : {&menu, sub}) {
      SCOPED_TRACE(m == sub ? "submenu" : "menu");
      m->popup(QPoint(50, 50));
      QAction* entry = m->actions().front();
      m->setActiveAction(entry);
      QApplication::processEvents();
      const QImage shot = m->grab().toImage().convertToFormat(QImage::Format_RGB32);
      const QRect r = m->actionGeometry(entry).adjusted(2, 2, -2, -2);
      // The entry's background: its commonest colour; the text: the colour farthest from it.
      std::map<QRgb, int> counts;
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[shot.pixel(x, y)];
      ASSERT_FALSE(counts.empty());
      const QRgb ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
      int farthest = 0;
      for (const auto& [colour, n] : counts) farthest = std::max(farthest, std::abs(qGray(colour) - qGray(ground)));
      EXPECT_GE(farthest, 100) << "ground " << std::hex << ground;
      m->hide();
    }
  }
  QApplication::setPalette(before);
}

TEST_F(PopupsTest, MenusReturnTheChosenIdShowFlagsAndCloseOnEndMenu) {
  std::vector<MenuItem> items = {
      {10, "Open & recover", nvk::gui::MF_CHECKED, {}},
      {11, "<b>greyed</b>", nvk::gui::MF_GRAYED, {}},
      {0, "More", 0, {{20, "Inner", 0, {}}}},
  };
  QStringList seen;
  bool checked = false;
  bool greyedDisabled = false;
  // Chooses the first item by keyboard once the menu is up.
  QTimer::singleShot(50, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* a : menu->actions()) seen << a->text();
    checked = menu->actions()[0]->isChecked();
    greyedDisabled = !menu->actions()[1]->isEnabled();
    menu->setActiveAction(menu->actions()[0]);
    QTest::keyClick(menu, Qt::Key_Return);
  });
  EXPECT_EQ(nvk::gui::TrackPopupMenu(items, 50, 50, nullptr), 10u);
  EXPECT_EQ(seen.value(0), QStringLiteral("Open && recover"));
  EXPECT_EQ(seen.value(1), QStringLiteral("<b>greyed</b>"));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(greyedDisabled);

  QTimer::singleShot(50, [] { EXPECT_TRUE(EndMenu()); });
  EXPECT_EQ(nvk::gui::TrackPopupMenu(items, 50, 50, nullptr), 0u);
  EXPECT_FALSE(EndMenu());
}

TEST_F(PopupsTest, AnItemChosenInASubmenuIsReturnedByItsId) {
  std::vector<MenuItem> items = {
      {10, "First", 0, {}},
      {0, "More", 0, {{20, "Inner", 0, {}}, {21, "Deeper", 0, {{30, "Deepest", 0, {}}}}}},
  };
  QStringList path;
  // Opens "More" by keyboard, then "Deeper", and chooses "Deepest".
  std::function<void(int)> step = [&](int depth) {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QAction* target = menu->actions().value(depth == 2 ? 0 : 1);
    ASSERT_NE(target, nullptr);
    path << target->text();
    menu->setActiveAction(target);
    if (depth == 2) {
      QTest::keyClick(menu, Qt::Key_Return);
      return;
    }
    QTest::keyClick(menu, Qt::Key_Right);
    QTimer::singleShot(50, [&, depth] { step(depth + 1); });
  };
  QTimer::singleShot(50, [&] { step(0); });
  EXPECT_EQ(nvk::gui::TrackPopupMenu(items, 50, 50, nullptr), 30u);
  EXPECT_EQ(path, (QStringList{QStringLiteral("More"), QStringLiteral("Deeper"), QStringLiteral("Deepest")}));
}

// The share of a widget's pixels in one colour, as it paints now.
double ShareOfColour(QWidget* widget, QRgb colour) {
  const QImage image = widget->grab().toImage();
  int hits = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) hits += (image.pixel(x, y) & 0xFFFFFF) == colour ? 1 : 0;
  }
  return image.isNull() ? 0.0 : static_cast<double>(hits) / (image.width() * image.height());
}

TEST_F(PopupsTest, AMenuAndItsSubmenusTakeTheGroundColourAskedFor) {
  std::vector<MenuItem> items = {
      {10, "First entry", 0, {}},
      {11, "Second entry", 0, {}},
      {0, "More", 0, {{20, "Inner entry", 0, {}}, {21, "Other inner", 0, {}}}},
  };
  struct Row {
    std::optional<COLORREF> background;
    bool groundExpected;
  };
  // 0x00BBGGRR: a colour with three different channels shows a swapped order as a miss.
  const Row rows[] = {{0xF1F1F1u, true}, {0x3060C0u, true}, {std::nullopt, false}};
  for (const Row& row : rows) {
    const COLORREF c = row.background.value_or(0xF1F1F1u);
    const QRgb ground = (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
    double menuShare = -1, subShare = -1, itemRowGround = -1;
    // Measures the menu, opens the submenu by keyboard, measures it, and closes both.
    QTimer::singleShot(50, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(menu, nullptr);
      menuShare = ShareOfColour(menu, ground);
      // Beside an unselected entry's text, at the right end of its row.
      const QRect second = menu->actionGeometry(menu->actions()[1]);
      const QImage image = menu->grab().toImage();
      itemRowGround = (image.pixel(second.right() - 6, second.center().y()) & 0xFFFFFF) == ground ? 1 : 0;
      menu->setActiveAction(menu->actions()[2]);
      QTest::keyClick(menu, Qt::Key_Right);
      QTimer::singleShot(50, [&, menu] {
        auto* sub = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(sub, nullptr);
        EXPECT_NE(sub, menu);
        // Opened by keyboard its first entry is hovered, drawn in the hover's own colours: the
        // ground is measured with no entry hovered.
        sub->setActiveAction(nullptr);
        subShare = ShareOfColour(sub, ground);
        EXPECT_TRUE(EndMenu());
      });
    });
    EXPECT_EQ(nvk::gui::TrackPopupMenu(items, 50, 50, nullptr, row.background), 0u);
    if (row.groundExpected) {
      EXPECT_GT(menuShare, 0.6) << std::hex << c;
      EXPECT_GT(subShare, 0.6) << std::hex << c;
      EXPECT_EQ(itemRowGround, 1) << std::hex << c;
    } else {
      EXPECT_LT(menuShare, 0.2);
      EXPECT_LT(subShare, 0.2);
    }
  }
}

TEST_F(PopupsTest, AShownMenuReportsItsEntriesWhereAClickChoosesThem) {
  std::vector<MenuItem> items = {
      {10, "Checked", nvk::gui::MF_CHECKED, {}},
      {11, "Greyed", nvk::gui::MF_GRAYED, {}},
      {0, "", nvk::gui::MF_SEPARATOR, {}},
      {0, "More", 0, {{20, "Inner", 0, {}}, {21, "Other", 0, {}}}},
      {12, "Last", 0, {}},
  };
  struct Report {
    QRect frame;
    std::vector<nvk::gui::ShownMenuItem> items;
  };
  std::vector<Report> reports;
  nvk::gui::SetMenuShownObserver([&](int l, int t, int r, int b, const std::vector<nvk::gui::ShownMenuItem>& shown) {
    reports.push_back(Report{QRect(QPoint(l, t), QPoint(r - 1, b - 1)), shown});
  });
  auto centre = [](const nvk::gui::ShownMenuItem& i) { return QPoint((i.left + i.right) / 2, (i.top + i.bottom) / 2); };
  // Opens the submenu by keyboard, then clicks "Last" where the top menu's report put it.
  QTimer::singleShot(50, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    menu->setActiveAction(menu->actions()[3]);
    QTest::keyClick(menu, Qt::Key_Right);
    QTimer::singleShot(50, [&, menu] {
      ASSERT_EQ(reports.size(), 2u);
      ASSERT_EQ(reports[0].items.size(), 3u);
      const nvk::gui::ShownMenuItem last = reports[0].items[2];
      ASSERT_EQ(last.id, 12u);
      QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->mapFromGlobal(centre(last)));
    });
  });
  EXPECT_EQ(nvk::gui::TrackPopupMenu(items, 50, 50, nullptr), 12u);
  nvk::gui::SetMenuShownObserver(nullptr);
  ASSERT_EQ(reports.size(), 2u);
  const auto& top = reports[0].items;
  EXPECT_EQ(top[0].id, 10u);
  EXPECT_TRUE(top[0].checked && top[0].enabled);
  EXPECT_EQ(top[1].id, 11u);
  EXPECT_FALSE(top[1].enabled);
  // Entries lie inside the menu's frame, one below the other.
  for (const auto& report : reports) {
    for (const auto& i : report.items) EXPECT_TRUE(report.frame.contains(centre(i))) << i.id;
  }
  EXPECT_LT(top[0].bottom, top[2].top + 1);
  ASSERT_EQ(reports[1].items.size(), 2u);
  EXPECT_EQ(reports[1].items[0].id, 20u);
  EXPECT_GE(reports[1].items[0].left, reports[0].frame.right() - 10) << "the submenu opens beside its menu";
}

class FakeChooser : public nvk::gui::IFileChooser {
 public:
  std::optional<std::string> ChooseOpenFile(HWND, const std::string&, const std::string&, const std::string&) override { return "/tmp/in"; }
  std::optional<std::string> ChooseSaveFile(HWND, const std::string&, const std::string& suggested,
                                            const std::string&) override {
    return suggested + ".saved";
  }
  std::optional<std::string> ChooseFolder(HWND, const std::string&) override { return std::nullopt; }
};

TEST_F(PopupsTest, TheChoosersCanBeReplaced) {
  FakeChooser fake;
  nvk::gui::SetFileChooser(&fake);
  EXPECT_EQ(nvk::gui::FileChooser().ChooseSaveFile(nullptr, "Save", "/tmp/a", "*").value(), "/tmp/a.saved");
  EXPECT_FALSE(nvk::gui::FileChooser().ChooseFolder(nullptr, "Folder").has_value());
  nvk::gui::SetFileChooser(nullptr);
  EXPECT_NE(&nvk::gui::FileChooser(), &fake);
}

}  // namespace
