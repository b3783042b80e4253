// The resource manager's texts, layout and conversions, without any window.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/Ini.h"
#include "platform/ProgramDir.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"
#include "tests/ui_toolkit/UiTestFiles.h"
#include "ui_toolkit/UiResManager.h"

namespace {

using nvk::uitest::WriteBytes;
using nvk::uitest::WriteLanguageFile;

// Each test writes language or layout files into a temporary directory that stands in for the
// program's own, then asks the resource manager or the free conversion functions for results. The
// manager is one instance for the process, so a language left set would reach the next test. SetUp
// therefore redirects the directory and empties the ini cache, and TearDown undoes the
// redirection, the language and the layout document while the directory still exists.
class UiStringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::platform::SetModuleDirOverride(dir.path());
    nvk::ini::ClearCache();
  }
  void TearDown() override {
    nvk::platform::SetModuleDirOverride("");
    CUiResManager::Instance().SetLanguage(0, "");
    ResetLayoutDocument();
  }
  nvk::test::TempDir dir;
};

TEST_F(UiStringsTest, GetStringTable) {
  const std::string long1500(1500, 'w');
  // In the file, Two holds a backslash followed by n, which GetString turns into a line break. The
  // backslashes in Other, even the doubled and the final one, stay as they are. Blanks around key
  // and value and the enclosing quotes are dropped.
  std::string body = "[string]\n"
                     "Two=first\\nsecond\n"
                     "Other=a\\x b\\\\ c\\\n"
                     "  Padded  =   \"quoted value\"  \n"
                     "Japanese=未割り当て領域\n"
                     "Long=" + long1500 + "\n"
                     "Emoji=" + std::string(1021, 'e') + "\xF0\x9F\x98\x80" + "\n";
  WriteLanguageFile(dir / "English.dat", body, true);
  WriteLanguageFile(dir / "NoBom.dat", body, false);
  auto& m = CUiResManager::Instance();
  EXPECT_EQ(m.GetString("Two"), "") << "before SetLanguage every text is empty";
  for (const char* file : {"English.dat", "NoBom.dat"}) {
    SCOPED_TRACE(file);
    ASSERT_GT(m.SetLanguage(0, file), 0);
    struct Case {
      const char* key;
      std::string expected;
    };
    const Case cases[] = {
        {"Two", "first\nsecond"},
        {"two", "first\nsecond"},  // keys compare without case
        {"Other", "a\\x b\\\\ c\\"},
        {"Padded", "quoted value"},
        {"Japanese", "未割り当て領域"},
        {"Long", std::string(1022, 'w')},
        // 1021 units and a pair do not fit in 1022: the pair is left out whole.
        {"Emoji", std::string(1021, 'e')},
        {"Missing", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(m.GetString(c.key), c.expected) << c.key;
    EXPECT_EQ(m.GetString(nullptr), "");
  }
  // An absent file still yields the length of its joined path, so a positive result does not prove
  // that the file exists. The texts of the previous language must not linger: Two is now empty.
  EXPECT_EQ(m.SetLanguage(0, "Absent.dat"), static_cast<int>((dir / "Absent.dat").size()));
  EXPECT_EQ(m.GetString("Two"), "");
}

TEST_F(UiStringsTest, ASwitchAndAnEditedFileShowAtTheNextCall) {
  WriteLanguageFile(dir / "English.dat", "[string]\nLostDesc=Unallocated\n");
  WriteLanguageFile(dir / "Deutsch.dat", "[string]\nLostDesc=Nicht zugeordnet\n");
  auto& m = CUiResManager::Instance();
  EXPECT_EQ(m.SetLanguage(1, nullptr), -1);
  m.SetLanguage(0, "English.dat");
  EXPECT_EQ(m.GetString("LostDesc"), "Unallocated");
  EXPECT_STREQ(UiFontFace.load(), "Arial");
  // The index and the file are given separately: 4 goes with Deutsch.dat here, and the expected
  // face is Meiryo UI. Returning to index 0 below must bring Arial back.
  m.SetLanguage(4, "Deutsch.dat");
  EXPECT_EQ(m.GetString("LostDesc"), "Nicht zugeordnet");
  EXPECT_STREQ(UiFontFace.load(), "Meiryo UI");
  EXPECT_EQ(m.GetLanguageIndex(), 4);
  EXPECT_EQ(m.GetLanguagePath(), nvk::utf::Utf8ToUtf16(dir / "Deutsch.dat"));
  // Same size, new content: the file's time tells the reader it changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both texts have 16 characters, so the size cannot betray the edit. Neither SetLanguage nor
  // ClearCache is called before the next read, which must notice the change by itself.
  WriteLanguageFile(dir / "Deutsch.dat", "[string]\nLostDesc=Nicht zugeteilt!\n");
  EXPECT_EQ(m.GetString("LostDesc"), "Nicht zugeteilt!");
  m.SetLanguage(0, "English.dat");
  EXPECT_STREQ(UiFontFace.load(), "Arial");
}

TEST_F(UiStringsTest, DamagedLanguageFilesGiveTextsOrEmptyNeverACrash) {
  std::string good = "[string]\nLostDesc=Nicht zugeordnet\nFreeOf=frei von\nYES=Ja\n";
  WriteLanguageFile(dir / "Good.dat", good);
  // The stored bytes are read back because the damage must hit the file's own encoding, which
  // differs from the UTF-8 text in good.
  const std::string bytes = nvk::test::ReadAll(dir / "Good.dat");
  auto& m = CUiResManager::Instance();
  std::vector<std::string> variants = {
      bytes.substr(0, bytes.size() / 2),      // truncated
      bytes.substr(0, bytes.size() - 1),      // odd length
      good,                                   // UTF-8 copy
      std::string(),                          // empty
      std::string("\xFF\xFE\x00\xD8", 4),     // a lone high surrogate
  };
  nvk::test::ByteFlipper flipper(32);
  for (int i = 0; i < 40; ++i) {
    std::string copy = bytes;
    // The second argument runs through 1 to 6, so the 40 copies range from light to heavier
    // damage.
    flipper.Flip(std::span<uint8_t>(reinterpret_cast<uint8_t*>(copy.data()), copy.size()), 1 + i % 6);
    variants.push_back(copy);
  }
  for (size_t i = 0; i < variants.size(); ++i) {
    WriteBytes(dir / "Bad.dat", variants[i]);
    // The flipped copies share one name and one size and follow each other quickly, so without
    // this a cached earlier variant could answer for the current one.
    nvk::ini::ClearCache();
    m.SetLanguage(1, "Bad.dat");
    for (const char* key : {"LostDesc", "FreeOf", "YES", "NO", ""}) {
      std::string s = m.GetString(key);
      // Damage may change a text or lose it, so just its validity as UTF-8 is required, not its
      // content.
      EXPECT_TRUE(nvk::utf::IsValidUtf8(s)) << i << " " << key;
    }
  }
  WriteBytes(dir / "Bad.dat", good);
  nvk::ini::ClearCache();
  EXPECT_EQ(m.GetString("FreeOf"), "frei von") << "a UTF-8 copy is read as text too";
}

TEST_F(UiStringsTest, LayoutSectionsNeedTheResourceRootInAnyCaseAndAreRetriedUntilLoaded) {
  auto& m = CUiResManager::Instance();
  (void)m;
  EXPECT_EQ(GetLayoutSection("MessageBox"), nullptr) << "no file";
  WriteBytes(dir / "Resource.xml", "<Other><MessageBox/></Other>");
  EXPECT_EQ(GetLayoutSection("MessageBox"), nullptr) << "foreign root";
  // A failed load is not remembered: each null answer so far is followed by a new file, and the
  // next call must read it.
  WriteBytes(dir / "Resource.xml", "<resource><MessageBox width=\"400\"/></reso");
  EXPECT_EQ(GetLayoutSection("MessageBox"), nullptr) << "damaged";
  WriteBytes(dir / "Resource.xml", "<resource><MessageBox><a width=\"400\"/></MessageBox></resource>");
  TiXmlElement* box = GetLayoutSection("MessageBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(GetLayoutSection("messagebox"), nullptr) << "section names are exact";
  EXPECT_EQ(GetLayoutSection(nullptr), nullptr);
  // Loaded once: a later edit shows at the next start only.
  WriteBytes(dir / "Resource.xml", "<Other/>");
  // The same pointer as before shows that the document was not read again. After the reset below,
  // box is no longer used, since it points into the old document.
  EXPECT_EQ(GetLayoutSection("MessageBox"), box);
  ResetLayoutDocument();
  WriteBytes(dir / "Resource.xml", std::string());
  EXPECT_EQ(GetLayoutSection("MessageBox"), nullptr) << "empty file";
}

TEST_F(UiStringsTest, ConversionsNeverWritePastTheLengthNorCutASequence) {
  // "aé😀" is 1 + 2 + 4 bytes and 1 + 1 + 2 units.
  const char* narrow = "a\xC3\xA9\xF0\x9F\x98\x80";
  int length = 0;
  // Without a buffer the answer is the room needed, terminator included: 1 + 1 + 2 + 1 = 5.
  EXPECT_EQ(AnsiToWide(narrow, nullptr, &length), 5);
  struct WideCase {
    int room;
    int written;
  };
  // Room counts the terminator. With room 4, three units remain: a and é take two, and the pair
  // does not fit in the last one, so 2 are written.
  for (WideCase c : {WideCase{5, 4}, WideCase{4, 2}, WideCase{3, 2}, WideCase{2, 1}, WideCase{1, 0}}) {
    char16_t buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    // The length goes in as the room and comes back as the units written, without the terminator.
    int len = c.room;
    EXPECT_EQ(AnsiToWide(narrow, buf, &len), c.written) << c.room;
    EXPECT_EQ(len, c.written);
    EXPECT_EQ(buf[c.written], 0);
    for (int i = c.room; i < 8; ++i) EXPECT_EQ(buf[i], u'#') << "wrote past the length";
  }
  const char16_t wide[] = {u'a', 0xE9, 0xD83D, 0xDE00, 0};
  EXPECT_EQ(WideToAnsiBuffer(wide, nullptr, &length), 8);
  struct NarrowCase {
    int room;
    int written;
  };
  // The same rule in bytes: room 7 leaves 6, a and é take 3, and the four-byte sequence would need
  // 7, so 3 are written. Room 3 leaves 2, and é no longer fits after a.
  for (NarrowCase c : {NarrowCase{8, 7}, NarrowCase{7, 3}, NarrowCase{4, 3}, NarrowCase{3, 1}, NarrowCase{1, 0}}) {
    char buf[10];
    std::memset(buf, '#', sizeof buf);
    int len = c.room;
    EXPECT_EQ(WideToAnsiBuffer(wide, buf, &len), c.written) << c.room;
    EXPECT_EQ(buf[c.written], 0);
    for (int i = c.room; i < 10; ++i) EXPECT_EQ(buf[i], '#');
  }
  // The characters [ and @ lie directly beside Z and A in ASCII, so they catch a range that is off
  // by one. The two bytes of Ä must pass unchanged.
  char text[] = "AbZ\xC3\x84[@";
  EXPECT_EQ(MakeLowerAscii(text), 0);
  EXPECT_STREQ(text, "abz\xC3\x84[@");
  EXPECT_EQ(UiTrace("[%s:%d] goto %s\r\n", "x", 1, "y"), 0);
  // The third argument sets bit 63, the first starts at bit 32 and the second fills the low bits.
  EXPECT_EQ(MakeFontKey(16, 700, 1), (1ULL << 63) | (16ULL << 32) | 700ULL);
}

}  // namespace
