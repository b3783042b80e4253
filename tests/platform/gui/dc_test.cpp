// The drawing context: pixels where GDI puts them, and DrawText by GDI's rules.
#include <gtest/gtest.h>

#include <QFontMetrics>

#include "platform/gui/Dc.h"
#include "platform/gui/Paint.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace {

using nvk::guitest::PixelAt;

class DcTest : public ::testing::Test {
 protected:
  void SetUp() override { nvk::guitest::StartUi(); }
};

constexpr QRgb kRed = 0xFF0000;
constexpr QRgb kWhite = 0xFFFFFF;
constexpr QRgb kBlue = 0x0000FF;

TEST_F(DcTest, ColorrefIsBgrAndFillsCoverExactlyTheRectangle) {
  auto dc = Dc::CreateMemoryDc(20, 10);
  dc->FillRect(RECT{2, 3, 5, 6}, COLORREF{0x0000FF});
  const QImage& img = *dc->Image();
  EXPECT_EQ(PixelAt(img, 2, 3), kRed);
  EXPECT_EQ(PixelAt(img, 4, 5), kRed);
  EXPECT_EQ(PixelAt(img, 5, 5), kWhite);  // right and bottom are exclusive
  EXPECT_EQ(PixelAt(img, 4, 6), kWhite);
  EXPECT_EQ(PixelAt(img, 1, 3), kWhite);
  EXPECT_EQ(dc->GetPixel(3, 4), RGB(255, 0, 0));
}

TEST_F(DcTest, GradientsRunFromTheFirstColourAndLinesLeaveOutTheirEndPoint) {
  auto dc = Dc::CreateMemoryDc(100, 20);
  dc->GradientFill(RECT{0, 0, 100, 10}, RGB(0, 0, 0), RGB(200, 100, 0), false);
  EXPECT_EQ(dc->GetPixel(0, 5), RGB(0, 0, 0));
  EXPECT_EQ(dc->GetPixel(50, 5), RGB(100, 50, 0));
  EXPECT_EQ(dc->GetPixel(99, 5), RGB(198, 99, 0));

  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 255));
  HPEN old = dc->SelectObject(pen);
  EXPECT_EQ(old, nullptr);
  dc->MoveToEx(10, 15);
  dc->LineTo(20, 15);
  EXPECT_EQ(dc->GetPixel(10, 15), RGB(0, 0, 255));
  EXPECT_EQ(dc->GetPixel(19, 15), RGB(0, 0, 255));
  EXPECT_EQ(dc->GetPixel(20, 15), RGB(255, 255, 255));
  EXPECT_EQ(dc->GetPixel(15, 14), RGB(255, 255, 255));  // one pixel thick
  EXPECT_EQ(dc->GetPixel(15, 16), RGB(255, 255, 255));
  EXPECT_EQ(dc->SelectObject(old), pen);
  DeleteObject(pen);
}

TEST_F(DcTest, ExcludedRectanglesStayUntouchedAndStretchingIsNearestNeighbour) {
  auto dc = Dc::CreateMemoryDc(40, 40);
  dc->ExcludeClipRect(10, 10, 20, 20);
  dc->FillRect(RECT{0, 0, 40, 40}, RGB(0, 0, 255));
  EXPECT_EQ(PixelAt(*dc->Image(), 15, 15), kWhite);
  EXPECT_EQ(PixelAt(*dc->Image(), 9, 15), kBlue);
  EXPECT_EQ(PixelAt(*dc->Image(), 20, 15), kBlue);
  dc->ResetClip();

  QImage checker(2, 2, QImage::Format_RGB32);
  checker.setPixel(0, 0, 0xFF000000);
  checker.setPixel(1, 0, 0xFFFFFFFF);
  checker.setPixel(0, 1, 0xFFFFFFFF);
  checker.setPixel(1, 1, 0xFF000000);
  dc->DrawImage(checker, RECT{0, 0, 40, 40});
  const QImage& img = *dc->Image();
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool black = (x < 20) == (y < 20);
      ASSERT_EQ(PixelAt(img, x, y), black ? 0u : kWhite) << x << "," << y;
    }
  }
}

TEST_F(DcTest, RoundRectsHaveNoBlendedPixels) {
  auto dc = Dc::CreateMemoryDc(60, 40);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
  HBRUSH brush = CreateSolidBrush(RGB(255, 0, 0));
  dc->SelectObject(pen);
  dc->SelectObject(brush);
  dc->RoundRect(5, 5, 55, 35, 10, 10);
  const QImage& img = *dc->Image();
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) {
      QRgb p = PixelAt(img, x, y);
      ASSERT_TRUE(p == 0 || p == kRed || p == kWhite) << x << "," << y << " " << std::hex << p;
    }
  }
  EXPECT_EQ(PixelAt(img, 30, 20), kRed);
  EXPECT_EQ(PixelAt(img, 30, 5), 0u);
  EXPECT_EQ(PixelAt(img, 30, 34), 0u);
  EXPECT_EQ(PixelAt(img, 5, 5), kWhite);  // the rounded corner
  dc->SelectObject(static_cast<HPEN>(nullptr));
  dc->SelectObject(static_cast<HBRUSH>(nullptr));
  DeleteObject(pen);
  DeleteObject(brush);
}

