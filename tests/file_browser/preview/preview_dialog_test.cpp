// The preview dialog and the rich-text dialog as skinned windows, offscreen and modal: tab sets,
// title, sizes, the caption band and the picture buttons by language, tab notices, zoom,
// recovery, paging with its throttle, and the rich-text dialog's read-only view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

#include <fstream>

#include "file_browser/preview/PreviewDialog.h"
#include "file_browser/preview/RichTextDialog.h"
#include "file_browser/views/FileSelToolTip.h"
#include "platform/gui/Gdi.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/preview/PreviewTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "ui_toolkit/qt/Picture.h"

namespace nvk::file_browser {
namespace {

using previewtest::Pump;
using previewtest::RunOpen;

// Truncating lets one path be rewritten round after round without a longer earlier content leaving
// a tail, and binary mode keeps the bytes exact. The temporary stream closes at the end of the
// statement, so the file is complete before a dialog opens it.
void DialogWriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Red, lime, blue and yellow quadrants of w x h.
std::string DialogFourColours(const std::string& dir, int w, int h, const std::string& ext) {
  // The extension selects the format that convert writes, so one call per extension gives the same
  // picture in each format.
  const std::string out = dir + "/four." + ext;
  // Each quadrant is half the size in both directions: 64 x 32 gives tiles of "32x16". Odd sizes
  // would lose a pixel to the integer division.
  const std::string q = std::to_string(w / 2) + "x" + std::to_string(h / 2);
  // The first +append puts red and lime side by side, the bracketed group does the same for blue
  // and yellow, and -append stacks the two rows.
  test::RunTool({"convert", "-size", q, "xc:red", "xc:lime", "+append", "(", "-size", q, "xc:blue", "xc:yellow",
                 "+append", ")", "-append", out});
  return out;
}

// QImage::pixel returns the alpha in the top byte; the mask drops it so that the result compares
// equal to plain RRGGBB constants.
QRgb DialogPixel(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

// The frame and caption colours of the skinned dialogs, as pixels.
constexpr QRgb kFramePixel = 0x778DA9;
constexpr QRgb kCaptionPixel = 0xF1F1F1;

// Gives each test a GUI application and a program folder of its own. Dialogs are locals of the
// test bodies, so they are gone before TearDown lets the folder go.
class PreviewDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    folder = std::make_unique<nvk::skintest::ProgramFolder>();
  }
  void TearDown() override { folder.reset(); }
  std::unique_ptr<nvk::skintest::ProgramFolder> folder;
};

// Each row runs a dialog of its own and checks it from inside the modal loop. The file and the
// kind are set before the run, because the body looks at the tabs as soon as the dialog is open.
TEST_F(PreviewDialogs, TabSetsTitleAndSize) {
  test::TempDir dir;
  const std::string picture = DialogFourColours(dir.path(), 64, 32, "png");
  // Five hundred letters that no picture format accepts: with kind 0 the dialog must still offer
  // the Image tab first, not fall back to Text.
  DialogWriteFile(dir / "bad.jpg", std::string(500, 'Q'));
  DialogWriteFile(dir / "notes.txt", "line one\nline two\n");
  struct Row {
    std::string path;
    std::string name;
    int kind;
    std::vector<std::string> tabs;
    PreviewPage first;
  };
  // Kind 0 goes with the picture tabs and kind 1 with the text tabs, except that real picture
  // bytes win over kind 1, as the second row shows.
  const std::vector<Row> rows = {
      {picture, "photo.png", 0, {"Image", "Hex"}, PreviewPage::Image},
      // A picture decodes whatever the kind said.
      {picture, "photo.dat", 1, {"Image", "Hex"}, PreviewPage::Image},
      {dir / "bad.jpg", "bad.jpg", 0, {"Image", "Hex"}, PreviewPage::Image},
      {dir / "notes.txt", "notes.txt", 1, {"Text", "Hex"}, PreviewPage::Text},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PreviewDialog dialog(nullptr, PreviewDialogTexts{});
    dialog.SetFile(r.path, r.name);
    dialog.SetKind(r.kind);
    RunOpen<PreviewDialog>(dialog, [&](PreviewDialog& d) {
      EXPECT_EQ(d.TabTexts(), r.tabs);
      EXPECT_EQ(d.CurrentPage(), r.first);
      // The name is followed directly by the hyphen, so the first row expects "photo.png- File
      // Preview".
      EXPECT_EQ(d.Title(), r.name + "- File Preview");
      EXPECT_EQ(d.GetWidget()->size(), QSize(670, 470));
      EXPECT_EQ(d.GetWidget()->objectName(), QStringLiteral("Norvik_NVKUI"));
      EXPECT_TRUE(d.GetWidget()->windowFlags() & Qt::FramelessWindowHint);
      Pump();
      // Index 1 is Hex in both tab sets, so the same step serves picture and text rows. The hex
      // page uses the text view, which is why the image view must be hidden afterwards, even for a
      // picture.
      d.SelectTab(1);
      EXPECT_EQ(d.CurrentPage(), PreviewPage::Hex);
      EXPECT_TRUE(d.PageText()->toPlainText().startsWith("Offset"));
      EXPECT_TRUE(d.PageText()->isVisible());
      EXPECT_FALSE(d.Images()->isVisible());
      // Returning false makes RunOpen end the dialog; a body that had already ended it would
      // return true.
      return false;
    });
  }
  PreviewDialog dialog(nullptr, PreviewDialogTexts{});
  dialog.SetFile(dir / "notes.txt", "notes.txt");
  dialog.SetKind(1);
  RunOpen<PreviewDialog>(dialog, [](PreviewDialog& d) {
    // Control bytes show as blanks, the line break included.
    EXPECT_EQ(d.PageText()->toPlainText().toStdString(), "line one \nline two \n");
    return false;
  });
}

// The skinned window: its frame and caption band are painted, the caption has maximise and
// close, and maximising then restoring gives 670 x 470 again.
TEST_F(PreviewDialogs, CaptionBandAndRestoredSize) {
  test::TempDir dir;
  DialogWriteFile(dir / "notes.txt", "some text\n");
  PreviewDialog dialog(nullptr, PreviewDialogTexts{});
  dialog.SetFile(dir / "notes.txt", "notes.txt");
  dialog.SetKind(1);
  RunOpen<PreviewDialog>(dialog, [](PreviewDialog& d) {
    Pump();
    const QImage shot = d.Render();
    EXPECT_EQ(shot.size(), QSize(670, 470));
    // The EXPECT above does not stop the body, and ASSERT cannot be used in a lambda that returns
    // a value, so this return keeps the pixel reads below inside the image.
    if (shot.size() != QSize(670, 470)) return false;
    EXPECT_EQ(DialogPixel(shot, 0, 0), kFramePixel);
    EXPECT_EQ(DialogPixel(shot, 669, 469), kFramePixel);
    // Column 335 is the middle of the window. Row 1 is the first below the one-pixel frame, and
    // row 30 checks that the band reaches further down.
    EXPECT_EQ(DialogPixel(shot, 335, 1), kCaptionPixel);
    EXPECT_EQ(DialogPixel(shot, 335, 30), kCaptionPixel);
    EXPECT_NE(d.GetCaptionItem(kCaptionClose), nullptr);
    EXPECT_NE(d.GetCaptionItem(kCaptionMaximize), nullptr);
    if (d.GetCaptionItem(kCaptionMaximize) == nullptr) return false;
    EXPECT_TRUE(d.GetCaptionItem(kCaptionMaximize)->IsVisible());
    // The title is drawn in the band: dark pixels right of the icon.
    int dark = 0;
    // The band's own colour has a grey value of 241, far above the limit of 160, so an empty band
    // counts nothing and only drawn text adds up.
    for (int x = 36; x < 300; ++x) {
      for (int y = 8; y < 30; ++y) dark += qGray(shot.pixel(x, y)) < 160;
    }
    EXPECT_GT(dark, 10);
    d.OnCaptionCommand(kCaptionMaximize, 0);
    EXPECT_TRUE(d.IsMaximized());
    // The maximised size depends on the screen, so only a change is checked; the exact size is
    // checked after restoring.
    EXPECT_NE(d.GetWidget()->size(), QSize(670, 470));
    d.OnCaptionCommand(kCaptionRestore, 0);
    EXPECT_FALSE(d.IsMaximized());
    EXPECT_EQ(d.GetWidget()->size(), QSize(670, 470));
    // The buttons follow the window's bottom right corner.
    EXPECT_EQ(d.CloseButton()->geometry().right(), 670 - 1 - 10 - 1);
    // QRect::bottom() is the last row inside the rectangle, here 458. That leaves rows 459 to 469
    // free: a gap of ten and one row of frame. The right edge follows the same sum.
    EXPECT_EQ(d.CloseButton()->geometry().bottom(), 470 - 1 - 10 - 1);
    return false;
  });
}

// The buttons' pictures, sizes and captions by language, drawn where the layout puts them.
TEST_F(PreviewDialogs, ButtonPicturesByLanguage) {
  test::TempDir dir;
  DialogWriteFile(dir / "notes.txt", "some text\n");
  // One language with the pictures, sizes and captions it must give. A null caption means the
  // exact text is not compared, only that it is not empty and fits its button.
  struct Row {
    int language;
    const char* file;
    // The first id of each four is the picture a button shows at rest; the test compares it with
    // CurrentPictureId and with the rendered pixels.
    std::array<int, 4> recovery, close;
    QSize recoverySize, closeSize;
    const char* recoveryText;
    const char* closeText;
  };
  // German is the row that differs: it has its own picture ids, and its recovery button is 130
  // wide instead of 90 to hold the longer word.
  const Row rows[] = {
      {0, "English.dat", {375, 373, 377, 378}, {374, 372, 376, 370}, {90, 28}, {80, 28}, "Recovery", "Cancel"},
      {1, "Deutsch.dat", {385, 384, 386, 383}, {204, 203, 205, 202}, {130, 28}, {80, 28}, "Wiederherstellen", "Abbrechen"},
      {2, "French.dat", {375, 373, 377, 378}, {374, 372, 376, 370}, {90, 28}, {80, 28}, nullptr, nullptr},
      {3, "Spanish.dat", {375, 373, 377, 378}, {374, 372, 376, 370}, {90, 28}, {80, 28}, nullptr, nullptr},
      {4, "Japanese.dat", {375, 373, 377, 378}, {374, 372, 376, 370}, {90, 28}, {80, 28}, nullptr, nullptr},
      {5, "Portuguesa(Br).dat", {375, 373, 377, 378}, {374, 372, 376, 370}, {90, 28}, {80, 28}, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    // The language is state of a shared instance and must be set before the dialog is built. It
    // outlives the dialog, hence the reset to English after the loop.
    CUiResManager::Instance().SetLanguage(r.language, r.file);
    PreviewDialog dialog(nullptr, PreviewDialogTexts{});
    dialog.SetFile(dir / "notes.txt", "notes.txt");
    dialog.SetKind(1);
    RunOpen<PreviewDialog>(dialog, [&](PreviewDialog& d) {
      CButtonPlus* recovery = d.RecoveryButton();
      CButtonPlus* close = d.CloseButton();
      EXPECT_EQ(recovery->PictureIds(), r.recovery);
      EXPECT_EQ(close->PictureIds(), r.close);
      EXPECT_EQ(recovery->size(), r.recoverySize);
      EXPECT_EQ(close->size(), r.closeSize);
      EXPECT_EQ(recovery->CurrentPictureId(), r.recovery[0]);
      if (r.recoveryText) {
        EXPECT_EQ(recovery->text().toStdString(), r.recoveryText);
      }
      if (r.closeText) {
        EXPECT_EQ(close->text().toStdString(), r.closeText);
      }
      // The captions come from the language file and fit their pictures.
      const QFontMetrics metrics(MakeGdiQFont(16, 400, false, UiFontFace.load()));
      // The caption must leave 8 pixels of the width free: a button 90 wide allows at most 82.
      for (CButtonPlus* b : {recovery, close}) {
        EXPECT_FALSE(b->text().isEmpty());
        EXPECT_LE(metrics.horizontalAdvance(b->text()), b->width() - 8) << b->text().toStdString();
      }
      // Side by side at the bottom right, not overlapping.
      EXPECT_LT(recovery->geometry().right(), close->geometry().left());
      Pump();
      const QImage shot = d.Render();
      for (CButtonPlus* b : {recovery, close}) {
        IPicture* picture = CUiResManager::Instance().LoadPicture(b->PictureIds()[0], RT_BITMAP);
        EXPECT_NE(picture, nullptr);
        // The failure is already recorded; skipping avoids reading through the null pointer while
        // the other button is still checked.
        if (picture == nullptr) continue;
        const QPoint at = b->geometry().topLeft();
        // Columns 3 and width - 4 lie within the outer four on each side, which a centred caption
        // with the 8 spare pixels leaves clear. The comparison therefore sees the picture and not
        // the text.
        for (const QPoint& p : {QPoint(3, 14), QPoint(b->width() - 4, 4)}) {
          EXPECT_EQ(DialogPixel(shot, at.x() + p.x(), at.y() + p.y()), picture->Image().pixel(p) & 0xFFFFFF);
        }
      }
      return false;
    });
  }
  // Later tests in this process share the language setting. The loop uses only EXPECT checks,
  // which never leave the test early, so this line is reached after a failed check too.
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

// One page change per tab change made with the mouse; a click on the selected tab changes
// nothing. The selected tab is drawn bold except in Japanese.
TEST_F(PreviewDialogs, TabNoticesAndBoldSelection) {
  test::TempDir dir;
  DialogWriteFile(dir / "notes.txt", "some text\n");
  for (const auto& [language, file, bold] : {std::tuple{0, "English.dat", true}, std::tuple{4, "Japanese.dat", false}}) {
    SCOPED_TRACE(file);
    CUiResManager::Instance().SetLanguage(language, file);
    PreviewDialog dialog(nullptr, PreviewDialogTexts{});
    dialog.SetFile(dir / "notes.txt", "notes.txt");
    dialog.SetKind(1);
    RunOpen<PreviewDialog>(dialog, [&](PreviewDialog& d) {
      Pump();
      CXPTabCtrl* tabs = d.Tabs();
      EXPECT_EQ(tabs->SelectedTabFont().bold(), bold);
      // Opening the dialog may already have counted page shows, so the checks below are relative
      // to this value.
      const int shows = d.PageShows();
      // A real mouse click goes through the tab control's own notice, unlike SelectTab, which
      // calls the dialog directly.
      QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
      EXPECT_EQ(d.PageShows(), shows + 1);
      EXPECT_EQ(d.CurrentPage(), PreviewPage::Hex);
      QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
      EXPECT_EQ(d.PageShows(), shows + 1);
      QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
      EXPECT_EQ(d.PageShows(), shows + 2);
      EXPECT_EQ(d.CurrentPage(), PreviewPage::Text);
      // A tab is a quarter of the width left of the scroll column.
      EXPECT_EQ(tabs->tabRect(0).width(), (670 - 2 - PreviewDialog::kScrollColumn - 1) / 4);
      return false;
    });
  }
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

// The zoom buttons must enable each other in turn: the one for the mode in force is disabled. Then
// the two ways out are compared, recovery giving IDOK and a call of the handler, close giving
// IDCANCEL and no call.
TEST_F(PreviewDialogs, ZoomButtonsAndRecovery) {
  test::TempDir dir;
  const std::string picture = DialogFourColours(dir.path(), 64, 32, "png");
  // The node is a made-up address that points at nothing. It serves only to be recognised when the
  // handler receives it, so the dialog must pass it on without reading through it.
  PreviewDialog dialog(reinterpret_cast<CFileNode*>(0x1234), PreviewDialogTexts{});
  dialog.SetFile(picture, "p.png");
  dialog.SetKind(0);
  dialog.SetLanguageFolder(previewtest::BrowserLanguageFolder("Eng"));
  CFileNode* asked = nullptr;
  dialog.SetRecoverHandler([&asked](CFileNode* n) { asked = n; });
  const INT_PTR result = RunOpen<PreviewDialog>(dialog, [](PreviewDialog& d) {
    FileSelCtrl::CButtonEx* best = d.BestFitButton();
    FileSelCtrl::CButtonEx* actual = d.ActualSizeButton();
    EXPECT_FALSE(best->Enabled());
    EXPECT_TRUE(actual->Enabled());
    EXPECT_EQ(best->size(), QSize(24, 24));
    // Side by side in the middle of the strip under the image.
    EXPECT_EQ(actual->x(), best->x() + 24);
    EXPECT_EQ(d.ZoomStrip()->height(), 26);
    // The two buttons are 24 wide each, so the border between them is the middle of the pair; the
    // tolerance of 1 covers a strip of odd width.
    EXPECT_NEAR(best->x() + 24, d.ZoomStrip()->width() / 2, 1);
    Pump();
    // The strips' pictures are drawn: the disabled best-fit cell, the normal actual-size cell.
    const QImage shot = d.Render();
    // The zoom buttons sit in a strip and not directly in the window, so their positions must be
    // mapped to window coordinates before they index the rendered image.
    const QPoint bestAt = best->mapTo(d.GetWidget(), QPoint(0, 0));
    const QPoint actualAt = actual->mapTo(d.GetWidget(), QPoint(0, 0));
    QImage bestStrip(QString::fromStdString(previewtest::BrowserLanguageFolder("Eng") + "bestfit.bmp"));
    QImage actualStrip(QString::fromStdString(previewtest::BrowserLanguageFolder("Eng") + "actualsize.bmp"));
    // A bitmap that failed to load has size 0 x 0, so this also checks that the files were found.
    // The return below then prevents reads outside the images.
    EXPECT_EQ(bestStrip.size(), QSize(96, 24));
    EXPECT_EQ(actualStrip.size(), QSize(96, 24));
    if (bestStrip.size() != QSize(96, 24) || actualStrip.size() != QSize(96, 24)) return false;
    // Matches are counted rather than checked pixel by pixel, so a wrong picture gives one failure
    // and not up to 1152.
    int same = 0;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        // A strip holds four cells of 24 pixels. Offset 72 = 3 x 24 is the fourth cell, for the
        // disabled button; the enabled button on the next line uses the first cell, at offset 0.
        same += DialogPixel(shot, bestAt.x() + x, bestAt.y() + y) == (bestStrip.pixel(72 + x, y) & 0xFFFFFF);
        same += DialogPixel(shot, actualAt.x() + x, actualAt.y() + y) == (actualStrip.pixel(x, y) & 0xFFFFFF);
      }
    }
    EXPECT_EQ(same, 2 * 24 * 24);
    QTest::mouseClick(actual, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(d.Images()->ZoomMode(), 0);
    EXPECT_TRUE(best->Enabled());
    EXPECT_FALSE(actual->Enabled());
    QTest::mouseClick(best, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(d.Images()->ZoomMode(), 1);
    EXPECT_FALSE(best->Enabled());
    QTest::mouseClick(d.RecoveryButton(), Qt::LeftButton, {}, QPoint(5, 5));
    // The recovery click has already ended the dialog, so RunOpen must not end it again with its
    // own code; the IDOK checked below comes from the button.
    return true;
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(asked, reinterpret_cast<CFileNode*>(0x1234));
  // "Close" ends the dialog without a recovery.
  PreviewDialog closing(reinterpret_cast<CFileNode*>(0x1234), PreviewDialogTexts{});
  closing.SetFile(picture, "p.png");
  closing.SetKind(0);
  // Cleared so that the node left by the first dialog cannot be mistaken for a call from this one.
  asked = nullptr;
  closing.SetRecoverHandler([&asked](CFileNode* n) { asked = n; });
  EXPECT_EQ(RunOpen<PreviewDialog>(closing,
                                   [](PreviewDialog& d) {
                                     QTest::mouseClick(d.CloseButton(), Qt::LeftButton, {}, QPoint(5, 5));
                                     return true;
                                   }),
            IDCANCEL);
  EXPECT_EQ(asked, nullptr);
}

// Time comes from a variable the test moves by hand, so the throttle is checked without waiting.
// RefreshCount shows which moves redrew the page, while the bar's value shows where it stands.
TEST_F(PreviewDialogs, PagingThrottleWheelAndHugeFile) {
  test::TempDir dir;
  {
    // The inner block closes the stream, which flushes all 5000 lines to disk before the dialog
    // reads the file.
    std::ofstream out(dir / "lines.txt");
    for (int i = 0; i < 5000; ++i) out << "line " << i << "\n";
  }
  PreviewDialog dialog(nullptr, PreviewDialogTexts{});
  // Captured by reference in the dialog's clock, so every later change of this variable is seen at
  // once. It must outlive both dialogs that use it.
  int64_t now = 1000;
  dialog.SetClock([&now] { return now; });
  dialog.SetFile(dir / "lines.txt", "lines.txt");
  dialog.SetKind(1);
  RunOpen<PreviewDialog>(dialog, [&](PreviewDialog& d) {
    Pump();
    const uint32_t perPage = d.LinesPerPage();
    EXPECT_GT(perPage, 3u);
    // A page shows exactly the lines that fit (line spacing, not the ascent).
    EXPECT_EQ(d.PageText()->toPlainText().count('\n'), int(perPage));
    QScrollBar* bar = d.PageBar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->maximum(), int(5000 - perPage));
    // Within 100 ms only the ends refresh at once.
    const int before = d.RefreshCount();
    // 200 ms is beyond the 100 ms limit, so the next move refreshes immediately.
    now += 200;
    bar->setValue(10);
    EXPECT_EQ(d.RefreshCount(), before + 1);
    EXPECT_TRUE(d.PageText()->toPlainText().startsWith("line 10 \n"));
    // Only 50 ms after the last refresh: the move to 20 leaves the count alone, while the jump to
    // the maximum, at the same clock time, refreshes because it is an end.
    now += 50;
    bar->setValue(20);
    EXPECT_EQ(d.RefreshCount(), before + 1);
    bar->setValue(bar->maximum());
    EXPECT_EQ(d.RefreshCount(), before + 2);
    EXPECT_TRUE(d.PageText()->toPlainText().endsWith("line 4999 \n"));
    // A page step at the maximum changes nothing. The count of before + 3 after the return to 0
    // confirms that this step caused no refresh of its own.
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(0);
    EXPECT_EQ(d.RefreshCount(), before + 3);
    // A wheel turn down over the page goes through the scroll window to the dialog: one line.
    now += 1000;
    QWheelEvent wheel(QPointF(20, 20), d.PageText()->viewport()->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(d.PageText()->viewport(), &wheel);
    EXPECT_EQ(bar->value(), 0);  // posted, not done at once
    // Delivers the posted scroll message; one wheel notch of -120 then moves the page by one line.
    Pump();
    EXPECT_EQ(bar->value(), 1);
    // Scroll codes reaching the dialog: a page down at the end stays at the end.
    SendMessage(d.GetHwnd(), WM_VSCROLL, MAKEWPARAM(kSbThumbTrack, 7), 0);
    EXPECT_EQ(bar->value(), 7);
    // This code leaves the position where it is, unlike the thumb code before it, which carried
    // its position 7 in the high word of the parameter.
    SendMessage(d.GetHwnd(), WM_VSCROLL, kSbBottom, 0);
    EXPECT_EQ(bar->value(), 7);
    bar->setValue(bar->maximum());
    SendMessage(d.GetHwnd(), WM_VSCROLL, kSbPageDown, 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(0);
    // Hex row r shows the text line holding byte 16 r: row 100 is byte 1600.
    d.SelectTab(1);
    bar->setValue(100);
    // Moves the clock past the throttle's limit before the switch back to the text page.
    now += 1000;
    d.SelectTab(0);
    const std::string text = d.PageText()->toPlainText().toStdString();
    std::ifstream in(dir / "lines.txt");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t lineStart = all.rfind('\n', 1600) + 1;
    // The added blank stands for the line break, which the page shows as a space.
    EXPECT_EQ(text.substr(0, text.find('\n')), all.substr(lineStart, all.find('\n', lineStart) - lineStart) + " ");
    return false;
  });

  // A thumb drag to row 5,000,000 of a 100 MiB file travels in full.
  test::RunTool({"truncate", "-s", "104857600", dir / "huge.bin"});
  // 104857600 bytes make 6553600 rows of 16, so row 5,000,000 exists. It does not fit in 16 bits:
  // a position cut to a message's high word would arrive as 19264.
  PreviewDialog huge(nullptr, PreviewDialogTexts{});
  huge.SetClock([&now] { return now; });
  huge.SetFile(dir / "huge.bin", "huge.bin");
  huge.SetKind(1);
  RunOpen<PreviewDialog>(huge, [&](PreviewDialog& d) {
    d.SelectTab(1);
    Pump();
    now += 1000;
    d.PageBar()->setValue(5000000);
    EXPECT_EQ(d.PageBar()->value(), 5000000);
    const QString page = d.PageText()->toPlainText();
    // Row 5,000,000 starts at byte 80,000,000, which is 04C4B400 in hexadecimal, so the offset
    // column proves that the whole number arrived.
    EXPECT_TRUE(page.contains(QStringLiteral("04C4B400"))) << page.left(200).toStdString();
    return false;
  });
}

// The keyboard and the mouse may scroll the view, but none of the usual ways to select text may
// leave a selection.
TEST_F(PreviewDialogs, RichTextDialogReadsButNeverSelects) {
  test::TempDir dir;
  std::string rtf = "{\\rtf1\\ansi\\ansicpg1252 ";
  // The escape \'e9 is the letter é in code page 1252, which the header declares. Three hundred
  // paragraphs make the text taller than the view, so the scrolling checks have room to move.
  for (int i = 0; i < 300; ++i) rtf += "caf\\'e9 line " + std::to_string(i) + "\\par ";
  rtf += "}";
  DialogWriteFile(dir / "doc.rtf", rtf);
  RichTextDialog dialog(dir / "doc.rtf", "doc.rtf");
  RunOpen<RichTextDialog>(dialog, [](RichTextDialog& d) {
    Pump();
    EXPECT_EQ(d.Title(), "doc.rtf");
    EXPECT_TRUE(d.GetWidget()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(d.GetWidget()->size(), QSize(RichTextDialog::kClientWidth, RichTextDialog::kClientHeight + kCaptionHeight));
    // The skinned frame and band around the view, which fills the client area.
    const QImage shot = d.Render();
    EXPECT_EQ(DialogPixel(shot, 0, 0), kFramePixel);
    EXPECT_EQ(DialogPixel(shot, shot.width() / 2, 30), kCaptionPixel);
    QPlainTextEdit* view = d.View();
    // One pixel of frame stays free at the left, right and bottom. At the top the caption height
    // already includes the frame, so the height loses only one.
    EXPECT_EQ(view->geometry(), QRect(1, kCaptionHeight, RichTextDialog::kClientWidth - 2, RichTextDialog::kClientHeight - 1));
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_TRUE(view->toPlainText().startsWith(QString::fromUtf8("caf\xC3\xA9 line 0\n")));
    EXPECT_EQ(view->contextMenuPolicy(), Qt::NoContextMenu);
    // Select all, shift with an arrow, a drag and a double click are tried in turn. The view must
    // end with no selection and still be at the top.
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(view->viewport(), QPoint(100, 100));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, QPoint(20, 5));
    EXPECT_FALSE(view->textCursor().hasSelection());
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
    QTest::keyClick(view, Qt::Key_PageDown);
    EXPECT_GT(view->verticalScrollBar()->value(), 0);
    QTest::keyClick(view, Qt::Key_Home);
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
    QTest::keyClick(view, Qt::Key_Down);
    // QPlainTextEdit counts its vertical scroll position in lines, so one press of the down key
    // gives 1.
    EXPECT_EQ(view->verticalScrollBar()->value(), 1);
    // Resizing keeps the view on the whole client area.
    d.GetWidget()->resize(600, 500);
    Pump();
    EXPECT_EQ(view->geometry(), QRect(1, kCaptionHeight, 598, 500 - kCaptionHeight - 1));
    return false;
  });
}

// Damaged pictures and rich text never crash the dialogs; a picture either loads or warns.
TEST_F(PreviewDialogs, DamagedInputUnderTheViews) {
  test::TempDir dir;
  // The fixed seed makes the sequence of damage repeatable, so a failing round can be run again.
  test::ByteFlipper flipper(4421);
  for (const char* ext : {"jpg", "png", "gif", "bmp", "tiff", "ico"}) {
    const std::string original = test::ReadAll(DialogFourColours(dir.path(), 64, 32, ext));
    for (size_t round = 0; round < test::FuzzCases(40); ++round) {
      std::string bytes = original;
      // The span looks straight into the string's buffer, so flips change bytes in place. The
      // string may be resized only after the last use of the span, which is why the cut comes
      // after the flips.
      std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
      // Damage to the first 64 bytes hits the headers, where sizes and types are stored; the min
      // keeps the view valid for shorter files.
      std::span<uint8_t> head = span.first(std::min<size_t>(span.size(), 64));
      // Rounds 0 and 3 plant an edge value in the head, 1 and 5 flip bytes there, and 2 and 4 flip
      // anywhere in the file. The 1 + keeps the number of flips above zero.
      if (round % 3 == 0) flipper.PlantEdgeValue(head);
      else flipper.Flip(round % 2 ? head : span, 1 + flipper.Below(6));
      if (round % 4 == 0) bytes.resize(flipper.TruncatedLength(bytes.size()));
      DialogWriteFile(dir / "f", bytes);
      PreviewDialog dialog(nullptr, PreviewDialogTexts{});
      dialog.SetFile(dir / "f", std::string("f.") + ext);
      dialog.SetKind(0);
      RunOpen<PreviewDialog>(dialog, [](PreviewDialog& d) {
        // Both tabs must be there whether or not the damaged picture could be decoded.
        EXPECT_EQ(d.TabTexts().size(), 2u);
        if (d.Images()->IsLoaded()) {
          // One factor is widened before the multiplication, since a damaged header could give
          // sides whose product overflows an int.
          EXPECT_LE(int64_t(d.Images()->Image().width()) * d.Images()->Image().height(), ImageView::kMaxViewPixels);
        }
        return false;
      });
    }
  }
  for (size_t round = 0; round < test::FuzzCases(40); ++round) {
    std::string rtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 A;}}\\uc2 x\\u1055?? \\bin4 abcd \\'e9\\par y}";
    std::span<uint8_t> span(reinterpret_cast<uint8_t*>(rtf.data()), rtf.size());
    flipper.Flip(span, 1 + flipper.Below(5));
    rtf.resize(flipper.TruncatedLength(rtf.size()));
    DialogWriteFile(dir / "r.rtf", rtf);
    RichTextDialog dialog(dir / "r.rtf", "r.rtf");
    // The dialog is only constructed here, not run; its text is ready by then. The limit of twice
    // the input plus 8 catches damage that makes the text grow without bound.
    EXPECT_LE(QString::fromStdString(dialog.Text()).size(), qsizetype(rtf.size() * 2 + 8));
  }
}

}  // namespace
}  // namespace nvk::file_browser
