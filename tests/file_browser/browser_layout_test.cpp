// The layout values of every section read from the delivered layout files and from damaged
// ones (truncated, not well-formed, 10 MB, nested 100,000 deep, with huge, negative and
// non-numeric integers and texts at and over their fields); the group names reach the type and
// date trees. The resource files are read only through the guarded reader, so that a deeply
// nested file cannot exhaust the parser's stack.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <cstring>
#include <fstream>

#include "file_browser/BrowserXml.h"
#include "file_browser/LayoutValues.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::browser {
namespace {

std::string LayoutText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BrowserLayout : public BrowserFixture {
 protected:
  void TearDown() override {
    GetLayoutValues() = LayoutValues();
    SetGroupLabels(GroupLabels());
    SetLostPartitionText("Lost Partition");
    BrowserFixture::TearDown();
  }
};

TEST_F(BrowserLayout, DeliveredFilesGiveEverySectionAndTheGroupNames) {
  const LayoutValues defaults;
  ASSERT_TRUE(LoadLayoutFile(SourceDir() + "/Resource/Eng/FileSelCtrl.xml"));
  const LayoutValues& v = GetLayoutValues();
  // English is the built-in defaults, section by section.
  EXPECT_STREQ(v.checkState.fileName, defaults.checkState.fileName);
  EXPECT_EQ(v.checkState.mask, defaults.checkState.mask);
  EXPECT_STREQ(v.viewButton.splitterViewTip, "Preview pane");
  EXPECT_EQ(v.viewButton.buttonWidth, 27);
  EXPECT_STREQ(v.treeType.fileName32, "icon_type_32.bmp");
  EXPECT_EQ(v.splitterColor, 13882323);
  EXPECT_EQ(v.commandColorBottom, 14932426);
  EXPECT_STREQ(v.scrollBar.click, "slider_press.bmp");
  EXPECT_STREQ(v.treeNames[3], "Search");
  EXPECT_EQ(v.groups.months[1], "02 February");
  EXPECT_EQ(v.groups.types[5], "Email and Chat");
  EXPECT_EQ(v.tab.chNormal, Rgb(155, 158, 163));
  EXPECT_EQ(v.tab.fillCloseHover, Rgb(255, 255, 255));
  EXPECT_EQ(v.ColumnCount(), 4);
  EXPECT_STREQ(v.columns[3].name, "Size");
  EXPECT_EQ(v.header.clickBorder, 14273472);
  EXPECT_EQ(v.iconView.height, 35);
  EXPECT_STREQ(v.tag.grades[1], "Poor");
  EXPECT_EQ(v.tag.selected, 16709601);
  EXPECT_EQ(v.buttonPos, 120);
  EXPECT_EQ(v.preview.buttonFont.weight, 900);
  EXPECT_STREQ(v.preview.font.face, "Arial");

  // German: the translated names reach the trees after a relabel, and the partition label.
  ASSERT_TRUE(LoadLayoutFile(SourceDir() + "/Resource/Ger/FileSelCtrl.xml"));
  EXPECT_STREQ(v.treeNames[0], "Pfad");
  EXPECT_STREQ(v.columns[3].name, "Gr\xC3\xB6\xC3\x9F" "e");
  model->RelabelGroups();
  EXPECT_EQ(model->GetDateRoot()->GetLabel(), "\xC3\x84nderungsdatum");
  EXPECT_EQ(model->GetTypeRoot()->Children()[0]->GetLabel(), "Grafiken");
  EXPECT_EQ(model->GetDateRoot()->Children()[0]->Children()[2]->GetLabel(), "03 M\xC3\xA4rz");
  EXPECT_EQ(GetLostPartitionText(), v.texts.Get("LostPartition"));
  for (const char* lang : {"Fra", "Spa", "Jpn", "Por(Br)"}) {
    SCOPED_TRACE(lang);
    EXPECT_TRUE(LoadLayoutFile(SourceDir() + "/Resource/" + lang + "/FileSelCtrl.xml"));
    EXPECT_NE(v.groups.dateRoot, "Modified Date");
  }
}

TEST_F(BrowserLayout, DamagedFilesKeepTheValuesOrFollowTheRules) {
  TempDir dir;
  const std::string eng = LayoutText(SourceDir() + "/Resource/Eng/FileSelCtrl.xml");
  ASSERT_GT(eng.size(), 1000u);
  // Ten megabytes: the English file with a long comment, still read.
  std::string large = eng;
  large.insert(large.find("<FileSelCtrl>"), "<!--" + std::string(10u << 20, 'x') + "-->");
  // Nested 100,000 deep inside a section: refused before parsing.
  std::string deep = "<FileSelCtrl><TreeName TreeName0='Deep'/>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  deep += "</FileSelCtrl>";
  // An ASCII text of 19 bytes fits a field of 20; "Gr" + 17 bytes + a two-byte character does
  // not (20 bytes); a text of 29 bytes fits a group name.
  const std::string rules =
      "<FileSelCtrl><PublicResource><SplitterBar Color='99999999999' Width='-99999999999'/>"
      "<CommandCtrl ColorTop='abc' ColorBottom='12px'/></PublicResource>"
      "<TreeName TreeName0='0123456789012345678' TreeName1='Gr01234567890123456\xC3\xA9'/>"
      "<TimeTree Jan='01234567890123456789012345678' Feb='012345678901234567890123456789'/>"
      "<FileListCtrl><Column1 Name='A' Width='300'/><Column2 Name='B'/></FileListCtrl>"
      "<RightCommand/></FileSelCtrl>";
  struct Case {
    std::string name;
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {"truncated", eng.substr(0, eng.size() / 2), false},
      {"not well-formed", "<FileSelCtrl><TreeName TreeName0='x'></FileSelCtrl>", false},
      {"empty", "", false},
      {"ten megabytes", large, true},
      {"deeply nested", deep, false},
      {"rules", rules, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetLayoutValues() = LayoutValues();
    const std::string path = dir / (c.name + ".xml");
    std::ofstream(path, std::ios::binary) << c.text;
    EXPECT_EQ(LoadLayoutFile(path), c.read);
    const LayoutValues& v = GetLayoutValues();
    if (c.name == "rules") {
      EXPECT_EQ(v.splitterColor, INT32_MAX);
      EXPECT_EQ(v.splitterWidth, INT32_MIN);
      EXPECT_EQ(v.commandColorTop, 0);
      EXPECT_EQ(v.commandColorBottom, 12);
      EXPECT_EQ(v.commandHeight, 0);  // the section is there, the attribute is not
      EXPECT_STREQ(v.treeNames[0], "0123456789012345678");
      EXPECT_STREQ(v.treeNames[1], "Type");
      EXPECT_EQ(v.groups.months[0], "01234567890123456789012345678");
      EXPECT_EQ(v.groups.months[1], "02 February");
      EXPECT_EQ(v.ColumnCount(), 1);
      EXPECT_EQ(v.buttonPos, 0);
      EXPECT_EQ(v.iconView.height, 35);  // no section: the value stays
    } else {
      EXPECT_EQ(v.splitterColor, 13882323);
      EXPECT_STREQ(v.treeNames[0], "Path");
      EXPECT_EQ(v.ColumnCount(), 4);
    }
  }
  // The texts a reader takes from the file itself, from the deep file: the fallback.
  EXPECT_EQ(ReadPreviewWndText(dir / "deeply nested.xml", "TipOfLoading", "fallback"), "fallback");
}

TEST_F(BrowserLayout, TypeFilesLargeOrDeepBuildGroupsOrNone) {
  TempDir dir;
  const std::string delivered = LayoutText(TypeXml());
  std::string large = delivered;
  const size_t at = large.find('>', large.find("<", large.find("?>") + 2)) + 1;
  large.insert(at, "<Padding>" + std::string(10u << 20, ' ') + "</Padding>");
  std::string deep = "<FileType><Graphics><Ext>jpg</Ext></Graphics>";
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  for (int i = 0; i < 100000; ++i) deep += "</d>";
  deep += "</FileType>";
  struct Case {
    std::string name;
    std::string text;
    bool groups;
  };
  for (const Case& c : std::vector<Case>{{"large", large, true}, {"deep", deep, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (c.name + ".xml");
    std::ofstream(path, std::ios::binary) << c.text;
    model->CreateRoots(path, LocalFileTime(2026, 6, 15, 12));
    size_t extensions = 0;
    for (CFileVirtualNode* cat : model->GetTypeRoot()->Children()) extensions += cat->Children().size();
    EXPECT_EQ(extensions > 0, c.groups);
    EXPECT_EQ(model->GetTypeRoot()->Children().size(), 6u);
  }
  TiXmlDocument doc;
  EXPECT_FALSE(LoadBrowserXml(dir / "missing.xml", &doc));
}

}  // namespace
}  // namespace nvk::test::browser