// Dark pixels of a memory context inside a rectangle.
int InkIn(const QImage& img, QRect r) {
  int n = 0;
  r = r.intersected(img.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (qGray(img.pixel(x, y)) < 128) ++n;
    }
  }
  return n;
}

TEST_F(DcTest, DrawTextMeasuresBreaksAndAlignsByGdiRules) {
  auto dc = Dc::CreateMemoryDc(10, 10);
  HFONT font = CreateFontA(16, FW_NORMAL, false, "Arial");
  dc->SelectObject(font);
  const int line = dc->GetTextMetrics().tmHeight;
  ASSERT_GT(line, 0);
  const int wordWidth = dc->GetTextExtent("Recover").cx;
  const int ideograph = dc->GetTextExtent("未").cx;
  struct Case {
    const char* text;
    unsigned format;
    int width;
    int lines;
    int expectedRight;  // -1: keep the given width
  };
  const Case cases[] = {
      {"Recover", DT_CALCRECT, 300, 1, wordWidth},
      {"Recover\nRecover", DT_CALCRECT, 300, 2, wordWidth},
      {"Recover\r\nRecover\n", DT_CALCRECT, 300, 2, wordWidth},
      {"Recover\nRecover", DT_CALCRECT | DT_SINGLELINE, 300, 1, -2},
      {"Recover Recover Recover", DT_CALCRECT | DT_WORDBREAK, wordWidth + 4, 3, -1},
      {"Recover Recover Recover", DT_CALCRECT | DT_WORDBREAK, 1000, 1, -1},
      {"Recover Recover Recover", DT_CALCRECT, wordWidth + 4, 1, -2},
      {"&Recover", DT_CALCRECT, 300, 1, wordWidth},
      {"", DT_CALCRECT, 300, 1, 0},
      // Japanese has no blanks: it breaks between its characters.
      {"未割り当て領域未割り当て領域", DT_CALCRECT | DT_WORDBREAK, 5 * ideograph + 2, 3, -1},
  };
  for (const Case& c : cases) {
    RECT rc{10, 20, 10 + c.width, 20};
    int h = dc->DrawTextA(c.text, &rc, c.format);
    EXPECT_EQ(h, c.lines * line) << c.text << " " << c.format;
    EXPECT_EQ(rc.bottom, 20 + c.lines * line) << c.text;
    if (c.expectedRight == -1) {
      EXPECT_EQ(rc.right, 10 + c.width) << c.text;
    } else if (c.expectedRight >= 0) {
      EXPECT_EQ(rc.right, 10 + c.expectedRight) << c.text;
    } else {
      EXPECT_GT(rc.right, 10 + wordWidth) << c.text;
    }
  }
  dc->SelectObject(static_cast<HFONT>(nullptr));
  DeleteObject(font);
}

