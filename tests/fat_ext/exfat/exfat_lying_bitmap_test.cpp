// One lying field of the root's allocation bitmap entry: the complete scan keeps the root folder
// and its files, and reads the bitmap as long as the volume's cluster count needs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/model/scan/WholeDiskScanSupport.h"

namespace nvk::test::exfat {
namespace {

// The allocation bitmap entry's byte offset in the root's first cluster.
uint64_t BitmapEntryOffset(const std::vector<uint8_t>& image) {
  const ExfatGeometry g(image);
  const uint64_t root = g.ClusterByte(g.rootCluster);
  for (uint64_t at = root; at < root + g.ClusterBytes(); at += 32) {
    if (image[at] == 0x81) return at;
  }
  return 0;
}

// The allocation bitmap entry's DataLength is the only field changed, to lengths no device of
// this size can need: the root stays the root, with its files in it and their bytes exact, both
// with the boot sectors and (wiped) without them.
TEST(ExfatLyingBitmap, TheRootKeepsItsFiles) {
  ExfatOptions o;
  o.sizeBytes = 64 * kMiB;
  o.label = "LIE";
  o.extraArgs = {"-c", "4096"};
  const KitImage base = MakeExfat(o, Content()
                                         .File("/one.txt", TextBytes(1, 3000))
                                         .File("/big.bin", SeededBytes(2, 16 * kMiB))
                                         .File("/d/inner.txt", TextBytes(3, 5000))
                                         .File("/three.bin", SeededBytes(4, 70000))
                                         .File("/four.txt", TextBytes(5, 100)));
  const std::vector<uint8_t> image = fat::ReadImage(base.path);
  const uint64_t at = BitmapEntryOffset(image);
  ASSERT_NE(at, 0u);
  for (const bool wipeBoot : {false, true}) {
    for (const uint64_t length :
         {uint64_t{256} << 20, uint64_t{1} << 30, uint64_t{1} << 40, ~uint64_t{0}}) {
      SCOPED_TRACE("length " + std::to_string(length) + (wipeBoot ? ", boot sectors wiped" : ""));
      const KitImage lying = CachedImage("bitmap length " + std::to_string(length) +
                                             (wipeBoot ? " wiped" : "") + " of " + base.path,
                                         [&](const std::string& out, Manifest& m) {
                                           WritableCopy(base, out);
                                           std::string bytes(8, '\0');
                                           for (int i = 0; i < 8; ++i)
                                             bytes[i] = static_cast<char>(length >> (8 * i));
                                           PatchFile(out, at + 24, bytes);
                                           if (wipeBoot)
                                             PatchFile(out, 0, std::string(24 * 512, '\0'));
                                           m = base.manifest;
                                         });
      wholedisk::WholeDiskScan scan(lying.path);
      CFileNode* root = scan.RootWithin(kFsEXFAT, 0, uint64_t{1} << 62);
      ASSERT_NE(root, nullptr) << scan.Report();
      const std::map<std::string, CFileNode*> nodes = wholedisk::NodesByPath(root);
      std::string listed;
      for (const auto& [path, node] : nodes) listed += path + " ";
      for (const ManifestEntry* e : base.manifest.Live())
        EXPECT_EQ(nodes.count(e->path), 1u) << e->path << " in " << listed;
      const wholedisk::TreeCheck check =
          wholedisk::RecoverAndCompare(scan.device, root, base.manifest);
      EXPECT_EQ(check.liveExact, 5u);
      EXPECT_TRUE(check.faults.empty()) << check.faults.front();
    }
  }
}

}  // namespace
}  // namespace nvk::test::exfat
