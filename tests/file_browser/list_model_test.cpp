// The list model on hand-built partitions: row names and dates, the check sum and select-all
// state, the two views, the sort's order (a property test over random rows), and the rows of a
// real FAT deleted-file scan against the kit's manifest.
#include <gtest/gtest.h>

#include <random>

#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/Images.h"

namespace nvk::test::browser {
namespace {

TEST(ListRowName, KeptBelow260CharactersElseCutOnCharacters) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::string e3 = "\xE2\x82\xAC";  // three bytes, one character
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(259, 'a'), std::string(259, 'a')},
      {std::string(260, 'a'), std::string(256, 'a') + "~1"},
      {std::string(1000, 'b'), std::string(256, 'b') + "~1"},
      {[&] {
         std::string s;
         for (int i = 0; i < 259; ++i) s += e3;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 259; ++i) s += e3;
         return s;
       }()},
      {[&] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += e3;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += e3;
         return s + "~1";
       }()},
      // A stray continuation byte counts as a character of its own.
      {std::string(255, 'c') + "\x80\x80" + std::string(10, 'd'), std::string(255, 'c') + "\x80~1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(RowName(cases[i].name), cases[i].shown);
  }
}

class ListModel : public ListFixture {};

TEST_F(ListModel, CheckSumSelectAllViewsAndDatesAsOneTable) {
  HandPartition p;
  const FILETIME t1 = LocalFileTime(2020, 1, 2, 3);
  const FILETIME t2 = LocalFileTime(2021, 5, 6, 7);
  p.File("/F/one.txt", 10, t2);
  p.File("/F/two.txt", 20, t1);
  p.File("/F/zero.txt", 30, 0);
  p.File("/G/Sub/in.txt", 5, t1);
  p.File("/G/Sub/in2.txt", 6, t1);
  p.File("/G/g.txt", 7, t1);
  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();
  for (CBindingNode* n : {static_cast<CBindingNode*>(FolderAt(model, "/F")), static_cast<CBindingNode*>(FolderAt(model, "/G")),
                          static_cast<CBindingNode*>(FolderAt(model, "/G/Sub"))}) {
    ASSERT_NE(n, nullptr);
    n->SetTreeItem(n);  // the tree shows them
  }
  CFileListData* list = CFileListData::GetNormal();

  // Three rows, all checked: 6 and state 3; one unchecked: 4 and state 2.
  CDirectoryNode* f = FolderAt(model, "/F");
  model->SetShownNode(f);
  model->DrainEvents();
  Show(f);
  ASSERT_EQ(list->GetCount(), 3);
  EXPECT_EQ(window.loaded, 1);
  EXPECT_EQ(window.itemCount, 3);
  // The view learns the expected count before the fill ends, then the count and the end.
  {
    const auto& log = window.log;
    const auto zero = std::find(log.begin(), log.end(), "count 0");
    const auto expected = std::find(zero, log.end(), "count 3");
    const auto loaded = std::find(log.begin(), log.end(), "loaded");
    ASSERT_NE(zero, log.end());
    ASSERT_NE(expected, log.end());
    EXPECT_LT(expected, loaded);
    EXPECT_NE(std::find(expected + 1, loaded, "count 3"), loaded);
  }
  list->CheckAll(true);
  model->DrainEvents();
  EXPECT_EQ(list->GetCheckSum(), 6);
  EXPECT_EQ(list->ComputeListCheck(), kChecked);
  EXPECT_EQ(window.header, kChecked);
  list->SetItemChecked(false, Find(list, "two.txt"));
  model->DrainEvents();
  EXPECT_EQ(list->GetCheckSum(), 4);
  EXPECT_EQ(list->ComputeListCheck(), kPartlyChecked);
  EXPECT_EQ(window.header, kPartlyChecked);
  // Clicking the same state again changes nothing.
  list->SetItemChecked(false, Find(list, "two.txt"));
  EXPECT_EQ(list->GetCheckSum(), 4);

  // FILETIME 0 shows invalid and sorts after every dated row ascending, before them descending.
  FileList_Item* zero = Find(list, "zero.txt");
  EXPECT_FALSE(zero->timeValid);
  EXPECT_TRUE(Find(list, "one.txt")->timeValid);
  EXPECT_EQ(Find(list, "one.txt")->localTime, t2);
  list->Sort(true, 1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"two.txt", "one.txt", "zero.txt"}));
  list->Sort(false, 1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"zero.txt", "one.txt", "two.txt"}));
  list->Sort(true, 3);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"one.txt", "two.txt", "zero.txt"}));

  // The search view keeps its own rows; switching back shows the normal rows without a reload.
  const int loadedBefore = window.loaded;
  CFileListData::SetViewMode(true, false);
  EXPECT_EQ(CFileListData::GetInstance(), CFileListData::GetSearch());
  EXPECT_EQ(CFileListData::GetSearch()->GetListWindow(), &window);
  CFileListData::SetViewMode(false, false);
  model->DrainEvents();
  EXPECT_EQ(CFileListData::GetInstance(), list);
  EXPECT_EQ(list->GetCount(), 3);
  EXPECT_EQ(window.itemCount, 3);
  EXPECT_EQ(window.loaded, loadedBefore);

  // A partly checked folder row counts 1: G shows Sub (one of two files checked) and g.txt.
  CDirectoryNode* g = FolderAt(model, "/G");
  CDirectoryNode* sub = FolderAt(model, "/G/Sub");
  model->Click(sub, kUnchecked);
  model->Click(FolderAt(model, "/G"), kUnchecked);
  std::vector<CFileNode*> subFiles;
  sub->CollectFileNodes(&subFiles);
  ASSERT_EQ(subFiles.size(), 2u);
  subFiles[0]->SetSelectState(2);
  sub->UpdateCheck();
  ASSERT_EQ(sub->GetCheck(), kPartlyChecked);
  model->SetShownNode(g);
  model->DrainEvents();
  Show(g);
  ASSERT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetCheckSum(), 1);
  EXPECT_EQ(list->ComputeListCheck(), kPartlyChecked);

  // A folder row whose mark changes before any view painted it leaves the sum; once painted,
  // the change counts.
  ASSERT_EQ(list->GetFolderRow(sub), -1);
  list->OnFolderCheckChanged(sub, kChecked);
  EXPECT_EQ(list->GetCheckSum(), 1);
  Find(list, "Sub")->row.store(0);
  list->OnFolderCheckChanged(sub, kChecked);
  EXPECT_EQ(list->GetCheckSum(), 2);
  model->DrainEvents();
  EXPECT_EQ(window.log.back(), "redraw 0");

  // Reset empties rows and sum and tells the window.
  list->Reset();
  model->DrainEvents();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(list->GetCheckSum(), 0);
  EXPECT_EQ(window.itemCount, 0);
}

