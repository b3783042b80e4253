// Type and date groups: where a file lands by its name and write time, paging by 10,000, and a
// category click selecting its pages.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test::browser {
namespace {

// Builds result nodes by hand and feeds them to the model without a scan: Add hangs a file under
// the shared Root, each test passes it to AddFileNode, and Where reads back the groups that took
// it. The model only refers to these nodes; the fixture owns them through one list and frees them
// after the browser is torn down.
class BrowserGroups : public BrowserFixture {
 protected:
  // The time is a UTC instant despite the parameter's name: the model turns it into local time
  // when it picks a month. Adding here only links the node to its parent; no group knows it until
  // the test calls AddFileNode.
  CFileNode* Add(CFileNode* parent, const std::string& name, FILETIME localWrite) {
    CFileNode* n = MakeFile(next++, parent->GetId(), name);
    // The date groups are filled from this field, so it has to be set before AddFileNode.
    Props(n)->creationTime = localWrite;
    parent->AddChild(n);
    owned.push_back(n);
    return n;
  }
  // The base class goes first, while the nodes its groups refer to still exist. Each node is then
  // deleted on its own, so a node must be in the list exactly once.
  void TearDown() override {
    BrowserFixture::TearDown();
    for (CFileNode* n : owned) {
      CFileNode::DeleteNode(n);
    }
  }
  // The labels of the groups that hold the file, e.g. "Graphics/jpg" and "2026/03 March".
  std::vector<std::string> Where(CFileNode* file) {
    // Walks both trees with a stack and notes each group whose own files include the node. Root
    // labels are left out of the paths, so a file in two groups gives two entries, whichever tree
    // they come from.
    std::vector<std::string> out;
    std::vector<std::pair<CFileVirtualNode*, std::string>> stack;
    for (CFileVirtualNode* root : {static_cast<CFileVirtualNode*>(model->GetTypeRoot()),
                                   static_cast<CFileVirtualNode*>(model->GetDateRoot())}) {
      stack.push_back({root, ""});
    }
    while (!stack.empty()) {
      auto [g, path] = stack.back();
      stack.pop_back();
      std::vector<CFileNode*> files;
      g->CollectFileNodes(&files);
      if (std::find(files.begin(), files.end(), file) != files.end()) out.push_back(path);
      for (CFileVirtualNode* c : g->Children()) stack.push_back({c, path.empty() ? c->GetLabel() : path + "/" + c->GetLabel()});
    }
    // The stack yields groups in no useful order; callers sort their expected lists the same way
    // before comparing.
    std::sort(out.begin(), out.end());
    return out;
  }
  CFileSystemNode* Root() {
    // Created on first use and put in the owned list, so a test gets the same root on each call.
    if (root == nullptr) {
      root = CFileSystemNode::Create();
      root->SetFileSystemType(kFsFAT32);
      owned.push_back(root);
    }
    return root;
  }
  CFileSystemNode* root = nullptr;
  std::vector<CFileNode*> owned;
  int64_t next = 100;
};

// The last extension counts, in any case. Years 2017 to 2026 have month groups: the last hour of
// 2016 goes to "Other", the first of 2017 to January. A date in 2030 is shown under the current
// month, June 2026, while zero and the largest value go to "Other".
TEST_F(BrowserGroups, FilesLandByNameAndDate) {
  const FILETIME march = LocalFileTime(2026, 3, 4, 5);
  struct Case {
    const char* name;
    FILETIME write;
    std::vector<std::string> where;
  };
  const std::vector<Case> cases = {
      {"archive.tar.GZ", march, {"2026/03 March", "Other"}},
      {"photo.JPG", march, {"2026/03 March", "Graphics/jpg"}},
      {"x.", march, {"2026/03 March", "Other"}},
      {"noext", march, {"2026/03 March", "Other"}},
      {"future.txt", LocalFileTime(2030, 1, 1), {"2026/06 June", "Document/txt"}},
      {"first.txt", LocalFileTime(2025, 2, 1, 0), {"2025/02 February", "Document/txt"}},
      {"lastday.txt", LocalFileTime(2025, 1, 31, 23), {"2025/01 January", "Document/txt"}},
      {"ten.mp3", LocalFileTime(2017, 12, 31, 23), {"2017/12 December", "Audio/mp3"}},
      {"oldest.txt", LocalFileTime(2017, 1, 1, 0), {"2017/01 January", "Document/txt"}},
      {"before.txt", LocalFileTime(2016, 12, 31, 23), {"Document/txt", "Other"}},
      {"eleven.mp3", LocalFileTime(2015, 6, 1), {"Audio/mp3", "Other"}},
      {"zero.avi", 0, {"Other", "Video/avi"}},
      {"huge.eml", UINT64_MAX, {"Email and Chat/eml", "Other"}},
      {"", march, {"2026/03 March", "Other"}},
      {"...", march, {"2026/03 March", "Other"}},
      {"a/b.PNG", march, {"2026/03 March", "Graphics/png"}},
      {"bad \xff\xfe name.mp4", march, {"2026/03 March", "Video/mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFileNode* f = Add(Root(), c.name, c.write);
    EXPECT_TRUE(model->AddFileNode(f));
    std::vector<std::string> want = c.where;
    std::sort(want.begin(), want.end());
    // The date tree's "Other" and the type tree's "Other" have the same path text.
    EXPECT_EQ(Where(f), want);
  }
  // A name of 300 bytes, and no name at all.
  CFileNode* longName = Add(Root(), std::string(296, 'n') + ".wav", march);
  EXPECT_TRUE(model->AddFileNode(longName));
  EXPECT_EQ(Where(longName), (std::vector<std::string>{"2026/03 March", "Audio/wav"}));
  CFileNode* nameless = Add(Root(), "x.jpg", march);
  // The flag overrides the text: "x.jpg" is still stored, yet the file counts as having no
  // extension.
  Props(nameless)->hasName = false;
  EXPECT_TRUE(model->AddFileNode(nameless));
  EXPECT_EQ(Where(nameless), (std::vector<std::string>{"2026/03 March", "Other"}));
  // One event per group that got its first file, however many files followed.
  model->DrainEvents();
  for (const auto& [node, n] : types.announced) EXPECT_EQ(n, 1);
  // Seven date groups got files: March and June 2026, January and February 2025, January and
  // December 2017, and "Other".
  EXPECT_EQ(dates.announced.size(), 7u);
  EXPECT_GE(types.announced.size(), 8u);
}

// An extension listed in two categories puts the file in both, but the root counts it once. An
// unreadable list still gives the five categories and "Other".
TEST_F(BrowserGroups, ExtensionInTwoCategoriesAndMissingOrBrokenTypeFile) {
  TempDir dir;
  const std::string both = dir / "both.xml";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // CreateRoots reads it.
  std::ofstream(both) << "<T><Graphics><Ext>SVG</Ext></Graphics><Document><Ext>svg</Ext></Document></T>";
  const std::string broken = dir / "broken.xml";
  std::ofstream(broken) << "<T><Graphics><Ext>jpg</Ext></Graph";
  struct Case {
    std::string xml;
    std::vector<std::string> where;
  };
  const std::vector<Case> cases = {
      {both, {"2026/03 March", "Document/svg", "Graphics/svg"}},
      {broken, {"2026/03 March", "Other"}},
      {dir / "missing.xml", {"2026/03 March", "Other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // Rebuilding the roots empties the groups, so the count of 1 below holds although earlier
    // rounds' files still hang under Root.
    model->CreateRoots(c.xml, LocalFileTime(2026, 6, 15, 12));
    CFileNode* f = Add(Root(), "drawing.svg", LocalFileTime(2026, 3, 4));
    EXPECT_TRUE(model->AddFileNode(f));
    std::vector<std::string> want = c.where;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Where(f), want);
    EXPECT_EQ(model->GetTypeRoot()->Children().size(), 6u);
    EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 1);
  }
}

// The extension's group keeps the first 10,000 files itself and the rest go to child pages. With
// 20,001 files that is 10,000 own, 10,000 on the first page and one on the second, whose label
// still names the full range.
TEST_F(BrowserGroups, PagesOfTenThousandAndACategoryClick) {
  struct Case {
    int files;
    std::vector<std::string> pages;
  };
  const std::vector<Case> cases = {
      {10000, {}}, {10001, {"10000 - 19999"}}, {20001, {"10000 - 19999", "20000 - 29999"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    CFileSelCtrl::GetInstance()->Reset();
    std::vector<CFileNode*> files;
    for (int i = 0; i < c.files; ++i) {
      files.push_back(Add(Root(), "p" + std::to_string(i) + ".png", LocalFileTime(2026, 3, 4)));
      model->AddFileNode(files.back());
    }
    CFileTypeNode* graphics = static_cast<CFileTypeNode*>(model->GetTypeRoot()->Children()[0]);
    CFileVirtualNode* png = nullptr;
    for (CFileVirtualNode* g : graphics->Children()) {
      if (g->GetLabel() == "png") png = g;
    }
    ASSERT_NE(png, nullptr);
    std::vector<std::string> pages;
    for (CFileVirtualNode* p : png->Children()) {
      // Pages without files are skipped, so only those in use are compared.
      if (!p->IsEmpty()) pages.push_back(p->GetLabel());
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(png->GetEntryCount(), c.files);
    EXPECT_EQ(png->OwnFileCount(), 10000u);
    // The click is two levels above the files on pages and must reach them through the extension's
    // group. It changes the result nodes at once, without a commit.
    model->Click(graphics, kChecked);
    for (CFileNode* f : files) ASSERT_EQ(f->GetSelectState(), kSelected);
    EXPECT_EQ(graphics->GetCheck(), kChecked);
    model->Click(graphics, kUnchecked);
    for (CFileNode* f : files) ASSERT_EQ(f->GetSelectState(), kNotSelected);
    // Takes this round's files out of the groups but frees nothing; the group node stays valid and
    // counts zero.
    model->RemoveRoot(Root());
    EXPECT_EQ(png->GetEntryCount(), 0);
  }
}

TEST_F(BrowserGroups, LocalDatesFollowTheTimeZone) {
  // The zone must be in force before the roots are created, as both "now" and the month groups are
  // local.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  model->CreateRoots(TypeXml(), LocalFileTime(2026, 6, 15, 12));
  // 31 May 2026 23:30 UTC is 1 June 01:30 in Berlin.
  nvk::time::CalendarTime c;
  c.year = 2026;
  c.month = 5;
  c.day = 31;
  c.hour = 23;
  c.minute = 30;
  FILETIME utc = 0;
  ASSERT_TRUE(nvk::time::CalendarToFileTime(c, &utc));
  CFileNode* f = Add(Root(), "late.txt", utc);
  EXPECT_TRUE(model->AddFileNode(f));
  EXPECT_EQ(Where(f), (std::vector<std::string>{"2026/06 June", "Document/txt"}));
  // Puts UTC back, since the variable belongs to the whole process and would shift dates in later
  // tests.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace nvk::test::browser
