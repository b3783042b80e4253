// The skinned items one by one: the factory over layout text, each kind's look by state, its
// click, its measuring and its captions after a language switch.
#include <gtest/gtest.h>

#include <QFontMetrics>

#include <tinyxml.h>

#include <fstream>
#include <sstream>

#include "platform/MessageQueue.h"
#include "platform/Opener.h"
#include "platform/gui/Gdi.h"
#include "tests/ui_toolkit/qt/SkinTestSupport.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

using nvk::skintest::At;
using nvk::skintest::CommandSink;
using nvk::skintest::FromColorRef;
using UiCtrl::ItemMap;

// Each test writes a layout, turns it into items with Load and then calls the items' mouse and
// state methods directly. Results are read from three places: the items' own fields, a picture
// painted into a memory Dc, and the commands posted to the owner window. The map owns the items
// until DeleteItems, so a pointer from Only or from the map is dead after the next Load.
class SkinItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::msg::OpenQueue();
    owner.Create(nullptr, 0, 0, 50, 50, WS_POPUP);
  }
  void TearDown() override {
    // The items carry the owner's handle, so they go before the window does.
    UiCtrl::DeleteItems(items);
    owner.Destroy();
  }
  // The items of one section written into the layout.
  int Load(const std::string& sectionBody) {
    // The old items go first, so that the count after a Load is that of the new section alone.
    UiCtrl::DeleteItems(items);
    folder.WriteLayout("<Resource><T>" + sectionBody + "</T></Resource>");
    return UiCtrl::CreateItemsFromLayout("T", owner.GetHwnd(), items);
  }
  // Gives null both when the map does not hold exactly one item and when that item is of another
  // kind, so one check for null covers the two.
  template <class Kind>
  Kind* Only() {
    if (items.size() != 1) return nullptr;
    return dynamic_cast<Kind*>(items.begin()->second);
  }
  // Clicks post their command instead of calling the owner, so the queue is emptied before the
  // list is read. The list is then cleared, and each call reports only what came since the one
  // before. A pair holds the item's id and a value.
  std::vector<std::pair<int, int>> Commands() {
    nvk::msg::DispatchPending();
    auto out = owner.commands;
    owner.commands.clear();
    return out;
  }
  // A deep copy is returned because the Dc is destroyed on return. Where the item paints nothing
  // the picture stays white, which the edge checks below rely on.
  static QImage Render(UiCtrl::UiItem* item, int width = 320, int height = 60) {
    auto dc = Dc::CreateMemoryDc(width, height);
    item->Paint(dc.get());
    return dc->Image()->copy();
  }

  nvk::skintest::ProgramFolder folder;
  CommandSink owner;
  ItemMap items;
};

using Cmds = std::vector<std::pair<int, int>>;