TEST_F(ListModel, LiveInsertionsCoalesceAndNeverDuplicateRows) {
  HandPartition p;
  std::vector<CFileNode*> files;
  for (int i = 0; i < 50; ++i) files.push_back(p.File("/L/f" + std::to_string(i) + ".dat"));
  model->AddRoot(p.root, nullptr, nullptr, true);
  CDirectoryNode* l = FolderAt(model, "/L");
  model->SetShownNode(l);
  model->DrainEvents();
  Show(l);
  ASSERT_EQ(CFileListData::GetNormal()->GetCount(), 50);
  window.rowsAddedEvents = 0;
  HandPartition q;
  std::vector<CFileNode*> more;
  for (int i = 0; i < 40; ++i) more.push_back(q.File("/M/m" + std::to_string(i) + ".dat"));
  // Rows that arrive together reach the view as one event; a file already listed is not added
  // again.
  for (CFileNode* f : more) CFileListData::GetNormal()->AddFileNodeNotify(f);
  for (CFileNode* f : files) CFileListData::GetNormal()->AddFileNodeNotify(f);
  model->DrainEvents();
  EXPECT_EQ(CFileListData::GetNormal()->GetCount(), 90);
  EXPECT_EQ(window.rowsAddedEvents, 1);
  EXPECT_EQ(window.log.back(), "added 50 90");
}

// Random rows: with and without type entries, invalid dates, equal keys and names.
std::vector<std::unique_ptr<FileList_Item, void (*)(FileList_Item*)>> RandomRows(std::mt19937& rng, size_t n,
                                                                                 const std::vector<IconEntry>& types) {
  std::vector<std::unique_ptr<FileList_Item, void (*)(FileList_Item*)>> rows;
  rows.reserve(n);
  std::uniform_int_distribution<int> small(0, 5);
  for (size_t i = 0; i < n; ++i) {
    auto* item = new FileList_Item();
    item->name = std::string(1, static_cast<char>('a' + small(rng))) + std::to_string(small(rng));
    item->typeEntry = small(rng) == 0 ? nullptr : &types[static_cast<size_t>(small(rng)) % types.size()];
    item->timeValid = small(rng) != 0;
    item->localTime = item->timeValid ? static_cast<FILETIME>(small(rng)) * 1000 : 0;
    item->size = static_cast<uint64_t>(small(rng));
    item->grade = small(rng) % 4;
    rows.emplace_back(item, [](FileList_Item* it) { it->Release(); });
  }
  return rows;
}

