// Tooltips and menus show outside text as plain text; menus return the chosen id.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <functional>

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

class FakeChooser : public nvk::gui::IFileChooser {
 public:
  std::optional<std::string> ChooseOpenFile(HWND, const std::string&, const std::string&) override { return "/tmp/in"; }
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
