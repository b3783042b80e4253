// Hostile ext2 rows: kit ext2 images (entries removed from their folders, and inodes freed with
// their entries kept) with bytes flipped in memory through the overlay device, in the metadata
// near the start of the volume and in folder blocks, scanned by the deleted-file scan into the
// browser; every folder filled, sorted by every column both ways, checked all, then searched.
// Nothing may crash; ASan watches.
#include <gtest/gtest.h>

#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/OverlayDevice.h"

namespace nvk::test::browser {
namespace {

KitImage Ext2FlipSource(ExtOptions::Deletion deletion) {
  Content c;
  std::vector<std::string> doomed;
  for (int d = 0; d < 3; ++d) {
    const std::string folder = "/Ext Rows " + std::to_string(d);
    c.Dir(folder).Dir(folder + "/Deeper");
    // Enough entries that a folder spans several blocks.
    for (int k = 0; k < 60; ++k) {
      const std::string name = folder + (k % 2 ? "/Deeper" : "") + "/Ext Entry [" + std::to_string(k) + "]" +
                               (k % 4 == 0 ? " caf\xC3\xA9" : "") + ".png";
      c.File(name, std::string(static_cast<size_t>(300 + 97 * k), 'e'));
      c.Time(name, 1300000000 + k * 86400 * 17);
      if (k % 3 != 0) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  ExtOptions options;
  options.version = 2;
  options.blockSize = 1024;
  options.deletion = deletion;
  return MakeExt(options, c);
}

class ListFlippedExt2 : public ListFixture {};

TEST_F(ListFlippedExt2, DamagedExt2RowsFillSortCheckAndSearch) {
  for (const ExtOptions::Deletion deletion : {ExtOptions::Deletion::DebugfsRm, ExtOptions::Deletion::KillFile}) {
    const KitImage image = Ext2FlipSource(deletion);
    for (uint64_t seed = 0; seed <= 6; ++seed) {
      SCOPED_TRACE(std::to_string(static_cast<int>(deletion)) + " seed " + std::to_string(seed));
      CDiskDevice base(image.path, 512);
      OverlayDevice overlay(&base);
      ByteFlipper flipper(seed * 41 + static_cast<uint64_t>(deletion));
      // Superblock, group descriptors, bitmaps, inode table and the first folder blocks lie in
      // the first 2 MiB of a 1 KiB-block volume; a few flips land anywhere.
      // Seed 0 flips nothing: the undamaged scan must list the rows the others damage.
      for (int n = 0; seed > 0 && n < 32; ++n) {
        const uint64_t span = n % 4 == 3 ? image.size / 512 : 4096;
        const int64_t sector = static_cast<int64_t>(flipper.Below(span));
        std::vector<uint8_t>& bytes = overlay.Sector(sector);
        flipper.Flip(std::span<uint8_t>(bytes.data(), bytes.size()), 1 + flipper.Below(24));
      }
      BrowserScan scan(image.path, kFsEXT2, {}, &overlay);
      ASSERT_TRUE(scan.Run());
      model->DrainEvents();
      FillSortCheckEveryFolder(model->GetDirectoryRoot());
      if (seed == 0) {
        EXPECT_TRUE(model->SearchByName("ext entry"));
        EXPECT_EQ(CFileListData::GetSearch()->GetCount(), 120) << "the scan lists each removed entry";
        CFileListData::SetViewMode(false, false);
      }
      for (const char* text : {"", "ext", "[", "]", "caf\xC3\x89", "?", "*.png", "\xEF\xBF\xBD"}) {
        model->SearchByName(text);
        CFileListData* view = CFileListData::GetSearch();
        for (int column = 0; column <= 5; ++column) view->Sort(column % 2 == 0, column);
        view->CheckAll(true);
        EXPECT_EQ(view->GetCheckSum(), 2 * view->GetCount());
        CFileListData::SetViewMode(false, false);
      }
      CFileListData::ClearAllModels();
      model->DrainEvents();
      scan.Release();
      CFileSelCtrl::GetInstance()->Reset();
    }
  }
}

}  // namespace
}  // namespace nvk::test::browser
