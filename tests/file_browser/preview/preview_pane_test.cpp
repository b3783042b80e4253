// The preview pane: the placement arithmetic as a table, and offscreen the texts it shows for a
// folder, a file with an invalid time and no item, and the tool tip of values too wide.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "file_browser/FileListData.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/ViewRules.h"
#include "file_browser/preview/PreviewPane.h"
#include "platform/gui/Window.h"
#include "file_browser/views/FileSelToolTip.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/file_browser/TipTestSupport.h"
#include "tests/file_browser/preview/PreviewTestSupport.h"

namespace nvk::file_browser {
namespace {

TEST(PreviewPanePlacement, Table) {
  struct Row {
    const char* what;
    PanePlaceInput in;
    QRect picture;
    bool button;
    QPoint buttonAt;
    bool texts;
    int labelsLeft;
    int valuesLeft;
  };
  auto icon = [](int w, int h, int textH, int lw, int vw) {
    PanePlaceInput in;
    in.width = w;
    in.height = h;
    in.textHeight = textH;
    in.labelWidth = lw;
    in.valueWidth = vw;
    return in;
  };
  auto thumb = [&](int w, int h, int pw, int ph) {
    PanePlaceInput in = icon(w, h, 60, 80, 150);
    in.thumbnail = true;
    in.pictureWidth = pw;
    in.pictureHeight = ph;
    return in;
  };
  PanePlaceInput blank = icon(300, 500, 60, 80, 150);
  blank.blank = true;
  const Row rows[] = {
      {"icon, all fits", icon(300, 500, 60, 80, 150), {90, 131, 120, 120}, true, {107, 266}, true, 35, 115},
      {"labels too wide", icon(300, 500, 60, 200, 200), {90, 131, 120, 120}, true, {107, 266}, true, 0, 201},
      {"blank shows no button", blank, {90, 131, 120, 120}, false, {}, true, 35, 115},
      // A short window hides the texts first, then the button.
      {"no room for texts", icon(300, 200, 60, 80, 150), {90, 11, 120, 120}, true, {107, 146}, false, 0, 0},
      {"no room for the button", icon(300, 150, 60, 80, 150), {90, 15, 120, 120}, false, {}, false, 0, 0},
      // Thumbnails fit the width: 550 x 220 in a pane of 297 is halved.
      {"thumbnail halved", thumb(297, 500, 550, 220), {11, 136, 275, 110}, true, {106, 261}, true, 33, 113},
      {"small thumbnail not enlarged", thumb(400, 500, 100, 50), {150, 166, 100, 50}, true, {157, 231}, true, 85, 165},
      {"tall thumbnail", thumb(297, 500, 275, 2200), {135, 81, 27, 220}, true, {106, 316}, true, 33, 113},
      {"taller than the pane", thumb(297, 200, 500, 1320), {114, 10, 68, 180}, false, {}, false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const PanePlacement p = PlaceContents(r.in);
    EXPECT_EQ(p.picture, r.picture);
    EXPECT_EQ(p.buttonShown, r.button);
    if (r.button) {
      EXPECT_EQ(p.button, r.buttonAt);
    }
    EXPECT_EQ(!p.labels.isEmpty(), r.texts);
    if (r.texts) {
      EXPECT_EQ(p.labels.left(), r.labelsLeft);
      EXPECT_EQ(p.values.left(), r.valuesLeft);
      EXPECT_EQ(p.labels.top(), r.picture.bottom() + 1 + 27 + 30);
      EXPECT_EQ(p.labels.height(), r.in.textHeight);
    }
  }
  EXPECT_TRUE(PlaceContents(icon(0, 0, 10, 10, 10)).picture.isEmpty());
}

class PreviewPaneWidget : public ::testing::Test {
 protected:
  void SetUp() override { nvk::gui::EnsureApplication(); }
};

TEST_F(PreviewPaneWidget, TextsOfFoldersFilesAndNothing) {
  PreviewPane pane(FileSelCtrl::CPreviewPaneJobs::Sources{});
  pane.resize(300, 500);
  pane.show();
  QApplication::processEvents();
  // No item: "Loading" while disabled, "empty" once enabled.
  EXPECT_TRUE(pane.IsBlank());
  EXPECT_EQ(pane.BlankText(), "Loading,Please wait...");
  pane.SetEnabled(true);
  EXPECT_EQ(pane.BlankText(), "This folder is empty!");
  EXPECT_FALSE(pane.Button()->isVisible());

  auto* folder = new FileSelCtrl::FileList_Item;
  folder->name = "Holiday";
  pane.SetItem(folder);
  folder->Release();
  EXPECT_FALSE(pane.IsBlank());
  EXPECT_EQ(pane.Labels(), "Filename: \nSize: \nType: \nCreation: ");
  EXPECT_EQ(pane.Values(), "   \n   \n   ");
  EXPECT_EQ(pane.NameLine(), "   Holiday");
  EXPECT_TRUE(pane.Button()->isVisible());
  if (const char* dir = std::getenv("NVK_RENDER_DIR"); dir != nullptr && *dir != '\0') {
    pane.grab().save(QString::fromStdString(std::string(dir) + "/preview-pane-folder.png"));
  }

  test::browser::HandPartition hand;
  auto* file = new FileSelCtrl::FileList_Item;
  file->name = std::string(120, 'n') + ".dat";
  file->file = hand.File("/F/x.dat", 1536);
  file->size = 1536;
  file->timeValid = false;
  pane.SetItem(file);
  file->Release();
  EXPECT_EQ(pane.Values().substr(pane.Values().rfind('\n') + 1), "   Unknown");
  EXPECT_NE(pane.Values().find(FileSelCtrl::FormatSize(1536)), std::string::npos);
  // The long name is wider than its rectangle: a hover over the values shows the description.
  const QRect values = pane.Placement().values;
  ASSERT_FALSE(values.isEmpty());
  EXPECT_EQ(pane.TipAt(values.center()), pane.Description());
  EXPECT_EQ(pane.TipAt(QPoint(values.left() - 5, values.top() - 5)), "");
  auto* shortName = new FileSelCtrl::FileList_Item;
  shortName->name = "a.dat";
  shortName->file = file->file;
  pane.SetItem(shortName);
  shortName->Release();
  EXPECT_EQ(pane.TipAt(pane.Placement().values.center()), "");

  pane.Clear();
  EXPECT_TRUE(pane.IsBlank());
  EXPECT_FALSE(pane.Button()->isVisible());
}

// The "Preview" button is drawn from the authored picture strip of the language folder: its
// normal, hovered, pressed and disabled states are slices of button-preview.png (the caption in
// the middle aside), and a click asks for the item's preview.
// A name too wide for the pane that looks like markup shows letter for letter in the tip.
TEST_F(PreviewPaneWidget, MarkupNamesShowLiterallyInTheTip) {
  PreviewPane pane(FileSelCtrl::CPreviewPaneJobs::Sources{});
  pane.resize(300, 500);
  pane.SetEnabled(true);
  pane.show();
  QApplication::processEvents();
  test::browser::HandPartition hand;
  for (const char* name : test::browser::kMarkupNames) {
    SCOPED_TRACE(name);
    auto* file = new FileSelCtrl::FileList_Item;
    file->name = std::string(name) + std::string(80, 'x');
    file->file = hand.File("/F/x.dat", 10);
    file->size = 10;
    pane.SetItem(file);
    file->Release();
    const QRect values = pane.Placement().values;
    ASSERT_FALSE(values.isEmpty());
    const QString shown = test::browser::HoverTipText(&pane, values.center());
    EXPECT_EQ(shown.toStdString(), pane.Description());
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8(name)));
  }
}

// In every language the button's caption keeps clear of the magnifier its pictures draw at
// the left: the first pixels stay the picture's own ("プレビュー" in bold once covered it).
TEST_F(PreviewPaneWidget, PreviewButtonCaptionKeepsClearOfTheMagnifier) {
  for (const char* language : {"Eng", "Ger", "Fra", "Spa", "Jpn", "Por(Br)"}) {
    SCOPED_TRACE(language);
    const std::string folder = previewtest::BrowserLanguageFolder(language);
    ASSERT_TRUE(FileSelCtrl::LoadLayoutFile(folder + "FileSelCtrl.xml"));
    const QImage strip = QImage(QString::fromStdString(folder + "button-preview.png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(strip.isNull());
    PreviewPane pane(FileSelCtrl::CPreviewPaneJobs::Sources{});
    pane.ApplyLayout();
    pane.SetLanguageFolder(folder);
    pane.resize(300, 500);
    pane.show();
    pane.SetEnabled(true);
    auto* item = new FileSelCtrl::FileList_Item;
    item->name = "Holiday";
    pane.SetItem(item);
    item->Release();
    QApplication::processEvents();
    FileSelCtrl::CButtonEx* button = pane.Button();
    ASSERT_TRUE(button->isVisible());
    const QImage shot = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(kPaneButtonWidth, kPaneButtonHeight));
    int differing = 0;
    for (int y = 0; y < kPaneButtonHeight; ++y)
      for (int x = 0; x < kPaneButtonMarkRight; ++x) differing += shot.pixel(x, y) != strip.pixel(x, y);
    EXPECT_EQ(differing, 0);
    // The caption is drawn whole, inside the button.
    QFont font;
    const QRect area = button->CaptionRect(&font);
    const int width = QFontMetrics(font).horizontalAdvance(QString::fromUtf8(FileSelCtrl::GetLayoutValues().preview.button));
    EXPECT_LE(width, area.width());
    EXPECT_LE(area.right(), kPaneButtonWidth - 1);
  }
  FileSelCtrl::GetLayoutValues() = FileSelCtrl::LayoutValues{};
}

TEST_F(PreviewPaneWidget, PreviewButtonDrawsTheAuthoredStates) {
  const std::string folder = previewtest::BrowserLanguageFolder("Eng");
  const QImage strip(QString::fromStdString(folder + "button-preview.png"));
  ASSERT_EQ(strip.size(), QSize(4 * kPaneButtonWidth, kPaneButtonHeight));
  PreviewPane pane(FileSelCtrl::CPreviewPaneJobs::Sources{});
  pane.SetLanguageFolder(folder);
  pane.resize(300, 500);
  pane.show();
  pane.SetEnabled(true);
  auto* item = new FileSelCtrl::FileList_Item;
  item->name = "Holiday";
  pane.SetItem(item);
  item->Release();
  QApplication::processEvents();
  FileSelCtrl::CButtonEx* button = pane.Button();
  ASSERT_TRUE(button->isVisible());
  EXPECT_EQ(button->size(), QSize(kPaneButtonWidth, kPaneButtonHeight));
  // Probes clear of the centred caption: the frame, the magnifier, both ends of the gradient.
  const QPoint probes[] = {{40, 0}, {7, 12}, {11, 8}, {80, 3}, {80, 24}, {3, 13}, {42, 26}};
  auto matches = [&](int state) {
    const QImage shot = button->grab().toImage();
    for (const QPoint& p : probes) {
      const QRgb want = strip.pixel(state * kPaneButtonWidth + p.x(), p.y()) & 0xFFFFFF;
      const QRgb got = shot.pixel(p) & 0xFFFFFF;
      if (want != got) {
        ADD_FAILURE() << "state " << state << " at " << p.x() << "," << p.y() << ": " << std::hex << got
                      << " instead of " << want;
        return false;
      }
    }
    return true;
  };
  // The four states differ at the probes, so each match says which one is drawn.
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) {
      bool differ = false;
      for (const QPoint& p : probes) {
        differ = differ || strip.pixel(a * kPaneButtonWidth + p.x(), p.y()) != strip.pixel(b * kPaneButtonWidth + p.x(), p.y());
      }
      EXPECT_TRUE(differ) << a << " " << b;
    }
  }
  EXPECT_TRUE(matches(0));
  std::vector<std::string> previewed;
  pane.SetPreviewHandler([&](FileSelCtrl::FileList_Item* i) { previewed.push_back(i->name); });
  const QPoint mid(kPaneButtonWidth / 2, kPaneButtonHeight / 2);
  QEnterEvent enter{QPointF(mid), QPointF(mid), QPointF(button->mapToGlobal(mid))};
  QApplication::sendEvent(button, &enter);
  EXPECT_TRUE(matches(1));
  QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, mid);
  EXPECT_TRUE(matches(2));
  QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, mid);
  EXPECT_EQ(previewed, std::vector<std::string>{"Holiday"});
  // A disabled pane's button shows the disabled picture.
  pane.SetEnabled(false);
  EXPECT_TRUE(matches(3));
}

}  // namespace
}  // namespace nvk::file_browser