TEST_F(SkinItemsTest, TheFactoryMakesOneItemPerElementWithAnIdAndAKnownType) {
  struct Case {
    const char* element;
    int count;
    int id;
    int type;
  };
  // The first eight give no item: the id is missing, zero or no number, or the type is missing, no
  // number or outside 2 to 7. Numbers are read as far as their digits go, so "12px" is id 12 and
  // "3px" type 3. A negative id is kept.
  const Case cases[] = {
      {R"(<x type="3" left="1"/>)", 0, 0, 0},
      {R"(<x id="0" type="3"/>)", 0, 0, 0},
      {R"(<x id="abc" type="3"/>)", 0, 0, 0},
      {R"(<x id="5" type="0"/>)", 0, 0, 0},
      {R"(<x id="5" type="1"/>)", 0, 0, 0},
      {R"(<x id="5" type="8"/>)", 0, 0, 0},
      {R"(<x id="5" type="abc"/>)", 0, 0, 0},
      {R"(<x id="5"/>)", 0, 0, 0},
      {R"(<x id="12px" type="2" caption="OK"/>)", 1, 12, 2},
      {R"(<x id="7" type="3px" caption="OK"/>)", 1, 7, 3},
      {R"(<x id="7" type="4" caption="OK"/>)", 1, 7, 4},
      {R"(<x id="7" type="5" caption="OK"/>)", 1, 7, 5},
      {R"(<x id="7" type="6" caption="OK"/>)", 1, 7, 6},
      {R"(<x id="-3" type="7" caption="OK"/>)", 1, -3, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // Elements that are passed over are no error: Load returns 0 for them too, while -1 stands for
    // a missing section.
    ASSERT_EQ(Load(c.element), 0);
    ASSERT_EQ(static_cast<int>(items.size()), c.count);
    if (c.count == 0) continue;
    UiCtrl::UiItem* item = items.begin()->second;
    EXPECT_EQ(items.begin()->first, c.id);
    EXPECT_EQ(item->GetId(), c.id);
    EXPECT_EQ(item->GetType(), c.type);
    EXPECT_EQ(item->GetCaptionKey(), "OK");
    EXPECT_EQ(item->GetOwner(), owner.GetHwnd());
    // GetType could merely repeat the number from the layout; the casts check that the object
    // really is of the class belonging to it.
    const bool kindMatches =
        (c.type == 2 && dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(item)) ||
        (c.type == 3 && dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(item)) || (c.type == 4 && dynamic_cast<UiCtrl::UILinkItem*>(item)) ||
        (c.type == 5 && dynamic_cast<UiCtrl::UIStaticItem*>(item)) || (c.type == 6 && dynamic_cast<UiCtrl::UIPicButton*>(item)) ||
        (c.type == 7 && dynamic_cast<UiCtrl::UiCheckBtn*>(item));
    EXPECT_TRUE(kindMatches);
  }
}

TEST_F(SkinItemsTest, AMissingSectionLeavesTheMapAndADuplicateIdReplacesTheEarlierItem) {
  ASSERT_EQ(Load(R"(<a id="4" type="3" left="1" top="2" right="30" bottom="40" caption="OK"/>)"), 0);
  ASSERT_EQ(items.size(), 1u);
  UiCtrl::UiItem* kept = items[4];
  // The call fails without touching the map: the same item, at the same address and with the same
  // rectangle, is still there.
  EXPECT_EQ(UiCtrl::CreateItemsFromLayout("NoSuchSection", owner.GetHwnd(), items), -1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[4], kept);
  RECT rc;
  EXPECT_EQ(*kept->GetRect(&rc), (RECT{1, 2, 30, 40}));

  // The later element wins; the earlier item is deleted (the leak check of the sanitizer build
  // would report it otherwise).
  ASSERT_EQ(Load(R"(<a id="4" type="3" caption="OK"/><b id="4" type="5" caption="Cancel"/><c id="9" type="7"/>)"), 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(dynamic_cast<UiCtrl::UIStaticItem*>(items[4]), nullptr);
  EXPECT_EQ(items[4]->GetCaptionKey(), "Cancel");
  EXPECT_TRUE(items[9]->GetCaptionKey().empty());
}

TEST_F(SkinItemsTest, IntegersReadAsAtoiAndColoursAsHexadecimalWithOrWithoutThePrefix) {
  struct Case {
    const char* attributes;
    RECT rect;
    COLORREF color;
  };
  // Leading blanks are skipped, reading stops at the first character that is no digit, and text
  // without a number gives 0. So "12px" is 12 and "x9" is 0. A number too large for an int ends at
  // INT32_MAX, and a colour that is missing or unreadable is 0.
  const Case cases[] = {
      {R"(left="12px" top="" right="40" bottom="x9" color="0x1A2B3C")", {12, 0, 40, 0}, 0x1A2B3C},
      {R"(left=" 7" top="-5" right="40" bottom="60" color="1a2b3c")", {7, -5, 40, 60}, 0x1A2B3C},
      {R"(left="0" top="0" right="0" bottom="0")", {0, 0, 0, 0}, 0},
      {R"(left="99999999999" top="0" right="0" bottom="0" color="zz")", {INT32_MAX, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    ASSERT_EQ(Load(std::string(R"(<s id="1" type="5" beTitle="0" )") + c.attributes + "/>"), 0);
    auto* label = Only<UiCtrl::UIStaticItem>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->color, c.color);
    // The right edge is left out: a static text takes it from the width of its text, not from the
    // layout.
    EXPECT_EQ(label->Rect().left, c.rect.left);
    EXPECT_EQ(label->Rect().top, c.rect.top);
    EXPECT_EQ(label->Rect().bottom, c.rect.bottom);
  }
}

TEST_F(SkinItemsTest, APushButtonTakesItsOwnPicturesOnlyWhenNormalAndOverAreBothGiven) {
  auto& res = CUiResManager::Instance();
  // "over" is missing, so none of the button's own pictures is taken, not even the click picture
  // that is given.
  ASSERT_EQ(Load(R"(<b id="1" type="3" normal="204" click="205" disable="202"/>)"), 0);
  auto* b = Only<UiCtrl::UiBtnWithoutWnd>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->normal, nullptr);
  EXPECT_EQ(b->click, nullptr);
  // With both given, the pictures are taken one by one: click="0" stays null, while disable is
  // loaded.
  ASSERT_EQ(Load(R"(<b id="1" type="3" normal="204" over="203" click="0" disable="202" default="1" nColor="5" dColor="12px"/>)"), 0);
  b = Only<UiCtrl::UiBtnWithoutWnd>();
  ASSERT_NE(b, nullptr);
  // Pictures are compared by address, which works because LoadPicture hands out the same object
  // for the same id.
  EXPECT_EQ(b->normal, res.LoadPicture(204, RT_BITMAP));
  EXPECT_EQ(b->over, res.LoadPicture(203, RT_BITMAP));
  EXPECT_EQ(b->click, nullptr);
  EXPECT_EQ(b->disable, res.LoadPicture(202, RT_BITMAP));
  EXPECT_EQ(b->defaultValue, 1);
  EXPECT_EQ(b->nColor, 5u);
  EXPECT_EQ(b->dColor, 12u);
}

// The button as the look says it is drawn: the picture stretched into the rectangle and the
// caption centred in the look's font.
QImage ExpectedButton(IPicture* picture, const std::string& caption, int weight, COLORREF text, int width) {
  // The same size as Render's default, since images of different sizes are never equal.
  auto dc = Dc::CreateMemoryDc(320, 60);
  CUiResManager::DrawPicture(dc.get(), picture, 10, 10, 10 + width, 38, 0);
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(text);
  dc->SelectObject(CUiResManager::Instance().GetFont(16, weight, 0));
  RECT rc{10, 10, 10 + width, 38};
  dc->DrawTextA(caption, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  return dc->Image()->copy();
}

TEST_F(SkinItemsTest, APushButtonsLookFollowsItsMarkerPictureAndItsState) {
  auto& res = CUiResManager::Instance();
  struct Case {
    const char* element;
    int state;
    bool enabled;
    int picture;
    int weight;
    COLORREF text;
  };
  // When the layout names no click picture the shared one is drawn, 201 in the default look and
  // 205 in the plain one. In state 3 the shared 202 is drawn even where the layout names 205.
  // dColor replaces the grey 0xBEBEBE of a disabled caption: decimal 255 is 0x0000FF, which is red
  // in a COLORREF.
  const Case cases[] = {
      // The default look: the normal picture is the marker picture itself.
      {R"(normal="350" over="199")", 0, true, 350, 600, 0xFFFFFF},
      {R"(normal="350" over="199")", 1, true, 199, 600, 0xFFFFFF},
      {R"(normal="350" over="199")", 2, true, 201, 600, 0xFFFFFF},  // the shared click picture
      {R"(normal="350" over="199" disable="205")", 0, false, 202, 600, 0xBEBEBE},
      // The plain look: the shared pictures, weight 500.
      {"", 0, true, 204, 500, 0xFFFFFF},
      {"", 1, true, 203, 500, 0xFFFFFF},
      {"", 2, true, 205, 500, 0xFFFFFF},
      {R"(normal="200" over="199" disable="205")", 3, true, 202, 500, 0xBEBEBE},
      {R"(normal="204" over="203" dColor="255")", 0, false, 202, 500, 0x0000FF},
      // A look of its own: 200 is drawn like the marker but is not the marker.
      {R"(normal="200" over="199")", 0, true, 200, 500, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " state " + std::to_string(c.state));
    ASSERT_EQ(Load(std::string(R"(<b id="1" type="3" left="10" top="10" right="90" bottom="38" caption="Cancel" )") + c.element + "/>"), 0);
    auto* b = Only<UiCtrl::UiBtnWithoutWnd>();
    ASSERT_NE(b, nullptr);
    b->SetState(c.state, nullptr);
    b->Enable(c.enabled);
    // Enable(true) puts the state back to 0, as checked below, so the wanted state is set once
    // more. A disabled button has to end in state 3 and is left alone.
    if (c.enabled) b->SetState(c.state, nullptr);
    const QImage got = Render(b);
    EXPECT_EQ(got, ExpectedButton(res.LoadPicture(c.picture, RT_BITMAP), b->caption, c.weight, c.text, 80));
    if (!c.enabled) {
      // Disabled stays disabled until Enable.
      EXPECT_EQ(b->GetState(), 3);
      // Hovering over a disabled button must not stick: after SetState(1) and a repaint the state
      // is 3 again, and only Enable(true) takes it to 0.
      b->SetState(1, nullptr);
      Render(b);
      EXPECT_EQ(b->GetState(), 3);
      b->Enable(true);
      EXPECT_EQ(b->GetState(), 0);
    }
  }
}

// A strip whose columns and rows say where they came from: red = 3 × column, green = 8 × row.
std::string WriteProbeStrip(const nvk::test::TempDir& dir) {
  // The folders and the file name are what lets normal="900" find this strip once the resource
  // module is set to the probe folder.
  QDir().mkpath(QString::fromStdString(dir / "probe/Pictures/2"));
  QImage strip(80, 28, QImage::Format_RGB32);
  for (int y = 0; y < 28; ++y) {
    // The values fit into a byte: 79 × 3 = 237 and 27 × 8 = 216. A division therefore gives back
    // the exact column and row, and no red of the strip reaches the 255 of the white ground.
    for (int x = 0; x < 80; ++x) strip.setPixel(x, y, qRgb(x * 3, y * 8, 0x40));
  }
  strip.save(QString::fromStdString(dir / "probe/Pictures/2/900.png"));
  return dir / "probe";
}

TEST_F(SkinItemsTest, WideButtonsAreDrawnInThreePartsWithTheMiddleSliceRepeated) {
  CUiResManager::Instance().SetResourceModule(WriteProbeStrip(folder.Dir()).c_str());
  struct Case {
    int width;
    bool colored;
  };
  // 96 is the greatest width drawn by stretching the whole picture, and 97 the first drawn in
  // three parts. The widths 150 and 60 take both ways again with nColor.
  for (const Case& c : {Case{96, false}, Case{97, false}, Case{300, false}, Case{150, true}, Case{60, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + (c.colored ? " nColor" : ""));
    const std::string color = c.colored ? R"( nColor="1")" : "";
    ASSERT_EQ(Load(R"(<b id="1" type="3" left="10" top="5" bottom="33" normal="900" over="900")" + color +
                   " right=\"" + std::to_string(10 + c.width) + "\"/>"),
              0);
    auto* b = Only<UiCtrl::UiBtnWithoutWnd>();
    ASSERT_NE(b, nullptr);
    const QImage img = Render(b, 330, 40);
    // Tells from the red of a pixel which strip column was drawn there: red 75 at some dx means
    // column 25.
    auto sourceColumn = [&](int dx) { return qRed(img.pixel(10 + dx, 15)) / 3; };
    if (c.width <= 96) {
      // Stretched whole: from the first column to the last, never backwards.
      EXPECT_EQ(sourceColumn(0), 0);
      EXPECT_EQ(sourceColumn(c.width - 1), 79);
      for (int dx = 1; dx < c.width; ++dx) EXPECT_GE(sourceColumn(dx), sourceColumn(dx - 1)) << dx;
    } else {
      for (int dx = 0; dx < c.width; ++dx) {
        int expected;
        // The left 25 columns and the last 5 are drawn as they are, and strip columns 25 to 44
        // repeat between them. For width 97, dx 45 shows column 25 again, dx 91 shows 25 + 66 % 20
        // = 31, and dx 92 shows 75. The right end is tested first, because its columns would also
        // pass for the middle.
        if (dx >= c.width - 5) expected = 75 + (dx - (c.width - 5));
        else if (dx < 25) expected = dx;
        else expected = 25 + (dx - 25) % 20;
        ASSERT_EQ(sourceColumn(dx), expected) << "column " << dx;
      }
    }
    EXPECT_EQ(qRed(img.pixel(9, 15)), 255) << "nothing left of the button";
    EXPECT_EQ(qRed(img.pixel(10 + c.width, 15)), 255) << "nothing right of the button";
    // The source is 26 rows high with nColor, 28 without: the last row shows row 25 or 27.
    EXPECT_EQ(qGreen(img.pixel(12, 32)) / 8, c.colored ? 25 : 27);
    EXPECT_EQ(qGreen(img.pixel(12, 5)) / 8, 0);
  }
}

// Mean column of the text's white pixels.
double TextCentre(const QImage& img, QRect area) {
  double sum = 0;
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb p = img.pixel(x, y);
      // Only nearly white pixels count, so the blended edges of the letters and the darker ground
      // of the button stay out of the mean.
      if (qRed(p) > 0xF0 && qGreen(p) > 0xF0 && qBlue(p) > 0xF0) {
        sum += x;
        ++n;
      }
    }
  }
  // -1 stands for no text found; the caller's check that the plain centre is above 0 catches it.
  return n ? sum / n : -1;
}

TEST_F(SkinItemsTest, ColouredButtonsMoveTheirTextTwentyPixelsRight) {
  ASSERT_EQ(Load(R"(<b id="1" type="3" left="10" top="10" right="210" bottom="38" caption="Cancel"/>)"), 0);
  // The area covers columns 12 to 207 and rows 12 to 35, which is 2 pixels inside the button, so
  // the white ground around it is not taken for text.
  const double plain = TextCentre(Render(Only<UiCtrl::UiBtnWithoutWnd>()), QRect(12, 12, 196, 24));
  ASSERT_EQ(Load(R"(<b id="1" type="3" left="10" top="10" right="210" bottom="38" caption="Cancel" nColor="3"/>)"), 0);
  const double moved = TextCentre(Render(Only<UiCtrl::UiBtnWithoutWnd>()), QRect(12, 12, 196, 24));
  ASSERT_GT(plain, 0);
  // The middle of 10 to 210 is 110 and the middle of 30 to 210 is 120, so moving the left edge by
  // 20 moves the text by 10.
  EXPECT_NEAR(moved - plain, 10.0, 1.0);  // centred in a rectangle 20 narrower on the left
}

TEST_F(SkinItemsTest, ButtonClicksPostOnlyWhenEnabledAndPictureButtonsAlsoOnlyWhenVisible) {
  ASSERT_EQ(Load(R"(<b id="3" type="3" left="0" top="0" right="80" bottom="28"/>)"
                 R"(<p id="6" type="6" left="0" top="40" right="24" bottom="64" normal="390" over="391" click="392" disable="393"/>)"),
            0);
  auto* b = dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(items[3]);
  auto* p = dynamic_cast<UiCtrl::UIPicButton*>(items[6]);
  ASSERT_TRUE(b && p);
  b->SetState(2, nullptr);
  b->OnMouseLBtnUp(0, MAKELPARAM(5, 5));
  EXPECT_EQ(b->GetState(), 2) << "the click leaves the state alone";
  // Unlike the push button, the picture button leaves the pressed state on release and goes to 1,
  // the state that shows its "over" picture.
  p->SetState(2, nullptr);
  p->OnMouseLBtnUp(0, MAKELPARAM(5, 45));
  EXPECT_EQ(p->GetState(), 1);
  EXPECT_EQ(Commands(), (Cmds{{3, 0}, {6, 0}}));
  b->Enable(false);
  p->Enable(false);
  b->OnMouseLBtnUp(0, 0);
  p->OnMouseLBtnUp(0, 0);
  // Enabled again but hidden, so that only the visibility can stop this click. A click that is
  // refused leaves the state at 2 as well.
  p->Enable(true);
  p->SetVisible(false);
  p->SetState(2, nullptr);
  p->OnMouseLBtnUp(0, 0);
  EXPECT_EQ(p->GetState(), 2);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(SkinItemsTest, PictureButtonsShowThePictureOfTheirStateKeyedOnWhite) {
  auto& res = CUiResManager::Instance();
  ASSERT_EQ(Load(R"(<p id="6" type="6" left="10" top="10" right="34" bottom="34" normal="390" over="391" click="392" disable="393"/>)"), 0);
  auto* p = Only<UiCtrl::UIPicButton>();
  ASSERT_NE(p, nullptr);
  struct Case {
    int state;
    bool enabled;
    int picture;  // 0: none
  };
  // When disabled, states 0 and 1 fall back to the disable picture, but state 2 still shows the
  // click picture. State 4 has no picture, and nothing is painted.
  for (const Case& c : {Case{0, true, 390}, Case{1, true, 391}, Case{2, true, 392}, Case{3, true, 393}, Case{0, false, 393},
                        Case{1, false, 393}, Case{2, false, 392}, Case{4, true, 0}}) {
    SCOPED_TRACE(c.state);
    // Enable comes before SetState, so that the state asked for is the one in force when the
    // button is painted.
    p->Enable(c.enabled);
    p->SetState(c.state, nullptr);
    auto expected = Dc::CreateMemoryDc(320, 60);
    expected->FillRect(RECT{0, 0, 320, 60}, RGB(255, 255, 255));
    if (c.picture) CUiResManager::DrawPicture(expected.get(), res.LoadPicture(c.picture, RT_BITMAP), 10, 10, 34, 34, 0xFFFFFF);
    EXPECT_EQ(Render(p), *expected->Image());
  }
  // The key leaves the ground: on grey, the corner of the picture is grey.
  p->Enable(true);
  p->SetState(0, nullptr);
  auto grey = Dc::CreateMemoryDc(50, 50);
  grey->FillRect(RECT{0, 0, 50, 50}, RGB(0x80, 0x80, 0x80));
  p->Paint(grey.get());
  // qRgb sets the alpha bits and At returns a colour without them, so they are masked off before
  // comparing.
  EXPECT_EQ(At(*grey->Image(), 10, 10), qRgb(0x80, 0x80, 0x80) & 0xFFFFFF);
  // The middle of the button, which spans 10 to 34, where the picture has a colour other than the
  // key.
  EXPECT_NE(At(*grey->Image(), 22, 22), qRgb(0x80, 0x80, 0x80) & 0xFFFFFF);
}

TEST_F(SkinItemsTest, LinksFitTheirTextUpToMaxRightAndShowTheAddressWithoutACaption) {
  const QFontMetrics metrics(MakeGdiQFont(16, 500, true, kFaceArial));
  const std::string tip = CUiResManager::Instance().GetString("RestoreTip");
  const std::string address = CUiResManager::Instance().GetString("helpUrl");
  ASSERT_FALSE(tip.empty());
  // right="0" in the layout does not count: the right edge becomes the left edge plus the width of
  // the text. The url attribute is the key of a string, not the address itself.
  ASSERT_EQ(Load(R"(<l id="1" type="4" left="20" top="5" right="0" bottom="25" caption="RestoreTip" url="helpUrl"/>)"), 0);
  auto* link = Only<UiCtrl::UILinkItem>();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Rect().left, 20);
  EXPECT_EQ(link->Rect().right, 20 + metrics.horizontalAdvance(QString::fromStdString(tip)));
  EXPECT_EQ(link->url, address);
  EXPECT_EQ(link->color, 0u);

  // Cut at MaxRight, and the text then ends in an ellipsis.
  ASSERT_EQ(Load(R"(<l id="1" type="4" left="20" top="5" right="0" bottom="25" caption="RestoreTip" MaxRight="60"/>)"), 0);
  link = Only<UiCtrl::UILinkItem>();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Rect().right, 60);
  // Only the left edge moves. The full text would still end beyond MaxRight, so the right edge
  // stays at 60 and 30 pixels are left for the text.
  link->MoveTo(30);
  EXPECT_EQ(link->Rect().left, 30);
  EXPECT_EQ(link->Rect().right, 60);
  auto expected = Dc::CreateMemoryDc(320, 60);
  expected->SetBkMode(TRANSPARENT);
  expected->SelectObject(CUiResManager::Instance().GetFont(16, 500, 1));
  RECT rc{30, 5, 60, 25};
  expected->DrawTextA(tip, &rc, DT_END_ELLIPSIS);
  const QImage got = Render(link);
  EXPECT_EQ(got, *expected->Image());
  // The same text without the ellipsis flag. If the text fitted into 30 pixels, both drawings
  // would be equal and the comparison above would prove nothing about the ellipsis.
  auto clipped = Dc::CreateMemoryDc(320, 60);
  clipped->SelectObject(CUiResManager::Instance().GetFont(16, 500, 1));
  clipped->SetBkMode(TRANSPARENT);
  // DrawTextA takes the rectangle by pointer, so it is set afresh for the second drawing.
  rc = RECT{30, 5, 60, 25};
  clipped->DrawTextA(tip, &rc, 0);
  EXPECT_NE(got, *clipped->Image()) << "an ellipsis, not just a clipped text";

  ASSERT_EQ(Load(R"(<l id="1" type="4" left="20" top="5" right="0" bottom="25" url="helpUrl"/>)"), 0);
  link = Only<UiCtrl::UILinkItem>();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->caption, address);
}