TEST_F(DcTest, DrawTextCentresClipsEllipsizesAndUnderlinesThePrefixedLetter) {
  HFONT font = CreateFontA(16, FW_NORMAL, false, "Arial");
  auto draw = [&](const char* text, RECT rc, unsigned format) {
    auto dc = Dc::CreateMemoryDc(200, 60);
    dc->SelectObject(font);
    dc->SetBkMode(TRANSPARENT);
    dc->DrawTextA(text, &rc, format);
    dc->SelectObject(static_cast<HFONT>(nullptr));
    return *dc->Image();
  };
  // VCENTER moves a single line to the middle, and nothing without SINGLELINE.
  QImage top = draw("Hi", RECT{0, 0, 200, 60}, DT_VCENTER);
  QImage mid = draw("Hi", RECT{0, 0, 200, 60}, DT_VCENTER | DT_SINGLELINE);
  EXPECT_GT(InkIn(top, QRect(0, 0, 200, 18)), 0);
  EXPECT_EQ(InkIn(mid, QRect(0, 0, 200, 18)), 0);
  EXPECT_GT(InkIn(mid, QRect(0, 18, 200, 24)), 0);
  // CENTER: ink on both sides of the middle, none near the left edge.
  QImage centred = draw("Hi", RECT{0, 0, 200, 60}, DT_CENTER | DT_SINGLELINE);
  EXPECT_EQ(InkIn(centred, QRect(0, 0, 80, 60)), 0);
  // Clipped to the rectangle unless NOCLIP.
  QImage clipped = draw("Recover everything", RECT{0, 0, 40, 20}, DT_SINGLELINE);
  QImage unclipped = draw("Recover everything", RECT{0, 0, 40, 20}, DT_SINGLELINE | DT_NOCLIP);
  EXPECT_EQ(InkIn(clipped, QRect(40, 0, 160, 60)), 0);
  EXPECT_GT(InkIn(unclipped, QRect(40, 0, 160, 60)), 0);
  // The ellipsis keeps the text inside the width.
  QImage ellipsis = draw("Recover everything", RECT{0, 0, 60, 20}, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOCLIP);
  EXPECT_EQ(InkIn(ellipsis, QRect(61, 0, 139, 60)), 0);
  EXPECT_GT(InkIn(ellipsis, QRect(0, 0, 60, 20)), 0);
  // "&" marks the next letter, "&&" is shown, NOPREFIX shows the mark itself.
  QImage x = draw("x", RECT{0, 0, 200, 30}, DT_SINGLELINE);
  QImage ux = draw("&x", RECT{0, 0, 200, 30}, DT_SINGLELINE);
  QImage amp = draw("&&", RECT{0, 0, 200, 30}, DT_SINGLELINE);
  QImage amp1 = draw("&", RECT{0, 0, 200, 30}, DT_SINGLELINE | DT_NOPREFIX);
  QImage nopre = draw("&x", RECT{0, 0, 200, 30}, DT_SINGLELINE | DT_NOPREFIX);
  EXPECT_GT(InkIn(ux, QRect(0, 0, 200, 30)), InkIn(x, QRect(0, 0, 200, 30)));
  EXPECT_EQ(amp, amp1);
  EXPECT_GT(InkIn(nopre, QRect(0, 0, 200, 30)), InkIn(ux, QRect(0, 0, 200, 30)) - 3);
  DeleteObject(font);
}

TEST_F(DcTest, FontCellHeightsMatchTheGdiHeightInBothFaces) {
  for (const char* face : {"Arial", "Meiryo UI"}) {
    for (int h = 14; h <= 21; ++h) {
      QFontMetrics m(MakeGdiQFont(h, FW_NORMAL, false, face));
      EXPECT_NEAR(m.ascent() + m.descent(), h, 1) << face << " " << h;
    }
  }
  QFont regular = MakeGdiQFont(16, 100, false, "Arial");
  QFont normal = MakeGdiQFont(16, 500, false, "Arial");
  QFont bold = MakeGdiQFont(16, 600, false, "Arial");
  EXPECT_EQ(regular, normal);
  EXPECT_TRUE(bold.bold());
  EXPECT_FALSE(normal.bold());
  EXPECT_EQ(QFontInfo(normal).family(), QStringLiteral("Liberation Sans"));
  EXPECT_EQ(QFontInfo(MakeGdiQFont(16, 400, false, "Meiryo UI")).family(), QStringLiteral("Noto Sans CJK JP"));
}

class RedWindow : public nvk::gui::Window {
 public:
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_PAINT) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(GetHwnd(), &ps);
      if (dc) dc->FillRect(RECT{0, 0, 30, 20}, COLORREF{0x0000FF});
      EndPaint(GetHwnd(), &ps);
      return 0;
    }
    return Window::WndProc(message, wParam, lParam);
  }
};

TEST_F(DcTest, AWindowRendersIntoAnImageWithoutADisplay) {
  RedWindow w;
  HWND h = w.Create(nullptr, 0, 0, 60, 40, WS_POPUP);
  QImage img = nvk::gui::RenderWindow(h);
  ASSERT_EQ(img.size(), QSize(60, 40));
  EXPECT_EQ(PixelAt(img, 10, 10), kRed);
  EXPECT_EQ(PixelAt(img, 29, 19), kRed);
  EXPECT_NE(PixelAt(img, 30, 19), kRed);
  DestroyWindow(h);
}

}  // namespace

namespace {

TEST_F(DcTest, DisabledIconsAreGreyAndLighterAndKeepTheirTransparency) {
  QImage icon(8, 8, QImage::Format_ARGB32);
  icon.fill(Qt::transparent);
  for (int y = 2; y < 6; ++y) {
    for (int x = 2; x < 6; ++x) icon.setPixel(x, y, qRgb(0, 0, 200));
  }
  auto dc = Dc::CreateMemoryDc(8, 8);
  dc->FillRect(RECT{0, 0, 8, 8}, RGB(0, 255, 0));
  dc->DrawDisabledImage(icon, 0, 0);
  const QRgb inside = dc->Image()->pixel(3, 3);
  EXPECT_EQ(qRed(inside), qGreen(inside));
  EXPECT_EQ(qGreen(inside), qBlue(inside));
  EXPECT_GE(qGray(inside), 128) << "lighter than the enabled icon";
  EXPECT_EQ(dc->GetPixel(0, 0), RGB(0, 255, 0)) << "transparent parts stay transparent";
}

}  // namespace
