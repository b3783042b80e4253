// The skinned message box, offscreen: which buttons show, where and with which captions, and the
// answer of every button, of the caption's close button and of the window manager's close, for
// every kind of question the program asks; the text's place; ShowMessageBox and its test hook.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/Ini.h"
#include "platform/gui/Popups.h"
#include "tests/fixtures/gui/Golden.h"
#include "tests/ui_toolkit/qt/SkinTestSupport.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace {

using nvk::skintest::At;
using nvk::skintest::FromColorRef;

// What the box showed, read while it was up.
struct ButtonSeen {
  // False when the box has no item with that id or the item is no button; the other fields then
  // keep their defaults and say nothing.
  bool present = false;
  bool visible = false;
  // In body coordinates, so the caption band is not counted; CentreOf adds its height to get a
  // window point.
  RECT rect{};
  std::string caption;
};
// Everything is copied out while the box runs, so a test can check it after the box has ended.
struct BoxSeen {
  ButtonSeen yes, no, third;
  int width = 0;
  int height = 0;
  QImage image;
};

// A dynamic_cast of a null pointer gives null, so a missing item and an item of another type both
// come back as not present.
ButtonSeen SeeButton(QRMMessageBox& box, int id) {
  ButtonSeen seen;
  auto* button = dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(box.Item(id));
  if (!button) return seen;
  seen.present = true;
  seen.visible = button->IsVisible();
  seen.rect = button->Rect();
  seen.caption = button->caption;
  return seen;
}

// The window point of a body item's centre (the client area starts below the caption band).
QPoint CentreOf(const RECT& rc) { return QPoint((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2 + kCaptionHeight); }

// The point is in window coordinates. The events go straight to the widget, so the real pointer
// plays no part.
void Click(QWidget* w, QPoint at) {
  QTest::mouseMove(w, at);
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, at);
}

// Runs the box; once it is up, records what it shows and runs the action. A box that has not
// ended long after is ended with 99, so that a box that ignores its input fails the test instead
// of hanging it.
int RunBox(QRMMessageBox& box, BoxSeen* seen, const std::function<void(QRMMessageBox&, QWidget*)>& action) {
  // Tells the guard whether the modal loop has already returned.
  bool done = false;
  // DoModal blocks, so the action is queued beforehand; the zero timer fires once an event loop
  // turns, which is inside DoModal.
  QTimer::singleShot(0, [&] {
    QWidget* w = box.GetWidget();
    // Without a widget neither the recording nor the action happens, and the guard ends the box.
    if (!w) return;
    // Recorded before the action, since the action may end the box and take its buttons and
    // picture with it.
    if (seen) {
      seen->yes = SeeButton(box, kMsgBoxYes);
      seen->no = SeeButton(box, kMsgBoxNo);
      seen->third = SeeButton(box, kMsgBoxThird);
      seen->width = w->width();
      seen->height = w->height();
      seen->image = box.Render();
    }
    action(box, w);
  });
  // A local timer object, not a static single shot: it is destroyed when RunBox returns, so its
  // callback can't reach a box that no longer exists.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    if (!done) box.EndDialog(99);
  });
  // Thirty seconds. 99 is no button's answer, so a test that expects one of those fails clearly.
  guard.start(30000);
  const int result = static_cast<int>(box.DoModal());
  done = true;
  return result;
}

// The five ways a user can end the box: three buttons in the body, the close button in the
// caption, and a close request from outside that involves no mouse.
enum class Answer { Yes, No, Third, CaptionClose, WindowManagerClose };