// Only exact matches count. The edges of letters blend the text colour with the ground, so a hit
// needs at least one pixel that the text covers fully.
bool HasColour(const QImage& img, QRgb colour) {
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (At(img, x, y) == colour) return true;
    }
  }
  return false;
}

TEST_F(SkinItemsTest, LinkColoursFollowTheStateOverTheirOwnColour) {
  ASSERT_EQ(Load(R"(<l id="1" type="4" left="5" top="5" right="0" bottom="25" caption="RestoreTip" color="0x2040C0"/>)"), 0);
  auto* link = Only<UiCtrl::UILinkItem>();
  ASSERT_NE(link, nullptr);
  // A COLORREF keeps red in its lowest byte, so 0x2040C0 is red C0, green 40 and blue 20.
  // FromColorRef turns it into the order that At returns.
  const QRgb own = FromColorRef(0x2040C0);
  const QRgb over = FromColorRef(0xFF8A00);
  const QRgb pressed = FromColorRef(0x985404);
  struct Case {
    int state;
    QRgb shown;
  };
  for (const Case& c : {Case{0, own}, Case{1, over}, Case{2, pressed}, Case{3, own}}) {
    SCOPED_TRACE(c.state);
    // The qualified name calls the base class's version directly and passes by any override in the
    // link class, so the state is set by the base code alone.
    link->UiItem::SetState(c.state, nullptr);
    const QImage img = Render(link);
    EXPECT_TRUE(HasColour(img, c.shown));
    for (QRgb other : {own, over, pressed}) {
      if (other != c.shown) {
        EXPECT_FALSE(HasColour(img, other));
      }
    }
  }
}

