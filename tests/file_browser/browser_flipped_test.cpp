// Damaged volumes: a FAT kit image with bytes flipped in its first MiB (boot sector, tables,
// root folder and early folders) scanned into the browser, then clicked, committed, saved,
// removed and reset. Nothing may crash; ASan checks that every node is freed once.
#include <gtest/gtest.h>

#include <fstream>
#include <list>

#include "model/nodes/FileNodeTreeIO.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/model/MemoryRSData.h"

namespace nvk::test::browser {
namespace {

class QuietBuild : public IDIRBuildCallback {
 public:
  void SetTotal(int32_t) override {}
  int32_t Step() override { return 1; }
  int32_t SetPos(int32_t) override { return 0; }
  int32_t Finish() override { return 1; }
  int32_t QueryCancel() override { return 0; }
};

KitImage FlipSource() {
  Content c;
  std::vector<std::string> doomed;
  for (int d = 0; d < 3; ++d) {
    const std::string folder = "/Flip Folder " + std::to_string(d);
    c.Dir(folder).Dir(folder + "/Inner Folder");
    for (int k = 0; k < 30; ++k) {
      const std::string name = folder + (k % 2 ? "/Inner Folder" : "") + "/Flip Entry " + std::to_string(k) + ".dat";
      c.File(name, std::string(static_cast<size_t>(300 + 11 * k), 'z'));
      if (k % 2 == 0) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  return MakeFat(options, c);
}

class BrowserFlipped : public BrowserFixture {};

TEST_F(BrowserFlipped, DamagedFatThroughTheWholeBrowserCycle) {
  const KitImage image = FlipSource();
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    CDiskDevice base(image.path, 512);
    OverlayDevice overlay(&base);
    ByteFlipper flipper(seed);
    for (int n = 0; n < 24; ++n) {
      const int64_t sector = static_cast<int64_t>(flipper.Below(2048));
      std::vector<uint8_t>& bytes = overlay.Sector(sector);
      flipper.Flip(std::span<uint8_t>(bytes.data(), bytes.size()), 1 + flipper.Below(16));
    }
    if (seed % 3 == 0) CFileSelCtrl::GetInstance()->AddPathFilter("/Flip Folder 1/Inner Folder");
    BrowserScan scan(image.path, kFsFAT16, {}, &overlay);
    ASSERT_TRUE(scan.Run());
    model->Click(model->GetDirectoryRoot(), seed % 2 ? kChecked : kUnchecked);
    if (CDirectoryNode* some = FolderAt(model, "/Flip Folder 0")) model->Click(some, kUnchecked);
    CFileSelCtrl::GetInstance()->CommitSelection();
    QuietBuild callback;
    MemoryRSData store;
    try {
      CFileSelCtrl::GetInstance()->SaveScanResult(&store, &callback);
    } catch (IRSException&) {
      // A refused tree is the store's verdict; the browser stays as it was.
    }
    model->Dump();
    scan.Release();
    EXPECT_TRUE(model->GetDirectoryRoot()->GetChildList()->empty());
    CFileSelCtrl::GetInstance()->Reset();
    EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 0);
    EXPECT_EQ(model->GetDateRoot()->GetEntryCount(), 0);
  }
}

}  // namespace
}  // namespace nvk::test::browser