// Only sends the input; the box's answer comes from DoModal by way of RunBox. The button asked for
// must exist, as its item is used without a check, so Third needs a box that was given a third
// caption.
int Answer_(QRMMessageBox& box, QWidget* w, Answer answer) {
  (void)box;
  switch (answer) {
    case Answer::Yes: Click(w, CentreOf(box.Item(kMsgBoxYes)->Rect())); break;
    case Answer::No: Click(w, CentreOf(box.Item(kMsgBoxNo)->Rect())); break;
    case Answer::Third: Click(w, CentreOf(box.Item(kMsgBoxThird)->Rect())); break;
    case Answer::CaptionClose: {
      // Caption items are already in window coordinates, so unlike CentreOf nothing is added for
      // the caption band.
      const RECT rc = box.GetCaptionItem(kCaptionClose)->Rect();
      Click(w, QPoint((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2));
      break;
    }
    case Answer::WindowManagerClose: w->close(); break;
  }
  return 0;
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::msg::OpenQueue();
  }
  // The settings cache outlives a test, so it is emptied here to keep one test's language from
  // reaching the next.
  void TearDown() override { nvk::ini::ClearCache(); }
  // Replaces the whole settings file. The stream is a temporary that closes at the end of its
  // statement, so the file is complete before the cache is dropped and the next read finds the new
  // index.
  void WriteConfigLanguage(int index) {
    std::ofstream(folder.Dir() / "Config.dat", std::ios::binary | std::ios::trunc)
        << "[register]\r\nLanguage=" << index << "\r\n";
    nvk::ini::ClearCache();
  }
  nvk::skintest::ProgramFolder folder;
};

// The layout: 501 "OK" at (216, 145, 306, 173), 500 "Cancel" at (316, 145, 406, 173).
constexpr RECT kYesPlace{216, 145, 306, 173};
// Both places are 90 by 28 with a gap of 10 between them. The expected positions in the table are
// mostly these two, because buttons move into each other's places when one is hidden or added.
constexpr RECT kNoPlace{316, 145, 406, 173};

bool SameRect(const RECT& a, const RECT& b) { return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom; }

// One kind of question: what the caller sets, then what the box must show and answer. The name
// becomes part of the test's name.
struct Row {
  const char* name;
  unsigned type;
  // Null in this and the next two fields means that SetButtonText is not called for that button,
  // which is different from setting an empty text.
  const char* yes;
  const char* no;
  const char* third;
  // Expected.
  bool noShown;
  const char* yesCaption;
  const char* noCaption;  // when shown
  // A lone yes button moves right into the no button's place, with two buttons it keeps its own,
  // and with three it moves left to end at 206.
  RECT yesRect;
  // What both ways of closing give: 2 as for the no button, even when that button is hidden, but 3
  // as for the third button when there is one.
  int closeResult;
};

// The last two rows differ in type but expect the same result: once a third text is set, the own
// captions are used even without the yes/no bit.
const Row kRows[] = {
    {"Ok", 0, nullptr, nullptr, nullptr, false, "OK", nullptr, kNoPlace, 2},
    {"Warning", 48, nullptr, nullptr, nullptr, false, "OK", nullptr, kNoPlace, 2},
    {"Information", 64, nullptr, nullptr, nullptr, false, "OK", nullptr, kNoPlace, 2},
    {"OkCancel", 1, nullptr, nullptr, nullptr, true, "OK", "Cancel", kYesPlace, 2},
    {"Question", 36, nullptr, nullptr, nullptr, true, "Yes", "No", kYesPlace, 2},
    {"QuestionWithOwnTexts", 36, "Save", "Discard", nullptr, true, "Save", "Discard", kYesPlace, 2},
    {"QuestionWithOwnYesOnly", 36, "Save", nullptr, nullptr, true, "Save", "No", kYesPlace, 2},
    // Without the yes/no bit the layout's captions stay, whatever the caller set.
    {"OkWithTexts", 0, "Save", "Discard", nullptr, false, "OK", nullptr, kNoPlace, 2},
    {"OkCancelWithTexts", 1, "Save", "Discard", nullptr, true, "OK", "Cancel", kYesPlace, 2},
    {"ThreeTexts", 36, "Save", "Discard", "Later", true, "Save", "Discard", RECT{126, 145, 206, 173}, 3},
    {"ThreeTextsTypeOk", 0, "Save", "Discard", "Later", true, "Save", "Discard", RECT{126, 145, 206, 173}, 3},
};

class MessageBoxRowTest : public MessageBoxTest, public ::testing::WithParamInterface<Row> {};