TEST_F(SkinItemsTest, ALinkClickPostsEvenDisabledAndOpensOnlyWhatTheOpenerAccepts) {
  std::vector<std::vector<std::string>> launched;
  // Takes the place of the real launcher: it records the command line and reports success, so no
  // program is started.
  nvk::platform::SetOpenLauncher([&](const std::vector<std::string>& argv, const std::vector<std::string>&) {
    launched.push_back(argv);
    return true;
  });
  ASSERT_EQ(Load(R"(<l id="8" type="4" left="5" top="5" right="0" bottom="25" caption="RestoreTip" url="helpUrl"/>)"), 0);
  auto* link = Only<UiCtrl::UILinkItem>();
  ASSERT_NE(link, nullptr);
  link->Enable(false);
  // The return values follow ShellExecute, where anything above 32 means success. An address the
  // opener refuses gives 2 and an empty one 0, and in neither case is the launcher called.
  EXPECT_GT(link->OnMouseLBtnUp(0, 0), 32);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].back(), link->url);
  link->url = "file:///etc/passwd";
  EXPECT_EQ(link->OnMouseLBtnUp(0, 0), 2);
  link->url.clear();
  EXPECT_EQ(link->OnMouseLBtnUp(0, 0), 0);
  EXPECT_EQ(launched.size(), 1u);
  // One command for each of the three clicks: posting depends neither on the link being enabled
  // nor on the address being opened.
  EXPECT_EQ(Commands(), (Cmds{{8, 0}, {8, 0}, {8, 0}}));
  // The launcher refers to the local vector, so it is taken out before that vector goes.
  nvk::platform::SetOpenLauncher(nullptr);
}

