// Hostile rows: a FAT image with bytes flipped in memory (overlay device) scanned into the
// browser, then every folder filled, sorted by every column both ways, checked all and
// searched; and hand-made names that are empty, missing, 1,000 characters long, replaced
// invalid UTF-8 or full of expression operators. Nothing may crash; ASan watches.
#include <gtest/gtest.h>

#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/OverlayDevice.h"

namespace nvk::test::browser {
namespace {

// Seventy-five files, of which 48 are deleted: k not divisible by 3 gives 16 of 25 in each folder.
// Odd k goes to the inner folder. The brackets and the plus sign in the names give the searches
// for "(" and "+x" something to find.
KitImage ListFlipSource() {
  Content c;
  std::vector<std::string> doomed;
  for (int d = 0; d < 3; ++d) {
    const std::string folder = "/Rows Folder " + std::to_string(d);
    c.Dir(folder).Dir(folder + "/Rows Inner");
    for (int k = 0; k < 25; ++k) {
      const std::string name =
          folder + (k % 2 ? "/Rows Inner" : "") + "/Row Entry (" + std::to_string(k) + ")+x.jpg";
      c.File(name, std::string(static_cast<size_t>(200 + 13 * k), 'q'));
      c.Time(name, 1200000000 + k * 86400 * 40);
      if (k % 3 != 0) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  return MakeFat(options, c);
}

class ListFlipped : public ListFixture {};

TEST_F(ListFlipped, DamagedFatRowsFillSortCheckAndSearch) {
  const KitImage image = ListFlipSource();
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    CDiskDevice base(image.path, 512);
    OverlayDevice overlay(&base);
    ByteFlipper flipper(seed * 37);
    for (int n = 0; n < 24; ++n) {
      // Picks from the first 1,024 sectors, 512 KiB of the 16 MiB image, so the damage gathers
      // near the start of the volume. The seed alone decides the flips, so a failing seed can be
      // run again.
      const int64_t sector = static_cast<int64_t>(flipper.Below(1024));
      std::vector<uint8_t>& bytes = overlay.Sector(sector);
      flipper.Flip(std::span<uint8_t>(bytes.data(), bytes.size()), 1 + flipper.Below(16));
    }
    BrowserScan scan(image.path, kFsFAT16, {}, &overlay);
    ASSERT_TRUE(scan.Run());
    model->DrainEvents();
    FillSortCheckEveryFolder(model->GetDirectoryRoot());
    for (const char* text : {"", "row", "(", "+x", "?", "*.*", "\xEF\xBF\xBD"}) {
      model->SearchByName(text);
      CFileListData* view = CFileListData::GetSearch();
      for (int column = 0; column <= 4; ++column) view->Sort(column % 2 == 0, column);
      view->CheckAll(true);
      // A checked row adds 2 to the sum, so twice the row count means that every row took the
      // check. It also holds for a search that finds nothing, where both sides are 0.
      EXPECT_EQ(view->GetCheckSum(), 2 * view->GetCount());
      CFileListData::SetViewMode(false, false);
    }
    // The lists and pending events are cleared first, then the scan is released and the browser
    // reset, so that the next seed starts from an empty browser.
    CFileListData::ClearAllModels();
    model->DrainEvents();
    scan.Release();
    CFileSelCtrl::GetInstance()->Reset();
  }
}

TEST_F(ListFlipped, HostileNamesListSortAndSearch) {
  HandPartition p;
  // The third literal is split after \xBD because the b of "byte" is a hex digit and would be read
  // as part of the escape.
  const std::vector<std::string> names = {"",
                                          std::string(1000, 'n') + ".jpg",
                                          "bad\xEF\xBF\xBD" "byte.txt",
                                          "^$.*+?()[]{}|\\.txt",
                                          "(a+)+b",
                                          "\xF0\x9F\x98\x80 smile.png",
                                          "x"};
  for (const std::string& n : names) p.File("/H/" + n);
  CFileNode* missing = p.File("/H/missing");
  // Two nodes beyond plain odd names: one has properties that say it has no name, the other has no
  // properties at all. The second one's reference is released before the pointer is cleared, so
  // the node is not left pointing at it.
  Props(missing)->hasName = false;
  CFileNode* noProps = p.File("/H/noprops");
  noProps->GetProperties()->Release();
  noProps->SetProperties(nullptr);
  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();
  CDirectoryNode* h = FolderAt(model, "/H");
  ASSERT_NE(h, nullptr);
  model->SetShownNode(h);
  model->DrainEvents();
  Show(h);
  CFileListData* list = CFileListData::GetNormal();
  // A lower bound: the seven names must be listed, while the two damaged nodes may appear or not.
  EXPECT_GE(list->GetCount(), static_cast<int>(names.size()));
  // The name of 1,004 characters is listed as its first 256 followed by "~1".
  EXPECT_NE(Find(list, std::string(256, 'n') + "~1"), nullptr);
  for (int column = 0; column <= 5; ++column) list->Sort(column % 2 == 1, column);
  // Brackets, a lone backslash and runs of 10,000 wildcards must be searched without harm; what
  // they find is not checked here.
  for (const std::string& text : {std::string("("), std::string("\\"), std::string("n"), std::string(10000, '*'),
                                  std::string(10000, '?'), std::string("\xEF\xBF\xBD")}) {
    model->SearchByName(text);
    CFileListData::SetViewMode(false, false);
  }
  // The replacement character is matched as ordinary text, so only the "bad...byte.txt" row is
  // found.
  EXPECT_TRUE(model->SearchByName("\xEF\xBF\xBD"));
  EXPECT_EQ(CFileListData::GetSearch()->GetCount(), 1);
  CFileListData::SetViewMode(false, false);
}

}  // namespace
}  // namespace nvk::test::browser