// Runs a new box for each possible answer of the row, because a run ends with its first answer.
// The row Ok gives three runs (yes, caption close, window close), OkCancel four and ThreeTexts
// five.
TEST_P(MessageBoxRowTest, ShowsItsButtonsAndAnswersWithTheButtonChosen) {
  const Row& row = GetParam();
  const bool three = row.third != nullptr;
  std::vector<std::pair<Answer, int>> answers{{Answer::Yes, 1}};
  // A hidden button can't be clicked, so its answer is tried only where the row shows it.
  if (row.noShown) answers.emplace_back(Answer::No, 2);
  if (three) answers.emplace_back(Answer::Third, 3);
  answers.emplace_back(Answer::CaptionClose, row.closeResult);
  answers.emplace_back(Answer::WindowManagerClose, row.closeResult);
  for (const auto& [answer, expected] : answers) {
    QRMMessageBox box(nullptr);
    box.SetMessage("Do you want to go on?", nullptr, row.type);
    if (row.yes) box.SetButtonText(kMsgBoxYes, row.yes);
    if (row.no) box.SetButtonText(kMsgBoxNo, row.no);
    if (row.third) box.SetButtonText(kMsgBoxThird, row.third);
    BoxSeen seen;
    // A structured binding can't be captured by a lambda before C++20, so the answer is copied
    // into a plain variable first.
    const Answer a = answer;
    const int result = RunBox(box, &seen, [a](QRMMessageBox& b, QWidget* w) { Answer_(b, w, a); });
    EXPECT_EQ(result, expected) << "answer " << static_cast<int>(answer);
    // What the box shows does not depend on how it is answered later, so the layout is checked in
    // the first run only.
    if (answer != Answer::Yes) continue;
    EXPECT_EQ(seen.width, 420);
    EXPECT_EQ(seen.height, 215);
    // The no button must be present even when hidden. Stops the test otherwise, as the checks
    // below would only compare default values.
    ASSERT_TRUE(seen.yes.present && seen.no.present);
    EXPECT_TRUE(seen.yes.visible);
    EXPECT_EQ(seen.yes.caption, row.yesCaption);
    EXPECT_TRUE(SameRect(seen.yes.rect, row.yesRect)) << seen.yes.rect.left << "," << seen.yes.rect.right;
    EXPECT_EQ(seen.no.visible, row.noShown);
    // The expected caption is null in rows that hide the button, and a string must not be compared
    // with a null pointer.
    if (row.noShown) {
      EXPECT_EQ(seen.no.caption, row.noCaption);
    }
    if (three) {
      EXPECT_TRUE(SameRect(seen.no.rect, kYesPlace)) << "no takes the yes button's place";
      ASSERT_TRUE(seen.third.present);
      EXPECT_TRUE(seen.third.visible);
      EXPECT_TRUE(SameRect(seen.third.rect, kNoPlace)) << "the third takes the no button's place";
      EXPECT_EQ(seen.third.caption, row.third);
      // Yes ends at 206 and no starts at 216, so the usual gap of 10 is kept.
      EXPECT_LT(seen.yes.rect.right, seen.no.rect.left) << "yes, no, third from left to right";
    } else {
      // Without a third text the item does not exist at all; it is not merely hidden like the no
      // button.
      EXPECT_FALSE(seen.third.present);
      if (row.noShown) {
        EXPECT_TRUE(SameRect(seen.no.rect, kNoPlace));
      }
    }
  }
}

// GoogleTest needs these names to be unique and made of letters, digits or underscores, so a new
// row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Kinds, MessageBoxRowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The language is taken from the settings file, so each round writes the file before it makes its
// box.
TEST_F(MessageBoxTest, TheYesButtonOfThreeIsWiderInEveryLanguageButEnglish) {
  for (int language : {0, 1, 2, 3, 4, 5}) {
    WriteConfigLanguage(language);
    QRMMessageBox box(nullptr);
    box.SetMessage("Save the results?", nullptr, 36);
    box.SetButtonText(kMsgBoxYes, "Save");
    box.SetButtonText(kMsgBoxNo, "Discard");
    box.SetButtonText(kMsgBoxThird, "Later");
    BoxSeen seen;
    EXPECT_EQ(RunBox(box, &seen, [](QRMMessageBox& b, QWidget* w) { Answer_(b, w, Answer::Third); }), 3);
    // The right edge stays put and the extra width goes to the left: 206 - 80 = 126 in English,
    // 206 - 120 = 86 in the others.
    EXPECT_EQ(seen.yes.rect.right, 206) << language;
    EXPECT_EQ(seen.yes.rect.right - seen.yes.rect.left, language == 0 ? 80 : 120) << language;
  }
  // No settings file at all: English.
  std::remove((folder.Dir() / "Config.dat").c_str());
  // The loop ended with language 5. Without this the cached value could still be used and the
  // button would be 120 wide instead of 80.
  nvk::ini::ClearCache();
  QRMMessageBox box(nullptr);
  box.SetMessage("x", nullptr, 0);
  box.SetButtonText(kMsgBoxYes, "a");
  box.SetButtonText(kMsgBoxNo, "b");
  box.SetButtonText(kMsgBoxThird, "c");
  BoxSeen seen;
  RunBox(box, &seen, [](QRMMessageBox& b, QWidget* w) { Answer_(b, w, Answer::Yes); });
  EXPECT_EQ(seen.yes.rect.right - seen.yes.rect.left, 80);
}