// Reads the first word of each line, leaving out empty lines and those that start with #. A file
// that cannot be opened gives an empty list, which the caller's check on the number of keys
// catches.
std::vector<std::string> ManifestKeys() {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/ui_toolkit/data/strings/manifest.txt");
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    keys.push_back(key);
  }
  return keys;
}

TEST_F(SkinItemsTest, StaticTextsFitTheirTextWhollyInEveryLanguage) {
  const std::vector<std::string> keys = ManifestKeys();
  ASSERT_GT(keys.size(), 5u);
  // The position in this list is the language number given to SetLanguage, so the order matters.
  const char* files[] = {"English.dat", "Deutsch.dat", "French.dat", "Spanish.dat", "Japanese.dat", "Portuguesa(Br).dat"};
  auto& res = CUiResManager::Instance();
  for (int lang = 0; lang < 6; ++lang) {
    res.SetLanguage(lang, files[lang]);
    for (bool title : {false, true}) {
      UiCtrl::UIStaticItem label;
      label.beTitle = title;
      // The right edge starts at 0 and is filled in by SetTextFit for each text; the other three
      // edges stay as they are.
      label.SetRect(RECT{4, 4, 0, 34});
      for (const std::string& key : keys) {
        SCOPED_TRACE(std::string(files[lang]) + " " + key + (title ? " title" : ""));
        const std::string text = res.GetString(key.c_str());
        label.SetTextFit(text);
        RECT measured;
        label.GetTextRect(&measured);
        EXPECT_EQ(measured, label.Rect());
        // A normal label is measured in weight 100 but painted in 500. That is why the painted
        // result is also compared with a drawing that never shortens the text: the measured width
        // has to be enough for the paint font.
        const QFontMetrics m(MakeGdiQFont(title ? 21 : 16, title ? 500 : 100, false, UiFontFace.load()));
        EXPECT_EQ(label.Rect().right - 4, m.horizontalAdvance(QString::fromStdString(text)));
        // Painted in the paint font: the same as the whole text drawn without an ellipsis.
        auto expected = Dc::CreateMemoryDc(700, 40);
        expected->SetBkMode(TRANSPARENT);
        expected->SelectObject(res.GetFont(title ? 21 : 16, 500, 0));
        RECT rc = label.Rect();
        expected->DrawTextA(text, &rc, 0);  // clipped alike, and never ellipsized
        EXPECT_EQ(Render(&label, 700, 40), *expected->Image());
      }
    }
  }
  // The resource manager is shared by the whole program, so the tests that follow get English
  // back.
  res.SetLanguage(0, "English.dat");
}

