// With the test output set, a message box lists its buttons as it shows, and the main menu its
// entries, where a click on them lands: the end-to-end checks answer boxes and choose entries
// from these maps.
#include <QCursor>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/TestOutputGui.h"
#include "platform/gui/Popups.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/TempDir.h"

namespace {

using nvk::apptest::AppFixture;
using nvk::guitest::PumpFor;

// One "item" line of a map file. The corners are global screen coordinates: the tests compare them
// with mapToGlobal and with the cursor position.
struct BoxMapItem {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool visible = false;
};

// The items of the newest map of that window in the folder; the file's name in *file.
std::map<int, BoxMapItem> NewestBoxMap(const std::string& folder, const std::string& window, std::string* file) {
  std::string best;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    // A match needs at least one character before the suffix, and the 11 is "-items-" (7) plus
    // ".txt" (4). For "PopupMenu" the last 20 characters must be "-items-PopupMenu.txt". The size
    // test comes first so that the unsigned subtraction cannot wrap. Directory order is
    // unspecified, so the newest is the greatest name, which holds only while the names sort in
    // the order they were written.
    const std::string name = e.path().filename().string();
    if (name.size() > window.size() + 11 && name.compare(name.size() - window.size() - 11, std::string::npos,
                                                          "-items-" + window + ".txt") == 0 && name > best) {
      best = name;
    }
  }
  std::map<int, BoxMapItem> items;
  // Set before the early return, so a caller sees an empty name when no map matched.
  if (file) *file = best;
  if (best.empty()) return items;
  std::ifstream in(folder + "/" + best);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, visible;
    int id = 0;
    BoxMapItem item;
    f >> kind;
    if (kind != "item") continue;
    // "item 6 100 200 180 224 visible=1" gives id 6, left 100, top 200, right 180, bottom 224,
    // shown. A repeated id keeps its last line.
    f >> id >> item.left >> item.top >> item.right >> item.bottom >> visible;
    item.visible = visible == "visible=1";
    items[id] = item;
  }
  return items;
}

class MessageBoxMapTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    setenv("NVK_TEST_OUTPUT", m_out.path().c_str(), 1);
    nvk::app::WatchMessageBoxes();
    nvk::app::WatchMenus();
  }
  void TearDown() override {
    nvk::ui::SetMessageBoxShownObserver(nullptr);
    nvk::gui::SetMenuShownObserver(nullptr);
    unsetenv("NVK_TEST_OUTPUT");
    AppFixture::TearDown();
  }
  nvk::test::TempDir m_out;
};

TEST_F(MessageBoxMapTest, TheBoxListsItsButtonsWhereAClickAnswersIt) {
  struct Row {
    const char* what;
    unsigned type;
    bool secondShown;
  };
  // MB_ICONINFORMATION alone carries MB_OK, which is 0, so this row shows a single button.
  const Row rows[] = {{"OK only", MB_ICONINFORMATION, false}, {"yes and no", MB_YESNO | MB_ICONQUESTION, true}};
  std::string previous;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QRMMessageBox box(nullptr);
    box.SetMessage("A question", nullptr, row.type);
    std::map<int, BoxMapItem> items;
    std::string file;
    // Queued before DoModal because that call blocks: the lambda runs in the box's own event loop.
    QTimer::singleShot(0, [&] {
      PumpFor(30);
      items = NewestBoxMap(m_out.path(), "QRMMessageBox", &file);
      // A failed assert leaves only this lambda. The box then stays open until the guard ends it
      // with 99, which fails the check on DoModal.
      ASSERT_TRUE(items.count(kMsgBoxYes) && items.count(kMsgBoxNo));
      EXPECT_TRUE(items[kMsgBoxYes].visible);
      EXPECT_EQ(items[kMsgBoxNo].visible, row.secondShown);
      // Each listed button lies where the box shows it; pressing the centre of "yes" or "OK"
      // answers 1.
      QWidget* w = box.GetWidget();
      for (int id : {kMsgBoxYes, kMsgBoxNo}) {
        const RECT rc = box.Item(id)->Rect();
        // The item's rectangle starts below the caption, so the caption height is added to reach
        // window coordinates.
        const QPoint topLeft = w->mapToGlobal(QPoint(rc.left, kCaptionHeight + rc.top));
        EXPECT_EQ(QPoint(items[id].left, items[id].top), topLeft) << id;
        EXPECT_EQ(items[id].right - items[id].left, rc.right - rc.left) << id;
      }
      const BoxMapItem& yes = items[kMsgBoxYes];
      // QTest wants widget coordinates, so the global centre is mapped back: left 100 and right
      // 180 give x 140 before mapping.
      const QPoint at = w->mapFromGlobal(QPoint((yes.left + yes.right) / 2, (yes.top + yes.bottom) / 2));
      QTest::mouseMove(w, at);
      QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, at);
      QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, at);
    });
    // A box that ignores the click is ended with 99 long after.
    bool done = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      if (!done) box.EndDialog(99);
    });
    guard.start(20000);
    EXPECT_EQ(box.DoModal(), 1);
    done = true;
    // On the first pass previous is empty, so this also proves that a map was found.
    EXPECT_NE(file, previous) << "each showing writes a map of its own";
    previous = file;
    EXPECT_FALSE(NewestBoxMap(m_out.path(), "QRMMessageBox-caption", nullptr).empty());
  }
  // Unset: nothing more is written.
  unsetenv("NVK_TEST_OUTPUT");
  // The observers are still installed here, so the unset variable alone must stop the writing.
  // Counting all entries catches a map of any window.
  const auto before = std::distance(std::filesystem::directory_iterator(m_out.path()), std::filesystem::directory_iterator());
  QRMMessageBox box(nullptr);
  box.SetMessage("Quiet", nullptr, MB_OK);
  QTimer::singleShot(0, [&] {
    PumpFor(30);
    box.EndDialog(2);
  });
  box.DoModal();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_out.path()), std::filesystem::directory_iterator()), before);
}

TEST_F(MessageBoxMapTest, TheMainMenuListsItsEntriesBelowTheCursor) {
  WithMainDialog([&](CQRMUIDlg& d) {
    std::map<int, BoxMapItem> items;
    std::string file;
    // OnClickMenu returns only once the menu is closed, so this timer reads the map while the menu
    // is open and then ends it.
    QTimer::singleShot(50, [&] {
      items = NewestBoxMap(m_out.path(), "PopupMenu", &file);
      EndMenu();
    });
    const QPoint cursor = QCursor::pos();
    EXPECT_EQ(d.OnClickMenu(), 0);
    ASSERT_FALSE(file.empty());
    for (int id : {1, 2, 8, 9}) {
      ASSERT_TRUE(items.count(id)) << id;
      EXPECT_TRUE(items[id].visible) << id;
    }
    EXPECT_GE(items[1].top, cursor.y() + 16);
    // For whole numbers this means bottom <= top: entry 1 may touch entry 9 but not overlap it.
    EXPECT_LT(items[1].bottom, items[9].top + 1);
  });
}

}  // namespace