// Each input here must leave the box running. The run is then ended from the test with 7, a value
// no button gives, so any other result shows that one of the inputs closed it.
TEST_F(MessageBoxTest, EscAndEnterLeaveTheBoxUpAndAPressOffTheCloseButtonClosesNothing) {
  QRMMessageBox box(nullptr);
  box.SetMessage("Stay?", nullptr, 36);
  std::vector<std::string> steps;
  const int result = RunBox(box, nullptr, [&steps](QRMMessageBox& b, QWidget* w) {
    QTest::keyClick(w, Qt::Key_Escape);
    QTest::keyClick(w, Qt::Key_Return);
    // A press in the body and a release over the close button clicks nothing.
    const RECT close = b.GetCaptionItem(kCaptionClose)->Rect();
    const QPoint onClose((close.left + close.right) / 2, (close.top + close.bottom) / 2);
    // A point in the body away from the buttons. A click needs press and release on the same item,
    // so the release over the close button must not count.
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(60, 100));
    QTest::mouseMove(w, onClose);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, onClose);
    // A press on the yes button and a release on the no button clicks neither.
    const QPoint yes = CentreOf(b.Item(kMsgBoxYes)->Rect());
    const QPoint no = CentreOf(b.Item(kMsgBoxNo)->Rect());
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, yes);
    QTest::mouseMove(w, no);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, no);
    // Waits before ending the box, so that a close which one of the inputs had merely queued would
    // take effect first and be noticed.
    QTimer::singleShot(200, [&b, &steps] {
      steps.push_back("still up");
      b.EndDialog(7);
    });
  });
  EXPECT_EQ(result, 7);
  // Stays empty if the box ended before the delayed call ran.
  EXPECT_EQ(steps, std::vector<std::string>{"still up"});
}

// One line gets the band from 55 to 75, 20 high; text with a line break or a wrap gets 45 to 135,
// 90 high. Left and right are the same for both.
TEST_F(MessageBoxTest, OneLineSitsInTheMiddleBandAndLongerTextsStartHigherAndStayInTheirArea) {
  // The size of the client area: the window's 215 rows less the 32 of the caption band.
  auto dc = Dc::CreateMemoryDc(420, 183);
  // Whether a text wraps depends on its width in the selected font, so the font must be in place
  // before measuring.
  dc->SelectObject(CUiResManager::Instance().GetFont(17, 100, 0));
  struct Case {
    std::string text;
    int top;
  };
  const std::string long100k(100000, 'W');
  std::string blanks;
  // As many characters as the long word, 20000 times 5, but with places to break, so this one
  // wraps.
  for (int i = 0; i < 20000; ++i) blanks += "word ";
  const Case cases[] = {
      {"Short.", 55},
      {"", 55},
      {"First line\nsecond line", 45},
      {"This text is long enough that it has to wrap over more than one line in the box.", 45},
      {"a & b <b>bold</b> &&", 55},
      // One word is never broken: one line, clipped at the area's right edge.
      {long100k, 55},
      {blanks, 45},
  };
  for (const Case& c : cases) {
    const RECT rc = QRMMessageBox::TextRectFor(dc.get(), c.text);
    EXPECT_EQ(rc.top, c.top) << c.text.substr(0, 40);
    EXPECT_EQ(rc.left, 96);
    EXPECT_EQ(rc.right, 381);
    // The bottom follows from the top: 55 goes with 75, 45 with 135.
    EXPECT_EQ(rc.bottom, c.top == 55 ? 75 : 135);
  }
}

