/*
 * Checks how an XML text of file categories becomes a table from extension to category number, and
 * how a filter built on that table accepts or refuses nodes under a bit mask. The loader tests
 * pass text or a path straight to the load functions and look into the map. Most of the filter
 * tests instead put the text in a temporary program folder, build a filter there and ask it about
 * nodes made by name. In the expected values, category c answers to mask bit 1 << (c - 2):
 * category 3 is 0x02, and category 8, which also takes unlisted extensions, is 0x40.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "model/filter/FileFilterXml.h"
#include "model/filter/FileTypeFilter.h"
#include "platform/ProgramDir.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/TreeTestSupport.h"

using nvk::model::ExtensionCategoryMap;
using nvk::test::MakeDir;
using nvk::test::MakeFile;

namespace {

// Photo lists jpg; OfficeDoc lists doc and (again) jpg; the category after OfficeDoc has no
// iconIndex and so is OfficeDoc too (skipped: only the first matching category is read); Email
// has a mixed-case element name and a foreign element that contributes nothing; Other lists bin.
const char* kFixtureXml = R"(<?xml version="1.0"?>
<XML>
  <FileCategory iconIndex="0">
    <FileType><Extention>.JPG</Extention><Extention>.Png</Extention></FileType>
    <FileType><Extention>.tif</Extention></FileType>
  </FileCategory>
  <Category iconIndex="1">
    <FileType><Extention>.doc</Extention><Extention>.jpg</Extention></FileType>
  </Category>
  <Category>
    <FileType><Extention>.never</Extention></FileType>
  </Category>
  <FileCategory iconIndex="2">
    <FileType><Extention>.pst</Extention><EXTENTION>.eml</EXTENTION><Note>.txt</Note></FileType>
  </FileCategory>
  <FileCategory iconIndex="3"><FileType><Extention>.mp3</Extention></FileType></FileCategory>
  <FileCategory iconIndex="4"><FileType><Extention>.avi</Extention></FileType></FileCategory>
  <FileCategory iconIndex="5"><FileType><Extention>.bin</Extention></FileType></FileCategory>
  <FileCategory iconIndex="7"><FileType><Extention>.zzz</Extention></FileType></FileCategory>
</XML>
)";

// The stream is closed when the function returns, so the whole text is on disk before the caller
// builds a filter from it. Binary mode keeps the bytes as given.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A filter loaded from the given text placed as FileFilter.xml in a temporary program folder.
class FilterInFolder {
 public:
  // A null pointer writes no file at all, which is how a test gets the missing-file case; an empty
  // folder is still used as the program folder.
  explicit FilterInFolder(const std::string* xml) {
    if (xml != nullptr) WriteFile(dir_ / "FileFilter.xml", *xml);
    // The override is in place only while the filter is constructed and is replaced right after,
    // so the filter has to read its file in its constructor. A filter that loaded later would look
    // in another folder.
    nvk::platform::SetModuleDirOverride(dir_.path());
    filter_ = std::make_unique<CRecoveryFilter>();
    nvk::platform::SetModuleDirOverride("");
  }
  CRecoveryFilter& operator*() { return *filter_; }
  CRecoveryFilter* operator->() { return filter_.get(); }

 private:
  // Declared before the filter so that it is destroyed after it: the folder outlives the filter
  // that was loaded from it.
  nvk::test::TempDir dir_;
  std::unique_ptr<CRecoveryFilter> filter_;
};

// Nodes come from CFileNode::Create, so the owning pointer gives them back through DeleteNode
// instead of a plain delete.
struct NodeDeleter {
  void operator()(CFileNode* n) const { CFileNode::DeleteNode(n); }
};
using NodePtr = std::unique_ptr<CFileNode, NodeDeleter>;

}  // namespace

TEST(FileFilterXml, FixtureLoadsCategoriesInOrder) {
  ExtensionCategoryMap map;
  nvk::model::LoadFilterCategoriesFromText(kFixtureXml, map);
  // Collects the categories of one extension in the order the map holds them, so the comparisons
  // below check order as well as content. For the empty key the expected 3, 4, 5, 7, 6, 8 is
  // neither sorted nor the order of the elements in the text, which would be 3, 7, 6, 4, 5, 8.
  auto categories = [&](const std::string& ext) {
    std::vector<uint32_t> out;
    auto r = map.equal_range(ext);
    for (auto it = r.first; it != r.second; ++it) out.push_back(it->second);
    return out;
  };
  EXPECT_EQ(categories("jpg"), (std::vector<uint32_t>{3, 7}));  // lower-cased, Photo first
  EXPECT_EQ(categories("png"), (std::vector<uint32_t>{3}));
  EXPECT_EQ(categories("tif"), (std::vector<uint32_t>{3}));
  EXPECT_EQ(categories("doc"), (std::vector<uint32_t>{7}));
  // Comes from the upper-case EXTENTION element, so element names are matched without regard to
  // case.
  EXPECT_EQ(categories("eml"), (std::vector<uint32_t>{6}));
  EXPECT_EQ(categories("mp3"), (std::vector<uint32_t>{4}));
  EXPECT_EQ(categories("avi"), (std::vector<uint32_t>{5}));
  EXPECT_EQ(categories("bin"), (std::vector<uint32_t>{8}));
  EXPECT_TRUE(categories("never").empty());  // second OfficeDoc category is passed over
  EXPECT_TRUE(categories("txt").empty());    // not an Extention element
  EXPECT_TRUE(categories("zzz").empty());    // iconIndex 7 is category 9, never loaded
  // Each category's text ends with ';', so an empty piece is entered once per category.
  EXPECT_EQ(categories(""), (std::vector<uint32_t>{3, 4, 5, 7, 6, 8}));
}

TEST(FileFilterXml, BadFilesLoadNothing) {
  std::string deep = "<xml><FileCategory iconIndex=\"0\"><FileType>";
  // The tags are all closed again below, so the text is well formed and its depth of 200000 is
  // what sets it apart.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  deep += "<Extention>.jpg</Extention>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  deep += "</FileType></FileCategory></xml>";
  // Grown just past the size limit and then closed properly, with the right root, so that its
  // length is the only thing wrong with it.
  std::string huge = "<xml><FileCategory iconIndex=\"0\"><FileType>";
  while (huge.size() <= nvk::model::kMaxFilterXmlBytes) huge += "<Extention>.jpg</Extention>";
  huge += "</FileType></FileCategory></xml>";
  const std::string full = kFixtureXml;
  // The truncated case still holds the complete Photo category in its first half; it must add
  // nothing all the same, since a text that fails to parse is refused as a whole.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"wrong root", "<root><FileCategory iconIndex=\"0\"><FileType><Extention>.jpg</Extention></FileType></FileCategory></root>"},
      {"no root", "<?xml version=\"1.0\"?>"},
      {"empty", ""},
      {"not xml", "just some text"},
      {"truncated", full.substr(0, full.size() / 2)},
      {"unclosed quote", "<xml><FileCategory iconIndex=\"0><FileType>"},
      {"deep nesting", deep},
      {"huge", huge},
  };
  for (const auto& c : cases) {
    // A new map for each case, so entries left by one text cannot show up in the check of the
    // next.
    ExtensionCategoryMap map;
    EXPECT_EQ(nvk::model::LoadFilterCategoriesFromText(c.text, map), 0u) << c.what;
    EXPECT_TRUE(map.empty()) << c.what;
  }
  ExtensionCategoryMap map;
  nvk::test::TempDir dir;
  EXPECT_EQ(nvk::model::LoadFilterCategoriesFromFile(dir / "missing.xml", map), 0u);
}

TEST(FileFilterXml, OddValuesLoadWhatTheyCan) {
  // A non-numeric iconIndex keeps the value before it (0 at the start): the first category is
  // Photo, the second (no number) stays Photo and is passed over.
  const std::string text = R"(<xml>
    <FileCategory iconIndex="photo"><FileType><Extention>.a1</Extention><Extention></Extention><Extention>x</Extention></FileType></FileCategory>
    <FileCategory iconIndex="3"><FileType><Extention>.m1</Extention></FileType></FileCategory>
    <FileCategory iconIndex="zz"><FileType><Extention>.m2</Extention></FileType></FileCategory>
    <FileCategory iconIndex="99999999999999999999"><FileType><Extention>.q</Extention></FileType></FileCategory>
  </xml>)";
  // The number carries over from one category to the next: "photo" leaves 0 (category 3), "3"
  // gives category 4, and "zz" keeps that 3, so m2 falls in a repeat of category 4 and is passed
  // over. For the number too large for an integer, the test asks only that the load gets through
  // it.
  ExtensionCategoryMap map;
  nvk::model::LoadFilterCategoriesFromText(text, map);
  EXPECT_EQ(map.count("a1"), 1u);
  EXPECT_EQ(map.find("a1")->second, 3u);
  EXPECT_EQ(map.count("m1"), 1u);
  EXPECT_EQ(map.count("m2"), 0u);
}

TEST(FileFilterXml, DepthEstimateSkipsCommentsAndQuotes) {
  // Element c is at depth 2. Counting the tags inside the comment would already give 4, and those
  // in the CDATA section more.
  EXPECT_EQ(nvk::model::EstimateXmlDepth("<a><b/><c x='>'><!-- <d><e> --><![CDATA[<f><g>]]></c></a>", 64), 2);
  // The XML declaration is not a level: a, b and c make 3.
  EXPECT_EQ(nvk::model::EstimateXmlDepth("<?xml version=\"1.0\"?><a><b><c></c></b></a>", 64), 3);
}

TEST(RecoveryFilter, NamesAgainstMasks) {
  const std::string xml = kFixtureXml;
  FilterInFolder filter(&xml);
  // A file passes when the bit of one of its categories is in the mask: eml is category 6, bit
  // 0x10, so 0x0E (categories 3 to 5) refuses it. Only the text after the last dot counts. A name
  // with no extension, an empty one or one with odd bytes goes to 0x40, which is why README fails
  // under 0x3F. Directories pass whatever their name, and a mask of 0 refuses nothing here.
  const struct {
    const char* name;
    bool directory;
    uint32_t mask;
    bool accepted;
  } cases[] = {
      {"a.JPG", false, 0x02, true},
      {"b.txt", false, 0x02, false},
      {"photos", true, 0x02, true},
      {"doc.doc", false, 0x02, false},
      {"doc.doc", false, 0x20, true},
      {"shared.jpg", false, 0x20, true},  // listed under Photo and OfficeDoc
      {"mail.eml", false, 0x10, true},
      {"mail.eml", false, 0x0E, false},
      {"song.Mp3", false, 0x04, true},
      {"film.avi", false, 0x08, true},
      {"README", false, 0x40, true},
      {"README", false, 0x3F, false},
      {"x.", false, 0x40, true},
      {"x.\x85z", false, 0x40, true},
      {"x.j\x01g", false, 0x40, true},
      {"x.\x85z", false, 0x02, false},
      {"unknown.qqq", false, 0x40, true},
      {"archive.tar.bin", false, 0x40, true},
      {"a.b.jpg", false, 0x02, true},
      {"b.txt", false, 0x7F, true},
      {"b.txt", false, 0x00, true},
      {"b.txt", false, 0xFF, true},
      {"a.jpg", false, 0x01, false},  // category 2: no extension belongs to it
  };
  for (const auto& c : cases) {
    NodePtr n(c.directory ? MakeDir(1, 0, c.name) : MakeFile(1, 0, c.name));
    // One filter serves all the cases, so each call must fully replace the mask of the case
    // before.
    filter->SetMask(c.mask);
    EXPECT_EQ(filter->Accept(n.get()), c.accepted ? 1u : 0u) << c.name << " mask " << c.mask;
  }
  EXPECT_EQ(filter->Accept(nullptr), 0u);
  NodePtr bare(CFileNode::Create());
  filter->SetMask(0x02);
  EXPECT_EQ(filter->Accept(bare.get()), 1u);  // no properties
  // A null node is refused even under the mask that lets the unlisted b.txt through, while a node
  // without properties passed under 0x02.
  filter->SetMask(0x7F);
  EXPECT_EQ(filter->Accept(nullptr), 0u);
}

TEST(RecoveryFilter, MaskSetTwice) {
  const std::string xml = kFixtureXml;
  FilterInFolder filter(&xml);
  NodePtr txt(MakeFile(1, 0, "b.txt"));
  filter->SetMask(0x02);
  EXPECT_EQ(filter->Accept(txt.get()), 0u);
  // The filter must follow the newer mask for a node it has already refused; 127 is 0x7F, which
  // includes the 0x40 bit that b.txt needs.
  filter->SetMask(127);
  EXPECT_EQ(filter->Accept(txt.get()), 1u);
  EXPECT_EQ(filter->GetMask(), 127u);
}

TEST(RecoveryFilter, CategoryMask) {
  const std::string xml = kFixtureXml;
  FilterInFolder filter(&xml);
  // One bit comes back per node, even for jpg, which the fixture lists under two categories: the
  // first, Photo, gives 0x02, whereas Accept also lets jpg through under 0x20. No mask is set in
  // this test.
  const struct {
    const char* name;
    uint32_t mask;
  } cases[] = {
      {"a.jpg", 0x02}, {"a.doc", 0x20}, {"a.eml", 0x10}, {"a.mp3", 0x04}, {"a.avi", 0x08},
      {"a.bin", 0x40}, {"README", 0x40}, {"a.", 0x40},   {"a.qqq", 0x40},
  };
  for (const auto& c : cases) {
    NodePtr n(MakeFile(1, 0, c.name));
    EXPECT_EQ(filter->GetCategoryMask(n.get()), c.mask) << c.name;
  }
  // Null counts as category 8 here, unlike in Accept, which refuses it.
  EXPECT_EQ(filter->GetCategoryMask(nullptr), 0x40u);
}

TEST(RecoveryFilter, MissingOrBadFileFiltersEverythingAsOther) {
  const std::string wrongRoot = "<root><FileCategory iconIndex=\"0\"><FileType><Extention>.jpg</Extention></FileType></FileCategory></root>";
  const std::string malformed = "<xml><FileCategory iconIndex=\"0\"><FileType><Extention>.jpg</Ext";
  // No file, a root of the wrong name, and a text cut inside a closing tag. In each case the table
  // stays empty, without even the empty key, so a.jpg is unlisted and moves from 0x02 to 0x40.
  const std::string* texts[] = {nullptr, &wrongRoot, &malformed};
  for (const std::string* text : texts) {
    FilterInFolder filter(text);
    EXPECT_TRUE(filter->GetExtensionTable().empty());
    NodePtr jpg(MakeFile(1, 0, "a.jpg"));
    NodePtr dir(MakeDir(2, 0, "d"));
    filter->SetMask(0x02);
    EXPECT_EQ(filter->Accept(jpg.get()), 0u);
    EXPECT_EQ(filter->Accept(dir.get()), 1u);
    filter->SetMask(0x40);
    EXPECT_EQ(filter->Accept(jpg.get()), 1u);
  }
}

// The shipped table gives every built-in file type of the carving vocabulary a category, and
// each of the six screen choices some extensions.
TEST(RecoveryFilter, ShippedTableCoversTheBuiltInTypes) {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  // Stops the test here, because building a std::string from a null pointer below is undefined.
  ASSERT_NE(source, nullptr) << "NVK_SOURCE_DIR is not set";
  ExtensionCategoryMap map;
  ASSERT_GT(nvk::model::LoadFilterCategoriesFromFile(std::string(source) + "/model/filter/FileFilter.xml", map), 0u);
  const char* builtIn[] = {
      "raw", "3ds", "3gp", "adp", "ani", "ai",  "asf", "au",  "avi", "bmp",  "cab", "cdr", "chm",
      "clk", "cmx", "cpt", "crw", "csl", "cur", "dbx", "dll", "doc", "dwg",  "dxf", "emf", "eps",
      "exe", "fh11", "gif", "gz", "hlp", "htm", "ico", "jpg", "lzh", "max",  "mid", "mdb", "mny",
      "mof", "mov", "mp3", "mp4", "mpp", "ole", "one", "pdf", "png", "ppt",  "pub", "psd", "psp",
      "pst", "qpw", "rar", "riff", "rtf", "shw", "swf", "tar", "tif", "ttf", "vsd", "wav", "wpd",
      "wpg", "wmf", "xls", "zip", "docx", "xlsx", "pptx", "accdb", "nef", "mpg"};
  // Exactly one entry each: an extension listed under two categories, as jpg is in the fixture,
  // would fail as surely as a missing one.
  for (const char* ext : builtIn) EXPECT_EQ(map.count(ext), 1u) << ext;
  std::set<uint32_t> used;
  for (const auto& [ext, category] : map) used.insert(category);
  // An exact set, so a category number outside 3 to 8 fails the test just as an absent one does.
  EXPECT_EQ(used, (std::set<uint32_t>{3, 4, 5, 6, 7, 8}));
  // Spot checks of the screen choices.
  EXPECT_EQ(map.find("jpg")->second, 3u);
  EXPECT_EQ(map.find("mp3")->second, 4u);
  EXPECT_EQ(map.find("avi")->second, 5u);
  EXPECT_EQ(map.find("pst")->second, 6u);
  EXPECT_EQ(map.find("docx")->second, 7u);
  EXPECT_EQ(map.find("zip")->second, 8u);
}
