// The tips' delay and text rules, the update check's outcomes and the preview warning's text.
#include <fstream>

#include "app/core/TipRules.h"
#include "app/core/UpdateCheck.h"
#include "app/core/VersionInfo.h"
#include "app/core/WarningText.h"
#include "tests/fixtures/TempDir.h"

namespace {

using namespace nvk::app;

// An empty text gives the default of 8 seconds, while a text without leading digits gives 0, as
// atoi would. Reading stops at the first character that is no digit, so "0x10" is 0, and negative
// values become 0.
TEST(TipDelay, TextsAsAtoiReadsThemWithoutItsOverflow) {
  struct Case {
    const char* text;
    int seconds;
  } cases[] = {{"", 8},        {"3", 3},           {"abc", 0},       {" 12x", 12},
               {"+5", 5},      {"-4", 0},          {"0x10", 0},      {"99999999999999", kMaxTipDelaySeconds},
               {"2147483", 2147483}, {"2147484", kMaxTipDelaySeconds}, {"\t7", 7}, {"-", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(TipDelaySeconds(c.text), c.seconds) << "'" << c.text << "'";
    // The delay must fit an int once turned into milliseconds. 2147483 s gives 2147483000 and
    // fits, but 2147484 s would pass 2147483647, so it becomes the maximum. The product is taken
    // in long long so that the check itself cannot overflow.
    EXPECT_LE(static_cast<long long>(TipDelaySeconds(c.text)) * 1000, 2147483647LL);
  }
}

// The top moves from 40 to 30 between 97 and 98 characters. The 97 Japanese characters take 291
// bytes, so a count of bytes would already give 30 for them.
TEST(TipText, TopCountsCharactersNotBytes) {
  EXPECT_EQ(TipTextTop(std::string(97, 'a')), 40);
  EXPECT_EQ(TipTextTop(std::string(98, 'a')), 30);
  std::string japanese97, japanese98;
  for (int i = 0; i < 97; ++i) japanese97 += "\xE3\x81\x82";  // あ, three bytes each
  japanese98 = japanese97 + "\xE3\x81\x82";
  EXPECT_EQ(TipTextTop(japanese97), 40);
  EXPECT_EQ(TipTextTop(japanese98), 30);
  EXPECT_EQ(BusyTipPlainWidth(120), 330);
  EXPECT_EQ(BusyTipPlainWidth(400), 430);
  // The value is the opposite of the argument: true is written as "0" and false as "1".
  EXPECT_STREQ(ShowTipValue(true), "0");
  EXPECT_STREQ(ShowTipValue(false), "1");
}

// Plays the update library with results fixed in the constructor, and keeps the address and
// version it was given so that a test can check what was passed on.
class FakeUpdater : public IFlorquenta {
 public:
  FakeUpdater(int checkResult, int compareResult, std::string address)
      : m_check(checkResult), m_compare(compareResult), m_address(std::move(address)) {}
  int check(const char* address) override {
    asked = address;
    return m_check;
  }
  int compare(unsigned version, int) override {
    version_ = version;
    return m_compare;
  }
  void getDownloadAddress(char* buffer) override {
    // Fills every byte a careless library might.
    std::memset(buffer, 'z', 260);
    // The closing zero is copied only if it fits. An address of 300 characters fills all 260 bytes
    // and leaves the buffer without an end mark.
    std::memcpy(buffer, m_address.c_str(), std::min<size_t>(m_address.size() + 1, 260));
  }
  std::string asked;
  unsigned version_ = 0;

 private:
  int m_check, m_compare;
  std::string m_address;
};

TEST(UpdateOutcomes, EachBranchOfTheCheck) {
  // A check result of -1 alone decides this outcome: compare would answer 0, which after a good
  // check means that an update is offered.
  FakeUpdater failed(-1, 0, "");
  auto o = RunUpdateCheck(&failed, "https://example.org/u.ini", 0x30001);
  EXPECT_EQ(failed.asked, "https://example.org/u.ini");
  EXPECT_EQ(o.statusKey, "NetFailed");
  EXPECT_EQ(o.picture, 324);
  EXPECT_EQ(o.closeKey, "OK");
  EXPECT_FALSE(o.showUpdate);

  // After a good check the compare result decides: 1 means the program is up to date, 0 means
  // there is a newer one and its address is fetched.
  FakeUpdater newest(0, 1, "");
  o = RunUpdateCheck(&newest, "u", 0x30001);
  EXPECT_EQ(newest.version_, 0x30001u);
  EXPECT_EQ(o.statusKey, "AlreadyBeNewest");
  EXPECT_EQ(o.picture, 268);

  FakeUpdater newer(0, 0, "https://example.org/get");
  o = RunUpdateCheck(&newer, "u", 0x30001);
  EXPECT_EQ(o.statusKey, "Tip2Download");
  EXPECT_TRUE(o.showUpdate);
  EXPECT_EQ(o.picture, 321);
  EXPECT_EQ(o.address, "https://example.org/get");

  FakeUpdater unterminated(0, 0, std::string(300, 'h'));
  o = RunUpdateCheck(&unterminated, "u", 0x30001);
  // The buffer has no closing zero here, so the reader must stop at its 260 bytes by itself.
  EXPECT_EQ(o.address.size(), 260u);

  o = RunUpdateCheck(nullptr, "u", 0x30001);
  EXPECT_TRUE(o.finished);
  EXPECT_TRUE(o.statusKey.empty()) << "no library: \"Wait4Down\" stays";
  EXPECT_EQ(o.picture, 0);
  EXPECT_EQ(GetFlorquentaInstance(), nullptr);
  EXPECT_EQ(ProgramVersionWord(), 0x30001u);
}

// A null path gives -1, and any file other than the running program gives -2, whether it exists or
// not. The link /proc/self/exe leads to the test program itself, which is therefore accepted.
TEST(VersionRecord, OnlyTheProgramItself) {
  std::string version, legal;
  EXPECT_EQ(ReadVersionStrings(nullptr, version, legal), -1);
  EXPECT_EQ(ReadVersionStrings("/bin/sh", version, legal), -2);
  EXPECT_EQ(ReadVersionStrings("/no/such/file", version, legal), -2);
  EXPECT_TRUE(version.empty());
  EXPECT_EQ(ReadVersionStrings("/proc/self/exe", version, legal), 0);
  EXPECT_EQ(version, "3.1.0");
  EXPECT_NE(legal.find("Copyright"), std::string::npos);
}

TEST(PreviewWarning, ReaderFollowsTheFirstChildOfPreviewWnd) {
  nvk::test::TempDir dir;
  // The stream is closed before the path is returned, so the reader finds the complete text.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  std::string both = write("both.xml",
      "<FileSelCtrl><PreviewWnd><UncompletedWarning>direct</UncompletedWarning>"
      "<Layout><UncompletedWarning>inside</UncompletedWarning></Layout></PreviewWnd></FileSelCtrl>");
  // The first child of PreviewWnd is the direct UncompletedWarning: it has no such child.
  EXPECT_EQ(ReadUncompletedWarning(both), "");
  // Here the first child is Layout, so the warning inside it is found, and the direct one after it
  // is ignored.
  std::string inside = write("inside.xml",
      "<FileSelCtrl><PreviewWnd><Layout><UncompletedWarning>The preview may be incomplete."
      "</UncompletedWarning></Layout><UncompletedWarning>x</UncompletedWarning></PreviewWnd></FileSelCtrl>");
  EXPECT_EQ(ReadUncompletedWarning(inside), "The preview may be incomplete.");
  EXPECT_EQ(ReadUncompletedWarning(dir / "missing.xml"), "");
  EXPECT_EQ(ReadUncompletedWarning(write("broken.xml", "<FileSelCtrl><PreviewWnd>")), "");
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "\xC3\xA9";
  std::string big = write("big.xml", "<a><PreviewWnd><b><UncompletedWarning>" + longText +
                                         "</UncompletedWarning></b></PreviewWnd></a>");
  std::string cut = ReadUncompletedWarning(big);
  // The 300 characters of two bytes each are cut to 259 characters, 518 bytes, so the limit counts
  // characters and splits none. The outer element names differ here, so only PreviewWnd and the
  // warning's own name matter.
  EXPECT_EQ(cut.size(), 259u * 2);
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, which is the three bytes EF BF
  // BD.
  EXPECT_EQ(CutWarningText("ok\xFF"), "ok\xEF\xBF\xBD");
}

}  // namespace