// Single pixels are probed before the golden comparison, so that a failure names the part that is
// wrong and not just that the pictures differ.
TEST_F(MessageBoxTest, TheBoxPaintsItsFrameCaptionFooterIconAndTextAndMatchesItsGoldenImages) {
  struct Lang {
    int index;
    const char* file;
    const char* name;
  };
  // Each language has its own golden image, as both the question and the button captions come from
  // the language file.
  for (const Lang& lang : {Lang{0, "English.dat", "en"}, Lang{1, "Deutsch.dat", "de"}, Lang{4, "Japanese.dat", "ja"}}) {
    CUiResManager::Instance().SetLanguage(lang.index, lang.file);
    const std::string yes = CUiResManager::Instance().GetString("YES");
    QRMMessageBox box(nullptr);
    box.SetMessage((CUiResManager::Instance().GetString("LostDesc") + ": " + CUiResManager::Instance().GetString("RestoreTip")).c_str(), nullptr, 36);
    BoxSeen seen;
    // The picture was taken before this click, so the answer chosen has no effect on it.
    RunBox(box, &seen, [](QRMMessageBox& b, QWidget* w) { Answer_(b, w, Answer::No); });
    const QImage& img = seen.image;
    // The probes below use fixed coordinates, which would lie outside a smaller picture.
    ASSERT_EQ(img.size(), QSize(420, 215));
    // The frame is one pixel wide: columns 0 and 419, rows 0 and 214 of a 420 by 215 window.
    EXPECT_EQ(At(img, 0, 100), FromColorRef(0xA98D77)) << "frame";
    EXPECT_EQ(At(img, 419, 100), FromColorRef(0xA98D77));
    EXPECT_EQ(At(img, 200, 214), FromColorRef(0xA98D77));
    EXPECT_EQ(At(img, 200, 0), FromColorRef(0xA98D77));
    EXPECT_EQ(At(img, 300, 3), FromColorRef(0xF1F1F1)) << "caption band";
    // Row 31 is the last of the caption band, which takes rows 0 to 31.
    EXPECT_EQ(At(img, 300, 31), FromColorRef(0xF1F1F1));
    // Footer: client bottom 45 rows, copied at (2, 1): window rows 32 + 138 + 1 .. 32 + 179.
    EXPECT_EQ(At(img, 20, 32 + 1 + 150), FromColorRef(0xF4F4F4)) << "footer";
    EXPECT_EQ(At(img, 20, 32 + 1 + 100), 0xFFFFFFu) << "white body";
    // The icons are checked only for not being the background colour; their exact look is left to
    // the golden image.
    EXPECT_NE(At(img, 2 + 36, 32 + 1 + 66), 0xFFFFFFu) << "icon";
    EXPECT_NE(At(img, 20, 16), FromColorRef(0xF1F1F1)) << "program icon";
    EXPECT_TRUE(nvk::guitest::MatchesGolden(img, "tests/ui_toolkit/qt", std::string("message_box_") + lang.name));
  }
  // The resource manager is shared by all tests in the program, so the language is put back for
  // those that follow.
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

// First the hook stands in for the box and records each call, then real boxes run and are answered
// by a timer.
TEST_F(MessageBoxTest, ShowMessageBoxRunsTheBoxOrAnswersThroughItsHook) {
  std::vector<MessageBoxCall> calls;
  nvk::gui::Window owner;
  owner.Create(nullptr, 0, 0, 50, 50, WS_POPUP);
  {
    // Returns the number of calls so far, so the results 1, 2 and 3 below prove that the hook's
    // own value is passed back. It is in force until the end of this block.
    nvk::ui::ScopedMessageBoxHook hook([&calls](const MessageBoxCall& call) {
      calls.push_back(call);
      return static_cast<int>(calls.size());
    });
    EXPECT_EQ(ShowMessageBox(owner.GetHwnd(), "First?", "Mine", 36), 1);
    EXPECT_EQ(ShowMessageBox(nullptr, "Second", nullptr, 48), 2);
    EXPECT_EQ(ShowMessageBox(nullptr, "Third?", nullptr, 52, "Stop"), 3);
  }
  // Stops here if a call is missing, since the checks below index the list.
  ASSERT_EQ(calls.size(), 3u);
  // A yes text that was not passed reaches the hook as an empty string.
  EXPECT_EQ(calls[0].yesText, "");
  EXPECT_EQ(calls[2].yesText, "Stop");
  EXPECT_EQ(calls[2].type, 52u);
  EXPECT_EQ(calls[0].owner, owner.GetHwnd());
  EXPECT_EQ(calls[0].text, "First?");
  EXPECT_EQ(calls[0].caption, "Mine");
  EXPECT_TRUE(calls[0].captionGiven);
  EXPECT_EQ(calls[0].type, 36u);
  EXPECT_EQ(calls[1].owner, nullptr);
  EXPECT_EQ(calls[1].caption, "Norvik Data Recovery");
  // The default caption has been filled in by now, so only this flag tells that the caller passed
  // none.
  EXPECT_FALSE(calls[1].captionGiven);
  EXPECT_EQ(calls[1].type, 48u);
  // Without the hook a real box comes up; its yes button answers.
  QTimer::singleShot(50, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // ShowMessageBox does not hand out its box, so it is found by its size among the visible
      // windows. The click relies on the two-button layout, where yes keeps its own place.
      if (w->isVisible() && w->width() == 420 && w->height() == 215) Click(w, CentreOf(kYesPlace));
    }
  });
  EXPECT_EQ(ShowMessageBox(nullptr, "Real?", nullptr, 36), 1);
  // A real box with a yes text of its own shows it on the yes button; without one, the language's.
  for (const char* yesText : {"Stop", static_cast<const char*>(nullptr)}) {
    std::string shownYes;
    // The box belongs to ShowMessageBox and is gone when it returns, so the caption is copied
    // while the box is up.
    nvk::ui::SetMessageBoxShownObserver([&shownYes](QRMMessageBox& box) {
      if (auto* yes = dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(box.Item(kMsgBoxYes))) shownYes = yes->caption;
    });
    QTimer::singleShot(50, [] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->width() == 420 && w->height() == 215) Click(w, CentreOf(kYesPlace));
      }
    });
    EXPECT_EQ(ShowMessageBox(nullptr, "Stop now?", nullptr, 52, yesText), 1);
    // The observer refers to a string of this loop round, so it must be removed before the round
    // ends.
    nvk::ui::SetMessageBoxShownObserver(nullptr);
    EXPECT_EQ(shownYes, yesText != nullptr ? std::string(yesText) : CUiResManager::Instance().GetString("YES"));
  }
}


