// The preview's windows, offscreen: the image view's geometry and pixels, the preview dialog's
// tab sets, paging and throttle, and the rich-text dialog's read-only behaviour.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <fstream>

#include "file_browser/preview/ImageView.h"
#include "file_browser/preview/PreviewDialog.h"
#include "file_browser/preview/RichTextDialog.h"
#include "platform/gui/Window.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::file_browser {
namespace {

void WriteWidgetFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Red, lime, blue and yellow quadrants of w x h.
std::string FourColours(const std::string& dir, int w, int h, const std::string& ext) {
  const std::string out = dir + "/four." + ext;
  const std::string q = std::to_string(w / 2) + "x" + std::to_string(h / 2);
  test::RunTool({"convert", "-size", q, "xc:red", "xc:lime", "+append", "(", "-size", q, "xc:blue", "xc:yellow",
                 "+append", ")", "-append", out});
  return out;
}

// Offscreen renders for a person to look at, saved when NVK_RENDER_DIR names a folder.
void SavePreviewRender(QWidget* w, const std::string& name) {
  const char* dir = std::getenv("NVK_RENDER_DIR");
  if (dir == nullptr || *dir == '\0') return;
  w->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

QRgb Probe(QWidget* w, int x, int y) {
  const QImage shot = w->grab().toImage();
  return shot.pixel(x, y) & 0xFFFFFF;
}

class PreviewWidgets : public ::testing::Test {
 protected:
  void SetUp() override { nvk::gui::EnsureApplication(); }
};

TEST(PreviewImageGeometry, Table) {
  struct Row {
    int w, h, cw, ch;
    bool fit;
    int ox, oy;
    QRect source, target;
  };
  const Row rows[] = {
      {4000, 1000, 400, 400, true, 0, 0, {0, 0, 4000, 1000}, {1, 151, 398, 98}},
      {1000, 4000, 400, 400, true, 0, 0, {0, 0, 1000, 4000}, {151, 1, 98, 398}},
      // Small images are centred, unscaled, in both modes.
      {100, 50, 400, 400, true, 0, 0, {0, 0, 100, 50}, {150, 175, 100, 50}},
      {100, 50, 400, 400, false, 0, 0, {0, 0, 100, 50}, {150, 175, 100, 50}},
      // Actual size shows the part at the offsets.
      {1000, 800, 400, 300, false, 600, 500, {600, 500, 400, 300}, {0, 0, 400, 300}},
      // Offsets beyond the image are held inside it.
      {1000, 800, 400, 300, false, 5000, -3, {1000, 0, 0, 300}, {200, 0, 0, 300}},
      {0, 10, 400, 300, true, 0, 0, {}, {}},
  };
  for (const Row& r : rows) {
    const ImageDraw d = ComputeImageDraw(r.w, r.h, r.cw, r.ch, r.fit, r.ox, r.oy);
    EXPECT_EQ(d.source, r.source) << r.w << "x" << r.h;
    EXPECT_EQ(d.target, r.target) << r.w << "x" << r.h;
  }
}

TEST_F(PreviewWidgets, ImageViewProbesBothModes) {
  test::TempDir dir;
  const std::string file = FourColours(dir.path(), 800, 400, "png");
  ImageView view("Warning! Not support the image format!");
  view.resize(400, 400);
  view.show();
  ASSERT_TRUE(view.Load(file, "png"));
  EXPECT_EQ(view.SourceSize(), QSize(800, 400));
  QApplication::processEvents();
  // Best fit: drawn at (1, 101) 398 x 198.
  EXPECT_EQ(Probe(view.viewport(), 100, 150), 0xFF0000u);
  EXPECT_EQ(Probe(view.viewport(), 300, 150), 0x00FF00u);
  EXPECT_EQ(Probe(view.viewport(), 100, 250), 0x0000FFu);
  EXPECT_EQ(Probe(view.viewport(), 300, 250), 0xFFFF00u);
  EXPECT_EQ(Probe(view.viewport(), 200, 50), 0xFFFFFFu);
  // Actual size: the top left corner, then the right end after paging right past the end.
  view.SetZoomMode(0);
  QApplication::processEvents();
  EXPECT_EQ(Probe(view.viewport(), 50, 50), 0xFF0000u);
  const int vw = view.viewport()->width();
  QScrollBar* h = view.horizontalScrollBar();
  ASSERT_TRUE(h->isVisible());
  for (int i = 0; i < 5; ++i) h->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(h->value(), 800 - vw);  // the last full page, no blank view
  QApplication::processEvents();
  EXPECT_EQ(Probe(view.viewport(), vw - 50, 50), 0x00FF00u);
  // A larger window keeps the offset inside the image.
  view.resize(700, 400);
  QApplication::processEvents();
  EXPECT_LE(h->value() + view.viewport()->width(), 800);
  // Back to best fit: no bars.
  view.SetZoomMode(1);
  EXPECT_EQ(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(PreviewWidgets, ImageViewFormatsAndWarning) {
  test::TempDir dir;
  for (const char* ext : {"jpg", "png", "gif", "bmp", "tiff", "ico"}) {
    const std::string file = FourColours(dir.path(), 64, 32, ext);
    ImageView view("x");
    EXPECT_TRUE(view.Load(file, ext)) << ext;
    EXPECT_EQ(view.SourceSize(), QSize(64, 32)) << ext;
  }
  WriteWidgetFile(dir / "bad.png", std::string(3000, 'Z'));
  ImageView view("Warning! Not support the image format!");
  view.resize(400, 100);
  view.show();
  EXPECT_FALSE(view.Load(dir / "bad.png", "png"));
  QApplication::processEvents();
  const QImage shot = view.viewport()->grab().toImage();
  // White, framed, with dark text in the middle row.
  EXPECT_EQ(shot.pixel(200, 5) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(shot.pixel(0, 0) & 0xFFFFFF, 0xE8E8E8u);
  int dark = 0;
  for (int x = 0; x < 400; ++x) {
    for (int y = 40; y < 60; ++y) dark += qGray(shot.pixel(x, y)) < 128;
  }
  EXPECT_GT(dark, 20);
}

// A picture of more pixels than the view keeps is decoded scaled; a header claiming 65535 x
// 65535 pixels over no data gives the warning, never a buffer of its size.
TEST_F(PreviewWidgets, ImageViewLargePictures) {
  test::TempDir dir;
  test::RunTool({"convert", "-size", "4600x4000", "xc:red", dir / "big.jpg"});
  ImageView view("x");
  ASSERT_TRUE(view.Load(dir / "big.jpg", "jpg"));
  EXPECT_EQ(view.SourceSize(), QSize(4600, 4000));
  EXPECT_LE(int64_t(view.Image().width()) * view.Image().height(), ImageView::kMaxViewPixels);
  EXPECT_GT(qRed(view.Image().pixel(10, 10)), 200);
  EXPECT_LT(qGreen(view.Image().pixel(10, 10)), 50);
  // PNG signature and an IHDR of 65535 x 65535, 8-bit RGBA, then nothing.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xff\xff\0\0\xff\xff\x08\x06\0\0\0", 29);
  png += std::string(4, '\0');
  WriteWidgetFile(dir / "claim.png", png);
  EXPECT_FALSE(view.Load(dir / "claim.png", "png"));
}

TEST_F(PreviewWidgets, DialogTabSetsTitleAndSize) {
  test::TempDir dir;
  const std::string picture = FourColours(dir.path(), 64, 32, "png");
  WriteWidgetFile(dir / "bad.jpg", std::string(500, 'Q'));
  WriteWidgetFile(dir / "notes.txt", "line one\nline two\n");
  struct Row {
    std::string path;
    std::string name;
    int kind;
    std::vector<std::string> tabs;
    PreviewPage first;
  };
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
    EXPECT_EQ(dialog.TabTexts(), r.tabs);
    EXPECT_EQ(dialog.CurrentPage(), r.first);
    EXPECT_EQ(dialog.windowTitle().toStdString(), r.name + "- File Preview");
    EXPECT_EQ(dialog.size(), QSize(670, 470));
    dialog.show();
    QApplication::processEvents();
    SavePreviewRender(&dialog, "preview-dialog-" + r.name + "-page0");
    dialog.SelectTab(1);
    EXPECT_EQ(dialog.CurrentPage(), PreviewPage::Hex);
    QApplication::processEvents();
    SavePreviewRender(&dialog, "preview-dialog-" + r.name + "-page1");
    EXPECT_TRUE(dialog.PageText()->toPlainText().startsWith("Offset"));
  }
  PreviewDialog dialog(nullptr, PreviewDialogTexts{});
  dialog.SetFile(dir / "notes.txt", "notes.txt");
  dialog.SetKind(1);
    // Control bytes show as blanks, the line break included.
  EXPECT_EQ(dialog.PageText()->toPlainText().toStdString(), "line one \nline two \n");
}

TEST_F(PreviewWidgets, DialogZoomAndRecovery) {
  test::TempDir dir;
  const std::string picture = FourColours(dir.path(), 64, 32, "png");
  PreviewDialog dialog(reinterpret_cast<CFileNode*>(0x1234), PreviewDialogTexts{});
  dialog.SetFile(picture, "p.png");
  dialog.SetKind(0);
  EXPECT_FALSE(dialog.BestFitButton()->isEnabled());
  dialog.ActualSizeButton()->click();
  EXPECT_EQ(dialog.Images()->ZoomMode(), 0);
  EXPECT_TRUE(dialog.BestFitButton()->isEnabled());
  EXPECT_FALSE(dialog.ActualSizeButton()->isEnabled());
  dialog.BestFitButton()->click();
  EXPECT_EQ(dialog.Images()->ZoomMode(), 1);
  CFileNode* asked = nullptr;
  dialog.SetRecoverHandler([&asked](CFileNode* n) { asked = n; });
  dialog.RecoveryButton()->click();
  EXPECT_EQ(asked, reinterpret_cast<CFileNode*>(0x1234));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(PreviewWidgets, DialogPagingThrottleAndHugeFile) {
  test::TempDir dir;
  {
    std::ofstream out(dir / "lines.txt");
    for (int i = 0; i < 5000; ++i) out << "line " << i << "\n";
  }
  PreviewDialog dialog(nullptr, PreviewDialogTexts{});
  int64_t now = 1000;
  dialog.SetClock([&now] { return now; });
  dialog.SetFile(dir / "lines.txt", "lines.txt");
  dialog.SetKind(1);
  dialog.show();
  QApplication::processEvents();
  const uint32_t perPage = dialog.LinesPerPage();
  ASSERT_GT(perPage, 3u);
  // A page shows exactly the lines that fit (line spacing, not the ascent).
  EXPECT_EQ(dialog.PageText()->toPlainText().count('\n'), int(perPage));
  QScrollBar* bar = dialog.PageBar();
  EXPECT_EQ(bar->maximum(), int(5000 - perPage));
  // Within 100 ms only the ends refresh at once.
  const int before = dialog.RefreshCount();
  now += 200;
  bar->setValue(10);
  EXPECT_EQ(dialog.RefreshCount(), before + 1);
  EXPECT_TRUE(dialog.PageText()->toPlainText().startsWith("line 10 \n"));
  now += 50;
  bar->setValue(20);
  EXPECT_EQ(dialog.RefreshCount(), before + 1);
  bar->setValue(bar->maximum());
  EXPECT_EQ(dialog.RefreshCount(), before + 2);
  EXPECT_TRUE(dialog.PageText()->toPlainText().endsWith("line 4999 \n"));
  bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(bar->value(), bar->maximum());
  bar->setValue(0);
  EXPECT_EQ(dialog.RefreshCount(), before + 3);
  // Hex row r shows the text line holding byte 16 r: row 100 is byte 1600.
  dialog.SelectTab(1);
  bar->setValue(100);
  now += 1000;
  dialog.SelectTab(0);
  const std::string text = dialog.PageText()->toPlainText().toStdString();
  std::ifstream in(dir / "lines.txt");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t lineStart = all.rfind('\n', 1600) + 1;
  EXPECT_EQ(text.substr(0, text.find('\n')), all.substr(lineStart, all.find('\n', lineStart) - lineStart) + " ");

  // A thumb drag to row 5,000,000 of a 100 MiB file travels in full.
  test::RunTool({"truncate", "-s", "104857600", dir / "huge.bin"});
  PreviewDialog huge(nullptr, PreviewDialogTexts{});
  huge.SetClock([&now] { return now; });
  huge.SetFile(dir / "huge.bin", "huge.bin");
  huge.SetKind(1);
  huge.show();
  huge.SelectTab(1);
  QApplication::processEvents();
  now += 1000;
  huge.PageBar()->setValue(5000000);
  EXPECT_EQ(huge.PageBar()->value(), 5000000);
  const QString page = huge.PageText()->toPlainText();
  EXPECT_TRUE(page.contains(QStringLiteral("04C4B400"))) << page.left(200).toStdString();
}

TEST_F(PreviewWidgets, RichTextDialogReadsButNeverSelects) {
  test::TempDir dir;
  std::string rtf = "{\\rtf1\\ansi\\ansicpg1252 ";
  for (int i = 0; i < 300; ++i) rtf += "caf\\'e9 line " + std::to_string(i) + "\\par ";
  rtf += "}";
  WriteWidgetFile(dir / "doc.rtf", rtf);
  RichTextDialog dialog(dir / "doc.rtf", "doc.rtf");
  dialog.show();
  QApplication::processEvents();
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("doc.rtf"));
  QPlainTextEdit* view = dialog.View();
  EXPECT_TRUE(view->isReadOnly());
  EXPECT_TRUE(view->toPlainText().startsWith(QString::fromUtf8("caf\xC3\xA9 line 0\n")));
  EXPECT_EQ(view->contextMenuPolicy(), Qt::NoContextMenu);
  SavePreviewRender(&dialog, "preview-rich-text");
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
  EXPECT_EQ(view->verticalScrollBar()->value(), 1);
}

// Damaged pictures and rich text never crash the views; a picture either loads or warns.
TEST_F(PreviewWidgets, DamagedInputUnderTheViews) {
  test::TempDir dir;
  test::ByteFlipper flipper(4421);
  for (const char* ext : {"jpg", "png", "gif", "bmp", "tiff", "ico"}) {
    const std::string original = test::ReadAll(FourColours(dir.path(), 64, 32, ext));
    for (size_t round = 0; round < test::FuzzCases(40); ++round) {
      std::string bytes = original;
      std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
      std::span<uint8_t> head = span.first(std::min<size_t>(span.size(), 64));
      if (round % 3 == 0) flipper.PlantEdgeValue(head);
      else flipper.Flip(round % 2 ? head : span, 1 + flipper.Below(6));
      if (round % 4 == 0) bytes.resize(flipper.TruncatedLength(bytes.size()));
      WriteWidgetFile(dir / "f", bytes);
      PreviewDialog dialog(nullptr, PreviewDialogTexts{});
      dialog.SetFile(dir / "f", std::string("f.") + ext);
      dialog.SetKind(0);
      EXPECT_EQ(dialog.TabTexts().size(), 2u);
      if (dialog.Images()->IsLoaded()) {
        EXPECT_LE(int64_t(dialog.Images()->Image().width()) * dialog.Images()->Image().height(),
                  ImageView::kMaxViewPixels);
      }
    }
  }
  for (size_t round = 0; round < test::FuzzCases(40); ++round) {
    std::string rtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 A;}}\\uc2 x\\u1055?? \\bin4 abcd \\'e9\\par y}";
    std::span<uint8_t> span(reinterpret_cast<uint8_t*>(rtf.data()), rtf.size());
    flipper.Flip(span, 1 + flipper.Below(5));
    rtf.resize(flipper.TruncatedLength(rtf.size()));
    WriteWidgetFile(dir / "r.rtf", rtf);
    RichTextDialog dialog(dir / "r.rtf", "r.rtf");
    EXPECT_LE(dialog.View()->toPlainText().size(), qsizetype(rtf.size() * 2 + 8));
  }
}

}  // namespace
}  // namespace nvk::file_browser
