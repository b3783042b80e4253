// The look of the drawing context as a whole, against a golden image.
#include <gtest/gtest.h>

#include "platform/gui/Dc.h"
#include "tests/fixtures/gui/Golden.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace {

TEST(GoldenLook, TextShapesAndGradientsInBothFaces) {
  nvk::guitest::StartUi();
  auto dc = Dc::CreateMemoryDc(320, 160);
  dc->GradientFill(RECT{0, 0, 320, 32}, RGB(0xF1, 0xF1, 0xF1), RGB(0xC4, 0xCC, 0xD6), true);
  HFONT arial = CreateFontA(16, 600, false, "Arial");
  HFONT meiryo = CreateFontA(17, 400, false, "Meiryo UI");
  HPEN pen = CreatePen(PS_SOLID, 1, COLORREF{0xDF772B});
  HBRUSH brush = CreateSolidBrush(RGB(255, 255, 255));
  dc->SelectObject(pen);
  dc->SelectObject(brush);
  dc->RoundRect(8, 40, 152, 100, 10, 10);
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(RGB(0x55, 0x62, 0x72));
  HFONT old = dc->SelectObject(arial);
  RECT title{36, 8, 300, 32};
  dc->DrawTextA("Norvik Data Recovery &Help", &title, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  RECT body{16, 44, 148, 100};
  dc->DrawTextA("Recover lost files from any disk", &body, DT_WORDBREAK);
  dc->SelectObject(meiryo);
  RECT jp{168, 44, 312, 100};
  dc->DrawTextA("未割り当て領域を検索しています", &jp, DT_WORDBREAK);
  dc->SelectObject(old);
  dc->MoveToEx(8, 120);
  dc->LineTo(312, 120);
  dc->FillRect(RECT{8, 130, 60, 150}, COLORREF{0x0000FF});
  dc->SelectObject(static_cast<HPEN>(nullptr));
  dc->SelectObject(static_cast<HBRUSH>(nullptr));
  EXPECT_TRUE(nvk::guitest::MatchesGolden(*dc->Image(), "tests/platform/gui", "dc_look"));
  DeleteObject(arial);
  DeleteObject(meiryo);
  DeleteObject(pen);
  DeleteObject(brush);
}

}  // namespace