TEST(ListSort, EveryColumnAndDirectionIsAStrictWeakOrder) {
  std::mt19937 rng(37);
  const std::vector<IconEntry> types = {{1, "jpg file"}, {2, "txt file"}, {3, "jpg file"}};
  const auto rows = RandomRows(rng, 60, types);
  for (int column = 0; column <= 5; ++column) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(testing::Message() << "column " << column << (ascending ? " asc" : " desc"));
      auto less = [&](const FileList_Item* a, const FileList_Item* b) {
        return ascending ? ListRowLess(a, b, column) : ListRowLess(b, a, column);
      };
      auto equiv = [&](const FileList_Item* a, const FileList_Item* b) { return !less(a, b) && !less(b, a); };
      size_t failures = 0;
      for (const auto& a : rows) {
        if (less(a.get(), a.get())) ++failures;
        for (const auto& b : rows) {
          for (const auto& c : rows) {
            if (less(a.get(), b.get()) && less(b.get(), c.get()) && !less(a.get(), c.get())) ++failures;
            if (equiv(a.get(), b.get()) && equiv(b.get(), c.get()) && !equiv(a.get(), c.get())) ++failures;
          }
        }
      }
      EXPECT_EQ(failures, 0u);
    }
  }
}

TEST(ListSort, HundredThousandRowsComeOutOrderedInEveryColumn) {
  std::mt19937 rng(3737);
  const std::vector<IconEntry> types = {{1, "jpg file"}, {2, "txt file"}, {3, "doc file"}};
  const auto owned = RandomRows(rng, 100000, types);
  std::vector<FileList_Item*> rows;
  for (const auto& r : owned) rows.push_back(r.get());
  for (int column = 0; column <= 4; ++column) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(testing::Message() << "column " << column << (ascending ? " asc" : " desc"));
      auto less = [&](const FileList_Item* a, const FileList_Item* b) {
        return ascending ? ListRowLess(a, b, column) : ListRowLess(b, a, column);
      };
      std::shuffle(rows.begin(), rows.end(), rng);
      std::sort(rows.begin(), rows.end(), less);
      // The order itself: every row before a later one, or equal to it, never after.
      size_t wrong = 0;
      for (size_t i = 1; i < rows.size(); ++i) {
        if (less(rows[i], rows[i - 1])) ++wrong;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
  // The faulty order of the original comparison: a name-ordered block and a key-ordered block
  // mixed. Rows without a type entry now come first, ordered by name.
  FileList_Item a, b, c;
  a.name = "a";
  a.localTime = 9;
  a.timeValid = true;
  c.name = "z";
  c.localTime = 1;
  c.timeValid = true;
  b.name = "m";
  b.typeEntry = &types[0];
  b.localTime = 5;
  b.timeValid = true;
  EXPECT_TRUE(ListRowLess(&a, &c, 1));
  EXPECT_TRUE(ListRowLess(&c, &b, 1));
  EXPECT_TRUE(ListRowLess(&a, &b, 1));
}

TEST_F(ListModel, SortedListFollowsTheRowOrderWhereNamesShareLongStarts) {
  // The list's sort compares a few name bytes after the start all names share before the names
  // themselves: names that differ only further on, are starts of one another, differ in bytes
  // above 0x7f there, or are all equal must still come out in the row order.
  struct Case {
    const char* what;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"differ past eight bytes after the shared start",
       {"Same Long Start ABCDEFGH2.jpg", "Same Long Start ABCDEFGH1.jpg", "Same Long Start ABCDEFGH.jpg",
        "Same Long Start ABCDEFG.jpg", "Same Long Start ABCDEFGH1.txt", "Same Long Start ", "Same Long Start .jpg",
        "Same Long Start ABCDEFGH10", "Same Long Start \xc3\xa9.jpg", "Same Long Start z.txt"}},
      {"starts of one another",
       {"abcdefghijk", "abc", "abcdefghij", "a", "ab", "abcdefghijk.txt", "abcdefghij.txt", "abcdefgh.txt"}},
      {"bytes above 0x7f where names differ",
       {"\xc3\x84.txt", "A.txt", "Z.txt", "\xc3\xa4.txt", "\x7f.txt", "\x80.txt", "\xff", "\xff\xfe.jpg"}},
      {"all equal", {"same.jpg", "same.jpg", "same.jpg", "same.jpg", "same.jpg"}},
  };
  const FILETIME t1 = LocalFileTime(2020, 1, 2, 3);
  HandPartition p;
  for (size_t k = 0; k < cases.size(); ++k) {
    for (size_t i = 0; i < cases[k].names.size(); ++i) {
      // Sizes and times with ties, so that the name decides between many rows.
      p.File("/Case" + std::to_string(k) + "/" + cases[k].names[i], i % 3, i % 2 == 0 ? t1 : 0);
    }
  }
  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();
  CFileListData* list = CFileListData::GetNormal();
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].what);
    const std::multiset<std::string> wanted(cases[k].names.begin(), cases[k].names.end());
    CDirectoryNode* shown = FolderAt(model, "/Case" + std::to_string(k));
    ASSERT_NE(shown, nullptr);
    Show(shown);
    for (int column = 0; column <= 4; ++column) {
      for (bool ascending : {true, false}) {
        SCOPED_TRACE(testing::Message() << "column " << column << (ascending ? " asc" : " desc"));
        list->Sort(ascending, column);
        std::vector<FileList_Item*> rows;
        for (int r = 0; r < list->GetCount(); ++r) rows.push_back(list->GetItem(r));
        std::multiset<std::string> listed;
        for (size_t r = 0; r < rows.size(); ++r) {
          listed.insert(rows[r]->name);
          if (r == 0) continue;
          const bool after = ascending ? ListRowLess(rows[r], rows[r - 1], column) : ListRowLess(rows[r - 1], rows[r], column);
          EXPECT_FALSE(after) << "row " << r << " \"" << rows[r]->name << "\" after \"" << rows[r - 1]->name << "\"";
        }
        EXPECT_EQ(listed, wanted);
        for (FileList_Item* item : rows) item->Release();
      }
    }
  }
}

