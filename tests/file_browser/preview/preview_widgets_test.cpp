// The preview's windows, offscreen: the image view's geometry and pixels, and the dialog's small
// windows: the picture buttons' looks, the tab strip's fonts and notices, and the scroll window's
// forwarding.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <fstream>

#include "file_browser/preview/ImageView.h"
#include "file_browser/preview/PreviewWidgets.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/preview/PreviewTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "ui_toolkit/qt/Picture.h"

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

// The looks of a picture button by state, with looks left empty (0, or an id the picture store
// does not hold) falling back to the normal picture.
TEST_F(PreviewWidgets, PictureButtonLooksAndFallbacks) {
  nvk::skintest::ProgramFolder folder;
  constexpr int kMissing = 9;  // no picture of the store has this id
  struct Row {
    const char* what;
    std::array<int, 4> ids;  // normal, hover, pushed, disabled
    bool hover, down, enabled;
    int shown;
    ButtonLook look;
  };
  const Row rows[] = {
      {"normal", {375, 373, 377, 378}, false, false, true, 375, ButtonLook::Normal},
      {"hover", {375, 373, 377, 378}, true, false, true, 373, ButtonLook::Hover},
      {"pushed", {375, 373, 377, 378}, true, true, true, 377, ButtonLook::Pushed},
      {"disabled", {375, 373, 377, 378}, false, false, false, 378, ButtonLook::Disabled},
      {"disabled under the mouse", {375, 373, 377, 378}, true, false, false, 378, ButtonLook::Disabled},
      {"no disabled picture", {375, 373, 377, 0}, false, false, false, 375, ButtonLook::Normal},
      {"disabled picture missing", {374, 372, 376, kMissing}, false, false, false, 374, ButtonLook::Normal},
      {"no hover picture", {374, 0, 376, 370}, true, false, true, 374, ButtonLook::Normal},
      {"no pushed picture", {374, 372, kMissing, 370}, true, true, true, 372, ButtonLook::Hover},
      {"nothing at all", {0, 0, 0, 0}, true, true, false, 0, ButtonLook::Normal},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    CButtonPlus button(r.ids[0], r.ids[1], r.ids[2], r.ids[3]);
    button.setText(QStringLiteral("Go"));
    button.show();
    if (r.hover) {
      QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
      QApplication::sendEvent(&button, &enter);
    }
    button.setDown(r.down);
    button.setEnabled(r.enabled);
    EXPECT_EQ(button.CurrentLook(), r.look);
    EXPECT_EQ(button.CurrentPictureId(), r.shown);
    if (r.shown == 0) {
      EXPECT_EQ(button.GetBitmapSize(), QSize(0, 0));
      continue;
    }
    // The button takes the normal picture's size and shows the chosen picture's pixels where the
    // centred caption does not reach.
    IPicture* normal = CUiResManager::Instance().LoadPicture(r.ids[0], RT_BITMAP);
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(button.size(), QSize(normal->Width(), normal->Height()));
    IPicture* shown = CUiResManager::Instance().LoadPicture(r.shown, RT_BITMAP);
    ASSERT_NE(shown, nullptr);
    const QImage render = button.grab().toImage();
    for (const QPoint& at : {QPoint(3, 14), QPoint(button.width() - 4, 5), QPoint(button.width() / 2, 2)}) {
      EXPECT_EQ(render.pixel(at) & 0xFFFFFF, shown->Image().pixel(at) & 0xFFFFFF) << at.x() << "," << at.y();
    }
  }
  // Leaving the button takes the hover look away.
  CButtonPlus button(375, 373, 377, 378);
  button.show();
  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
  QApplication::sendEvent(&button, &enter);
  EXPECT_EQ(button.CurrentPictureId(), 373);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_EQ(button.CurrentPictureId(), 375);
}

// The ids the dialog's buttons take by language: German has its own wider "Recovery" pictures
// and the push-button pictures for "Close"; every other language the same set.
TEST(PreviewButtonPictureTable, ByLanguage) {
  struct Row {
    int language;
    std::array<int, 4> recovery, close;
  };
  const Row rows[] = {
      {0, {375, 373, 377, 378}, {374, 372, 376, 370}}, {1, {385, 384, 386, 383}, {204, 203, 205, 202}},
      {2, {375, 373, 377, 378}, {374, 372, 376, 370}}, {3, {375, 373, 377, 378}, {374, 372, 376, 370}},
      {4, {375, 373, 377, 378}, {374, 372, 376, 370}}, {5, {375, 373, 377, 378}, {374, 372, 376, 370}},
  };
  for (const Row& r : rows) {
    const PreviewButtonIds ids = PreviewButtonPictures(r.language);
    EXPECT_EQ(ids.recovery, r.recovery) << r.language;
    EXPECT_EQ(ids.close, r.close) << r.language;
  }
}

// The tab strip's fonts by language, its light band, and one notice to its target per change
// made with the mouse: none for a click on the selected tab, none for the owner's own settings.
class TabTarget : public nvk::gui::Window {
 public:
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == kWmTabSelChanged || message == WM_VSCROLL) heard.push_back({message, wParam});
    return Window::WndProc(message, wParam, lParam);
  }
  std::vector<std::pair<UINT, WPARAM>> heard;
};