// The layout file defines an item with the third button's id, so the box already has one when the
// text is set.
TEST_F(MessageBoxTest, ALayoutWithAThirdButtonOfItsOwnGivesWayToTheBuiltInOne) {
  // The third button differs from the built-in one in both place and caption, so the checks at the
  // end can tell which of the two is shown.
  folder.WriteLayout(R"(<Resource>
  <PopBaseCaption>
    <close id="148" left="0" top="0" right="16" bottom="16" normal="260" show="1"/>
  </PopBaseCaption>
  <MessageBox>
    <yes id="501" width="420" height="215" left="216" top="145" right="306" bottom="173" type="3" caption="OK"/>
    <no id="500" left="316" top="145" right="406" bottom="173" type="3" caption="Cancel"/>
    <third id="502" left="10" top="10" right="50" bottom="30" type="3" caption="YES" normal="350" over="199"/>
  </MessageBox>
</Resource>)");
  QRMMessageBox box(nullptr);
  box.SetMessage("Three?", nullptr, 36);
  box.SetButtonText(kMsgBoxYes, "a");
  box.SetButtonText(kMsgBoxNo, "b");
  box.SetButtonText(kMsgBoxThird, "c");
  BoxSeen seen;
  // The replaced item is freed (the leak checker of the sanitizer build would say otherwise).
  EXPECT_EQ(RunBox(box, &seen, [](QRMMessageBox& b, QWidget* w) { Answer_(b, w, Answer::Third); }), 3);
  EXPECT_EQ(seen.third.caption, "c");
  // The built-in place, not the (10, 10, 50, 30) of the layout file.
  EXPECT_TRUE(SameRect(seen.third.rect, kNoPlace));
}