// Long names, so that FAT keeps each deleted name whole; mtimes across years.
KitImage ListFat() {
  Content c;
  c.Dir("/Alpha").Dir("/Alpha/Beta").Dir("/Gamma");
  const char* folders[] = {"/Alpha", "/Alpha/Beta", "/Gamma", ""};
  std::vector<std::string> doomed;
  int i = 0;
  for (const char* folder : folders) {
    for (int k = 0; k < 14; ++k, ++i) {
      const std::string name = std::string(folder) + "/Listed Entry " + std::to_string(i) + (k % 3 ? ".jpg" : ".txt");
      c.File(name, std::string(static_cast<size_t>(500 + 41 * i), static_cast<char>('a' + i % 26)));
      c.Time(name, 1300000000 + static_cast<int64_t>(i) * 7000001);
      if (k % 2 == 0) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  return MakeFat(options, c);
}

TEST_F(ListModel, RowsOfEachFolderOfARealScanEqualTheManifest) {
  const KitImage image = ListFat();
  BrowserScan scan(image.path, kFsFAT16);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  for (const std::string folder : {"/", "/Alpha", "/Alpha/Beta", "/Gamma"}) {
    SCOPED_TRACE(folder);
    CDirectoryNode* node = FolderAt(model, folder);
    ASSERT_NE(node, nullptr);
    model->SetShownNode(node);
    model->DrainEvents();
    Show(node);
    std::map<std::string, std::pair<uint64_t, int64_t>> expected;
    for (const ManifestEntry* e : image.manifest.Deleted()) {
      if (e->directory || e->Parent() != folder) continue;
      expected[e->path.substr(e->path.rfind('/') + 1)] = {e->size, e->mtime};
    }
    std::map<std::string, std::pair<uint64_t, int64_t>> rows;
    CFileListData* list = CFileListData::GetNormal();
    for (int r = 0; r < list->GetCount(); ++r) {
      FileList_Item* item = list->GetItem(r);
      if (item->file != nullptr) {
        int64_t seconds = 0;
        uint32_t ns = 0;
        nvk::time::FileTimeToUnix(item->localTime, &seconds, &ns);
        rows[item->name] = {item->size, item->timeValid ? seconds : -1};
      }
      item->Release();
    }
    ASSERT_EQ(rows.size(), expected.size());
    for (const auto& [name, want] : expected) {
      auto it = rows.find(name);
      ASSERT_NE(it, rows.end()) << name;
      EXPECT_EQ(it->second.first, want.first) << name;
      // FAT keeps two-second steps (TZ is UTC here, so the local time is the manifest's).
      EXPECT_LE(std::llabs(it->second.second - want.second), 2) << name;
    }
  }
}

}  // namespace
}  // namespace nvk::test::browser