TEST_F(PreviewWidgets, TabStripFontsBandAndNotices) {
  nvk::skintest::ProgramFolder folder;
  struct Row {
    int language;
    const char* file;
    bool bold;
  };
  const Row rows[] = {{0, "English.dat", true}, {1, "Deutsch.dat", true}, {4, "Japanese.dat", false}, {5, "Portuguesa(Br).dat", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    CUiResManager::Instance().SetLanguage(r.language, r.file);
    TabTarget target;
    ASSERT_NE(target.Create(nullptr, 0, 0, 500, 200, WS_POPUP), nullptr);
    CXPTabCtrl tabs(target.GetWidget());
    tabs.SetTarget(target.GetHwnd());
    tabs.addTab(QStringLiteral("Image"));
    tabs.addTab(QStringLiteral("Text"));
    tabs.addTab(QStringLiteral("Hex"));
    tabs.SetCurSel(0);
    tabs.RemoveTabQuietly(1);
    tabs.SetItemSize(120, 27);
    tabs.setGeometry(0, 0, 480, 120);
    tabs.show();
    target.GetWidget()->show();
    previewtest::Pump();
    EXPECT_TRUE(target.heard.empty());
    EXPECT_EQ(tabs.SelectedTabFont().bold(), r.bold);
    EXPECT_FALSE(tabs.TabFont().bold());
    EXPECT_EQ(tabs.TabFont().pixelSize(), 14);
    EXPECT_EQ(tabs.tabRect(1).size(), QSize(120, 27));
    // The light band of the top 30 pixels over the grey body.
    const QImage shot = tabs.grab().toImage();
    EXPECT_EQ(shot.pixel(470, 29) & 0xFFFFFF, 0xF6F6F6u);
    EXPECT_EQ(shot.pixel(470, 31) & 0xFFFFFF, 0xDEDEDEu);
    // The selected tab's text is drawn with more ink where it is bold: tab 0 selected, then not.
    auto ink = [&tabs](int index) {
      const QImage image = tabs.grab().toImage();
      int count = 0;
      const QRect r = tabs.tabRect(index);
      for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) count += qGray(image.pixel(x, y)) < 170;
      }
      return count;
    };
    const int selectedInk = ink(0);
    EXPECT_GT(selectedInk, 0);
    tabs.SetCurSel(1);
    const int plainInk = ink(0);
    tabs.SetCurSel(0);
    if (r.bold) {
      EXPECT_GT(selectedInk, plainInk * 11 / 10) << selectedInk << " " << plainInk;
    } else {
      EXPECT_LT(std::abs(selectedInk - plainInk), std::max(3, plainInk / 10)) << selectedInk << " " << plainInk;
    }
    // Clicks: the other tab, the same tab again, back.
    QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(1).center());
    QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(1).center());
    QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(0).center());
    const std::vector<std::pair<UINT, WPARAM>> want = {{kWmTabSelChanged, 1}, {kWmTabSelChanged, 0}};
    EXPECT_EQ(target.heard, want);
    EXPECT_EQ(tabs.Notices(), 2);
    tabs.SetCurSel(1);
    EXPECT_EQ(tabs.Notices(), 2);
  }
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

// The scroll window passes WM_VSCROLL on unchanged: to its target while it has one, else to its
// parent (remembering the thumb position).
TEST_F(PreviewWidgets, ScrollWindowPostsToTargetOrParent) {
  TabTarget parent;
  TabTarget other;
  ASSERT_NE(parent.Create(nullptr, 0, 0, 300, 300, WS_POPUP), nullptr);
  ASSERT_NE(other.Create(nullptr, 0, 0, 100, 100, WS_POPUP), nullptr);
  CVscrollwnd scroll;
  ASSERT_NE(scroll.CreateScroll(parent.GetHwnd(), QRect(10, 10, 17, 200)), nullptr);
  EXPECT_EQ(scroll.Bar()->geometry(), QRect(0, 0, 17, 200));
  const WPARAM track = MAKEWPARAM(kSbThumbTrack, 4321);
  SendMessage(scroll.GetHwnd(), WM_VSCROLL, track, 0);
  EXPECT_TRUE(parent.heard.empty());  // posted, not sent
  previewtest::Pump();
  EXPECT_EQ(parent.heard, (std::vector<std::pair<UINT, WPARAM>>{{WM_VSCROLL, track}}));
  EXPECT_EQ(scroll.LastThumb(), 4321);
  scroll.SetTarget(other.GetHwnd());
  SendMessage(scroll.GetHwnd(), WM_VSCROLL, kSbLineDown, 0);
  previewtest::Pump();
  EXPECT_EQ(other.heard, (std::vector<std::pair<UINT, WPARAM>>{{WM_VSCROLL, WPARAM(kSbLineDown)}}));
  EXPECT_EQ(parent.heard.size(), 1u);
  // A target that is gone: the parent hears of it again.
  other.Destroy();
  SendMessage(scroll.GetHwnd(), WM_VSCROLL, kSbPageUp, 0);
  previewtest::Pump();
  EXPECT_EQ(parent.heard.size(), 2u);
}
}  // namespace
}  // namespace nvk::file_browser