// Each text is hard on the drawing in its own way: a word that can't be broken, very many words,
// markup and ampersands, thousands of line breaks, and a mixture of these.
TEST_F(MessageBoxTest, LongAndMarkedUpTextsAreShownLiterallyInsideTheTextArea) {
  const std::string texts[] = {
      std::string(100000, 'W'),
      [] {
        std::string t;
        for (int i = 0; i < 20000; ++i) t += "word ";
        return t;
      }(),
      "a & b && <b>bold</b> <img src=\"/etc/passwd\">",
      std::string(5000, '\n') + "after",
      [] {
        std::string t;
        for (int i = 0; i < 30000; ++i) t += "&<b>\n";
        return t;
      }(),
  };
  for (const std::string& text : texts) {
    QRMMessageBox box(nullptr);
    box.SetMessage(text.c_str(), nullptr, 0);
    BoxSeen seen;
    EXPECT_EQ(RunBox(box, &seen, [](QRMMessageBox& b, QWidget* w) { Answer_(b, w, Answer::Yes); }), 1);
    // Holds however little of the text fits into the area.
    EXPECT_EQ(box.Text(), text) << "the box keeps the whole text";
    const QImage& img = seen.image;
    ASSERT_EQ(img.size(), QSize(420, 215));
    // The text area, (96, 45)-(381, 135) of the client, copied at (2, 33): nothing past it.
    for (int y = 33 + 2; y < 33 + 130; ++y) {
      // The area ends at column 2 + 381 = 383, and the check starts two columns further right and
      // stops short of the frame.
      for (int x = 2 + 383; x < 417; ++x) ASSERT_EQ(At(img, x, y), 0xFFFFFFu) << x << "," << y;
    }
    for (int x = 2 + 96; x < 2 + 381; ++x) {
      // Row 73, five above the area's first row, 33 + 45 = 78.
      ASSERT_EQ(At(img, x, 33 + 40), 0xFFFFFFu) << "above the area " << x;
      // Row 170, between the area's end at 33 + 135 = 168 and the footer's start at 171, so it
      // must still be white.
      ASSERT_EQ(At(img, x, 33 + 137), 0xFFFFFFu) << "below the area " << x;
    }
  }
}

// The limit is 4096 bytes, not characters, so a cut can fall inside a UTF-8 sequence and has to
// move back to its start.
TEST_F(MessageBoxTest, TheShownPartOfALongTextIsAPrefixThatNeverSplitsACharacter) {
  EXPECT_EQ(QRMMessageBox::ShownPart("short"), "short");
  const std::string exact(4096, 'a');
  // Exactly at the limit nothing is cut.
  EXPECT_EQ(QRMMessageBox::ShownPart(exact), exact);
  // "\xC3\xA9" straddling the cut at 4096 is left out whole.
  const std::string straddling = std::string(4095, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // The two-byte character takes bytes 4096 and 4097, one too many, so the result ends after 4095
  // bytes.
  EXPECT_EQ(QRMMessageBox::ShownPart(straddling), std::string(4095, 'a'));
  const std::string japanese = [] {
    std::string t;
    // Three bytes per character, 9000 in all. 4096 is not a multiple of 3, so a plain cut would
    // split one; at most 1365 whole characters, 4095 bytes, fit.
    for (int i = 0; i < 3000; ++i) t += "\xE3\x81\x82";
    return t;
  }();
  const std::string part = QRMMessageBox::ShownPart(japanese);
  EXPECT_EQ(part.size() % 3, 0u);
  EXPECT_LE(part.size(), 4096u);
  // Zero means that the part equals the start of the text byte for byte.
  EXPECT_EQ(japanese.compare(0, part.size(), part), 0);
}

// The box is never run here; SetMessage alone has to close the menu.
TEST_F(MessageBoxTest, SettingTheMessageClosesAnOpenPopupMenu) {
  std::vector<nvk::gui::MenuItem> items = {{10, "First", 0, {}}, {11, "Second", 0, {}}};
  bool menuWasUp = false;
  // TrackPopupMenu blocks while the menu is up, so this fires inside its loop.
  QTimer::singleShot(50, [&menuWasUp] {
    // Noted before the message is set, to prove that there was a menu to close.
    menuWasUp = QApplication::activePopupWidget() != nullptr;
    QRMMessageBox box(nullptr);
    box.SetMessage("Menu gone?", nullptr, 64);
  });
  // 0 means that nothing was chosen, as the items have the ids 10 and 11. The call returns only
  // because the menu was closed from the timer.
  EXPECT_EQ(nvk::gui::TrackPopupMenu(items, 50, 50, nullptr), 0u);
  EXPECT_TRUE(menuWasUp);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