TEST_F(SkinItemsTest, ReloadCaptionGivesEachKindsResultAndALanguageSwitchRelabelsThemAll) {
  auto& res = CUiResManager::Instance();
  struct Case {
    const char* element;
    bool withKey;
    bool withoutKey;
  };
  // The two flags are the results with and without a caption key. Push buttons and check boxes
  // return true only with a key, links and static texts only without one, picture buttons and
  // tiles never. So the result does not tell whether a caption changed: links return false with a
  // key and are relabelled all the same.
  const Case cases[] = {
      {R"(<x id="1" type="3" left="0" top="0" right="90" bottom="28")", true, false},
      {R"(<x id="1" type="4" left="0" top="0" right="0" bottom="20")", false, true},
      {R"(<x id="1" type="5" left="0" top="0" right="0" bottom="20")", false, true},
      {R"(<x id="1" type="6" left="0" top="0" right="24" bottom="24")", false, false},
      {R"(<x id="1" type="7" left="0" top="0" right="160" bottom="18")", true, false},
      {R"(<x id="1" type="2" left="0" top="0" right="300" bottom="60" caption1="OK")", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // The element's text is left open in the table, so that it can be closed here with a caption
    // and below without one.
    ASSERT_EQ(Load(std::string(c.element) + R"( caption="Cancel"/>)"), 0);
    EXPECT_EQ(items[1]->ReloadCaption(), c.withKey);
    ASSERT_EQ(Load(std::string(c.element) + "/>"), 0);
    EXPECT_EQ(items[1]->ReloadCaption(), c.withoutKey);
  }

  // TearDown knows only the fixture's own map, so the items in this one are deleted by hand at the
  // end.
  ItemMap gallery;
  folder.WriteLayout(nvk::skintest::WithSections(nvk::skintest::ShippedLayout(), nvk::skintest::kGallerySection));
  ASSERT_EQ(UiCtrl::CreateItemsFromLayout("Gallery", owner.GetHwnd(), gallery), 0);
  res.SetLanguage(1, "Deutsch.dat");
  // Switching the language does not touch the items by itself; each one looks up its text again
  // when ReloadCaption is called.
  for (auto& [id, item] : gallery) item->ReloadCaption();
  using namespace nvk::skintest;
  EXPECT_EQ(dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(gallery[kPlain0])->caption, res.GetString("Cancel"));
  EXPECT_EQ(dynamic_cast<UiCtrl::UILinkItem*>(gallery[kLink0])->caption, res.GetString("MaximizeTip"));
  EXPECT_EQ(dynamic_cast<UiCtrl::UIStaticItem*>(gallery[kLabel])->caption, res.GetString("LostDesc"));
  EXPECT_EQ(dynamic_cast<UiCtrl::UiCheckBtn*>(gallery[kBoxOff])->caption, res.GetString("Cancel"));
  auto* tile = dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(gallery[kTile0]);
  EXPECT_EQ(tile->caption1, res.GetString("LostDesc"));
  EXPECT_EQ(tile->caption2, res.GetString("caption"));
  // Both sides of the checks above come from the current language, so they would also hold if the
  // switch had done nothing. This line rules that out.
  EXPECT_NE(res.GetString("Cancel"), "Cancel");
  UiCtrl::DeleteItems(gallery);
  res.SetLanguage(0, "English.dat");
}

TEST_F(SkinItemsTest, ACheckBoxTogglesOnReleaseOnlyInsideItsHotAreaAndWhenEnabled) {
  ASSERT_EQ(Load(R"(<c id="5" type="7" left="100" top="50" right="400" bottom="90" caption="OK"/>)"), 0);
  auto* box = Only<UiCtrl::UiCheckBtn>();
  ASSERT_NE(box, nullptr);
  struct Case {
    int x;
    int y;
    bool toggles;
  };
  // The hot area starts at the item's top left corner and is 160 pixels wide and 16 high: x from
  // 100 to 259 and y from 50 to 65. Columns from 260 and rows from 66 are outside, although the
  // item's rectangle goes on to 400 and 90.
  const Case cases[] = {{100, 50, true}, {259, 65, true}, {260, 55, false}, {105, 66, false}, {99, 55, false}, {105, 49, false}, {300, 80, false}};
  bool checked = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    box->OnMouseLBtnUp(0, MAKELPARAM(c.x, c.y));
    if (c.toggles) checked = !checked;
    EXPECT_EQ(box->checked, checked);
    // The value posted is the new state, 1 for checked and 0 for unchecked. A click that does not
    // toggle posts nothing.
    EXPECT_EQ(Commands(), c.toggles ? (Cmds{{5, checked ? 1 : 0}}) : Cmds{});
  }
  box->Enable(false);
  box->OnMouseLBtnUp(0, MAKELPARAM(105, 55));
  EXPECT_EQ(box->checked, checked);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(SkinItemsTest, ATileTogglesAndPostsOnPressWhateverItsFlags) {
  ASSERT_EQ(Load(R"(<t id="9" type="2" left="0" top="0" right="300" bottom="60" caption1="OK" radio="1" root="0"/>)"), 0);
  auto* tile = Only<UiCtrl::UiCheckBtnWithoutWnd>();
  ASSERT_NE(tile, nullptr);
  EXPECT_TRUE(tile->radio);
  EXPECT_FALSE(tile->root);
  EXPECT_EQ(tile->normal, nullptr);
  tile->OnMouseLBtnDown(0, 0);
  EXPECT_TRUE(tile->checked);
  // Disabling does not stop a tile: the second press still toggles it back and posts.
  tile->Enable(false);
  tile->OnMouseLBtnDown(0, 0);
  EXPECT_FALSE(tile->checked);
  // The toggle belongs to the press alone, so a release changes nothing and posts nothing.
  tile->OnMouseLBtnUp(0, 0);
  EXPECT_FALSE(tile->checked);
  // The posted value is 0 both times, although the first press checked the tile. Unlike with the
  // check box, the new state can only be read from the tile itself.
  EXPECT_EQ(Commands(), (Cmds{{9, 0}, {9, 0}}));
  UiCtrl::UiCheckBtnWithoutWnd fresh;
  EXPECT_TRUE(fresh.root) << "a tile made in code is a root tile until told otherwise";
}

}  // namespace
