// The name search on a hand-built partition: one table of search texts against names that hold
// non-ASCII letters and reserved characters, which the wildcards match like any other; the
// criteria's other tests; the fallback when the expression library gives up; the path filter; an
// ext2 image scanned by the deleted-file scan, searched and compared with python's view of the
// names.
#include <gtest/gtest.h>

#include "file_browser/NameSearch.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Tool.h"

namespace nvk::test::browser {
namespace {

std::set<std::string> SearchView() {
  std::set<std::string> out;
  CFileListData* view = CFileListData::GetSearch();
  for (int i = 0; i < view->GetCount(); ++i) {
    FileList_Item* item = view->GetItem(i);
    out.insert(item->name);
    item->Release();
  }
  return out;
}

class NameSearch : public ListFixture {};

TEST_F(NameSearch, TextsAgainstNamesAsOneTable) {
  HandPartition p;
  const std::vector<std::string> names = {"A.B",      "xa.by",     "a.b", "aXb",     "[1]x",  "y[1]",
                                          "\xC3\x89.txt" /* É */, "caf\xC3\xA9.txt" /* café */,
                                          "cafe.txt", "a:b",       "what?.txt", "x*y", "\"q\"", "<a>", "p|q"};
  for (const std::string& n : names) p.File("/Deep/Er/" + n);
  CFileNode* nameless = p.File("/Deep/nameless.txt");
  Props(nameless)->hasName = false;
  std::set<std::string> all(names.begin(), names.end());

  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();
  struct Case {
    std::string text;
    std::set<std::string> found;
  };
  const std::vector<Case> cases = {
      {"", all},
      {"*.*", all},
      {"*", all},
      {"a.b", {"A.B", "xa.by", "a.b"}},
      {"[1]", {"[1]x", "y[1]"}},
      {"\\", {}},
      {"/", {}},
      {":", {}},
      {"\"", {}},
      {"<", {}},
      {">", {}},
      {"|", {}},
      {"\xC3\xA9", {"\xC3\x89.txt", "caf\xC3\xA9.txt"}},  // é finds É
      {"\xC3\x89", {"\xC3\x89.txt", "caf\xC3\xA9.txt"}},  // É finds é
      {"caf?.txt", {"caf\xC3\xA9.txt", "cafe.txt"}},      // '?' is one character, not one byte
      {"a*b", {"A.B", "xa.by", "a.b", "aXb", "a:b"}},     // '*' runs over ':' too
      // A '?' next to the star the search wraps the text in merges into it (the run rule).
      {"?q?", {"\"q\"", "p|q"}},
      {"x?y", {"x*y"}},
      {"p?q", {"p|q"}},
      {"what?", {"what?.txt"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_TRUE(model->SearchByName(c.text));
    EXPECT_TRUE(CFileListData::IsSearchView());
    EXPECT_EQ(SearchView(), c.found);
  }
}

TEST_F(NameSearch, ManyStarsAgainstLongNamesFallBackToThePlainComparison) {
  HandPartition p;
  const std::string hit = std::string(254, 'a') + "b";
  const std::string miss = std::string(255, 'a');
  p.File("/L/" + hit);
  p.File("/L/" + miss);
  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();  // the list's row of the partition, before the partition goes
  std::string text;
  for (int i = 0; i < 20; ++i) text += "a*";
  text += "b";
  const uint64_t before = GetSearchFallbackCount();
  EXPECT_TRUE(model->SearchByName(text));
  EXPECT_EQ(SearchView(), (std::set<std::string>{hit}));
  EXPECT_GT(GetSearchFallbackCount(), before);
  // Texts of 10,000 characters, and full of expression operators, are searched as given.
  EXPECT_TRUE(model->SearchByName(std::string(10000, 'a')));
  EXPECT_TRUE(SearchView().empty());
  EXPECT_TRUE(model->SearchByName("(a+)+$^.{1,}[]\\d"));
  EXPECT_TRUE(SearchView().empty());
  EXPECT_TRUE(model->SearchByName("(a+)+$^.{1,}[]d"));
  EXPECT_TRUE(SearchView().empty());
}

TEST_F(NameSearch, PathFiltersHideMatchesAndAScanRefusesTheSearch) {
  HandPartition p;
  p.File("/Shown/match1.txt");
  p.File("/Other/match2.txt");
  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();  // the list's row of the partition, before the partition goes
  CFileSelCtrl::GetInstance()->AddPathFilter("/Shown");
  EXPECT_TRUE(model->SearchByName("match"));
  EXPECT_EQ(SearchView(), (std::set<std::string>{"match1.txt"}));
  CFileListData::GetNormal()->SuspendLoading(true);
  EXPECT_FALSE(model->SearchByName("match"));
  EXPECT_TRUE(SearchView().empty());
  CFileListData::GetNormal()->SuspendLoading(false);
}

TEST(SearchCriteria, FlagsAndMatchersAsOneTable) {
  CFileNode* file = MakeFile(1, 0, "Photo.JPG", 5000);
  Props(file)->creationTime = 1000;
  Props(file)->attributes = 0x20;
  struct Case {
    const char* what;
    SearchParams params;
    bool match;
  };
  auto make = [](const char* pattern, uint32_t flags) {
    SearchParams s;
    std::snprintf(s.namePattern, sizeof(s.namePattern), "%s", pattern);
    s.flags = flags;
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"name", make("*photo*", 0), true});
  cases.push_back({"name case-sensitive", [&] { auto s = make("*photo*", 0); s.caseSensitive = 1; return s; }(), false});
  cases.push_back({"extension list", [&] { auto s = make("***", 1); s.extensionList = "*.png;*.jpg"; return s; }(), true});
  cases.push_back({"extension list, no piece", [&] { auto s = make("***", 1); s.extensionList = ";;"; return s; }(), false});
  cases.push_back({"extension list other", [&] { auto s = make("***", 1); s.extensionList = ";*.png;"; return s; }(), false});
  cases.push_back({"empty list is *", [&] { auto s = make("***", 1); return s; }(), true});
  cases.push_back({"time inside, swapped ends", [&] { auto s = make("***", 2); s.timeWhich = 1; s.timeFrom = 2000; s.timeTo = 1000; return s; }(), true});
  cases.push_back({"time outside", [&] { auto s = make("***", 2); s.timeWhich = 2; s.timeFrom = 1001; s.timeTo = 3000; return s; }(), false});
  cases.push_back({"time which unknown", [&] { auto s = make("***", 2); s.timeWhich = 3; s.timeTo = 3000; return s; }(), false});
  cases.push_back({"size at most", [&] { auto s = make("***", 4); s.sizeMode = 1; s.sizeBound = 5000; return s; }(), true});
  cases.push_back({"size at least", [&] { auto s = make("***", 4); s.sizeMode = 2; s.sizeBound = 5001; return s; }(), false});
  cases.push_back({"size mode unknown", [&] { auto s = make("***", 4); s.sizeMode = 3; return s; }(), false});
  cases.push_back({"attribute exclusion (archive bit not in 0x40)", make("***", 8), true});
  cases.push_back({"attribute exclusion off", [&] { auto s = make("***", 8); s.exclusionOff = 1; return s; }(), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSearchCriteria criteria(c.params);
    EXPECT_EQ(criteria.Matches(file), c.match);
  }
  Props(file)->attributes = 0x40;
  EXPECT_FALSE(CSearchCriteria(make("***", 8)).Matches(file));
  CFileNode::DeleteNode(file);

  // Widening drops a byte-order mark; the wildcard rules of the name matcher.
  const std::string bom = "\xEF\xBB\xBFname";
  EXPECT_EQ(WidenAnsiText(bom.data(), bom.size()), u"name");
  EXPECT_EQ(CWildcardNameMatcher("ab", false, false, 1).GetConverted(), "*ab*");
  EXPECT_EQ(CWildcardNameMatcher("?ab", false, false, 1).GetConverted(), "?ab*");
  EXPECT_EQ(CWildcardNameMatcher("a**?b?", false, false, 2).GetConverted(), "a*b*");
  EXPECT_EQ(CWildcardNameMatcher("a.b?", false, false, 2).GetConverted(), "a.b?");
  EXPECT_TRUE(CWildcardNameMatcher("A?C", false, true, 1).MatchesWide(u"a\u00e9c"));
}

// An ext2 image with names that hold wildcard and reserved characters and non-ASCII letters,
// some deleted, scanned by the deleted-file scan; each search equals python's answer
// (case-insensitive substring on characters). The kit writes ext2 through debugfs, which takes
// no double quote in a name; the hand-built table covers that one.
TEST_F(NameSearch, Ext2ScanSearchesEqualPython) {
  const std::vector<std::string> names = {"a:b.txt",  "what?.txt", "x*y.dat",    "'q'.doc", "<a>.txt", "p|q.bin",
                                          "Caf\xC3\xA9.jpg", "CAFE.png", "\xC3\x89t\xC3\xA9.txt", "plain.txt",
                                          "Zeta.TXT", "[1].log"};
  Content c;
  c.Dir("/S").Dir("/S/T");
  std::vector<std::string> all;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = std::string(i % 2 ? "/S/T/" : "/S/") + names[i];
    c.File(path, std::string(100 + i * 10, 'x'));
    all.push_back(path);
  }
  for (size_t i = 0; i < all.size(); i += 3) c.Delete(all[i]);
  ExtOptions options;
  options.version = 2;
  options.blockSize = 1024;
  const KitImage image = MakeExt(options, c);
  BrowserScan scan(image.path, kFsEXT2);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  // What the scan found, by name (deleted and live entries as the scan shows them).
  std::set<std::string> listed;
  {
    std::vector<std::string> paths;
    CDirectoryNode* top = FolderAt(model, "/");
    ASSERT_NE(top, nullptr);
    CollectPaths(top, "", &paths);
    for (const std::string& pth : paths) listed.insert(pth.substr(pth.rfind('/') + 1));
  }
  ASSERT_FALSE(listed.empty());
  for (const std::string text : {"a", "?", "*", "caf", "\xC3\xA9", "t\xC3\x89", ".TXT", "q", "[1]", "e.", "x"}) {
    SCOPED_TRACE("text '" + text + "'");
    std::string script = "import sys\nt = sys.argv[1]\n";
    script += "import fnmatch\nfor n in sys.argv[2:]:\n";
    // The search's meaning: '*' any run, '?' one character, the rest literal, without case.
    script +=
        "    pat = ''.join('.*' if ch == '*' else '.' if ch == '?' else __import__('re').escape(ch) for ch in t.lower())\n"
        "    if __import__('re').fullmatch('.*' + pat + '.*', n.lower(), __import__('re').S): print(n)\n";
    std::vector<std::string> args = {"python3", "-c", script, text};
    args.insert(args.end(), listed.begin(), listed.end());
    const std::string out = ToolOutput(args);
    std::set<std::string> want;
    size_t at = 0;
    while (at < out.size()) {
      const size_t nl = out.find('\n', at);
      want.insert(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    EXPECT_TRUE(model->SearchByName(text));
    EXPECT_EQ(SearchView(), want);
  }
}

}  // namespace
}  // namespace nvk::test::browser
